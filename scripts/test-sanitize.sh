#!/usr/bin/env bash
# The ASan + UBSan build (clang) in build-sanitize/ and every CTest test in
# it: the unit tests, and the real-host tests with the sanitized plug-in
# running inside GIMP. A finding aborts the plug-in (the host call fails) and
# leaves a report that fails the test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${SANITIZE_BUILD_DIR:-build-sanitize}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMITONE_SANITIZE=ON -DLUMITONE_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
