#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs Mean Hue Remap for the current user and shows it working.
#
#   scripts/install.sh                 make a gray sample picture and remap it:
#                                      writes out/before.png and out/after.png
#   scripts/install.sh INPUT OUTPUT    remap INPUT (anything GIMP opens) into
#                                      OUTPUT (format from its extension)
#   scripts/install.sh --dry-run       say which GIMP it would install for, where,
#                                      and which packages it would add; changes nothing
#
# Works with the GIMP the machine has or its distribution offers: GIMP 2.10
# (Debian 12), GIMP 3.0 (Debian 13), GIMP 3.2 (sid) or a later 3.x, found by
# its programs and what they answer to --version; a Flathub GIMP
# (org.gimp.GIMP) is installed for in its own folders. LUMITONE_GIMP=gimp2,
# gimp3 or flatpak chooses. First installs the missing packages of that
# GIMP's user list (scripts/setup.sh), builds Release in build/, copies the
# plug-in into the user's GIMP profile (gimptool --install-bin; the Flatpak's
# profile directly) and the GEGL operation into the user's GEGL folder. The
# remapping runs in a headless GIMP with that same profile, so it proves the
# installed copies (not for a Flatpak, whose GIMP runs in its sandbox).
set -euo pipefail

usage() { sed -n '2,11s/^# \{0,1\}//p' "$0"; }

dry_run=
case ${1:-} in
-h | --help) usage; exit 0 ;;
--dry-run) dry_run=1; shift ;;
esac
if (($# != 0 && $# != 2)) || [[ -n $dry_run && $# != 0 ]]; then usage >&2; exit 2; fi

# Paths given relative to where the user stands, before we move.
if (($# == 2)); then
    input=$(realpath -- "$1")
    output=$(realpath -m -- "$2")
    [[ -f $input ]] || { echo "install.sh: no such file: $1" >&2; exit 1; }
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
say() { echo "install.sh: $*"; }
# The filter's names, as the build and the session layer read them.
name() { sed -n "s/^$1 *= *//p" identity.txt; }
binary=$(name plugin_binary) op_file=$(name operation_file) op_name=$(name operation)
die() { echo "install.sh: $*" >&2; exit 1; }

# The version a GIMP program says it is ("" if it says none).
gimp_version() {
    "$1" --version 2>/dev/null </dev/null | sed -n 's/.*Image Manipulation Program version \([0-9][0-9.]*\).*/\1/p' | head -n 1
}

# family VERSION: gimp2 or gimp3, or a refusal for a GIMP lumitone does not run on.
family() {
    case $1 in
    2.10 | 2.10.*) echo gimp2 ;;
    3 | 3.*) echo gimp3 ;;
    *) die "GIMP $1 is not supported: lumitone runs on GIMP 2.10 and GIMP 3 (3.0, 3.2 and later 3.x)" ;;
    esac
}

# A Flathub GIMP: its folders, and the version that names its profile.
flatpak_home=$HOME/.var/app/org.gimp.GIMP
flatpak_version() {
    local v=
    if command -v flatpak >/dev/null; then
        v=$(flatpak info org.gimp.GIMP 2>/dev/null </dev/null | sed -n 's/^ *Version: *//p' | head -n 1)
    fi
    if [[ -z $v && -d $flatpak_home/config/GIMP ]]; then
        # The newest profile it made: GIMP/3.0, GIMP/3.2, ...
        v=$(ls "$flatpak_home/config/GIMP" | grep -E '^[0-9]+\.[0-9]+$' | sort -V | tail -n 1)
    fi
    echo "$v"
}
has_flatpak() {
    [[ -d $flatpak_home ]] || { command -v flatpak >/dev/null && flatpak info org.gimp.GIMP >/dev/null 2>&1 </dev/null; }
}

# installed_gimp [FAMILY]: "PROGRAM VERSION" of the GIMP installed here (of
# FAMILY if given; GIMP 3 first), nothing if there is none.
installed_gimp() {
    local program v
    for program in gimp-console-3 gimp-console gimp-console-2.10; do
        command -v "$program" >/dev/null || continue
        v=$(gimp_version "$program")
        [[ -n $v ]] || continue
        [[ -z ${1:-} || $(family "$v" 2>/dev/null) == "${1:-}" ]] || continue
        echo "$(command -v "$program") $v"
        return 0
    done
}

# The GIMP to install for: LUMITONE_GIMP, a Flathub GIMP, the one installed
# (GIMP 3 first), else the one the distribution has (GIMP 3 from Debian 13 on).
choice=${LUMITONE_GIMP:-}
if [[ -z $choice ]] && has_flatpak; then choice=flatpak; fi
version=
if [[ $choice == flatpak ]]; then
    version=$(flatpak_version)
    [[ -n $version ]] || die "found a Flatpak GIMP ($flatpak_home) but not its version: start it once, or set LUMITONE_GIMP=gimp2 or gimp3"
    host=$(family "$version")
elif [[ -n $choice ]]; then
    case $choice in gimp2 | gimp3) host=$choice ;; *) die "LUMITONE_GIMP is gimp2, gimp3 or flatpak, not $choice" ;; esac
else
    host=
    found=$(installed_gimp)
    if [[ -n $found ]]; then
        host=$(family "${found##* }")
    else
        . /etc/os-release
        case "${ID:-}:${VERSION_ID:-}" in
        debian:1[0-2] | debian:[0-9] | ubuntu:2[0-4].*) host=gimp2 ;;
        *) host=gimp3 ;;
        esac
    fi
