#!/usr/bin/env bash
# Runs the README's commands where nothing is installed: a bare Debian 12 root (debootstrap
# --variant=minbase), a clone of a commit of this tree in it, and .ci/run (or scripts/run.sh, or
# a command of your own) run there as root with a clean environment and no standard input.
#
#   scripts/fresh-root.sh [--run | --command 'SHELL COMMAND'] [--rev REV] [--cpus LIST]
#
#   --run        run scripts/run.sh instead of .ci/run
#   --command C  run C (bash -c, in the tree's folder) instead; for iterating on the set-up
#   --rev REV    the commit to clone (default HEAD); uncommitted changes are never seen
#   --cpus LIST  CPUs the root may use (taskset list, e.g. 0-3); the tree's scripts size their
#                build and test jobs by nproc, which follows it. Default: all
#
# The root is a fresh extraction of a cached bare tarball (made on the first run) into a folder
# under the cache, removed at the end, also on Ctrl-C. It runs in private mount and PID
# namespaces with pivot_root: its own /proc, the machine's /dev and /sys bound in, fresh tmpfs on
# /tmp, /run and /dev/shm. Nothing of it is mounted on this machine, and every process of it ends
# with it. It shares the machine's network and apt sources, never the machine's caches: the
# board VM's packages are fetched and built anew in the root's own /root/.cache.
#
# Needs root, debootstrap (installed from Debian's packages when missing) and util-linux.
# Cache: ${XDG_CACHE_HOME:-~/.cache}/camdev/fresh-root ($FRESH_ROOT_CACHE): the tarball, and
# last.log, the whole log of the last run.
set -euo pipefail
# All in one block, read whole before it runs: editing this file while a check runs is safe.
{

say() { printf 'fresh-root: %s\n' "$*"; }
fail() { printf 'fresh-root: FAILED: %s\n' "$*" >&2; exit 1; }

tree=$(cd "$(dirname "$0")/.." && pwd)
# Run through sudo, root reads a tree that a user owns.
git() { command git -c safe.directory='*' "$@"; }
cache=${FRESH_ROOT_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/camdev/fresh-root}
suite=bookworm
what=.ci/run
command='exec bash .ci/run'
rev=HEAD
cpus=
while [ $# -gt 0 ]; do
    case $1 in
    --run) what=scripts/run.sh; command='exec bash scripts/run.sh' ;;
    --command) [ $# -ge 2 ] || fail "--command needs a command"; what="the command"; command=$2; shift ;;
    --rev) [ $# -ge 2 ] || fail "--rev needs a commit"; rev=$2; shift ;;
    --cpus) [ $# -ge 2 ] || fail "--cpus needs a CPU list"; cpus=$2; shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) fail "unknown argument: $1 (--help)" ;;
    esac
    shift
done

[ "$(id -u)" -eq 0 ] || fail "must run as root (debootstrap, mount namespaces)"
command -v unshare >/dev/null && command -v pivot_root >/dev/null || fail "util-linux is needed"
sha=$(git -C "$tree" rev-parse --verify -q "$rev^{commit}") || fail "no commit $rev"
if [ -n "$cpus" ]; then
    command -v taskset >/dev/null || fail "--cpus needs taskset (util-linux)"
    taskset -c "$cpus" true 2>/dev/null || fail "not a usable CPU list: $cpus"
fi

# The Debian mirror that this machine's apt sources name for the suite: the root is made from
# it and gets the same sources.
mirror_of_sources() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # deb822 stanzas: the first URI of one whose Types has deb and Suites has the suite.
        awk -v suite="$suite" '
            function flush() { if (deb && hit && uri != "") { print uri; found = 1; exit } deb = hit = 0; uri = "" }
            /^[ \t]*$/ { flush(); next }
            tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
            tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) hit = 1 }
            tolower($1) == "uris:" { uri = $2 }
            END { if (!found) flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        # One-line form: deb [options] URI SUITE COMPONENTS...
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }'
    done
}
mirror=$(mirror_of_sources | head -n1)
[ -n "$mirror" ] || fail "the apt sources of this machine name no mirror for Debian 12 ($suite)"

