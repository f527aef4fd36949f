#!/usr/bin/env bash
# The Release build in build-release/ and every CTest test in it: the unit
# tests (label unit) and the real-host tests (label host).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
cmake --build build-release -j "$(nproc)"
ctest --test-dir build-release -j "$(nproc)" --output-on-failure
