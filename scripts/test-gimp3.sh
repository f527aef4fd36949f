#!/usr/bin/env bash
# The GIMP 3 suite: makes (or refreshes) the Debian 13 root, and in it builds
# the GIMP 3 face and the GEGL operation and runs their tests:
#   1. Release build in build-debian13/: the gegl command on PNG files and
#      the real-host tests in headless GIMP 3, lumitone-batch on GIMP 3 and the
#      package (ctest -L 'gimp3|gegl|package|batch');
#   2. clang ASan + UBSan build in build-debian13-sanitize/: the same GIMP 3
#      tests with the sanitized operation in GIMP's core (the shared ASan
#      runtime preloaded into GIMP);
#   3. libFuzzer on the operation's per-buffer work against Debian 13's babl
#      for FUZZ_SECONDS (default 60) in build-debian13-fuzz/.
# Needs root (the root is made with debootstrap). Exits non-zero on any
# failure; every step runs even if one before it failed.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

root_script=scripts/debian13-root.sh
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)
failed=()

step() {
    local name=$1
    shift
    echo "--- gimp3: $name"
    local start=$SECONDS
    if "$@"; then
        echo "--- gimp3: $name passed ($((SECONDS - start)) s)"
    else
        echo "--- gimp3: $name FAILED ($((SECONDS - start)) s)"
        failed+=("$name")
    fi
}

in_root() { bash "$root_script" run -t "${2:-3600}" -- "$1"; }

make_root() { bash "$root_script" >/dev/null; }
step "Debian 13 root" make_root
if ((${#failed[@]})); then
    echo "gimp3: no Debian 13 root, nothing else can run" >&2
    exit 1
fi

step "release build and tests" in_root "
    cmake -S . -B build-debian13 -DCMAKE_BUILD_TYPE=Release -DLUMITONE_BENCHMARKS=OFF >/dev/null &&
    cmake --build build-debian13 -j $jobs >/dev/null &&
    ctest --test-dir build-debian13 -L 'gimp3|gegl|package|batch' -j $jobs --output-on-failure --timeout 900"

# Every target, executables too, on the shared ASan runtime: the one that is
# preloaded into GIMP for the operation.
step "sanitizer build and tests" in_root '
    runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so) &&
    flags="-shared-libasan -Wl,-rpath,$(dirname "$runtime")" &&
    CC=clang CXX=clang++ cmake -S . -B build-debian13-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DLUMITONE_SANITIZE=ON -DLUMITONE_BENCHMARKS=OFF \
        "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_MODULE_LINKER_FLAGS=$flags" >/dev/null &&
    cmake --build build-debian13-sanitize -j '"$jobs"' >/dev/null &&
    ctest --test-dir build-debian13-sanitize -L gimp3 -j '"$jobs"' --output-on-failure --timeout 900'

step "fuzzing the operation" in_root "
    CC=clang CXX=clang++ cmake -S . -B build-debian13-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DLUMITONE_SANITIZE=ON -DLUMITONE_FUZZ=ON -DLUMITONE_BENCHMARKS=OFF >/dev/null &&
    cmake --build build-debian13-fuzz --target op_fuzzer -j $jobs >/dev/null &&
    FUZZ_SECONDS=$seconds FUZZ_TARGET=build-debian13-fuzz/tests/gegl/op_fuzzer bash scripts/fuzz-op.sh"

if ((${#failed[@]})); then
    echo "gimp3: FAILED: ${failed[*]}"
    exit 1
fi
echo "gimp3: all passed"
