#!/usr/bin/env bash
# Camera demo: ispsim stands in for the ISP service, loads libquorel, which probes the sensor the
# configuration names and loads the SC2335 plug-in; the SC2335 model answers on the bus and
# renders the frames. Under 2800 K light the camera starts on a scene 16 times too dark for its
# first request: the exposure loop brings it to the target and the white-balance loop makes the
# orange raw greys grey (both on the tree's sample IQ text), then the image is flipped and the
# test pattern shown. Every frame is written as a PNG; a contact sheet, an animated PNG of the
# session and a plot of the loops are made from them.
#   sensors/sc2335/demo.sh [PRESET]     (default armhf, run under qemu-arm; needs a built tree)
# The pictures are left in build/PRESET/camera-demo/ (sheet.png, session.png, plot.png,
# frames/); the demo says where the loops settled.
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
# The tree's sample configuration: SENSOR1 names the SC2335 plug-in and its IQ text beside it,
# whose AE, white-balance and colour items the session loads.
config=sensors/sc2335/sc2335.ini
# 14.5 lux needs 160 ms at 1x for the text's AE target: 16 times the first request of 10 ms.
# Under 2800 K light the raw greys are orange; the white balance starts at 1x.
frames=40 flip_at=20 pattern_at=34 light=lux=14.5,cct=2800,motion=2
echo "== camera: the simulated SC2335 through ispsim ($preset) under 2800 K light, a scene 16x too dark: the exposure and white-balance loops, flipped from frame $flip_at, the test pattern from frame $pattern_at"
ISP_PLUGIN_DIR=$build/lib ISP_KMSG_LOG=$work/kmsg "${emu[@]}" "$build/bin/ispsim" \
    --lib "$build/lib/libquorel.so" --bus-model "$build/lib/libsc2335_model.so:$light" \
    --init --iq-load --ae --frames $frames --exposure 10000 --gain 1024 \
    --orien 2 --orien-at $flip_at --pattern 1 --pattern-at $pattern_at \
    --frames-out "$out/frames" "$config" >"$out/timeline"
# The probe's outcome, the loops' parameters, the events, the frames' request, brightness and
# white balance (the first five and every fifth), and what the loops reached.
grep -E 'sensor id: |^[0-9]+ step +(probe|sensor|init|IQ load|release|session)' "$out/timeline" |
    sed 's/^[0-9]* //; s/^/    /'
"$python" - "$out/timeline" <<'PY'
import re
import sys

req, bright, wb, events, pattern = {}, {}, {}, [], set()
band = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    m = re.match(r"\d+ step +frame (\d+): exposure (\d+) us, gain (\d+)$", line)
    if m:
        req[int(m[1])] = "%s us, gain %s" % (m[2], m[3])
    m = re.match(r"\d+ step +frame (\d+): (orientation|pattern) \d+$", line)
    if m:
        events.append(line.split(None, 2)[2])
    m = re.match(r"\d+ image +(\d+): .* test pattern", line)
    if m:
        pattern.add(int(m[1]))
    m = re.match(r"\d+ stats +(\d+): .* brightness ([\d.]+) ", line)
    if m:
        bright[int(m[1])] = float(m[2])
    m = re.match(r"\d+ awb +(\d+): gains R ([\d.]+) G [\d.]+ B ([\d.]+)(?:, (\d+) K)?", line)
    if m:
        wb[int(m[1])] = (float(m[2]), float(m[3]), m[4])
    m = re.match(r"\d+ ae +(target ([\d.]+) \+- ([\d.]+).*)", line)
    if m:
        band = (float(m[2]), float(m[3]))
        print("    exposure loop: " + m[1])
    m = re.match(r"\d+ awb +(black level .*)", line)
    if m:
        print("    picture path: " + m[1])
for e in events:
    print("    " + e)
scene = [n for n in sorted(bright) if n not in pattern]
for n in scene:
    if n <= 5 or n % 5 == 0:
        r, b, k = wb.get(n, (0, 0, None))
        print("    frame %d: request %s -> brightness %.1f; white balance R %.3f B %.3f%s"
              % (n, req.get(n, "?"), bright[n], r, b, ", %s K" % k if k else ""))


def settled(ok):
    """The first scene frame from which every scene frame is ok, or None."""
    first = None
    for n in scene:
        if ok(n):
            first = first or n
        else:
            first = None
    return first


if band and scene:
    t, tol = band
    at = settled(lambda n: abs(bright[n] - t) <= tol)
    print("== camera: exposure loop: %s" % (
        "reached its target %.0f +- %.0f in %d frames and held it" % (t, tol, at)
        if at else "did not reach its target %.0f +- %.0f in %d frames" % (t, tol, len(scene))))
if wb and scene:
    last = wb[scene[-1]]
    at = settled(lambda n: n in wb and abs(wb[n][0] / last[0] - 1) <= 0.01
                 and abs(wb[n][1] / last[1] - 1) <= 0.01)
    print("== camera: white balance: settled in %s frames at gains R %.3f B %.3f%s (within 1 %%)"
          % (at, last[0], last[1], " for %s K" % last[2] if last[2] else ""))
PY
echo "== camera: $(grep -c '^[0-9]* bus ' "$out/timeline") register transfers in the session"
"$python" tools/ispsim/contact_sheet.py --timeline "$out/timeline" --frames "$out/frames" \
    --sheet "$out/sheet.png" --plot "$out/plot.png" --animation "$out/session.png" |
    sed 's/^/== camera: /'
