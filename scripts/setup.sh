#!/usr/bin/env bash
# Installs everything the two 32-bit builds and their tests need, from Debian's packages only.
# Safe to run again: it adds only what is missing, and runs 'apt-get update' once per call at most.
set -euo pipefail
case ${1:-} in
"") ;;
-h|--help) sed -n '2,3s/^# \{0,1\}//p' "$0"; exit 0 ;;
*) echo "setup.sh: takes no arguments (see --help)" >&2; exit 2 ;;
esac

say() { printf 'setup: %s\n' "$*"; }
fail() { printf 'setup: FAILED: %s\n' "$*" >&2; exit 1; }

# apt-get, waiting while another program (an unattended upgrade, a second set-up) holds apt's
# locks: apt-get itself gives up at once on the lists' lock.
apt_get() {
    local out rc waited=0
    out=$(mktemp)
    while :; do
        rc=0
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get "$@" 2>&1 | tee "$out" || rc=${PIPESTATUS[0]}
        if [ "$rc" -eq 0 ] || ! grep -q 'Could not get lock' "$out" || [ "$waited" -ge 600 ]; then
            rm -f "$out"
            return "$rc"
        fi
        say "apt is in use by another program; trying again in 5 s"
        sleep 5
        waited=$((waited + 5))
    done
}

SUDO=
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "must run as root, or with sudo available"
    SUDO=sudo
fi

PACKAGES=(
    cmake ninja-build make git python3 util-linux
    # device build: ARM hard-float cross toolchain, its emulator, the armhf runtime
    gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf qemu-user
    libc6:armhf libstdc++6:armhf libiniparser-dev:armhf libiniparser1:armhf
    # host32 build: i686 cross toolchain, the i386 runtime and its sanitizer libraries
    gcc-i686-linux-gnu g++-i686-linux-gnu
    libc6:i386 libstdc++6:i386 libasan8:i386 libubsan1:i386
    libiniparser-dev:i386 libiniparser1:i386
    # race detection of the camera framework's threaded tests: helgrind needs i386 libc symbols
    valgrind libc6-dbg:i386
    # host32 cross-checks: zlib's crc32 and OpenSSL's DES (its legacy provider is in libssl3);
    # signed firmware packages: the device checks with libsodium, fwpack signs with OpenSSL's
    # libcrypto, and the tests of both targets sign with it too
    zlib1g-dev:i386 libssl-dev:i386 libssl3:i386 libssl-dev:armhf libssl3:armhf
    libsodium-dev:i386 libsodium-dev:armhf
    # test framework sources, built for each target by the project
    googletest
    # fuzzing
    clang libclang-rt-14-dev
    # the board VM: the emulator and the tools that make its disks without mounting them
    qemu-system-arm dosfstools mtools
    # camera pictures: PNG frames from ispsim (both targets), the contact sheet and plot scripts
    libpng-dev:i386 libpng-dev:armhf libpng16-16:i386 libpng16-16:armhf python3-matplotlib python3-pil python3-numpy
    # the board VM's packages: xz unpacks the kernel source, patch applies the simulator's patch
    xz-utils patch
    # the example driver's test finds the installed driver interface through quorel-driver.pc
    pkg-config
    # the board VM's boot images: legacy U-Boot images of its kernel and root file system (mkimage)
    u-boot-tools
)

for arch in armhf i386; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        say "adding the $arch architecture"
        $SUDO dpkg --add-architecture "$arch"
    fi
done

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    say "all packages present"
else
    say "installing: ${missing[*]}"
    say "running apt-get update"
    apt_get update -q || fail "apt-get update"
    apt_get install -y -q --no-install-recommends "${missing[@]}" \
        || fail "apt-get install of: ${missing[*]}"
fi

# The board VM's armhf kernel, busybox and mtd-utils: fetched and unpacked into a cache folder,
# never installed on this machine.
bash "$(dirname "$0")/../board/vm/packages.sh" || fail "the board VM's packages"
say "done"
