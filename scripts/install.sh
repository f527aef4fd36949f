#!/usr/bin/env bash
# Installs Mean Hue Remap for the current user and shows it working.
#
#   scripts/install.sh                 make a gray sample picture and remap it:
#                                      writes out/before.png and out/after.png
#   scripts/install.sh INPUT OUTPUT    remap INPUT (anything GIMP opens) into
#                                      OUTPUT (format from its extension)
#
# Works with the GIMP the machine has or its distribution offers: GIMP 2.10
# (Debian 12) or GIMP 3 (Debian 13); LUMITONE_GIMP=gimp2 or gimp3 chooses.
# First installs the missing packages of that GIMP's user list
# (scripts/setup.sh), builds Release in build/, copies the plug-in into the
# user's GIMP profile with gimptool --install-bin and the GEGL operation into
# the user's GEGL folder. The remapping runs in a headless GIMP with that same
# profile, so it proves the installed copies.
set -euo pipefail

usage() { sed -n '2,8s/^# \{0,1\}//p' "$0"; }

if [[ ${1:-} == -h || ${1:-} == --help ]]; then usage; exit 0; fi
if (($# != 0 && $# != 2)); then usage >&2; exit 2; fi

# Paths given relative to where the user stands, before we move.
if (($# == 2)); then
    input=$(realpath -- "$1")
    output=$(realpath -m -- "$2")
    [[ -f $input ]] || { echo "install.sh: no such file: $1" >&2; exit 1; }
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The GIMP to install for: the one installed, else the one the
# distribution has (GIMP 3 from Debian 13 on).
host=${LUMITONE_GIMP:-}
if [[ -z $host ]]; then
    if command -v gimp-console-3.0 >/dev/null; then host=gimp3
    elif command -v gimp-console-2.10 >/dev/null; then host=gimp2
    else
        . /etc/os-release
        case "${ID:-}:${VERSION_ID:-}" in
        debian:1[0-2] | debian:[0-9] | ubuntu:2[0-4].*) host=gimp2 ;;
        *) host=gimp3 ;;
        esac
    fi
fi
case $host in
gimp2) list=user plugin=build/gimp2/mean-hue-remap gimptool=gimptool-2.0 target=mean-hue-remap
       remap=scripts/remap.scm ;;
gimp3) list=user-gimp3 plugin=build/gimp3/mean-hue-remap gimptool=gimptool-3.0
       target=mean-hue-remap-gimp3 remap=scripts/remap-gimp3.scm ;;
*) echo "install.sh: LUMITONE_GIMP is gimp2 or gimp3, not $host" >&2; exit 2 ;;
esac

bash scripts/setup.sh "$list"

# The tests need packages of the test list; a build folder made here leaves
# them out. One configured before keeps its own choice.
configure=(-DCMAKE_BUILD_TYPE=Release)
[[ -f build/CMakeCache.txt ]] || configure+=(-DBUILD_TESTING=OFF)
cmake -S . -B build "${configure[@]}"
cmake --build build -j "$(nproc)" --target "$target" mean-hue-remap-op
"$gimptool" --install-bin "$plugin"
# The operation where GEGL looks for a user's operations: GIMP 3's core runs
# it, and GIMP 2.10's GEGL tool and the gegl command find it there too.
ops=${XDG_DATA_HOME:-$HOME/.local/share}/gegl-0.4/plug-ins
mkdir -p "$ops"
cp build/gegl/lumitone-mean-hue-remap.so "$ops/"
echo "installed the GEGL operation lumitone:mean-hue-remap in $ops"

# The remapping runs on the user's own profile, where the copy just
# installed is; file names reach Script-Fu only as data.
if (($# == 0)); then
    mkdir -p out
    before=$root/out/before.png
    after=$root/out/after.png
    call=(lumitone-demo "$before" "$after")
else
    mkdir -p -- "$(dirname -- "$output")"
    call=(lumitone-convert "$input" "$output")
fi
if ! said=$(python3 session/gimp_session.py --host "$host" --user-profile \
        --load "$remap" --call "${call[@]}" </dev/null); then
    echo "install.sh: GIMP could not run Mean Hue Remap (see above)" >&2
    exit 1
fi
sed -n 's/^lumitone: //p' <<<"$said"

if (($# == 0)); then
    echo "before: $before"
    echo "after:  $after"
else
    echo "wrote $output"
fi
