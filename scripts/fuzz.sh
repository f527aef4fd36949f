#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fuzzes one part of the conversion for a bounded time (FUZZ_SECONDS, default
# 60) from an empty corpus, in a clang ASan + UBSan build (preset "fuzz", in
# build-fuzz/) unless FUZZ_TARGET names a fuzzer built already:
#   scripts/fuzz.sh [pass]   the GIMP 2.10 pixel-region pass (tests/fuzz/pass_fuzzer)
#   scripts/fuzz.sh op       the GEGL operation's per-buffer work (tests/gegl/op_fuzzer)
# Exits non-zero on any finding, leaving the input that caused it next to the
# fuzzer in fuzz-findings/, and when the fuzzer is still running two minutes
# past its budget; prints how many inputs were run.
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-pass} in
pass) name=pass_fuzzer folder=tests/fuzz ;;
op) name=op_fuzzer folder=tests/gegl ;;
*) echo "usage: scripts/fuzz.sh [pass|op]" >&2; exit 2 ;;
esac
seconds=${FUZZ_SECONDS:-60}
fuzzer=${FUZZ_TARGET:-}
if [[ -z $fuzzer ]]; then
    cmake --preset fuzz >/dev/null
    cmake --build build-fuzz --target "$name" -j "${FUZZ_JOBS:-$(nproc)}" >/dev/null
    fuzzer=build-fuzz/$folder/$name
fi

corpus=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$corpus" "$log"' EXIT
findings="$(dirname "$fuzzer")/fuzz-findings"
mkdir -p "$findings"

status=0
# -timeout: 30 s on one input means a hang (an op_fuzzer input is at most
# 700 pixels, a pass_fuzzer one a small drawable).
limit=$((seconds + 120))
timeout "$limit" "$fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 inputs in \2 s/p' "$log")
if [ "$status" -eq 124 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz: $name did not end within $limit s of a $seconds s budget" >&2
    exit 1
elif [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz: FAILED (exit $status), reproducer in $findings/" >&2
    exit 1
fi
echo "fuzz: no finding, ${runs:-? inputs} ($name, $seconds s budget)"
