#!/usr/bin/env bash
# Benchmark of the camera's pictures, printed, not asserted:
# - rendering one 1920x1080 frame with noise in the SC2335 model against a memcpy of the same
#   frame buffer, one core;
# - a 300-frame auto-exposure session end to end (ispsim, libquorel, the SC2335 plug-in and the
#   model), frames per second without and with PNG output.
# Usage: bench/pictures.sh [BUILD_DIR] [FRAMES]
# Without BUILD_DIR it builds host32 without sanitizers, as a release, in its own folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-}
frames=${2:-300}
own=
if [ -z "$build" ]; then
    build=${TMPDIR:-/tmp}/camdev-bench-pictures/host32
    own=1
    cmake --preset host32 -B "$build" -DCAMDEV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --parallel 6 --target sc2335_render_bench ispsim quorel sc2335_mipi \
        sc2335_bus_model >/dev/null
fi
for f in bin/sc2335_render_bench bin/ispsim lib/libquorel.so lib/libsc2335_model.so; do
    [ -e "$build/$f" ] || { echo "bench: no $f in $build" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/pictures-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "SC2335 model, one core (taskset -c 0):"
taskset -c 0 "$build/bin/sc2335_render_bench" 120 | sed 's/^/  /'

cat >"$work/sensor.ini" <<'INI'
[SENSOR1]
LIB = libsc2335_mipi.so
IQ_FILE_NAME = sc2335_iq.xml
MCLK = ISP_27M
INI
session() { # session LABEL [ISPSIM OPTIONS...]
    local label=$1
    shift
    local t0 t1
    t0=$(date +%s.%N)
    ISP_PLUGIN_DIR=$build/lib ISP_KMSG_LOG=$work/kmsg taskset -c 0 "$build/bin/ispsim" \
        --lib "$build/lib/libquorel.so" --bus-model "$build/lib/libsc2335_model.so:lux=14.5,motion=2" \
        --init --ae --frames "$frames" "$@" "$work/sensor.ini" >"$work/timeline"
    t1=$(date +%s.%N)
    awk -v l="$label" -v n="$frames" -v a="$t0" -v b="$t1" \
        'BEGIN { printf "  %-22s %7.1f frames/s (%d frames in %.2f s)\n", l, n / (b - a), n, b - a }'
}
echo "auto-exposure session end to end, $frames frames, one core:"
session "statistics only"
session "with PNG output" --frames-out "$work/frames"
[ -z "$own" ] || echo "(release build in $build)"
