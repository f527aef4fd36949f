#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages of the given lists that are not installed yet:
#
#   scripts/setup.sh user        scripts/packages-user.txt: building and running
#                                the filter on GIMP 2.10, with recommended packages
#   scripts/setup.sh user-gimp3  scripts/packages-user-gimp3.txt: the same where
#                                the distribution has GIMP 3
#   scripts/setup.sh test        scripts/packages-test.txt: the tests, benchmarks
#                                and the Debian package on top, without them
#   scripts/setup.sh             both lists
#   scripts/setup.sh --dry-run LIST...
#                                only say which packages it would install
#
# The user's list gets its recommended packages because that is how apt
# installs GIMP for a desktop user, and a GIMP without them misses parts of
# its GUI (the SVG icon loader). Does nothing, not even `apt-get update`, when
# every package is there. Runs as root directly, otherwise through sudo (with
# -n when there is no terminal to ask for a password on); never asks apt
# questions.
set -euo pipefail

here=$(dirname "${BASH_SOURCE[0]}")
dry_run=
if [[ ${1:-} == --dry-run ]]; then dry_run=1; shift; fi
(($#)) || set -- user test

for list in "$@"; do
    [[ -f $here/packages-$list.txt ]] ||
        { echo "setup: no package list $here/packages-$list.txt (lists: user, user-gimp3, test)" >&2; exit 2; }
done

# read_list NAME: the package names of scripts/packages-NAME.txt.
read_list() {
    sed -e 's/#.*//' -e 's/[[:space:]]\+/\n/g' "$here/packages-$1.txt" | grep -v '^$'
}

installed() {
    [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true) == installed ]]
}

declare -A missing_in=()
total=0 missing=0
for list in "$@"; do
    mapfile -t wanted < <(read_list "$list")
    total=$((total + ${#wanted[@]}))
    for package in "${wanted[@]}"; do
        installed "$package" || { missing_in[$list]+=" $package"; missing=$((missing + 1)); }
    done
done

if ((missing == 0)); then
    echo "setup: all $total packages of the lists ($*) are installed"
    exit 0
fi

if [[ -n $dry_run ]]; then
    for list in "$@"; do
        [[ -z ${missing_in[$list]:-} ]] || echo "setup: would install from the $list list:${missing_in[$list]}"
    done
    exit 0
fi

if ((EUID == 0)); then
    as_root=()
elif command -v sudo >/dev/null; then
    # Without a terminal sudo could only hang waiting for a password.
    if [[ -t 0 ]]; then as_root=(sudo); else as_root=(sudo -n); fi
else
    echo "setup: missing${missing_in[*]}; run this script as root or install sudo" >&2
    exit 1
fi

apt_get() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" </dev/null; }

apt_get update -q
for list in "$@"; do
    [[ -n ${missing_in[$list]:-} ]] || continue
    read -ra packages <<<"${missing_in[$list]}"
    if [[ $list == user* ]]; then recommends=(); else recommends=(--no-install-recommends); fi
    echo "setup: installing from the $list list: ${packages[*]}"
    apt_get install -y -q "${recommends[@]}" "${packages[@]}"
done
