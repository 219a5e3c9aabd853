#!/usr/bin/env bash
# Sets up the board VM's armhf parts from Debian's packages, without installing any of them on this
# machine: the kernel, busybox, mtd-utils and the libraries they need are fetched with
# 'apt-get download' and unpacked with 'dpkg-deb -x' into a cache folder, and the NAND simulator
# module with its persistence patch is built out of tree against the kernel's own headers.
#
#   board/vm/packages.sh [--print-dir]
#
# The cache folder is $BOARD_VM_CACHE, default ~/.cache/camdev/boardvm; its 'ready' subfolder is
# the board's package tree (see board/vm/README.md). Safe to run again: it does nothing when the
# tree for the current kernel package is complete.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${BOARD_VM_CACHE:-${HOME:-/root}/.cache/camdev/boardvm}
say() { printf 'boardvm packages: %s\n' "$*"; }
fail() { printf 'boardvm packages: FAILED: %s\n' "$*" >&2; exit 1; }

case ${1:-} in
--print-dir) echo "$cache/ready"; exit 0 ;;
-h|--help) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
"") ;;
*) echo "packages.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

command -v apt-get >/dev/null || fail "apt-get is needed"
command -v arm-linux-gnueabihf-gcc >/dev/null || fail "the armhf cross compiler is needed (scripts/setup.sh)"

# The kernel package that the meta package names in this machine's package lists (or
# $BOARD_VM_KERNEL: a package name like linux-image-6.1.0-59-armmp, or just 6.1.0-59-armmp), and
# its version; the headers, kbuild and source packages must be of that same version.
kernel_package() {
    apt-cache depends linux-image-armmp:armhf 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-armmp\).*/\1/p' | head -n1
}
if [ -n "${BOARD_VM_KERNEL:-}" ]; then
    kpkg=linux-image-${BOARD_VM_KERNEL#linux-image-}
    kpkg=${kpkg%:armhf}
else
    kpkg=$(kernel_package)
    if [ -z "$kpkg" ]; then
        say "running apt-get update"
        apt-get update -q >/dev/null || fail "apt-get update"
        kpkg=$(kernel_package)
    fi
    [ -n "$kpkg" ] || fail "no linux-image-armmp:armhf in the package lists (run apt-get update)"
fi
kver=${kpkg#linux-image-}
kdebver=$(apt-cache policy "$kpkg:armhf" 2>/dev/null | sed -n 's/^ *Candidate: //p')
[ -n "$kdebver" ] && [ "$kdebver" != "(none)" ] ||
    fail "the package lists hold no $kpkg:armhf (run apt-get update, or check the apt sources)"
kbranch=$(printf '%s' "$kdebver" | sed 's/^\([0-9]*\.[0-9]*\).*/\1/')
stamp="$kver $kdebver $(sha256sum "$here/nandsim/keep.patch" | cut -c1-16)"

ready=$cache/ready
if [ -f "$ready/stamp" ] && [ "$(cat "$ready/stamp")" = "$stamp" ]; then
    say "up to date ($kver) in $ready"
    exit 0
fi

armhf_pkgs=(
    "$kpkg" "linux-headers-$kver"
    busybox-static mtd-utils
    libc6 libgcc-s1 libstdc++6 libiniparser1
    liblzo2-2 libselinux1 libpcre2-8-0 libssl3 libuuid1 libzstd1 zlib1g
)
host_pkgs=("linux-headers-${kver%-armmp}-common=$kdebver" "linux-kbuild-$kbranch=$kdebver"
           "linux-source-$kbranch=$kdebver")
want=()
for p in "${armhf_pkgs[@]}"; do
    case $p in linux-*) want+=("$p:armhf=$kdebver") ;; *) want+=("$p:armhf") ;; esac
done
want+=("${host_pkgs[@]}")
# Every kernel package of that version must be in the lists before anything is fetched.
for p in "${want[@]}"; do
    case $p in
    *=*) apt-cache show "$p" >/dev/null 2>&1 ||
        fail "the package lists hold no ${p%=*} of version ${p#*=}, the version of $kpkg (run apt-get update)" ;;
    esac
done

for tool in xz patch make dpkg-deb; do
    command -v "$tool" >/dev/null || fail "$tool is needed to set up the kernel's packages (scripts/setup.sh installs it)"
