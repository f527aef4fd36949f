#!/usr/bin/env bash
# Installs what is missing, then runs every test suite of the project. A
# suite is a script that builds what it needs in a build folder of its own
# and exits non-zero on any failure. All suites run even when one fails; the
# exit status is non-zero if any did.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh user test || exit 1

failed=()
ran=0
suite() {
    echo "=== suite: $*"
    ran=$((ran + 1))
    bash "$@" || failed+=("$*")
}

# One line per suite.
suite scripts/test-release.sh     # Release build: unit and real-host tests
suite scripts/test-portability.sh # the colour table with other long double formats, and on aarch64
suite scripts/test-sanitize.sh    # ASan + UBSan build: unit and real-host tests, the plug-in sanitized in GIMP
suite scripts/fuzz.sh             # a minute of libFuzzer on the pixel-region pass
suite scripts/memory.sh           # the plug-in's peak memory on 1 MP and 64 MP layers, under 64 MB
suite scripts/test-gimp3.sh trixie # GIMP 3.0 and the GEGL operation, built and tested in a Debian 13 root
suite scripts/test-gimp3.sh sid    # GIMP 3.2 in a Debian sid root: its own build, and the Debian 13 build
suite scripts/test-slurm.sh        # lumitone-batch job arrays on a single-node Slurm cluster: shards, resume, reports

passed=$((ran - ${#failed[@]}))
if ((${#failed[@]})); then
    echo "=== failed suites: ${failed[*]}"
    echo "suites: $passed passed, ${#failed[@]} failed"
    exit 1
fi
echo "=== all suites passed"
echo "suites: $passed passed, 0 failed"
