#!/usr/bin/env bash
# contact_sheet.py on inputs and outputs it must refuse, one row each.
# Usage: contact_sheet_hostile.sh CONTACT_SHEET_PY HOSTILE_ROWS_SH   (Debian's python3, Pillow)
. "$2"
hostile_enter_namespace "$0" "$@"
sheet=$1
hostile_setup

# Three small frames of noise (a cut one then fails inside its pixels), the timeline that names
# them, and the outputs already there: a run that works replaces them, leaving the names as
# they were.
mkdir "$work/frames" "$work/cut"
(cd "$work" && /usr/bin/python3 - <<'EOF'
import os
from PIL import Image
for n in (1, 2, 3):
    Image.frombytes("RGB", (160, 90), os.urandom(160 * 90 * 3)).save("frames/frame-%04d.png" % n)
with open("timeline", "w") as f:
    for n in (1, 2, 3):
        f.write("%04d step   frame %d: exposure 10000 us, gain 1024\n" % (3 * n, n))
        f.write("%04d image  %d: 160x90 RGGB exposure 9985.4 us gain 1.0000x frame 1125 lines, "
                "at 0.000 ms for 33.333 ms, 30.00 fps\n" % (3 * n + 1, n))
        f.write("%04d stats  %d: mean R 10.0 G 11.0 B 12.0 clipped 0.0000 luma 90.0 brightness 100.0 \n"
                % (3 * n + 1, n))
        f.write("%04d file   %d: frames/frame-%04d.png\n" % (3 * n + 2, n, n))
EOF
) || { echo "FAILED: no frames made"; exit 1; }
cp "$work/frames/"* "$work/cut/"
head -c 2000 "$work/frames/frame-0002.png" >"$work/cut/frame-0002.png"
: >"$work/empty"
echo old >"$work/sheet.png"
echo old >"$work/plot.png"
ln -s plot.png "$work/plot-link.png"
ln -s none "$work/dangling.png"
ln -s frames/frame-0001.png "$work/frame-link.png"
t=("$sheet" --timeline "$work/timeline" --frames "$work/frames")
out=(--sheet "$work/sheet.png" --plot "$work/plot.png")
c="contact_sheet:"

row "a whole run" 0 "" -- "${t[@]}" "${out[@]}"
NEVER_SAYS="plot:" row "timeline empty" 1 "$c the timeline names no frame file" -- \
    "$sheet" --timeline "$work/empty" --frames "$work/frames" "${out[@]}"
row "timeline a FIFO" 1 "$c cannot read the timeline $work/fifo: not a regular file (a FIFO)" -- \
    "$sheet" --timeline "$work/fifo" --frames "$work/frames" "${out[@]}"
row "timeline a directory" 1 "$c cannot read the timeline $work/dir: not a regular file (a directory)" -- \
    "$sheet" --timeline "$work/dir" --frames "$work/frames" "${out[@]}"
row "frame cut short" 1 "$c cannot read the frame $work/cut/frame-0002.png: " -- \
    "$sheet" --timeline "$work/timeline" --frames "$work/cut" "${out[@]}"
row "plot to a device" 1 "$c cannot write /dev/full: not a regular file (a character device)" -- \
    "${t[@]}" --sheet "$work/sheet.png" --plot /dev/full
row "sheet to a directory" 1 "$c cannot write $work/dir: not a regular file (a directory)" -- \
    "${t[@]}" --sheet "$work/dir" --plot "$work/plot.png"
row "sheet to a FIFO" 1 "$c cannot write $work/fifo: not a regular file (a FIFO)" -- \
    "${t[@]}" --sheet "$work/fifo" --plot "$work/plot.png"
row "plot a link to nothing" 1 "$c cannot write $work/dangling.png: a symbolic link to a missing file" -- \
    "${t[@]}" --sheet "$work/sheet.png" --plot "$work/dangling.png"
row "plot a link loop" 1 "$c cannot write $work/loop-a: Too many levels of symbolic links" -- \
    "${t[@]}" --sheet "$work/sheet.png" --plot "$work/loop-a"
row "plot over the timeline" 1 "$c cannot write $work/timeline: the same file as the input $work/timeline" -- \
    "${t[@]}" --sheet "$work/sheet.png" --plot "$work/timeline"
row "sheet over a frame by a link" 1 "$c cannot write $work/frame-link.png: the same file as the input $work/frames/frame-0001.png" -- \
    "${t[@]}" --sheet "$work/frame-link.png" --plot "$work/plot.png"
row "plot on a full file system" 1 "$c cannot write $work/full/plot.png: No space left on device" -- \
    "${t[@]}" --sheet "$work/sheet.png" --plot "$work/full/plot.png"
# The name a fixed temporary name would take is someone else's file: left alone.
echo mine >"$work/plot.png.part"
row "a file at the old temporary name" 0 "" -- "${t[@]}" "${out[@]}"
if [ "$(cat "$work/plot.png.part")" != mine ]; then
    echo "FAILED a file at the old temporary name: it was written over"
    hostile_fail=1
fi
# A link as output: the file it names is replaced, the link stays.
row "plot through a link" 0 "" -- "${t[@]}" --sheet "$work/sheet.png" --plot "$work/plot-link.png"
if [ ! -L "$work/plot-link.png" ] || [ "$(head -c 4 "$work/plot.png" | tail -c 3)" != PNG ]; then
    echo "FAILED plot through a link: the link was replaced, or the file it names was not"
    hostile_fail=1
fi
hostile_done
