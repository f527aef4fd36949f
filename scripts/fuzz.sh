#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fuzzes the pixel-region pass for a bounded time (FUZZ_SECONDS, default 60)
# in a clang ASan + UBSan build in build-fuzz/ (preset "fuzz"), from an empty
# corpus. Exits non-zero on any finding and leaves the input that caused it in
# the build folder (fuzz-findings/); prints how many inputs were run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-fuzz
seconds=${FUZZ_SECONDS:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

corpus=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$corpus" "$log"' EXIT
findings="$build/fuzz-findings"
mkdir -p "$findings"

status=0
"$build/tests/fuzz/pass_fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 inputs in \2 s/p' "$log")
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz: FAILED (exit $status), reproducer in $findings/" >&2
    exit 1
fi
echo "fuzz: no finding, ${runs:-? inputs} (pass_fuzzer, $seconds s budget)"