done

say "setting up kernel $kver ($kdebver) in $cache"
mkdir -p "$cache/debs"
work=$cache/work.$$
rm -rf "$work"
mkdir -p "$work/root" "$work/src"
trap 'rm -rf "$work"' EXIT

# apt-get download keeps already fetched files of the same version; the download runs as root
# into a folder that _apt cannot read, which apt only warns about.
(cd "$cache/debs" && apt-get download -q "${want[@]}" 2> >(grep -v 'unsandboxed' >&2)) ||
    fail "could not fetch the packages of kernel $kpkg ($kdebver): ${want[*]} (stale package lists? run apt-get update)"

deb_of() { # NAME ARCH [VERSION]: the fetched file of that package (of that version, else the newest)
    if [ -n "${3:-}" ]; then
        local f="$cache/debs/${1}_${3//:/%3a}_$2.deb"
        [ -f "$f" ] && echo "$f"
    else
        ls -t "$cache/debs/${1}_"*"_$2.deb" 2>/dev/null | head -n1
    fi
}
deb_file() { # NAME ARCH [VERSION]
    local f
    f=$(deb_of "$@") || true
    [ -n "$f" ] || fail "no fetched package file for $1 ${3:-} ($2) in $cache/debs"
    echo "$f"
}
for p in "${armhf_pkgs[@]}"; do
    case $p in linux-*) f=$(deb_file "$p" armhf "$kdebver") ;; *) f=$(deb_file "$p" armhf) ;; esac
    dpkg-deb -x "$f" "$work/root"
done
f=$(deb_file "linux-headers-${kver%-armmp}-common" all "$kdebver")
dpkg-deb -x "$f" "$work/root"
f=$(deb_file "linux-kbuild-$kbranch" amd64 "$kdebver")
dpkg-deb -x "$f" "$work/root"

# The simulator's source, patched so that its file is the chip and survives a module load.
src=$(deb_file "linux-source-$kbranch" all "$kdebver")
dpkg-deb --fsys-tarfile "$src" | tar -xO "./usr/src/linux-source-$kbranch.tar.xz" | xz -dc |
    tar -x -C "$work/src" --wildcards "linux-source-$kbranch/drivers/mtd/nand/raw/nandsim.c"
mkdir -p "$work/nandsim"
cp "$work/src/linux-source-$kbranch/drivers/mtd/nand/raw/nandsim.c" "$work/nandsim/"
patch -s -d "$work/nandsim" -p1 < "$here/nandsim/keep.patch" || fail "the nandsim patch does not apply"
echo 'obj-m := nandsim.o' > "$work/nandsim/Kbuild"

# The arch headers include the common ones by their installed path; point them at ours.
hdr=$work/root/usr/src/linux-headers-$kver
sed -i "s#include /usr/src/#include $work/root/usr/src/#" "$hdr/Makefile"
make -s -C "$hdr" M="$work/nandsim" CROSS_COMPILE=arm-linux-gnueabihf- modules >"$work/nandsim.log" 2>&1 ||
    { cat "$work/nandsim.log" >&2; fail "building nandsim.ko"; }

# The package tree: what the board needs, nothing of the build tools.
rm -rf "$work/ready"
mkdir -p "$work/ready"
mv "$work/root/boot" "$work/ready/boot"
mkdir -p "$work/ready/lib"
mv "$work/root/lib/modules" "$work/ready/lib/modules"
mkdir -p "$work/ready/lib/modules/$kver/extra"
cp "$work/nandsim/nandsim.ko" "$work/ready/lib/modules/$kver/extra/"
for d in bin sbin usr/bin usr/sbin lib/arm-linux-gnueabihf usr/lib/arm-linux-gnueabihf; do
    if [ -d "$work/root/$d" ]; then
        mkdir -p "$work/ready/$d"
        cp -a "$work/root/$d/." "$work/ready/$d/"
    fi
done
cp -a "$work/root/lib/ld-linux-armhf.so.3" "$work/ready/lib/" 2>/dev/null || true
echo "$kver" > "$work/ready/kernel-release"
echo "$stamp" > "$work/ready/stamp"
rm -rf "$ready"
mv "$work/ready" "$ready"
say "ready: $ready"
