#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The GIMP 3 suites, each in a Debian root of its own (scripts/debian-root.sh):
#
#   scripts/test-gimp3.sh trixie   GIMP 3.0 (Debian 13):
#     1. Release build in build-debian13/: the gegl command on PNG files and
#        the real-host tests in headless GIMP 3, lumitone-batch on GIMP 3 and
#        the package (ctest -L 'gimp3|gegl|package|batch');
#     2. clang ASan + UBSan build in build-debian13-sanitize/: the same GIMP 3
#        tests with the sanitized operation in GIMP's core (the shared ASan
#        runtime preloaded into GIMP);
#     3. libFuzzer on the operation's per-buffer work against Debian 13's babl
#        for FUZZ_SECONDS (default 60) in build-debian13-fuzz/.
#   scripts/test-gimp3.sh sid      GIMP 3.2 (Debian sid):
#     1. Release build in build-sid/ and the same tests as trixie's step 1,
#        with the package installed in the root, run and removed;
#     2. the Debian 13 build (build-debian13/, made first if missing) tested in
#        GIMP 3.2: one GIMP 3 build serves every GIMP 3.x.
# Needs root (the roots are made with debootstrap). Exits non-zero on any
# failure; every step runs even if one before it failed.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

suite=${1:-trixie}
root_script=scripts/debian-root.sh
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)
failed=()

step() {
    local name=$1
    shift
    echo "--- gimp3 $suite: $name"
    local start=$SECONDS
    if "$@"; then
        echo "--- gimp3 $suite: $name passed ($((SECONDS - start)) s)"
    else
        echo "--- gimp3 $suite: $name FAILED ($((SECONDS - start)) s)"
        failed+=("$name")
    fi
}

# in_root SUITE COMMAND [SECONDS]
in_root() { bash "$root_script" "$1" run -t "${3:-3600}" -- "$2"; }

# release_tests BUILD_DIR: the Release build and its host tests.
release_build="cmake -S . -B \$build -DCMAKE_BUILD_TYPE=Release -DLUMITONE_BENCHMARKS=OFF >/dev/null &&
    cmake --build \$build -j $jobs >/dev/null"
host_tests="ctest --test-dir \$build -L 'gimp3|gegl|package|batch' -j $jobs --output-on-failure --timeout 900"

make_root() { bash "$root_script" "$1" >/dev/null; }
step "Debian $suite root" make_root "$suite"
if ((${#failed[@]})); then
    echo "gimp3 $suite: no Debian $suite root, nothing else can run" >&2
    exit 1
fi

case $suite in
trixie)
    step "release build and tests" in_root trixie "build=build-debian13; $release_build && $host_tests"

    # Every target, executables too, on the shared ASan runtime: the one that is
    # preloaded into GIMP for the operation.
    step "sanitizer build and tests" in_root trixie '
        runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so) &&
        flags="-shared-libasan -Wl,-rpath,$(dirname "$runtime")" &&
        CC=clang CXX=clang++ cmake -S . -B build-debian13-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DLUMITONE_SANITIZE=ON -DLUMITONE_BENCHMARKS=OFF \
            "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_MODULE_LINKER_FLAGS=$flags" >/dev/null &&
        cmake --build build-debian13-sanitize -j '"$jobs"' >/dev/null &&
        ctest --test-dir build-debian13-sanitize -L gimp3 -j '"$jobs"' --output-on-failure --timeout 900'

    step "fuzzing the operation" in_root trixie "
        CC=clang CXX=clang++ cmake -S . -B build-debian13-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DLUMITONE_SANITIZE=ON -DLUMITONE_FUZZ=ON -DLUMITONE_BENCHMARKS=OFF >/dev/null &&
        cmake --build build-debian13-fuzz --target op_fuzzer -j $jobs >/dev/null &&
        FUZZ_SECONDS=$seconds FUZZ_TARGET=build-debian13-fuzz/tests/gegl/op_fuzzer bash scripts/fuzz.sh op"
    ;;
sid)
    # The package made here is also installed in the root, run from GIMP's
    # system folders and removed again (tests/package, package.install).
    step "release build and tests" in_root sid \
        "build=build-sid; $release_build && LUMITONE_INSTALL_TEST=1 $host_tests"
    # The Debian 13 build, as a user of GIMP 3.2 would get it from a package
    # made on Debian 13: the plug-in and the operation in GIMP 3.2.
    step "Debian 13 build" in_root trixie "build=build-debian13; $release_build"
    step "Debian 13 build in GIMP 3.2" in_root sid \
        "ctest --test-dir build-debian13 -L gimp3 -j $jobs --output-on-failure --timeout 900"
    ;;
*)
    echo "gimp3: the suite is trixie or sid, not '$suite'" >&2
    exit 2
    ;;
esac

if ((${#failed[@]})); then
    echo "gimp3 $suite: FAILED: ${failed[*]}"
    exit 1
fi
echo "gimp3 $suite: all passed"