fi
case $host in
gimp2) list=user target=mean-hue-remap plugin=build/gimp2/$binary ;;
gimp3) list=user-gimp3 target=mean-hue-remap-gimp3 plugin=build/gimp3/$binary ;;
esac

session() { PYTHONPATH=$root/session PYTHONDONTWRITEBYTECODE=1 python3 -m lumitone_session "$@"; }

# Where the copies go: folder=, ops=, and how the plug-in gets there.
where() {
    if [[ $choice == flatpak ]]; then
        series=$(cut -d. -f1-2 <<<"$version")
        plugins=$flatpak_home/config/GIMP/$series/plug-ins
        ops=$flatpak_home/data/gegl-0.4/plug-ins
        gimp="the Flatpak GIMP $version (org.gimp.GIMP)"
    else
        local facts
        facts=$(session describe --host "$host") || die "no $host GIMP to install for (see above)"
        eval "$facts"
        [[ -n $gimptool ]] || die "no gimptool of GIMP $version; install libgimp's development files"
        plugins=$profile/plug-ins
        ops=${XDG_DATA_HOME:-$HOME/.local/share}/gegl-0.4/plug-ins
        gimp="GIMP $version ($console)"
    fi
}

# The version of PACKAGE that apt would install ("" when its lists have none).
apt_candidate() {
    command -v apt-cache >/dev/null || return 0
    apt-cache policy "$1" 2>/dev/null </dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '^(none)$' | head -n 1
}

# where() for --dry-run, on a machine as it is: the GIMP, gimptool and
# python3 (which the session layer needs) may all be missing yet, since the
# install brings them. Without the session layer's answer this asks GIMP's
# programs and apt directly; the profile is named by GIMP's major.minor, as
# the session layer names it.
where_it_would_go() {
    local facts found offered config=${XDG_CONFIG_HOME:-$HOME/.config}
    if command -v python3 >/dev/null && facts=$(session describe --host "$host" 2>/dev/null); then
        eval "$facts"
        plugins=$profile/plug-ins
        ops=${XDG_DATA_HOME:-$HOME/.local/share}/gegl-0.4/plug-ins
        gimp="GIMP $version ($console)"
        return 0
    fi
    found=$(installed_gimp "$host")
    if [[ -n $found ]]; then
        version=${found##* }
        gimp="GIMP $version (${found% *})"
    else
        offered=$(apt_candidate gimp)
        if [[ -n $offered ]]; then
            # Debian's version without its epoch and revision: 1:3.0.4-3 is 3.0.4.
            version=$(sed -e 's/^[0-9]*://' -e 's/-[^-]*$//' <<<"$offered")
            [[ $(family "$version") == "$host" ]] ||
                die "no ${host/gimp/GIMP } is installed, and apt's gimp is $offered: nothing to install for"
            gimp="GIMP $version, not installed yet (apt's gimp $offered)"
        else
            version=VERSION
            gimp="none installed, and apt's lists have no gimp yet (the install updates them first)"
        fi
    fi
    series=$(cut -d. -f1-2 <<<"$version")
    plugins=$config/GIMP/$series/plug-ins
    ops=${XDG_DATA_HOME:-$HOME/.local/share}/gegl-0.4/plug-ins
}

if [[ -n $dry_run ]]; then
    if [[ $choice == flatpak ]]; then where; else where_it_would_go; fi
    echo "gimp: $gimp"
    echo "plug-in: $plugins/$binary/$binary"
    echo "operation: $ops/$op_file"
    bash scripts/setup.sh --dry-run "$list"
    exit 0
fi

bash scripts/setup.sh "$list"
where

# The tests need packages of the test list; a build folder made here leaves
# them out. One configured before keeps its own choice.
configure=(-DCMAKE_BUILD_TYPE=Release)
[[ -f build/CMakeCache.txt ]] || configure+=(-DBUILD_TESTING=OFF)
cmake -S . -B build "${configure[@]}"
cmake --build build -j "$(nproc)" --target "$target" mean-hue-remap-op lumitone-batch
if [[ $choice == flatpak ]]; then
    # The folder must be named like the binary, or GIMP skips it.
    mkdir -p "$plugins/$binary"
    install -m 755 "$plugin" "$plugins/$binary/$binary"
else
    "$gimptool" --install-bin "$plugin"
fi
say "installed the plug-in for $gimp in $plugins/$binary"
# The operation where GEGL looks for a user's operations: GIMP 3's core runs
# it, and GIMP 2.10's GEGL tool and the gegl command find it there too.
mkdir -p "$ops"
cp "build/gegl/$op_file" "$ops/"
say "installed the GEGL operation $op_name in $ops"

if [[ $choice == flatpak ]]; then
    say "restart the Flatpak GIMP to find Filters > Colors > lumitone > Mean Hue Remap" \
        "(no demo: that GIMP runs in its sandbox)"
    exit 0
fi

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
if ! said=$(session run --host "$host" --user-profile --load scripts/remap.scm \
        --call "${call[@]}" </dev/null); then
    die "GIMP could not run Mean Hue Remap (see above)"
fi
sed -n 's/^lumitone: //p' <<<"$said"

if (($# == 0)); then
    echo "before: $before"
    echo "after:  $after"
else
    echo "wrote $output"
fi
