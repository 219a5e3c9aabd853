#!/usr/bin/env bash
# Camera demo: ispsim stands in for the ISP service, loads libquorel, which probes the sensor the
# configuration names and loads the SC2335 plug-in; the SC2335 model answers on the bus. A short
# exposure and gain ramp runs frame by frame, and the model reports what the sensor applies.
#   sensors/sc2335/demo.sh [PRESET]     (default armhf, run under qemu-arm; needs a built tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=${1:-armhf}
build=build/$preset
emu=()
[ "$preset" = armhf ] && emu=(qemu-arm)
work=$(mktemp -d "${TMPDIR:-/tmp}/sc2335-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/sensor.ini" <<'INI'
[SENSOR1]
LIB = libsc2335_mipi.so
IQ_FILE_NAME = sc2335_iq.xml
MCLK = ISP_27M
INI
echo "== camera: probing the simulated SC2335 through ispsim ($preset), an exposure ramp"
ISP_PLUGIN_DIR=$build/lib ISP_KMSG_LOG=$work/kmsg "${emu[@]}" "$build/bin/ispsim" \
    --lib "$build/lib/libquorel.so" --bus-model "$build/lib/libsc2335_model.so" \
    --init --frames 8 --exposure 30000:1500 --gain 1024:768 "$work/sensor.ini" >"$work/timeline"
# The probe's outcome, then per frame the request and what the sensor applies.
grep -E 'sensor id: |^[0-9]+ step +(probe|sensor|init|frame|release|session)|^[0-9]+ frame ' \
    "$work/timeline" | sed 's/^[0-9]* //; s/^/    /'
echo "== camera: $(grep -c '^[0-9]* bus ' "$work/timeline") register transfers in the session"
