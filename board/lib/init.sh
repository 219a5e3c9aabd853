#!/bin/bash
# First stage of the board, run by board/sandbox as the first process of the new PID namespace,
# in a new mount namespace whose mounts never propagate to the machine. It builds the board's
# root in a tmpfs: the machine's system folders read-only, every board path from the state
# folder, the stand-in tools over the real ones; then it makes that the root, detaches the
# machine's root and hands over to run.sh, which keeps only what the board's programs need.
# Every mount of the board is nodev and nosuid: no device node or set-user-ID file of the state
# folder works on the board, whatever a test or a program leaves there.
# Any failure stops here, before the command could run with a half-built board.
set -eEuo pipefail

fail() {
    echo "board: sandbox set-up failed: $*" >&2
    exit 125
}
trap 'fail "line $LINENO: $BASH_COMMAND"' ERR

S=${BOARD_HOST_STATE:?}
B=${BOARD_HOST_DIR:?}
D=${BOARD_HOST_BUILD:?}
R=$S/.root

# The board's shell tools that have a stand-in; the first four are also used by the stand-ins
# themselves through /sandbox/real.
TOOLS=(rm touch grep mount umount reboot busybox hwclock killall ps sync uptime
       flash_eraseall nandwrite ubiupdatevol)
REAL=(rm touch grep mount umount)

# Mounts made here must stay here, whatever the machine's default propagation is.
mount --make-rprivate /

mount -t tmpfs -o mode=0755,nodev,nosuid board-root "$R"

bind_ro() { # SOURCE TARGET
    mount --bind "$1" "$2"
    mount -o remount,bind,ro,nodev,nosuid "$2"
}
bind_rw() { # SOURCE TARGET
    mount --bind "$1" "$2"
    mount -o remount,bind,nodev,nosuid "$2"
}
bind_file() { # SOURCE TARGET [ro]
    mkdir -p "$(dirname "$2")"
    [ -e "$2" ] || : > "$2"
    mount --bind "$1" "$2"
    if [ "${3:-}" = ro ]; then mount -o remount,bind,ro,nodev,nosuid "$2"; fi
}

# The machine's system, read-only. Top-level links (bin -> usr/bin, ...) are copied as links.
for entry in /usr /etc /bin /sbin /lib /lib32 /lib64 /libx32; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$R$entry"
    else
        mkdir "$R$entry"
        bind_ro "$entry" "$R$entry"
    fi
done
# The board's /etc/firmware (the keys packages are checked with and the version floor) comes
# with its root file system: when the state folder has one, it is laid over the machine's /etc,
# read-only. Nothing of the machine's /etc changes, and a board without it has none.
if [ -d "$S/etc/firmware" ]; then
    mount -t overlay -o "lowerdir=$S/etc:/etc,nodev,nosuid" board-etc "$R/etc" ||
        fail "the state folder's etc/firmware cannot be laid over /etc (overlayfs)"
fi
mkdir -p "$R/root" "$R/run" "$R/var/tmp" "$R/sys" "$R/proc" "$R/dev" "$R/sandbox"

mount -t proc -o nosuid,nodev,noexec proc "$R/proc"
# The kernel's settings are the machine's, not the board's: read-only, except the one file the
# device writes, which is the state folder's. A write to sysrq-trigger goes nowhere.
bind_ro "$R/proc/sys" "$R/proc/sys"
bind_rw "$S/drop_caches" "$R/proc/sys/vm/drop_caches"
if [ -e "$R/proc/sysrq-trigger" ]; then mount --bind /dev/null "$R/proc/sysrq-trigger"; fi
# Inside a user namespace the machine's /sys can only be taken with its locked submounts; their
# files belong to the machine's root there and stay out of reach.
if ! mount --bind /sys "$R/sys" 2>/dev/null; then mount --rbind /sys "$R/sys"; fi
mount -o remount,bind,ro,nodev,nosuid "$R/sys"
# What the board's kernel tells of its flash (sizes of the partitions and volumes) is the state
# folder's, read-only, in place of the machine's classes.
if [ -d "$S/sys/class" ]; then
    bind_ro "$S/sys/class" "$R/sys/class"
fi

# Devices: the harmless ones of the machine (each a mount of its own), the board's from the state
# folder, on a tmpfs where no other device node works.
mount -t tmpfs -o mode=0755,nosuid,nodev board-dev "$R/dev"
for node in null zero full random urandom tty; do
    bind_file "/dev/$node" "$R/dev/$node"
