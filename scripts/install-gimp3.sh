#!/usr/bin/env bash
# scripts/install.sh for GIMP 3 (Debian 13 and later): installs Mean Hue Remap
# for the current user and shows it working.
#
#   scripts/install-gimp3.sh                 remap the gray sample picture
#                                            docs/before.png into out/after.png
#   scripts/install-gimp3.sh INPUT OUTPUT    remap INPUT (anything GIMP opens)
#                                            into OUTPUT (format from its extension)
#
# Installs the missing packages of scripts/packages-user-gimp3.txt, builds
# Release in build/, copies the plug-in into the user's GIMP 3 profile with
# gimptool-3.0 --install-bin and the GEGL operation into the user's GEGL
# folder (${XDG_DATA_HOME:-~/.local/share}/gegl-0.4/plug-ins). The remapping
# runs in a headless GIMP 3 on the user's own profile, so it proves the
# installed copies.
set -euo pipefail

usage() { sed -n '5,9s/^# \{0,1\}//p' "$0"; }

if [[ ${1:-} == -h || ${1:-} == --help ]]; then usage; exit 0; fi
if (($# != 0 && $# != 2)); then usage >&2; exit 2; fi

if (($# == 2)); then
    input=$(realpath -- "$1")
    output=$(realpath -m -- "$2")
    [[ -f $input ]] || { echo "install.sh: no such file: $1" >&2; exit 1; }
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh user-gimp3

configure=(-DCMAKE_BUILD_TYPE=Release)
[[ -f build/CMakeCache.txt ]] || configure+=(-DBUILD_TESTING=OFF)
cmake -S . -B build "${configure[@]}"
cmake --build build -j "$(nproc)" --target mean-hue-remap-gimp3 mean-hue-remap-op
gimptool-3.0 --install-bin build/gimp3/mean-hue-remap
ops=${XDG_DATA_HOME:-$HOME/.local/share}/gegl-0.4/plug-ins
mkdir -p "$ops"
install -m 644 build/gegl/lumitone-mean-hue-remap.so "$ops/"
echo "install.sh: the GEGL operation is in $ops"

if (($# == 0)); then
    mkdir -p out
    input=$root/docs/before.png
    output=$root/out/after.png
else
    mkdir -p -- "$(dirname -- "$output")"
fi
# File names reach Script-Fu only as data (the session layer's quoting).
if ! said=$(python3 session/gimp_session.py --host gimp3 --user-profile \
        --load scripts/remap-gimp3.scm --call lumitone-convert "$input" "$output" </dev/null); then
    echo "install.sh: GIMP 3 could not run Mean Hue Remap (see above)" >&2
    exit 1
fi
sed -n 's/^lumitone: //p' <<<"$said"
echo "wrote $output (from $input)"
