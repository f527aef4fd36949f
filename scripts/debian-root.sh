#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian roots in which the GIMP 3 face is built and tested: trixie
# (Debian 13, GIMP 3.0) and sid (GIMP 3.2, the series most GIMP 3 users have).
#
#   scripts/debian-root.sh SUITE [ensure]      make the root if it is missing or stale; print its path
#   scripts/debian-root.sh SUITE run [-t SECONDS] [--] COMMAND...
#                                              run COMMAND (through bash -c) in the root, in this
#                                              clone, which appears there as /src/lumitone
#   scripts/debian-root.sh SUITE path          print the root's path, ready or not
#
# SUITE is trixie or sid; the packages are those of
# scripts/root-packages-SUITE.txt. Needs root, debootstrap and util-linux's
# unshare. The root lives outside the clone (LUMITONE_ROOTS/SUITE-root-HASH,
# default /var/cache/lumitone/SUITE-root-HASH) so that every clone on the
# machine, CI's fresh ones included, finds it ready. HASH stands for the set
# of packages in the list (and this recipe's version): a changed list gets a
# root of its own, made the first time it is needed, and clones with
# different lists (a branch, main) each keep theirs instead of rebuilding one
# root in turn. The hash is also kept inside the root, in
# /etc/lumitone-root.sha256. Roots of other lists that nobody has used for
# LUMITONE_ROOT_KEEP_DAYS (14) days are removed when a new root is made.
#
# A root is built in a temporary folder beside its final place and renamed
# into place only when apt has finished and the hash is written, so an
# interrupted build never leaves something that looks ready. All mounts
# (proc, sys, dev, dev/pts, dev/shm for apt; the clone and proc for `run`)
# are made in a private mount namespace of their own: they are unmounted by
# a trap, and even a killed script leaves none behind, since the namespace
# and its mounts go with its last process.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "$here/.." && pwd)
suite=${1:-}
case $suite in
trixie | sid) shift ;;
*) echo "debian-root: the first argument is the suite, trixie or sid, not '$suite'" >&2; exit 2 ;;
esac
list="$here/root-packages-$suite.txt"
root_base=${LUMITONE_ROOTS:-/var/cache/lumitone}/$suite-root
# Bump when the way the root is made changes, so that existing roots are
# rebuilt the next time.
recipe=1
build_timeout=${LUMITONE_ROOT_BUILD_TIMEOUT:-1800}
lock_timeout=${LUMITONE_ROOT_LOCK_TIMEOUT:-2400}
keep_days=${LUMITONE_ROOT_KEEP_DAYS:-14}

say() { echo "debian-root $suite: $*" >&2; }
die() { say "$*"; exit 1; }

packages() { sed -e 's/#.*//' -e 's/[[:space:]]\+/\n/g' "$list" | grep -v '^$' | LC_ALL=C sort -u; }

wanted_hash() {
    { echo "recipe $recipe suite $suite"; packages; } | LC_ALL=C sha256sum | cut -d' ' -f1
}

hash=$(wanted_hash)
root=$root_base-${hash:0:16}

ready() { [[ -f $root/etc/lumitone-root.sha256 && $(<"$root/etc/lumitone-root.sha256") == "$1" ]]; }

mirror() {
    local m
    m=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | tr ' ' '\n' | grep -m1 -E '^https?://' || true)
    [[ -n $m ]] || m=$(awk '/^deb[[:space:]]/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
    echo "${m:-http://deb.debian.org/debian}"
}

# Nothing may be mounted below a folder that is about to be removed: a bind
# of /dev under it would take the machine's device nodes with it.
remove_tree() {
    local dir=$1
    [[ -e $dir ]] || return 0
    if awk -v d="$dir/" '{ if (index($5 "/", d) == 1) found = 1 } END { exit !found }' /proc/self/mountinfo; then
        die "something is still mounted below $dir; not removing it"
    fi
    rm -rf --one-file-system "$dir"
}

need_root_tools() {
    ((EUID == 0)) || die "needs root (debootstrap, chroot and mounts); run as root"
    command -v unshare >/dev/null || die "unshare (package util-linux) is missing"
}

# Runs as its own process inside a private mount namespace (see `ensure`).
apt_in_root() {
    apt_root=$1
    shift
    local new=$apt_root
    cleanup_mounts() {
        for m in dev/shm dev/pts dev sys proc; do
            if mountpoint -q "$apt_root/$m"; then umount -l "$apt_root/$m" || true; fi
        done
    }
    trap cleanup_mounts EXIT
    mount -t proc proc "$new/proc"
    mount -t sysfs sys "$new/sys"
    mount --bind /dev "$new/dev"
    mount --bind /dev/pts "$new/dev/pts"
    mount -t tmpfs -o mode=1777 shm "$new/dev/shm"
    chroot "$new" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 \
        sh -c 'apt-get -q update && apt-get install -y -q --no-install-recommends "$@" && apt-get clean' \
        apt "$@" </dev/null
}

# Runs a command in a mount namespace of its own, so that what it mounts
# goes away with it. In a chroot, whose / is no mount point, the mounts can't
# be made private; there they keep the host's propagation, and the command's
# own traps unmount them.
private_mounts() {
    if unshare --mount --propagation private true 2>/dev/null; then
        unshare --mount --propagation private "$@"
    else
        unshare --mount --propagation unchanged "$@"
    fi
}