done
ln -s /proc/self/fd "$R/dev/fd"
ln -s /proc/self/fd/0 "$R/dev/stdin"
ln -s /proc/self/fd/1 "$R/dev/stdout"
ln -s /proc/self/fd/2 "$R/dev/stderr"
mkdir "$R/dev/shm" "$R/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev board-shm "$R/dev/shm"
if [ "${BOARD_WATCHDOG:-1}" = 1 ]; then
    bind_file "$S/dev/watchdog" "$R/dev/watchdog"
fi
for dev in mtd/mtd4 mtd/mtd7 mtd/mtd8 ubi0_1 ubi0_2; do
    bind_file "$S/dev/$dev" "$R/dev/$dev"
    mount -o remount,bind,nodev,nosuid "$R/dev/$dev"
done
if [ -d "$S/usb" ]; then
    bind_file "$S/dev/block/sda1" "$R/dev/block/sda1"
    mount -o remount,bind,nodev,nosuid "$R/dev/block/sda1"
fi
if [ "${BOARD_WATCHDOG:-1}" = 1 ]; then
    mount -o remount,bind,nodev,nosuid "$R/dev/watchdog"
fi

# Board paths. Those the device mounts or unmounts are mount points of their own.
for path in /tmp /mnt /mnt/mmc /mnt/dblog /mnt/nand /opt /vendor /data; do
    mkdir -p "$R$path"
    bind_rw "$S$path" "$R$path"
done

# The sandbox's own folder: the board folder and the build read-only, the state writable.
SB=$R/sandbox
mkdir "$SB/board" "$SB/state" "$SB/device" "$SB/lib" "$SB/bin" "$SB/real" "$SB/run"
bind_ro "$B" "$SB/board"
bind_rw "$S" "$SB/state"
# Where the board's programs hand the mount and umount requests to the helper that keeps the
# right to mount (run.sh).
mount -t tmpfs -o mode=0700,nodev,nosuid,noexec,size=1m board-run "$SB/run"
mkfifo -m 0600 "$SB/run/requests"
bind_ro "$D/bin" "$SB/device"
bind_file "$D/lib/libboardshim.so" "$SB/lib/libboardshim.so" ro
ln -s board/tools "$SB/tools"
for name in ${BOARD_DEVICE_PROGRAMS:-}; do
    ln -s /sandbox/board/lib/device "$SB/bin/$name"
done
# The device installs getprop and setprop as names of toolbox.
case " ${BOARD_DEVICE_PROGRAMS:-} " in
*" toolbox "*) for name in getprop setprop; do ln -sf /sandbox/board/lib/device "$SB/bin/$name"; done ;;
esac
# The build's shared libraries (libkr.so, ...), found as on the device, where they are in /usr/lib.
mkdir "$SB/devlib"
bind_ro "$D/lib" "$SB/devlib"
for tool in "${REAL[@]}"; do
    bind_file "$(command -v "$tool")" "$SB/real/$tool" ro
done

# The stand-ins over the real tools' paths, so that a full path reaches them too. A path that is
# a link to another program (reboot -> systemctl) cannot be covered: the dropped CAP_SYS_BOOT
# and the PID namespace keep it from reaching the machine.
for tool in "${TOOLS[@]}"; do
    for dir in /usr/bin /usr/sbin /usr/local/bin /usr/local/sbin; do
        if [ -f "$R$dir/$tool" ] && [ ! -L "$R$dir/$tool" ]; then
            bind_ro "$B/tools/$tool" "$R$dir/$tool"
        fi
    done
done

: > "$SB/.board"

cd "$R"
mkdir .oldroot
pivot_root . .oldroot
cd /
# From here on the plain names are the stand-ins.
/sandbox/real/umount -l /.oldroot
rmdir /.oldroot
# The board's root file system is read-only; its writable places are the board paths.
/sandbox/real/mount -o remount,bind,ro,nodev,nosuid /
# A network namespace of its own: only a loopback interface, brought up as on any board.
ip link set lo up 2>/dev/null || true

exec setpriv --bounding-set -sys_time,-sys_boot --no-new-privs -- \
    /bin/bash /sandbox/board/lib/run.sh "$@"
