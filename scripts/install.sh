#!/usr/bin/env bash
# Installs Mean Hue Remap for the current user and shows it working.
#
#   scripts/install.sh                 make a gray sample picture and remap it:
#                                      writes out/before.png and out/after.png
#   scripts/install.sh INPUT OUTPUT    remap INPUT (anything GIMP opens) into
#                                      OUTPUT (format from its extension)
#
# First installs the missing packages of the user's list (scripts/setup.sh
# user: scripts/packages-user.txt), builds Release in build/ and copies the
# plug-in into the user's GIMP profile with gimptool-2.0 --install-bin. The
# remapping runs in a headless GIMP with that same profile, so it proves the
# installed copy.
set -euo pipefail

usage() { sed -n '2,8s/^# \{0,1\}//p' "$0"; }

if [[ ${1:-} == -h || ${1:-} == --help ]]; then usage; exit 0; fi
if (($# != 0 && $# != 2)); then usage >&2; exit 2; fi

# GIMP 3 (Debian 13 and later, where GIMP 2.10's libgimp is gone) gets the
# GEGL operation and the GIMP 3 plug-in.
if command -v gimp-console-3.0 >/dev/null ||
    { command -v apt-cache >/dev/null && ! apt-cache show libgimp2.0-dev >/dev/null 2>&1; }; then
    exec bash "$(dirname "${BASH_SOURCE[0]}")/install-gimp3.sh" "$@"
fi

# Paths given relative to where the user stands, before we move.
if (($# == 2)); then
    input=$(realpath -- "$1")
    output=$(realpath -m -- "$2")
    [[ -f $input ]] || { echo "install.sh: no such file: $1" >&2; exit 1; }
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh user

# The tests need packages of the test list; a build folder made here leaves
# them out. One configured before keeps its own choice.
configure=(-DCMAKE_BUILD_TYPE=Release)
[[ -f build/CMakeCache.txt ]] || configure+=(-DBUILD_TESTING=OFF)
cmake -S . -B build "${configure[@]}"
cmake --build build -j "$(nproc)" --target mean-hue-remap
gimptool-2.0 --install-bin build/gimp2/mean-hue-remap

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
if ! said=$(python3 session/gimp_session.py --host gimp2 --user-profile \
        --load scripts/remap.scm --call "${call[@]}" </dev/null); then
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
