#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, then runs every test suite of the project. A
# suite is a script that builds what it needs in a build folder of its own
# and exits non-zero on any failure. All suites run even when one fails; the
# exit status is non-zero if any did. It ends with a table of each suite's
# wall time and the CPU time of its processes, so that a change to the tests
# shows what it costs.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh user test || exit 1

# The Debian roots of the GIMP 3 suites take minutes of downloading and
# unpacking; they are made while the host suites run. The GIMP 3 suites wait
# for them (scripts/debian-root.sh holds a lock while it builds) and make
# them themselves if this failed.
roots_log=$(mktemp -d "${TMPDIR:-/tmp}/lumitone-roots.XXXXXX")
for root in trixie sid; do
    bash scripts/debian-root.sh "$root" >"$roots_log/$root.log" 2>&1 &
done

# Each suite runs in a subshell of its own, whose ended children are the
# suite's processes alone: their CPU time is the suite's.
ticks=$(getconf CLK_TCK)
suite_cpu=$(mktemp)
timed() {
    local line stat status=0
    bash "$@" || status=$?
    read -r line <"/proc/$BASHPID/stat"
    # cutime and cstime, the 14th and 15th fields after the parenthesised name.
    read -ra stat <<<"${line##*) }"
    echo $(((stat[13] + stat[14]) / ticks)) >"$suite_cpu"
    return "$status"
}

failed=()
ran=0
times=()
suite() {
    echo "=== suite: $*"
    ran=$((ran + 1))
    local start=$SECONDS
    (timed "$@") || failed+=("$*")
    times+=("$(printf '%-36s %6d s %7d s' "$*" $((SECONDS - start)) "$(<"$suite_cpu")")")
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
wait
rm -rf "$roots_log" "$suite_cpu"

echo "=== suite times (wall, CPU of its processes), on $(nproc) cores"
printf '%-36s %8s %9s\n' suite wall cpu
printf '%s\n' "${times[@]}"
printf '%-36s %6d s\n' total "$SECONDS"

passed=$((ran - ${#failed[@]}))
if ((${#failed[@]})); then
    echo "=== failed suites: ${failed[*]}"
    echo "suites: $passed passed, ${#failed[@]} failed"
    exit 1
fi
echo "=== all suites passed"
echo "suites: $passed passed, 0 failed"
