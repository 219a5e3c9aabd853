#!/usr/bin/env bash
# Camera demo: ispsim stands in for the ISP service, loads libquorel, which probes the sensor the
# configuration names and loads the SC2335 plug-in; the SC2335 model answers on the bus and
# renders the frames. The camera starts on a scene 16 times too dark for its first request, the
# exposure loop brings it to the target, then the image is flipped and the test pattern shown.
# Every frame is written as a PNG; a contact sheet and a plot of the loop are made from them.
#   sensors/sc2335/demo.sh [PRESET]     (default armhf, run under qemu-arm; needs a built tree)
# The pictures are left in build/PRESET/camera-demo/ (sheet.png, plot.png, frames/).
set -euo pipefail
cd "$(dirname "$0")/../.."

usage="usage: sensors/sc2335/demo.sh [armhf|host32]   (a built and installed tree of that preset)"
[ $# -le 1 ] || { echo "demo: too many arguments; $usage" >&2; exit 2; }
case ${1:-armhf} in
-h | --help) echo "$usage"; exit 0 ;;
armhf | host32) preset=${1:-armhf} ;;
*) echo "demo: unknown preset '$1'; $usage" >&2; exit 2 ;;
esac
build=build/$preset
emu=()
[ "$preset" = armhf ] && emu=(qemu-arm)
python=/usr/bin/python3
missing=
for f in bin/ispsim lib/libquorel.so lib/libsc2335_model.so lib/libsc2335_mipi.so; do
    [ -e "$build/$f" ] || missing="$missing $build/$f"
done
[ ${#emu[@]} -eq 0 ] || command -v "${emu[0]}" >/dev/null || missing="$missing ${emu[0]}"
"$python" -c 'import PIL, matplotlib' 2>/dev/null || missing="$missing $python with Pillow and Matplotlib"
[ -z "$missing" ] || { echo "demo: missing$missing (build with scripts/build.sh $preset, set up with scripts/setup.sh)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sc2335-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$build/camera-demo
rm -rf "$out"
mkdir -p "$out"
# The tree's sample configuration: SENSOR1 names the SC2335 plug-in.
config=sensors/sc2335/sc2335.ini
# 14.5 lux needs 160 ms at 1x for the loop's target: 16 times the first request of 10 ms.
frames=40 flip_at=20 pattern_at=34
echo "== camera: the simulated SC2335 through ispsim ($preset): a scene 16x too dark, the exposure"
echo "   loop, flipped from frame $flip_at, the test pattern from frame $pattern_at"
ISP_PLUGIN_DIR=$build/lib ISP_KMSG_LOG=$work/kmsg "${emu[@]}" "$build/bin/ispsim" \
    --lib "$build/lib/libquorel.so" --bus-model "$build/lib/libsc2335_model.so:lux=14.5,motion=2" \
    --init --ae --frames $frames --exposure 10000 --gain 1024 \
    --orien 2 --orien-at $flip_at --pattern 1 --pattern-at $pattern_at \
    --frames-out "$out/frames" "$config" >"$out/timeline"
# The probe's outcome, then the request and the brightness of the first frames and every fifth.
grep -E 'sensor id: |^[0-9]+ step +(probe|sensor|init|release|session)' "$out/timeline" |
    sed 's/^[0-9]* //; s/^/    /'
awk '
/ step +frame [0-9]+: exposure/ { sub(/^[0-9]+ step +frame /, ""); split($0, a, ":"); req[a[1]] = a[2] }
/ step +frame [0-9]+: (orientation|pattern)/ { sub(/^[0-9]+ step +/, ""); print "    " $0 }
/ stats +[0-9]+:/ { n = $3; sub(":", "", n); n += 0; for (i = 1; i <= NF; i++) if ($i == "brightness") b = $(i + 1)
    if (n <= 5 || n % 5 == 0) printf "    frame %s: request%s -> brightness %s\n", n, req[n], b }
/ ae +target / { sub(/^[0-9]+ ae +/, ""); print "    exposure loop: " $0 }
' "$out/timeline"
echo "== camera: $(grep -c '^[0-9]* bus ' "$out/timeline") register transfers in the session"
"$python" tools/ispsim/contact_sheet.py --timeline "$out/timeline" --frames "$out/frames" \
    --sheet "$out/sheet.png" --plot "$out/plot.png" | sed 's/^/== camera: /'
