#!/usr/bin/env bash
# The filter in the real editor: GIMP's GUI on a private Xvfb display, with
# Script-Fu's server on 127.0.0.1 to set up and read back the image. The test
# opens an RGBA image in a display, chooses Filters > Colors > lumitone >
# "Mean Hue Remap" with the keyboard, checks that every pixel equals the
# non-interactive conversion of a duplicate, presses Ctrl+Z once and checks
# that every original pixel is back and the image is clean again (the
# conversion was one undo step).
# Usage: gui_undo.sh PLUGIN [SCREENSHOT.png]   (the screenshot shows the menu)
set -euo pipefail
plugin=$1
screenshot=${2:-}
. "$(dirname "$0")/lib.sh"

dir=$(mktemp -d)
xvfb=
cleanup() {
    end_profile_processes
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
make_profile "$dir" "$plugin"
fail() {
    echo "FAIL: $*" >&2
    [ -z "${DISPLAY:-}" ] || import -window root "$dir/failure.png" 2>/dev/null &&
        cp "$dir/failure.png" "${TMPDIR:-/tmp}/lumitone-gui-failure.png" &&
        echo "screen at the failure: ${TMPDIR:-/tmp}/lumitone-gui-failure.png" >&2
    exit 1
}

# -displayfd picks a free display and tells its number once it is ready.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x900x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
xvfb=$!
disown # ended by the trap, without a job report
read -r -t 30 -u "$display_fd" number || fail "Xvfb did not start: $(cat "$dir/xvfb.log")"
export DISPLAY=:$number

# A port nobody listens on now; the server reports in its log if it can't bind.
while :; do
    port=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$port" | grep -q . || break
done
setsid gimp -s -d -f -b "(plug-in-script-fu-server RUN-NONINTERACTIVE \"127.0.0.1\" $port \"$dir/server.log\")" \
    >"$dir/gimp.log" 2>&1 &
disown
sf() { script_fu "$port" "$1"; }
wait_for 90 eval 'sf "(+ 1 2)" >/dev/null 2>&1' || fail "no Script-Fu server: $(cat "$dir/gimp.log")"

# The picture: plasma (fixed seed) over 80 x 50 RGBA pixels, two tiles wide,
# with alpha falling off to 0 in a blend from left to right, and clean.
image=$(sf '(let* ((image (car (gimp-image-new 80 50 RGB)))
                   (layer (car (gimp-layer-new image 80 50 RGBA-IMAGE "picture" 100 LAYER-MODE-NORMAL))))
              (gimp-image-insert-layer image layer 0 0)
              (plug-in-plasma RUN-NONINTERACTIVE image layer 12345 2.5)
              (gimp-layer-add-mask layer (car (gimp-layer-create-mask layer ADD-MASK-WHITE)))
              (gimp-context-set-default-colors)
              (gimp-drawable-edit-gradient-fill (car (gimp-layer-get-mask layer))
                GRADIENT-LINEAR 0 FALSE 1 0 TRUE 0 0 80 0)
              (gimp-layer-remove-mask layer MASK-APPLY)
              (gimp-image-set-filename image "lumitone-undo.xcf")
              (gimp-image-clean-all image)
              image)') || fail "could not make the picture"

# save IMAGE FILE: the layer's bytes as stored, for cmp.
save() {
    sf "(file-raw-save2 RUN-NONINTERACTIVE $1 (car (gimp-image-get-active-layer $1)) \"$2\" \"$2\" 0 0)" >/dev/null
}
save "$image" "$dir/original.raw"
copy=$(sf "(let* ((copy (car (gimp-image-duplicate $image))))
             (mean-hue-remap RUN-NONINTERACTIVE copy (car (gimp-image-get-active-layer copy)))
             copy)") || fail "the scripted conversion failed"
save "$copy" "$dir/expected.raw"
[ "$(stat -c %s "$dir/original.raw")" = $((80 * 50 * 4)) ] || fail "the picture is not 80 x 50 RGBA"
! cmp -s "$dir/original.raw" "$dir/expected.raw" || fail "the scripted conversion changed nothing"
same_as() { save "$image" "$dir/now.raw" && cmp -s "$dir/now.raw" "$dir/$1.raw"; }
runs_before=$(run_pids "$dir" | wc -l)

sf "(gimp-display-new $image)" >/dev/null
window=$(xdotool search --sync --limit 1 --name '^lumitone-undo') || fail "no image window"
xdotool windowfocus --sync "$window" || true
sleep 1
# Filters (Alt+R) opens on its first entry; going up wraps round past
# Goat-exercise and Script-Fu to Colors, then right into lumitone and onto
# its only entry, Mean Hue Remap.
xdotool key --window "$window" alt+r
sleep 0.5
for key in Up Up Up Right Right; do
    xdotool key --window "$window" "$key"
    sleep 0.3
done
sleep 0.5
if [ -n "$screenshot" ]; then
    # The image window with the open menus, which lie over it.
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$screenshot"
fi
xdotool key --window "$window" Return

converted() { [ "$(run_pids "$dir" | wc -l)" -gt "$runs_before" ] && ! same_as original; }
wait_for 30 converted || fail "choosing the menu entry did not run the filter"
wait_for 10 same_as expected || fail "the menu run differs from the scripted conversion"
[ "$(sf "(car (gimp-image-is-dirty $image))")" = 1 ] || fail "the image is not dirty after the filter"
echo "ok: the menu entry converted every byte as the scripted call does"

xdotool key --window "$window" ctrl+z
wait_for 10 same_as original || fail "one undo did not bring the original pixels back"
[ "$(sf "(car (gimp-image-is-dirty $image))")" = 0 ] ||
    fail "the image is still dirty after one undo: the conversion took more than one step"
echo "ok: one Ctrl+Z restored every original byte"

sf '(gimp-quit 1)' >/dev/null 2>&1 || true
check_sanitizer_logs "$dir"
