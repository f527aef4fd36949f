#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The ASan + UBSan build (clang) in build-sanitize/ (preset "sanitize") and
# every CTest test in it: the unit tests, and the real-host tests with the
# sanitized plug-in running inside GIMP. A finding aborts the plug-in (the
# host call fails) and leaves a report that fails the test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

cmake --preset sanitize
cmake --build --preset sanitize -j "$(nproc)"
ctest --preset sanitize -j "$(nproc)"
