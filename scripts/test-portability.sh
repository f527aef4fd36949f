#!/usr/bin/env bash
# Builds the conversion code and its tests where long double is not the x87
# 80-bit format -- 64-bit and 128-bit long double on x86-64, and aarch64
# (128-bit) under qemu -- and runs them: the colour table must come out the
# same everywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${LUMITONE_BUILD_ROOT:-build-portability}
jobs=$(nproc)

configure_and_test() {
  local name=$1
  shift
  echo "== conversion tests: $name"
  cmake -S . -B "$root/$name" -DLUMITONE_CONVERSION_ONLY=ON \
    -DLUMITONE_GTEST_SOURCE=/usr/src/googletest -DLUMITONE_BENCHMARKS=OFF "$@" >/dev/null
  cmake --build "$root/$name" -j "$jobs" >/dev/null
  (cd "$root/$name" && ctest -j "$jobs" --output-on-failure)
}

configure_and_test long-double-64 -DCMAKE_CXX_FLAGS=-mlong-double-64
configure_and_test long-double-128 -DCMAKE_CXX_FLAGS=-mlong-double-128
configure_and_test aarch64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake"
