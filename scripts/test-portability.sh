#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the conversion code and its tests where long double is not the x87
# 80-bit format -- 64-bit and 128-bit long double on x86-64, and aarch64
# (128-bit) under qemu -- and runs them: the colour table must come out the
# same everywhere. One preset each, built in build-portability/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for name in long-double-64 long-double-128 aarch64; do
  echo "== conversion tests: $name"
  cmake --preset "$name" >/dev/null
  cmake --build --preset "$name" -j "$jobs" >/dev/null
  ctest --preset "$name" -j "$jobs"
done
