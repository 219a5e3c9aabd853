#!/usr/bin/env bash
# Builds the two IQ text fuzz targets with clang's libFuzzer (32-bit, AddressSanitizer and
# UndefinedBehaviorSanitizer), seeds them with texts the dump writes (iqtool of the host tree),
# runs each for a bounded time and prints executions and crashes.
#
#   fuzz/iq/run.sh [SECONDS]     (default 120 per target; or FUZZ_SECONDS; FUZZ_JOBS workers;
#                                 FUZZ_PARSE_SECONDS for the slower whole-parse target; 0 skips
#                                 a target; FUZZ_RUNS, FUZZ_OUT, FUZZ_HOST_BUILD as in fuzz/lib.sh)
#
# Targets: iq_reader_fuzz (preparsing and cfg_getfieldstr of the platform stand-in) and
# iq_parse_fuzz (a whole ispcfg_parse, then a dump). Everything lands in build/fuzz-iq/.
# Not part of the tests (they run it briefly as fuzz.smoke.iq).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
fuzz_init iq "${1:-}"
parse_seconds=${FUZZ_PARSE_SECONDS:-$seconds}

fuzz_host_tools iqtool

echo "== fuzz targets"
inc=(-I"$root/platform/isp/include" -I"$root/platform/isp/iq" -I"$root/camsensor/include")
platform=("$root/platform/isp/iq/iq_items.cpp" "$root/platform/isp/iq/iq_reader.cpp")
clang $arch -g -O1 "${san[@]}" "${inc[@]}" -c "$root/platform/isp/iq/fallback_core.c" -o "$out/core.o"
clang++ $arch -std=c++17 -g -O1 "${san[@]}" -fsanitize=fuzzer "${inc[@]}" "${platform[@]}" "$out/core.o" \
    "$root/fuzz/iq/reader_fuzz.cpp" -o "$out/iq_reader_fuzz"
clang++ $arch -std=c++17 -g -O1 "${san[@]}" -fsanitize=fuzzer "${inc[@]}" "${platform[@]}" "$out/core.o" \
    "$root/camsensor/src/drv_zel_ispcfg.cpp" "$root/fuzz/iq/parse_fuzz.cpp" -o "$out/iq_parse_fuzz"

echo "== seeds"
rm -rf "$out/seeds-reader" "$out/seeds-parse"
mkdir -p "$out/seeds-reader" "$out/seeds-parse"
"$host/bin/iqtool" defaults "$out/seeds-parse/default.txt"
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

# The platform's reader writes what it refuses to standard output.
fuzz_run iq_reader_fuzz "$out/seeds-reader" 16384 -dict="$out/iq.dict" -close_fd_mask=1
seconds=$parse_seconds fuzz_run iq_parse_fuzz "$out/seeds-parse" 131072 -dict="$out/iq.dict" -close_fd_mask=1
exit $fuzz_status
