#!/usr/bin/env bash
# The camera's exposure loop on the board VM, with pictures: one boot of the real armhf kernel
# runs /etc/board/camera-session with the loop from a scene 16 times too dark, a flip and the
# test pattern, writing every frame to the SD card; the card's frames and the timeline are copied
# back here and made into a contact sheet, an animated PNG (session.png) and a plot.
#   board/vm/camera-pictures.sh [OUT_DIR]     (default build/armhf/camera-vm; needs the armhf tree)
# OUT_DIR (relative to the current folder) is made, or is an empty folder, or holds the pictures
# of an earlier run of this script, which are replaced as a whole once the new ones are complete;
# any other folder is refused before the board starts, and nothing in it is touched.
set -euo pipefail
usage="usage: board/vm/camera-pictures.sh [OUT_DIR]   (a built and installed armhf tree)"
case ${1:-} in -h | --help) echo "$usage"; exit 0 ;; esac
[ $# -le 1 ] || { echo "camera-pictures: too many arguments; $usage" >&2; exit 2; }
# The folder this script writes marks itself, so that a later run knows it may replace it.
marker=.camera-pictures
if [ $# = 1 ]; then
    [ -n "$1" ] || { echo "camera-pictures: OUT_DIR is empty; $usage" >&2; exit 2; }
    out=$(realpath -m -s -- "$1")
fi
cd "$(dirname "$0")/../.."
out=${out:-$PWD/build/armhf/camera-vm}
if [ -L "$out" ] || { [ -e "$out" ] && [ ! -d "$out" ]; }; then
    echo "camera-pictures: $out is not a folder (a link or a file is not written through)" >&2
    exit 2
fi
if [ -d "$out" ] && [ -n "$(ls -A "$out")" ] && [ ! -f "$out/$marker" ]; then
    echo "camera-pictures: $out is not empty and holds no pictures of this script: give a new or an empty folder" >&2
    exit 2
fi
[ -d "$(dirname "$out")" ] || { echo "camera-pictures: no folder $(dirname "$out")" >&2; exit 2; }
for tool in mcopy qemu-system-arm /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "camera-pictures: missing $tool (scripts/setup.sh)" >&2; exit 2; }
done
[ -x build/armhf/bin/ispsim ] || { echo "camera-pictures: no build/armhf/bin/ispsim (scripts/build.sh armhf)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/camera-pictures.XXXXXX")
# The new pictures are made beside OUT_DIR under a name of their own and moved into place whole.
new=$(mktemp -d "$out.new.XXXXXX")
trap 'rm -rf "$work" "$new"' EXIT
trap 'exit 130' INT TERM HUP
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
# The card's one partition starts at sector 2048.
mcopy -s -n -i "$work/state/mmc.img@@1M" ::camera "$new/"
/usr/bin/python3 tools/ispsim/contact_sheet.py --timeline "$new/camera/timeline" \
    --frames "$new/camera" --sheet "$new/sheet.png" --plot "$new/plot.png" \
    --animation "$new/session.png" |
    sed "s|$new|$out|g; s/^/== camera on the board VM: /"
echo "board/vm/camera-pictures.sh" >"$new/$marker"
chmod 755 "$new"
# Looked at again: what is at OUT_DIR now may have changed while the board ran.
if [ -d "$out" ] && [ ! -L "$out" ] && [ -z "$(ls -A "$out")" ]; then
    rmdir "$out"
elif [ -d "$out" ] && [ ! -L "$out" ] && [ -f "$out/$marker" ]; then
    old=$(mktemp -d "$out.old.XXXXXX")
    mv "$out" "$old/"
    mv "$new" "$out"
    rm -rf "$old"
elif [ -e "$out" ] || [ -L "$out" ]; then
    echo "camera-pictures: $out changed while the board ran; the pictures were not written" >&2
    exit 1
fi
[ -e "$out" ] || mv "$new" "$out"
