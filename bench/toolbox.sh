#!/usr/bin/env bash
# Benchmark of the property toolbox, printed, not asserted.
#  - getprop listing a store of 10,000 properties, against `sort` of the same formatted lines,
#    both timed in this one run: the ratio is getprop's median over sort's median.
#  - the median time of one setprop (an update that rewrites the store) on that store.
# Usage: bench/toolbox.sh [BUILD_DIR]
# Without BUILD_DIR it builds toolbox for host32 without sanitizers in its own folder, since the
# sanitizers of the host32 test build would swamp the figures.
set -euo pipefail
. "$(dirname "$0")/../scripts/args.sh"
args_check folder "$@"
cd "$(dirname "$0")/.."
src=$PWD

PROPS=${PROPS:-10000}
RUNS=${RUNS:-21}

build=${1:-}
if [ -z "$build" ]; then
    build=${TMPDIR:-/tmp}/camdev-bench-toolbox/host32
    cmake --preset host32 -B "$build" -DCAMDEV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target toolbox >/dev/null
fi
toolbox=$build/bin/toolbox
[ -x "$toolbox" ] || { echo "bench: no toolbox in $build/bin" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-toolbox.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KR_PROPERTY_STORE=$work/store

# Keys of one length (none is the beginning of another), so the store's key order is plain byte
# order of its lines; values of varied length.
LC_ALL=C awk -v n="$PROPS" 'BEGIN {
    srand(7)
    chars = "abcdefghijklmnopqrstuvwxyz0123456789 _."
    for (count = 0; count < n; count++) {
        # The count makes each key unique; the random part scatters them across the sort order.
        key = sprintf("persist.bench.%06x.%05d", int(rand() * 16777215), count)
        value = ""
        len = 4 + int(rand() * 40)
        for (i = 0; i < len; i++) value = value substr(chars, 1 + int(rand() * length(chars)), 1)
        print key "=" value
    }
}' | LC_ALL=C sort > "$KR_PROPERTY_STORE"
# The same properties as getprop formats them, in a shuffled order for sort.
sed 's/^\([^=]*\)=\(.*\)$/[\1]: [\2]/' "$KR_PROPERTY_STORE" |
    shuf --random-source=<(yes) > "$work/lines"

# Check the listing once before timing it.
"$toolbox" @getprop > "$work/listing"
LC_ALL=C sort "$work/lines" > "$work/sorted"
fail() { echo "bench: $*" >&2; exit 1; }
cmp -s "$work/listing" "$work/sorted" || fail "getprop listing differs from sort"

now_us() { local t=${EPOCHREALTIME/./}; echo "$((10#$t))"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

time_runs() {  # time_runs COMMAND... -> one microsecond figure per run
    local i t0 t1
    for ((i = 0; i < RUNS; i++)); do
        t0=$(now_us); "$@" > /dev/null; t1=$(now_us)
        echo $((t1 - t0))
    done
}

getprop_us=$(time_runs "$toolbox" @getprop | median)
sort_us=$(time_runs env LC_ALL=C sort "$work/lines" | median)

key=$(head -n 1 "$KR_PROPERTY_STORE" | cut -d= -f1)
setprop_us=$(for ((i = 0; i < RUNS; i++)); do
    t0=$(now_us); "$toolbox" @setprop "$key" "bench value $i"; t1=$(now_us)
    echo $((t1 - t0))
done | median)
[ "$("$toolbox" @getprop "$key")" = "bench value $((RUNS - 1))" ] || fail "setprop lost an update"

size=$(stat -c %s "$KR_PROPERTY_STORE")
echo "toolbox benchmark: $PROPS properties, store of $size bytes, median of $RUNS runs"
echo "  getprop listing:          $getprop_us us"
echo "  sort of the same lines:   $sort_us us"
awk -v g="$getprop_us" -v s="$sort_us" \
    'BEGIN { printf "  ratio getprop / sort:     %.2f\n", g / s }'
echo "  setprop (one update):     $setprop_us us"
