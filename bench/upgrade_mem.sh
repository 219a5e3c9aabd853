#!/usr/bin/env bash
# Benchmark of the upgrade's memory (not a test): the peak resident memory of "startup" during
# an MTD upgrade on the sandboxed board, in memory mode (the package read whole) and in file mode
# (the board reports less free RAM than the package needs), against the package size and its
# largest part, in one invocation; each on a board without a key (an unsigned package) and on a
# keyed one (the package signed, its public key in the board's /etc/firmware/keys), with the
# keyed peak as a ratio of the keyless one. Then
# the time the keyed device's SHA-256 digests take next to the CRC-32 pass over the same package,
# on each target (armhf under qemu-arm).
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
    targets="startup startupctl boardshim fw_digest_bench"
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
"$out/host32/bin/fwpack" keygen --out "$work/bench-key" >/dev/null
signed=$work/fw-signed.pkg
cp "$pkg" "$signed"
"$out/host32/bin/fwpack" sign --key "$work/bench-key.key" "$signed" >/dev/null

# VmHWM of the supervisor before the request and at its last sample before the reboot.
script='startup > /sandbox/state/startup.log & pid=$!; sleep 2; cat /proc/$pid/status > /sandbox/state/status.idle;
startupctl update MTD;
while kill -0 $pid 2>/dev/null; do
    cat /proc/$pid/status > /sandbox/state/status.next 2>/dev/null &&
        mv -f /sandbox/state/status.next /sandbox/state/status.last
    sleep 0.02
done'

hwm() { awk '$1 == "VmHWM:" { print $2 * 1024 }' "$1"; }

printf '== peak memory of an MTD upgrade: package %s bytes, largest part %s bytes\n' "$pkg_size" "$largest"
printf '%-7s %-7s %-6s %12s %12s %12s %10s %10s %10s\n' target mode key "idle VmHWM" \
    "peak VmHWM" growth "/package" "/largest" "/no key"
for target in host32 armhf; do
    for mode in memory file; do
      for key in none signed; do
        state=$work/state-$target-$mode-$key
        "$root/board/sandbox" --state "$state" --prepare
        if [ "$key" = none ]; then
            cp "$pkg" "$state/tmp/tmpfile"
        else
            cp "$signed" "$state/tmp/tmpfile"
            mkdir -p "$state/etc/firmware/keys"
            cp "$work/bench-key.pub" "$state/etc/firmware/keys/"
        fi
        options=()
        [ "$mode" = memory ] || options=(--free-ram $((pkg_size / 4)))
        log=$work/$target-$mode-$key.log
        "$root/board/sandbox" --state "$state" --target "$target" --build "$out/$target" \
            --timeout 120 "${options[@]}" -- sh -c "$script" >"$log" 2>&1 || true
        if ! tail -n 1 "$log" | grep -q 'rebooted (busybox reboot -f)'; then
            echo "$target $mode $key: the upgrade did not end in its reboot:"; tail -5 "$log"
            continue
        fi
        flashed=$(grep -c '^updater cmd' "$state/startup.log" || true)
        if [ "$key" = signed ] && ! grep -q '^package signature: verified' "$state/startup.log"; then
            echo "$target $mode $key: the signature was not checked"; continue
        fi
        [ "$flashed" = 5 ] || { echo "$target $mode $key: $flashed of 5 images flashed"; continue; }
        idle=$(hwm "$state/status.idle")
        peak=$(hwm "$state/status.last")
        growth=$((peak - idle))
        [ "$key" = none ] && keyless=$peak
        python3 -c 'import sys
t, m, k, i, p, g, s, l, n = sys.argv[1:]
print("%-7s %-7s %-6s %12s %12s %12s %10.2f %10.2f %10.3f" % (t, m, k, i, p, g,
      int(g) / int(s), int(g) / int(l), int(p) / int(n)))' \
            "$target" "$mode" "$key" "$idle" "$peak" "$growth" "$pkg_size" "$largest" \
            "${keyless:-$peak}"
      done
    done
done

echo "== the keyed device's digests next to the CRC-32 pass over the same package (median of 5)"
for target in host32 armhf; do
    run=()
    [ "$target" = armhf ] && run=(qemu-arm)
    printf '%-7s ' "$target"
    "${run[@]}" "$out/$target/bin/fw_digest_bench" "$signed" 5
done
arm-linux-gnueabihf-strip -o "$work/startup.stripped" "$out/armhf/bin/startup"
printf 'startup on armhf: %s bytes installed, %s stripped, with libsodium'"'"'s checks linked in\n' \
    "$(stat -c %s "$out/armhf/bin/startup")" "$(stat -c %s "$work/startup.stripped")"
