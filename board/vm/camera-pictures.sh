#!/usr/bin/env bash
# The camera's exposure loop on the board VM, with pictures: one boot of the real armhf kernel
# runs /etc/board/camera-session with the loop from a scene 16 times too dark, a flip and the
# test pattern, writing every frame to the SD card; the card's frames and the timeline are copied
# back here and made into a contact sheet and a plot.
#   board/vm/camera-pictures.sh [OUT_DIR]     (default build/armhf/camera-vm; needs the armhf tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
usage="usage: board/vm/camera-pictures.sh [OUT_DIR]   (a built and installed armhf tree)"
case ${1:-} in -h | --help) echo "$usage"; exit 0 ;; esac
[ $# -le 1 ] || { echo "camera-pictures: too many arguments; $usage" >&2; exit 2; }
out=${1:-build/armhf/camera-vm}
for tool in mcopy qemu-system-arm /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "camera-pictures: missing $tool (scripts/setup.sh)" >&2; exit 2; }
done
[ -x build/armhf/bin/ispsim ] || { echo "camera-pictures: no build/armhf/bin/ispsim (scripts/build.sh armhf)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/camera-pictures.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/scenario" <<'EOF_SCENARIO'
#!/bin/sh
mkdir -p /mnt/mmc/camera
/etc/board/camera-session 16 10000:0 1024:0 lux=14.5 \
    "--ae --orien 2 --orien-at 8 --pattern 1 --pattern-at 13 --frames-out /mnt/mmc/camera"
status=$?
cp /tmp/camera/timeline /mnt/mmc/camera/timeline
sync
exit $status
EOF_SCENARIO
chmod +x "$work/scenario"
echo "== camera on the board VM: the exposure loop with pictures on the SD card"
board/vm/launch --state "$work/state" --build build/armhf --scenario "$work/scenario" --camera \
    --mmc --budget 300 >"$work/launch.log" 2>&1 || {
    echo "camera-pictures: the board run failed ($(tail -n1 "$work/launch.log"))" >&2
    exit 1
}
grep -a '^camera' "$work/state/console.log" | sed 's/^/    /'
rm -rf "$out"
mkdir -p "$out"
# The card's one partition starts at sector 2048.
mcopy -s -n -i "$work/state/mmc.img@@1M" ::camera "$out/"
/usr/bin/python3 tools/ispsim/contact_sheet.py --timeline "$out/camera/timeline" \
    --frames "$out/camera" --sheet "$out/sheet.png" --plot "$out/plot.png" |
    sed 's/^/== camera on the board VM: /'
