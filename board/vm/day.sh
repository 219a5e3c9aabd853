#!/usr/bin/env bash
# A day of the camera device on the board VM: the board boots on the real armhf kernel, the
# supervisor starts with its three heartbeat clients, properties are set and read on /data; the
# firmware holds a key made for the day, and a tampered copy of the day's package is refused
# (the board boots its firmware again, every image as it was); then the package made and signed
# with fwpack is requested with startupctl, the real mtd-utils flash it, the board really reboots
# and, on the next boot, reads the new images back from the flash and still answers getprop. Beside the supervisor, on the first boot, the camera runs on the board:
# ispsim probes the SC2335 (the sensor model on the bus) through the device's libquorel and
# plug-in, initialises it and runs a short exposure and gain ramp. One progress line per stage,
# then a summary.
#
#   board/vm/day.sh [BUILD [FWPACK]]     (defaults build/armhf and build/host32/bin/fwpack)
#
# The board's folder is build/boardvm-day; a Ctrl-C stops the board and removes it.
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "day.sh: $*" >&2; exit 2; }
case ${1:-} in -h|--help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;; -*) fail "unknown option '$1' (see --help)" ;; esac
[ $# -le 2 ] || fail "at most two arguments, BUILD and FWPACK (see --help)"
build=${1:-build/armhf}
fwpack=${2:-build/host32/bin/fwpack}
[ -f "$build/rootfs/usr/bin/startup" ] ||
    fail "$build is not a staged armhf build (no rootfs/usr/bin/startup): run scripts/build.sh armhf"
# An ELF program's machine is its bytes 18-19: 0x28 for ARM.
[ "$(od -An -tx1 -j18 -N2 "$build/rootfs/usr/bin/startup" | tr -d ' \n')" = 2800 ] ||
    fail "$build is a build of another target (its rootfs/usr/bin/startup is no ARM program): the board runs the armhf tree"
[ -x "$fwpack" ] || fail "no fwpack at $fwpack: run scripts/build.sh host32"
for tool in qemu-system-arm python3 sha256sum; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup.sh"
done
state=build/boardvm-day
. scripts/jobs.sh
JOB_CLEANUP='rm -rf "$state"'
rm -rf "$state"
mkdir -p "$state/parts"
state=$(cd "$state" && pwd)

say() { printf '== day: %s\n' "$*"; }
start=$(date +%s)

# The board boots what the upgrade flashes: the boot images are the build's own, as firmware B;
# the app and extension images are random bytes. Firmware A and B hold the public half of a key
# made for the day (firmware.py make --key), with the version floors 1 and 2, and the factory
# writes A (factory_chip.py): the board takes only packages signed with that key.
python3 board/vm/launch --build "$build" --print-firmware B >/dev/null
"$fwpack" keygen --out "$state/day-key" > "$state/keygen.txt"
key_id=$(sed -n 's/.*public key, key ID \([0-9a-f]*\)$/\1/p' "$state/keygen.txt")
packages=$(board/vm/packages.sh --print-dir)
for v in A:1 B:2; do
    python3 board/vm/firmware.py make --packages "$packages" --initramfs "$build/boardvm/initramfs.cpio" \
        --version "${v%:*}" --key "$state/day-key.pub" --floor "${v#*:}" -o "$state/firmware-${v%:*}"
done
head -c 1572864 /dev/urandom > "$state/parts/factory-app.bin"
head -c 524288 /dev/urandom > "$state/parts/factory-extend.bin"
python3 board/vm/factory_chip.py --build "$build" --state "$state" --firmware "$state/firmware-A" \
    --app "$state/parts/factory-app.bin" --extend "$state/parts/factory-extend.bin"
say "a key made for the day (key ID $key_id) in firmware A and B; the factory wrote A"
firmware=$state/firmware-B
parts=(uboot:mtd4:0 kernel:mtd7:0 rootfs:mtd8:0 app:ubi0_1:1572864 extend:ubi0_2:524288)
args=()
for i in "${!parts[@]}"; do
    IFS=: read -r name dev size <<<"${parts[$i]}"
    if [ "$size" = 0 ]; then
        cp "$firmware/$name.img" "$state/parts/$name.bin"
        parts[$i]=$name:$dev:$(stat -c %s "$state/parts/$name.bin")
    else
        head -c "$size" /dev/urandom > "$state/parts/$name.bin"
    fi
    args+=("--$name" "$state/parts/$name.bin")
done
"$fwpack" pack -o "$state/package" "${args[@]}" --sign "$state/day-key.key" --version 2 >/dev/null
say "package made with fwpack: $(stat -c %s "$state/package") bytes, five parts, signed, version 2"
# The same package with one bit of the root file system flipped, as on a card someone changed.
python3 - "$state/package" "$state/parts/rootfs.bin" "$state/tampered" <<'PY'
import sys
package, rootfs = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
at = package.find(rootfs[8192:8256]) + 10
open(sys.argv[3], "wb").write(package[:at] + bytes([package[at] ^ 1]) + package[at + 1:])
PY

cat > "$state/scenario.sh" <<'EOF'
#!/bin/sh
now() { cut -d' ' -f1 /proc/uptime; }
say() { echo "scenario: $* (board time $(now) s)"; }
readback() { # LABEL: the checksum of each flash target's first bytes, as many as its part has
    for p in uboot:/dev/mtd/mtd4 kernel:/dev/mtd/mtd7 rootfs:/dev/mtd/mtd8 app:/dev/ubi0_1 \
             extend:/dev/ubi0_2; do
        name=${p%%:*} dev=${p#*:}
        size=$(cat /board/input/size.$name)
        echo "$1 $name $dev $(head -c "$size" "$dev" | sha256sum | cut -d' ' -f1)"
    done
}
if [ "$BOOT" = 1 ]; then
    say "board up: NAND $(grep -c mtd /proc/mtd) partitions, UBI volumes $(ls /dev/ubi0_* | tr '\n' ' ')"
    ( startup 2>&1 | awk '{ print "startup| " $0; fflush() }' ) &
    for slot in 1 2 3; do startupctl heartbeat $slot --every 5 & done
    say "startup running with heartbeat clients in slots 1, 2 and 3"
    setprop camera.day.owner "board vm"
    setprop camera.day.boots 1
    say "setprop done; getprop camera.day.owner: $(getprop camera.day.owner)"
    # The camera, while the clients report: the same 12 s before the upgrade in all.
    t0=$(now)
    /etc/board/camera-session 4 30000:1500 1024:768
    sleep "$(awk "BEGIN { r = 12 - ($(now) - $t0); print (r > 0 ? r : 0) }")"
    wd=/sys/class/watchdog/watchdog0
    say "$(cat $wd/identity) $(cat $wd/state), timeout $(cat $wd/timeout) s, fed by startup; clients reporting"
    readback before
    cp /board/input/tampered /tmp/tmpfile
    say "requesting the upgrade with a tampered package: startupctl update MTD"
    startupctl update MTD
    sleep 150
    say "no reboot came"
elif [ "$BOOT" = 2 ]; then
    say "second boot, after the tampered package"
    readback kept
    ( startup 2>&1 | awk '{ print "startup| " $0; fflush() }' ) &
    for slot in 1 2 3; do startupctl heartbeat $slot --every 5 & done
    setprop camera.day.boots 2
    sleep 4
    cp /board/input/package /tmp/tmpfile
    say "requesting the upgrade with the signed package: startupctl update MTD"
    startupctl update MTD
    sleep 150
    say "no reboot came"
else
    say "third boot from the same flash"
    readback readback
    setprop camera.day.boots 3
    say "getprop after the reboot: owner '$(getprop camera.day.owner)', boots $(getprop camera.day.boots)"
fi
EOF
chmod +x "$state/scenario.sh"
puts=(--put "$state/package:package" --put "$state/tampered:tampered")
for p in "${parts[@]}"; do
    IFS=: read -r name dev size <<<"$p"
    echo "$size" > "$state/parts/size.$name"
    puts+=(--put "$state/parts/size.$name:size.$name")
done

say "booting the board (qemu-system-arm, armhf kernel; console in $state/console.log)"
set +e
# Each boot may take 200 s of the board's own clock once it is up.
job_run bash -c 'python3 board/vm/launch "$@" |
    grep --line-buffered -E "^(scenario:|boardvm:|boot loader:|board: firmware|camera[:|!]|startup\| (MSG_|Memeroy|filelen|updater|package |[A-Z]+ SHA-256)|\[ *[0-9.]+\] (reboot|softdog))"
    exit "${PIPESTATUS[0]}"' _ --state "$state" --build "$build" --scenario "$state/scenario.sh" \
    "${puts[@]}" --camera --boots 3 --budget 200 -v
rc=$?
set -e

say "summary"
printf '    %-7s %-14s %-10s %-10s %-10s\n' part device package board host
same=0
for p in "${parts[@]}"; do
    IFS=: read -r name dev size <<<"$p"
    want=$(sha256sum < "$state/parts/$name.bin" | cut -c1-10)
    board=$(sed -n "s/^readback $name [^ ]* \(.\{10\}\).*/\1/p" "$state/console.log" | tail -n1)
    host=$(python3 board/vm/flash.py read "$state/nand.img" "$dev" -n "$size" | sha256sum | cut -c1-10)
    [ "$want" = "$board" ] && [ "$want" = "$host" ] && same=$((same + 1))
    printf '    %-7s %-14s %-10s %-10s %-10s\n' "$name" "$dev" "$want" "${board:--}" "$host"
done
# The tampered package: refused on its digest, every image as before it.
refusal=$(sed -n 's/^startup| \([A-Z]* SHA-256 differs from the signed digest\).*/\1/p' "$state/console.log" | head -n1)
kept=0
for p in "${parts[@]}"; do
    name=${p%%:*}
    before=$(sed -n "s/^before $name [^ ]* \([0-9a-f]\{64\}\).*/\1/p" "$state/console.log" | head -n1)
    after=$(sed -n "s/^kept $name [^ ]* \([0-9a-f]\{64\}\).*/\1/p" "$state/console.log" | head -n1)
    [ -n "$before" ] && [ "$before" = "$after" ] && kept=$((kept + 1))
done
firmware2=$(sed -n 's/^board: firmware \([A-Z]\);.*/\1/p' "$state/console.log" | sed -n 2p)
printf '    tampered package: %s; on the next boot firmware %s, %d of 5 images as before\n' \
    "${refusal:+refused: }${refusal:-not refused}" "${firmware2:--}" "$kept"
verified=$(sed -n 's/^startup| package signature: \(verified with key ID [0-9a-f]\{16\}\).*/\1/p' "$state/console.log" | tail -n1)
printf '    signature: %s\n' "${verified:-not verified}"
printf '    boots: %s\n' "$(cut -d' ' -f2,3 "$state/boots.log" | sed 's/$/ s/' | paste -sd, - | sed 's/,/, /g')"
printf '    images read back from the flash: %d of 5 (by the board and from the image here)\n' "$same"
camera=$(sed -n 's/^camera: result //p' "$state/console.log" | head -n1)
last=$(sed -n 's/^camera| frame .* -> sc2335: //p' "$state/console.log" | tail -n1)
printf '    camera on the board: %s\n' "${camera:-did not run}"
[ -n "$last" ] && printf '    camera, last frame applied: %s\n' "$last"
printf '    the whole day: %d s\n' "$(( $(date +%s) - start ))"
[ "$rc" = 0 ] && [ "$same" = 5 ] && [ "${camera%%,*}" = "status 0" ] && [ -n "$refusal" ] &&
    [ "$kept" = 5 ] && [ "$firmware2" = A ] && [ "$verified" = "verified with key ID $key_id" ]