tarball=$cache/debian-12-minbase-amd64.tar.gz
mkdir -p "$cache"
work=
pid=
cleanup() {
    trap - EXIT INT TERM
    # unshare's child is killed with it (--kill-child), and with that child, as the PID
    # namespace's first process, every process of the root.
    [ -z "$pid" ] || { kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; }
    [ -z "$work" ] || [ ! -f "$work.log" ] || mv "$work.log" "$cache/last.log"
    if [ -n "$work" ] && [ -d "$work" ]; then
        if grep -qF " $work" /proc/self/mountinfo; then
            printf 'fresh-root: something is mounted under %s on this machine; left as it is\n' "$work" >&2
        else
            rm -rf --one-file-system "$work"
        fi
    fi
}
trap cleanup EXIT
trap 'say "interrupted"; cleanup; exit 130' INT TERM

start=$(date +%s)
elapsed() { local s=$(( $(date +%s) - start )); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

if [ ! -f "$tarball" ]; then
    if ! command -v debootstrap >/dev/null; then
        say "installing debootstrap"
        apt-get update -q >/dev/null || fail "apt-get update"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap \
            >/dev/null || fail "apt-get install debootstrap"
    fi
    say "making the bare root: debootstrap --variant=minbase $suite from $mirror"
    work=$(mktemp -d "$cache/make.XXXXXX")
    # debootstrap mounts /proc and /sys in the root it makes: in a namespace of its own.
    unshare --mount --propagation private debootstrap --variant=minbase "$suite" "$work/root" "$mirror" \
        >"$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
    rm -f "$work/root/etc/resolv.conf" "$work/root/etc/hostname"
    tar --numeric-owner -C "$work/root" -czf "$work/root.tar.gz" . || fail "packing the bare root"
    mv "$work/root.tar.gz" "$tarball"
    rm -rf --one-file-system "$work"
    work=
    say "cached the bare root in $tarball ($(elapsed))"
fi

work=$(mktemp -d "$cache/root.XXXXXX")
root=$work/root
mkdir "$root"
tar --numeric-owner -C "$root" -xzf "$tarball" || fail "unpacking $tarball"

# The machine's apt sources in place of debootstrap's one line, with the keyrings they name.
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    cp "$f" "$root$f"
    sed -n 's/^[ \t]*Signed-By:[ \t]*\(\/[^ \t]*\).*/\1/p; s/.*\[.*signed-by=\([^] ]*\).*/\1/p' "$f" |
        while read -r key; do
            [ -e "$root$key" ] || [ ! -f "$key" ] || { mkdir -p "$root$(dirname "$key")"; cp "$key" "$root$key"; }
        done
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# What an installed machine has and debootstrap leaves to the installer.
[ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
# No service of a package installed in the root is started on this machine.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

git clone -q --no-checkout "$(git -C "$tree" rev-parse --path-format=absolute --git-common-dir)" \
    "$root/root/camdev" || fail "git clone"
git -C "$root/root/camdev" checkout -q --detach "$sha" || fail "git checkout $sha"

# Run in the new namespaces: the root's mounts, pivot_root into it, and the command with a clean
# environment. The old root stays under an empty read-only tmpfs, out of reach.
inner='
set -e
root=$1 command=$2
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o nosuid,nodev,mode=755 tmpfs "$root/run"
cd "$root"
mkdir -p .oldroot
pivot_root . .oldroot
mount -t tmpfs -o ro,size=4k,mode=0 tmpfs /.oldroot
cd /root/camdev
exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root CI=true /bin/bash -c "$command"
'
runner=()
[ -z "$cpus" ] || runner=(taskset -c "$cpus")
# The log of this run beside its root while it runs, then last.log: runs side by side keep theirs.
log=$work.log
say "running $what in a bare Debian 12 root at $(git -C "$tree" rev-parse --short "$sha") (log: $log, then $cache/last.log)"
"${runner[@]}" unshare --mount --pid --fork --kill-child --propagation private \
    bash -c "$inner" inner "$root" "$command" </dev/null >"$log" 2>&1 &
pid=$!
rc=0
wait "$pid" || rc=$?
pid=
mv "$log" "$cache/last.log"
log=$cache/last.log
if [ "$rc" -eq 0 ]; then
    say "PASSED: $what in $(elapsed)"
else
    printf 'fresh-root: the last lines of the log (%s):\n' "$log"
    tail -n 40 "$log" | sed 's/^/    /'
    fail "$what exited $rc after $(elapsed)"
fi
exit
}
