#!/usr/bin/env bash
# Benchmark of the camera's pictures, printed, not asserted:
# - rendering one 1920x1080 frame with noise in the SC2335 model against a memcpy of the same
#   frame buffer, one core;
# - a 300-frame auto-exposure session end to end (ispsim, libquorel, the SC2335 plug-in and the
#   model, white balance on the tree's sample IQ text), frames per second with statistics only
#   and with PNG output (the picture path and PNG encoding on ispsim's worker threads, one per
#   CPU up to 4), both on the same CPUs in the same run, and their ratio; the goal is at least
#   30 frames per second with PNG output, the sensor's rate.
# Usage: bench/pictures.sh [--cpus LIST] [BUILD_DIR] [FRAMES]
#   --cpus LIST   the CPUs of the sessions, as taskset takes them (default: 4 of this process's)
# Without BUILD_DIR it builds host32 without sanitizers, as a release, in a folder of its own
# made for this run (removed at the end), so that two runs at once never share a tree.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: bench/pictures.sh [--cpus LIST] [BUILD_DIR] [FRAMES]"
cpus=
case ${1:-} in
-h | --help) echo "$usage"; exit 0 ;;
--cpus) [ $# -ge 2 ] || { echo "bench: --cpus needs a list; $usage" >&2; exit 2; }
    cpus=$2; shift 2 ;;
esac
[ $# -le 2 ] || { echo "bench: too many arguments; $usage" >&2; exit 2; }
build=${1:-}
frames=${2:-300}
case $frames in '' | *[!0-9]*) echo "bench: FRAMES is a number: $frames" >&2; exit 2 ;; esac
if [ -z "$cpus" ]; then
    # The first four CPUs this process may use.
    cpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:4]))')
fi
taskset -c "$cpus" true 2>/dev/null || { echo "bench: no such CPUs: $cpus" >&2; exit 2; }
first_cpu=${cpus%%[,-]*}

work=$(mktemp -d "${TMPDIR:-/tmp}/pictures-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
if [ -z "$build" ]; then
    build=$work/host32
    echo "building a release tree in $build ..."
    cmake --preset host32 -B "$build" -DCAMDEV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --parallel 6 --target sc2335_render_bench ispsim quorel sc2335_mipi \
        sc2335_bus_model >/dev/null
fi
for f in bin/sc2335_render_bench bin/ispsim lib/libquorel.so lib/libsc2335_model.so; do
    [ -e "$build/$f" ] || { echo "bench: no $f in $build" >&2; exit 1; }
done
echo "SC2335 model, one core (taskset -c $first_cpu):"
taskset -c "$first_cpu" "$build/bin/sc2335_render_bench" 120 | sed 's/^/  /'

cat >"$work/sensor.ini" <<'INI'
[SENSOR1]
LIB = libsc2335_mipi.so
IQ_FILE_NAME = sc2335_iq.xml
MCLK = ISP_27M
INI
cp sensors/sc2335/sc2335_iq.xml "$work/"
declare -A rate
session() { # session LABEL [ISPSIM OPTIONS...]
    local label=$1
    shift
    local t0 t1
    t0=$(date +%s.%N)
    ISP_PLUGIN_DIR=$build/lib ISP_KMSG_LOG=$work/kmsg taskset -c "$cpus" "$build/bin/ispsim" \
        --lib "$build/lib/libquorel.so" \
        --bus-model "$build/lib/libsc2335_model.so:lux=14.5,cct=2800,motion=2" \
        --init --ae --iq-load --frames "$frames" "$@" "$work/sensor.ini" >"$work/timeline"
    t1=$(date +%s.%N)
    rate[$label]=$(awk -v n="$frames" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", n / (b - a) }')
    awk -v l="$label" -v n="$frames" -v a="$t0" -v b="$t1" \
        'BEGIN { printf "  %-22s %7.1f frames/s (%d frames in %.2f s)\n", l, n / (b - a), n, b - a }'
}
workers=$(taskset -c "$cpus" python3 -c 'import os; print(min(4, len(os.sched_getaffinity(0))))')
echo "auto-exposure and white-balance session end to end, $frames frames, CPUs $cpus:"
session "statistics only"
session "with PNG output" --frames-out "$work/frames"
echo "  PNG output ($workers worker threads) / statistics only: $(awk -v a="${rate[with PNG output]}" \
    -v b="${rate[statistics only]}" 'BEGIN { printf "%.2f", a / b }'); goal: at least 30 frames/s with PNG output"
