#!/usr/bin/env bash
# Benchmark of the SC2335 model's journal, printed, not asserted: the peak memory (maximum
# resident set) of an ispsim session with journal= at FRAMES frames against one of a tenth of
# them, in the same run, and their ratio. A journal streamed to its file keeps the ratio near 1;
# one kept whole in memory grows with the session (about 2,200 bytes a frame).
# Usage: bench/journal_mem.sh [BUILD_DIR] [FRAMES]   (default build/host32, 20000 frames)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host32}
frames=${2:-20000}
case $frames in '' | *[!0-9]* | ?) echo "bench: FRAMES is a number of at least 10: $frames" >&2; exit 2 ;; esac
for f in "$build/bin/ispsim" "$build/lib/libsc2335_model.so" "$build/lib/libsc2335_mipi.so"; do
    [ -e "$f" ] || { echo "bench: no $f (build the tree first)" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/journal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '[SENSOR1]\nLIB = %s\nIQ_FILE_NAME = iq.txt\n' "$(realpath "$build/lib/libsc2335_mipi.so")" >"$work/s.ini"
peak_kb() { # peak_kb FRAMES: the session's maximum resident set in KiB
    ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=1 ISP_KMSG_LOG= /usr/bin/time -f %M -o "$work/rss" \
        "$build/bin/ispsim" --bus-model "$build/lib/libsc2335_model.so:journal=$work/j" --init \
        --frames "$1" "$work/s.ini" >/dev/null
    cat "$work/rss"
}
small=$(peak_kb $((frames / 10)))
large=$(peak_kb "$frames")
lines=$(wc -l <"$work/j")
echo "journal peak memory: $((frames / 10)) frames $small KiB, $frames frames $large KiB" \
    "($lines journal lines), ratio $(awk -v a="$large" -v b="$small" 'BEGIN { printf "%.2f", a / b }')"
