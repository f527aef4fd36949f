#!/usr/bin/env bash
# Faults around one call of the filter, in real gimp-console sessions:
# - a drawable ID that names no drawable (a layer of a deleted image) is
#   refused by GIMP itself, before the plug-in is started;
# - drawable ID -1 does reach the plug-in, which fails the call with an
#   execution error instead of crashing;
# - GIMP killed in the middle of the conversion of an 8000 x 8000 layer:
#   the plug-in notices and exits within a few seconds.
# Usage: faults.sh PLUGIN
set -euo pipefail
plugin=$1
. "$(dirname "$0")/lib.sh"

dir=$(mktemp -d)
cleanup() { end_profile_processes; rm -rf "$dir"; }
trap cleanup EXIT
make_profile "$dir" "$plugin"
fail() { echo "FAIL: $*" >&2; exit 1; }

console() { timeout 120 gimp-console-2.10 -i -d -f "$@" -b '(gimp-quit 0)'; }

console -b '(let* ((img (car (gimp-image-new 16 16 RGB)))
                   (gone (car (gimp-layer-new img 16 16 RGB-IMAGE "gone" 100 LAYER-MODE-NORMAL))))
              (gimp-image-insert-layer img gone 0 0)
              (gimp-image-delete img)
              (mean-hue-remap RUN-NONINTERACTIVE (car (gimp-image-new 16 16 RGB)) gone))' \
        -b '(mean-hue-remap RUN-NONINTERACTIVE (car (gimp-image-new 16 16 RGB)) -1)' \
        >"$dir/refused.log" 2>&1 || true
grep -q "called with an invalid ID for argument 'drawable'" "$dir/refused.log" ||
    fail "GIMP did not refuse a deleted layer's ID: $(cat "$dir/refused.log")"
[ "$(grep -c 'batch command experienced an execution error' "$dir/refused.log")" = 2 ] ||
    fail "both calls should fail: $(cat "$dir/refused.log")"
! grep -q 'Plug-in crashed' "$dir/refused.log" || fail "the plug-in crashed on drawable -1"
[ "$(run_pids "$dir" | wc -l)" = 1 ] ||
    fail "the plug-in should have run once (for -1), not for the deleted layer: $(cat "$dir/starts.log")"
echo "ok: a deleted layer is refused by GIMP; drawable -1 fails in the plug-in without a crash"

: >"$dir/starts.log"
console -b '(let* ((img (car (gimp-image-new 8000 8000 RGB)))
                   (layer (car (gimp-layer-new img 8000 8000 RGB-IMAGE "big" 100 LAYER-MODE-NORMAL))))
              (gimp-image-insert-layer img layer 0 0)
              (gimp-drawable-fill layer FILL-WHITE)
              (mean-hue-remap RUN-NONINTERACTIVE img layer))' >"$dir/killed.log" 2>&1 &
session=$!
wait_for 60 grep -q ' -run ' "$dir/starts.log" || fail "the plug-in was never started"
pid=$(run_pids "$dir")
gimp=$(awk '{print $4}' "/proc/$pid/stat") # the plug-in's parent is the host
[[ $(readlink "/proc/$gimp/exe") == */gimp-console* ]] ||
    fail "the plug-in's parent is $(readlink "/proc/$gimp/exe")"
# The colour table is built before the first tile request, and the plug-in
# writes little else to the host: once some 50 kB of tile requests have gone
# out (of about 300 kB for this layer), the pass is under way.
written() { awk '/^wchar/ {print $2}' "/proc/$pid/io" 2>/dev/null || echo 0; }
under_way() { ! alive "$pid" || (($(written) > 50000)); }
wait_for 60 under_way || fail "the conversion never got going"
alive "$pid" || fail "the conversion ended before GIMP could be killed"
echo "killing GIMP ($gimp) while the plug-in ($pid) is converting ($(written) bytes sent)"
kill -9 "$gimp"
wait "$session" 2>/dev/null || true
start=$EPOCHREALTIME
if ! wait_for 5 eval '! alive "$pid"'; then
    fail "the plug-in still runs 5 s after GIMP died: $(grep -E 'State|VmRSS' "/proc/$pid/status")"
fi
echo "ok: the plug-in exited $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}') s after GIMP was killed"
check_sanitizer_logs "$dir"
