#!/usr/bin/env bash
# Peak resident memory of the plug-in process on a 1000 x 1000 and an
# 8000 x 8000 layer (RGB and RGBA) in a headless GIMP: the profile's plug-in
# is a wrapper that runs the Release binary under /usr/bin/time. The tile
# cache holds two rows of tiles, so the figure must not grow with the layer:
# fails when the 64-megapixel runs peak at 64 MB or more.
# Usage: scripts/memory.sh [PLUGIN]  (default: the Release build in build-release/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
plugin=${1:-}
if [ -z "$plugin" ]; then
    build=${BUILD_DIR:-$root/build-release}
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target mean-hue-remap -j "$(nproc)" >/dev/null
    plugin=$build/gimp2/mean-hue-remap
fi
. "$root/tests/process/lib.sh"

dir=$(mktemp -d)
trap 'end_profile_processes; rm -rf "$dir"' EXIT
make_profile "$dir" "$plugin" /usr/bin/time -a -o "$dir/time.log" -f '%M'

cases=("1000 1000 RGB" "8000 8000 RGB" "8000 8000 RGBA")
program=
for c in "${cases[@]}"; do
    read -r width height type <<<"$c"
    program+="(let* ((image (car (gimp-image-new $width $height RGB)))
                     (layer (car (gimp-layer-new image $width $height $type-IMAGE \"l\" 100 LAYER-MODE-NORMAL))))
                (gimp-image-insert-layer image layer 0 0)
                (gimp-drawable-fill layer FILL-WHITE)
                (mean-hue-remap RUN-NONINTERACTIVE image layer)
                (gimp-image-delete image))"
done
# Registration first, so that its own start is not among the measured ones.
timeout 60 gimp-console-2.10 -i -d -f -b '(gimp-quit 0)' >/dev/null 2>&1
: >"$dir/time.log"
timeout 600 gimp-console-2.10 -i -d -f -b "(begin $program)" -b '(gimp-quit 0)' >"$dir/gimp.log" 2>&1
grep -q 'batch command executed successfully' "$dir/gimp.log" || {
    cat "$dir/gimp.log" >&2
    echo "memory: the conversions failed" >&2
    exit 1
}
mapfile -t peaks <"$dir/time.log"
[ "${#peaks[@]}" = "${#cases[@]}" ] || { echo "memory: expected ${#cases[@]} runs, got: ${peaks[*]}" >&2; exit 1; }

status=0
for i in "${!cases[@]}"; do
    read -r width height type <<<"${cases[i]}"
    mb=$(awk -v k="${peaks[i]}" 'BEGIN {printf "%.1f", k / 1024}')
    echo "memory: peak RSS of the plug-in on a ${width} x ${height} $type layer: $mb MB"
    if ((width * height >= 64000000 && peaks[i] >= 64 * 1024)); then
        echo "memory: FAILED, over the 64 MB bound" >&2
        status=1
    fi
done
exit $status
