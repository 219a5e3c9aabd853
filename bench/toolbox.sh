#!/usr/bin/env bash
# Benchmark of the property toolbox, printed, not asserted. Each figure is a pair of commands run
# in turn (A, B, A, B, ...) in this one run, so that both see the same machine; per pair the
# ratio A / B, and over the pairs the lowest, median and highest ratio beside each median time.
#  - getprop listing a store of 10,000 properties, against `sort` of the same formatted lines;
#  - setprop of one key on that store, against the same durable rewrite done by hand (the store's
#    bytes to a temporary file, fsync, rename, fsync of the folder), and setprop's median in ms;
#  - getprop KEY of one key, against `grep -m1` of its line in the store;
#  - the peak resident size of each, against the store's size.
# Usage: bench/toolbox.sh [BUILD_DIR]     (PROPS=10000 properties, RUNS=21 pairs)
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
    build=$src/build/bench-toolbox
    # With the run path of the staged tree: the build tree's own, padded for the install to
    # rewrite, sends the loader through twice as many folders at every start.
    cmake --preset host32 -B "$build" -DCAMDEV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON '-DCMAKE_INSTALL_RPATH=$ORIGIN/../lib' >/dev/null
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

# Built by the toolbox's own C compiler: the rewrite by hand is then a program of the same target
# as setprop, started the same way.
# The compiler comes from what CMake found, not from the cache: a toolchain file's compiler is
# never cached, and the machine's own cc would make a 64-bit program here, whose start and
# system calls are cheaper than those of setprop's 32-bit one.
cc=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCCompiler.cmake | head -n 1)
[ -n "$cc" ] || fail "no C compiler found in $build/CMakeFiles"
"$cc" -O2 -o "$work/toolbox_pairs" "$src/bench/toolbox_pairs.c"
pairs() { "$work/toolbox_pairs" "$RUNS" "$@"; }  # pairs A... -- B... -> "a_us b_us a_kib b_kib"

# report TITLE A_NAME B_NAME < pairs: medians, the ratio's spread, and the peaks.
report() {
    awk -v title="$1" -v an="$2" -v bn="$3" '
        function median(v, n,   i, j, t) {
            for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        { n++; a[n] = $1; b[n] = $2; r[n] = $1 / $2; pa[n] = $3; pb[n] = $4 }
        END {
            ma = median(a, n); mb = median(b, n); mr = median(r, n)
            lo = r[1]; hi = r[n]
            printf "  %s (%d pairs)\n", title, n
            printf "    %-28s median %8.0f us, peak %6d KiB\n", an, ma, median(pa, n)
            printf "    %-28s median %8.0f us, peak %6d KiB\n", bn, mb, median(pb, n)
            printf "    ratio per pair:              lowest %.2f, median %.2f, highest %.2f\n", lo, mr, hi
        }'
}

size=$(stat -c %s "$KR_PROPERTY_STORE")
echo "toolbox benchmark: $PROPS properties, store of $size bytes ($((size / 1024)) KiB), $RUNS pairs"

LC_ALL=C pairs "$toolbox" @getprop -- sort "$work/lines" |
    report "getprop listing / sort of the same lines" "getprop (listing)" "sort"

key=$(head -n 1 "$KR_PROPERTY_STORE" | cut -d= -f1)
pairs "$toolbox" @setprop "$key" "bench value @N" -- "$work/toolbox_pairs" rewrite "$KR_PROPERTY_STORE" "$work/by-hand" |
    tee "$work/setprop" | report "setprop of one key / the durable rewrite by hand" "setprop KEY VALUE" "rewrite by hand"
[ "$("$toolbox" @getprop "$key")" = "bench value $((RUNS - 1))" ] || fail "setprop lost an update"
awk '{ print $1 }' "$work/setprop" | sort -n | awk '{ v[NR] = $1 } END { printf "    setprop median: %.2f ms\n", v[int((NR + 1) / 2)] / 1000 }'

probe=$(sed -n "$((PROPS / 2))p" "$KR_PROPERTY_STORE" | cut -d= -f1)
pairs "$toolbox" @getprop "$probe" -- grep -m1 "^$probe=" "$KR_PROPERTY_STORE" |
    report "getprop KEY / grep -m1 of its line" "getprop KEY" "grep -m1"
