#!/usr/bin/env bash
# Builds the two IQ text fuzz targets with clang's libFuzzer (32-bit, AddressSanitizer and
# UndefinedBehaviorSanitizer), seeds them with texts the dump writes, runs each for a bounded time
# and prints executions and crashes.
#
#   fuzz/iq/run.sh [SECONDS]     (default 120 per target; or FUZZ_SECONDS; FUZZ_JOBS workers;
#                                 FUZZ_PARSE_SECONDS for the slower whole-parse target; 0 skips
#                                 a target)
#
# Targets: iq_reader_fuzz (preparsing and cfg_getfieldstr of the platform stand-in) and
# iq_parse_fuzz (a whole ispcfg_parse, then a dump). Everything lands in build/fuzz-iq/.
# Not part of the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build/fuzz-iq
seconds=${1:-${FUZZ_SECONDS:-120}}
jobs=${FUZZ_JOBS:-1}
parse_seconds=${FUZZ_PARSE_SECONDS:-$seconds}

mkdir -p "$out"
arch=-m32
probe=$out/probe.cpp
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' >"$probe"
if ! clang++ -m32 -fsanitize=fuzzer "$probe" -o "$out/probe" 2>/dev/null; then
    echo "clang cannot build a 32-bit libFuzzer program here; building the fuzz targets 64-bit"
    arch=
fi

echo "== fuzz targets"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
inc=(-I"$root/platform/isp/include" -I"$root/platform/isp/iq" -I"$root/camsensor/include")
platform=("$root/platform/isp/iq/iq_items.cpp" "$root/platform/isp/iq/iq_reader.cpp")
clang $arch -g -O1 $san "${inc[@]}" -c "$root/platform/isp/iq/fallback_core.c" -o "$out/core.o"
clang++ $arch -std=c++17 -g -O1 $san -fsanitize=fuzzer "${inc[@]}" "${platform[@]}" "$out/core.o" \
    "$root/fuzz/iq/reader_fuzz.cpp" -o "$out/iq_reader_fuzz"
clang++ $arch -std=c++17 -g -O1 $san -fsanitize=fuzzer "${inc[@]}" "${platform[@]}" "$out/core.o" \
    "$root/camsensor/src/drv_zel_ispcfg.cpp" "$root/fuzz/iq/parse_fuzz.cpp" -o "$out/iq_parse_fuzz"
# The seed writer: iqtool on the same sources.
clang $arch -O1 "${inc[@]}" -c "$root/platform/isp/iq/fallback_core.c" -o "$out/core-plain.o"
clang++ $arch -std=c++17 -O1 "${inc[@]}" "${platform[@]}" "$out/core-plain.o" \
    "$root/camsensor/src/drv_zel_ispcfg.cpp" "$root/tools/iqtool/iqtool.cpp" -o "$out/iqtool"

echo "== seeds"
rm -rf "$out/seeds-reader" "$out/seeds-parse"
mkdir -p "$out/seeds-reader" "$out/seeds-parse" "$out/artifacts"
"$out/iqtool" defaults "$out/seeds-parse/default.txt"
sed 's/^IQ_VERSION_MAJOR=4/IQ_VERSION_MAJOR=5/' "$out/seeds-parse/default.txt" >"$out/seeds-parse/v5.txt"
sed 's/^AE_TARGET=200/AE_TARGET=300/; s/^GAMMA_CURVE=0x0,/GAMMA_CURVE=0x0,,/' \
    "$out/seeds-parse/default.txt" >"$out/seeds-parse/refused.txt"
tr -d '\r' <"$out/seeds-parse/default.txt" >"$out/seeds-parse/lf.txt"
# Reader seeds: each section of the default text behind a type byte and a count.
awk -v dir="$out/seeds-reader" '/^\[/ { n++ } { print > (dir "/section" n ".txt") }' \
    "$out/seeds-parse/default.txt"
for f in "$out"/seeds-reader/section*.txt; do
    { printf '\x0d\x17\x00\x00\x00'; cat "$f"; } >"$f.seed"
    rm "$f"
done
{
    cat <<'DICT'
"="
"{"
"}"
","
"\x5c\x0d\x0a"
"\x0d\x0a"
"0x"
"-"
"["
"]"
DICT
    tr -d '\r' <"$out/seeds-parse/default.txt" | grep -o '^[A-Z0-9_]*=' | sort -u | sed 's/.*/"&"/'
} >"$out/iq.dict"

status=0
fuzz() {
    local name=$1 seeds=$2 maxlen=$3 seconds=$4
    [ "$seconds" -gt 0 ] || return 0 # 0 skips the target
    local log=$out/$name.log
    mkdir -p "$out/corpus-$name"
    echo "== $name for ${seconds}s ($jobs worker(s))"
    set +e
    "$out/$name" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
        -dict="$out/iq.dict" -close_fd_mask=1 -jobs="$jobs" -workers="$jobs" -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$name-" "$out/corpus-$name" "$seeds" >"$log" 2>&1
    local rc=$?
    set -e
    # With several jobs each worker logs to fuzz-N.log in the current folder.
    local runs=0
    for l in "$log" fuzz-*.log; do
        [ -f "$l" ] || continue
        local r
        r=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$l" | grep -Eo '[0-9]+$' | tail -1 || true)
        runs=$((runs + ${r:-0}))
    done
    rm -f fuzz-*.log
    local crashes
    crashes=$(find "$out/artifacts" -type f -name "$name-*" | wc -l)
    echo "$name: executions $runs, crashes $crashes, exit $rc, corpus $(ls "$out/corpus-$name" | wc -l) inputs"
    if [ "$crashes" -ne 0 ] || [ "$rc" -ne 0 ]; then status=1; fi
}
cd "$out"
fuzz iq_reader_fuzz "$out/seeds-reader" 16384 "$seconds"
fuzz iq_parse_fuzz "$out/seeds-parse" 131072 "$parse_seconds"
exit $status
