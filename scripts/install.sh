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
gimptool-2.0 --install-bin build/plugin/mean-hue-remap

# A Scheme string literal of $1: file names reach Script-Fu as data, never code.
scheme_string() {
    local s=$1
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    printf '"%s"' "$s"
}

if (($# == 0)); then
    mkdir -p out
    before=$root/out/before.png
    after=$root/out/after.png
    call="(lumitone-demo $(scheme_string "$before") $(scheme_string "$after"))"
else
    mkdir -p -- "$(dirname -- "$output")"
    call="(lumitone-convert $(scheme_string "$input") $(scheme_string "$output"))"
fi

# gimp-console exits with 0 whatever happened; its log tells.
log=$(LC_ALL=C.UTF-8 LANGUAGE='' gimp-console-2.10 -i -d -f \
    -b "(begin (load $(scheme_string "$root/scripts/remap.scm")) $call)" \
    -b '(gimp-quit 0)' </dev/null 2>&1) || true
if ! grep -q 'batch command executed successfully' <<<"$log"; then
    printf '%s\n' "$log" >&2
    echo "install.sh: GIMP could not run Mean Hue Remap (see above)" >&2
    exit 1
fi
sed -n 's/^script-fu-Warning: lumitone: //p' <<<"$log"

if (($# == 0)); then
    echo "before: $before"
    echo "after:  $after"
else
    echo "wrote $output"
fi
