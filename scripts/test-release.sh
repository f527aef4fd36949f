#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Release build in build-release/ (preset "release") and every CTest test
# in it: the unit tests (label unit) and the real-host tests (label host).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

cmake --preset release
cmake --build --preset release -j "$(nproc)"
ctest --preset release -j "$(nproc)"
