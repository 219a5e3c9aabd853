#!/usr/bin/env bash
# Benchmark of the upgrade's memory (not a test): the peak resident memory of "startup" during
# an MTD upgrade on the sandboxed board, in memory mode (the package read whole) and in file mode
# (the board reports less free RAM than the package needs), against the package size and its
# largest part, in one invocation.
#
#   bench/upgrade_mem.sh        (targets host32 and armhf; armhf's figure includes qemu-arm)
#
# Builds its own trees without sanitizers in build/bench-board/.
set -euo pipefail
. "$(dirname "$0")/../scripts/args.sh"
args_check none "$@"
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/bench-board
mib=$((1 << 20))

mkdir -p "$out"
for target in host32 armhf; do
    echo "== build $target (no sanitizers: $out/$target)"
    cmake --preset "$target" -B "$out/$target" -DCAMDEV_SANITIZE=OFF >"$out/configure-$target.log" 2>&1 \
        || { tail -20 "$out/configure-$target.log"; exit 1; }
    targets="startup startupctl boardshim"
    [ "$target" = armhf ] || targets+=" fwpack"
    # shellcheck disable=SC2086
    cmake --build "$out/$target" --target $targets >"$out/build-$target.log" 2>&1 \
        || { tail -20 "$out/build-$target.log"; exit 1; }
done

work=$out/upgrade-mem
rm -rf "$work"
mkdir -p "$work/parts"
# Sized to fit the board's partitions: UBOOT 200 KiB, KERNEL 3 MiB, ROOTFS 6 MiB, APP 4 MiB,
# EXTEND 1 MiB.
head -c $((200 * 1024)) /dev/urandom >"$work/parts/uboot"
head -c $((3 * mib)) /dev/urandom >"$work/parts/kernel"
head -c $((6 * mib)) /dev/urandom >"$work/parts/rootfs"
head -c $((4 * mib)) /dev/urandom >"$work/parts/app"
head -c $((1 * mib)) /dev/urandom >"$work/parts/extend"
pkg=$work/fw.pkg
"$out/host32/bin/fwpack" pack -o "$pkg" --uboot "$work/parts/uboot" --kernel "$work/parts/kernel" \
    --rootfs "$work/parts/rootfs" --app "$work/parts/app" --extend "$work/parts/extend" >/dev/null
pkg_size=$(stat -c %s "$pkg")
largest=$((6 * mib))

# VmHWM of the supervisor before the request and at its last sample before the reboot.
script='startup > /dev/null & pid=$!; sleep 2; cat /proc/$pid/status > /sandbox/state/status.idle;
startupctl update MTD;
while kill -0 $pid 2>/dev/null; do
    cat /proc/$pid/status > /sandbox/state/status.next 2>/dev/null &&
        mv -f /sandbox/state/status.next /sandbox/state/status.last
    sleep 0.02
done'

hwm() { awk '$1 == "VmHWM:" { print $2 * 1024 }' "$1"; }

printf '== peak memory of an MTD upgrade: package %s bytes, largest part %s bytes\n' "$pkg_size" "$largest"
printf '%-7s %-7s %12s %12s %12s %10s %10s\n' target mode "idle VmHWM" "peak VmHWM" growth \
    "/package" "/largest"
for target in host32 armhf; do
    for mode in memory file; do
        state=$work/state-$target-$mode
        "$root/board/sandbox" --state "$state" --prepare
        cp "$pkg" "$state/tmp/tmpfile"
        options=()
        [ "$mode" = memory ] || options=(--free-ram $((pkg_size / 4)))
        "$root/board/sandbox" --state "$state" --target "$target" --build "$out/$target" \
            --timeout 120 "${options[@]}" -- sh -c "$script" >"$work/$target-$mode.log" 2>&1 || true
        if ! tail -n 1 "$work/$target-$mode.log" | grep -q 'rebooted (busybox reboot -f)'; then
            echo "$target $mode: the upgrade did not end in its reboot:"; tail -5 "$work/$target-$mode.log"
            continue
        fi
        idle=$(hwm "$state/status.idle")
        peak=$(hwm "$state/status.last")
        growth=$((peak - idle))
        python3 -c 'import sys
t, m, i, p, g, s, l = sys.argv[1:]
print("%-7s %-7s %12s %12s %12s %10.2f %10.2f" % (t, m, i, p, g, int(g) / int(s), int(g) / int(l)))' \
            "$target" "$mode" "$idle" "$peak" "$growth" "$pkg_size" "$largest"
    done
done