build_root() {
    local hash=$1 parent new mirror_url
    command -v debootstrap >/dev/null || die "debootstrap is missing (Debian package: debootstrap)"
    parent=$(dirname "$root")
    mkdir -p "$parent"
    new=$(mktemp -d "$root.new.XXXXXX")
    chmod 755 "$new"
    mirror_url=$(mirror)
    say "making a Debian $suite root in $new from $mirror_url (a few minutes)"
    local log="$new.log"
    if ! timeout "$build_timeout" debootstrap --variant=minbase "$suite" "$new" "$mirror_url" >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        remove_tree "$new"
        die "debootstrap $suite did not finish within $build_timeout s or failed; log: $log"
    fi
    # The archive served here may be a snapshot, whose Release files of the
    # suites that carry an expiry date (sid) have expired: apt would refuse
    # them. debootstrap does not check the date.
    if [[ $suite == sid ]]; then
        echo 'Acquire::Check-Valid-Until "false";' >"$new/etc/apt/apt.conf.d/99snapshot-archive"
    fi
    # Daemons that packages would start in the root have no business there.
    printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
    chmod 755 "$new/usr/sbin/policy-rc.d"
    cp -L /etc/resolv.conf "$new/etc/resolv.conf" 2>/dev/null || true
    mapfile -t pkgs < <(packages)
    say "installing ${#pkgs[@]} packages and their dependencies"
    if ! timeout "$build_timeout" bash "$0" "$suite" _private bash "$0" "$suite" _apt "$new" "${pkgs[@]}" >>"$log" 2>&1; then
        tail -n 20 "$log" >&2
        remove_tree "$new"
        die "apt in the new root did not finish within $build_timeout s or failed; log: $log"
    fi
    mkdir -p "$new/src/lumitone"
    echo "$hash" >"$new/etc/lumitone-root.sha256"
    # The two renames: the old root (if any) out of the way, the new one in.
    local old=
    if [[ -e $root ]]; then
        old=$(mktemp -u "$root.old.XXXXXX")
        mv -T "$root" "$old"
    fi
    mv -T "$new" "$root"
    [[ -z $old ]] || remove_tree "$old"
    rm -f "$log"
    # Roots of other package lists that no run has touched for a while.
    local other
    for other in "$root_base"-*; do
        [[ -d $other && $other != "$root" && $other != *.new.* && $other != *.old.* ]] || continue
        if [[ -z $(find "$other.used" -mtime -"$keep_days" 2>/dev/null) ]]; then
            say "removing $other, unused for $keep_days days"
            remove_tree "$other"
            rm -f "$other.used" "$other.lock"
        fi
    done
    say "root ready: $root ($(du -sh --one-file-system "$root" | cut -f1))"
}

ensure() {
    need_root_tools
    if ready "$hash"; then
        touch "$root.used"
        echo "$root"
        return 0
    fi
    mkdir -p "$(dirname "$root")"
    exec 9>"$root.lock"
    flock -w "$lock_timeout" 9 || die "another build of $root held its lock for $lock_timeout s"
    if ! ready "$hash"; then
        # Leftovers of interrupted builds: never ready, always safe to drop.
        for stale in "$root".new.* "$root".old.*; do
            [[ -d $stale ]] && remove_tree "$stale"
            [[ $stale == *.log ]] && rm -f "$stale"
        done
        build_root "$hash"
    fi
    exec 9>&-
    touch "$root.used"
    echo "$root"
}

# Runs as its own process inside a private mount namespace (see `run`).
run_in_root() {
    local seconds=$1
    shift
    trap 'umount -l "$root/proc" 2>/dev/null || true; umount -l "$root/src/lumitone" 2>/dev/null || true' EXIT
    mount --bind "$tree" "$root/src/lumitone"
    # AddressSanitizer and Python read /proc/self.
    mount -t proc proc "$root/proc"
    local env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8)
    while IFS= read -r name; do env+=("$name=${!name}"); done \
        < <(compgen -e | grep -E '^(CI|LUMITONE_[A-Z0-9_]+|FUZZ_[A-Z0-9_]+)$' || true)
    local status=0
    timeout --kill-after=20 "$seconds" chroot "$root" /usr/bin/env -i "${env[@]}" \
        bash -c 'cd /src/lumitone && eval "$1"' run "$*" || status=$?
    if ((status == 124 || status == 137)); then
        say "the command in the root did not finish within $seconds s: $*"
    fi
    return "$status"
}

run() {
    local seconds=3600
    while (($#)); do
        case $1 in
        -t) seconds=$2; shift 2 ;;
        --) shift; break ;;
        *) break ;;
        esac
    done
    (($#)) || die "run: no command given"
    ensure >/dev/null
    # A shared lock: a rebuild of the root waits until no command runs in it.
    exec 9>"$root.lock"
    flock -s -w "$lock_timeout" 9 || die "the root was being rebuilt for more than $lock_timeout s"
    private_mounts bash "$0" "$suite" _run "$seconds" "$@"
}

case ${1:-ensure} in
ensure) ensure ;;
path) echo "$root" ;;
run) shift; run "$@" ;;
_apt) shift; apt_in_root "$@" ;;
_run) shift; run_in_root "$@" ;;
_private) shift; private_mounts "$@" ;;
*) die "unknown command '$1' (ensure, run, path)" ;;
esac
