#!/usr/bin/env bash
# Benchmark of the board VM's NAND chip (not a test): the flashing stage of an MTD upgrade of the
# day's package (the upgrade's own commands in its order: ubiupdatevol of the app and extension
# volumes, flash_eraseall and nandwrite of the kernel, root file system and boot loader
# partitions, then sync), ROUNDS times on the board, timed on the board's clock, on:
#   memory  the chip of today: the image file mapped shared (every program and erase is in the
#           file when it returns),
#   cached  the default chip of earlier rounds: the image through the guest's page cache of a
#           virtio disk (a cut loses what was not written back yet),
#   dsync   the faithful chip of earlier rounds (--nand-sync): the same disk opened O_DSYNC.
# It prints each round, the median of each chip and their ratios against "cached".
#
#   bench/nand.sh [BUILD [ROUNDS]]      (defaults build/armhf and 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/armhf}
rounds=${2:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-nand.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The day's package: boot loader 128 KiB, kernel 1 MiB, root file system 2 MiB, app 1.5 MiB,
# extension 512 KiB.
cat >"$work/scenario.sh" <<SCEN
#!/bin/sh
now() { cut -d' ' -f1 /proc/uptime; }
cd /tmp
head -c 131072 /dev/urandom >uboot.bin
head -c 1048576 /dev/urandom >kernel.bin
head -c 2097152 /dev/urandom >rootfs.bin
head -c 1572864 /dev/urandom >app.bin
head -c 524288 /dev/urandom >extend.bin
umount -l /opt /mnt/nand
sync
for r in \$(seq $rounds); do
    t0=\$(now)
    ubiupdatevol /dev/ubi0_1 app.bin && ubiupdatevol /dev/ubi0_2 extend.bin &&
    for p in 7:kernel 8:rootfs 4:uboot; do
        flash_eraseall /dev/mtd/mtd\${p%%:*} >/dev/null 2>&1 &&
        nandwrite -p /dev/mtd/mtd\${p%%:*} \${p#*:}.bin >/dev/null || exit 1
    done && sync || exit 1
    echo "bench: round \$r \$(awk "BEGIN { print \$(now) - \$t0 }") s"
done
SCEN
chmod +x "$work/scenario.sh"

echo "the flashing stage of an MTD upgrade of the day's package, $rounds rounds on each chip (board clock)"
declare -A median
for chip in cached dsync memory; do
    opt=()
    [ "$chip" = memory ] || opt=(--nand-baseline "$chip")
    state=$work/$chip
    "$root/board/vm/launch" --build "$build" --state "$state" --new-flash --timeout 1200 \
        --scenario "$work/scenario.sh" "${opt[@]}" >/dev/null || { echo "bench: the $chip board failed"; tail -5 "$state/console.log"; exit 1; }
    times=$(sed -n 's/^bench: round [0-9]* \([0-9.]*\) s.*/\1/p' "$state/console.log")
    [ "$(echo "$times" | grep -c .)" = "$rounds" ] || { echo "bench: $chip: rounds missing"; tail -5 "$state/console.log"; exit 1; }
    median[$chip]=$(echo "$times" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    printf '%-7s rounds %s s; median %s s\n' "$chip" "$(echo $times | sed 's/ /, /g')" "${median[$chip]}"
done
for chip in dsync memory; do
    awk -v a="${median[$chip]}" -v b="${median[cached]}" -v c="$chip" \
        'BEGIN { printf "ratio %s / cached: %.2f\n", c, a / b }'
done
