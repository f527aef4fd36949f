#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fuzzes the GEGL operation's per-buffer work (tests/gegl/op_fuzzer) for a
# bounded time (FUZZ_SECONDS, default 60) from an empty corpus, in a clang
# ASan + UBSan build (build-fuzz/ unless FUZZ_TARGET names a built fuzzer).
# Exits non-zero on any finding and leaves the input next to the fuzzer in
# fuzz-findings/; prints how many inputs were run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
fuzzer=${FUZZ_TARGET:-}
if [[ -z $fuzzer ]]; then
    build=${FUZZ_BUILD_DIR:-build-fuzz}
    CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DLUMITONE_SANITIZE=ON -DLUMITONE_FUZZ=ON -DLUMITONE_BENCHMARKS=OFF >/dev/null
    cmake --build "$build" --target op_fuzzer -j "$(nproc)" >/dev/null
    fuzzer=$build/tests/gegl/op_fuzzer
fi

corpus=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$corpus" "$log"' EXIT
findings="$(dirname "$fuzzer")/fuzz-findings"
mkdir -p "$findings"

status=0
# -timeout: an input is at most 700 pixels; 30 s means a hang.
timeout $((seconds + 120)) "$fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 inputs in \2 s/p' "$log")
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz-op: FAILED (exit $status), reproducer in $findings/" >&2
    exit 1
fi
echo "fuzz-op: no finding, ${runs:-? inputs} (op_fuzzer, $seconds s budget)"
