#!/usr/bin/env bash
# Builds the property store fuzz target (libkr's text form: parse, the service's form, an update)
# with clang's libFuzzer, seeds it with stores that setprop writes and with their hand-edited
# forms, runs it for a bounded time and prints executions and crashes.
#
#   fuzz/props/run.sh [SECONDS]    (default 120; FUZZ_SECONDS, FUZZ_JOBS, FUZZ_RUNS, FUZZ_OUT,
#                                   FUZZ_HOST_BUILD as fuzz/lib.sh says)
#
# Everything lands in build/fuzz-props/. Not part of the tests (they run it briefly as
# fuzz.smoke.props).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
fuzz_init props "${1:-}"
kr=$root/platform/libkr

fuzz_host_tools toolbox

echo "== fuzz target"
# With SSE2, as the host build compiles the reader.
clang++ $arch -msse2 -std=c++17 -g -O1 "${san[@]}" -fsanitize=fuzzer -I"$kr/src" \
    "$kr/src/store_format.cpp" "$root/fuzz/props/store_fuzz.cpp" -o "$out/store_fuzz"

echo "== seeds"
seeds=$out/seeds
work=$out/stores
rm -rf "$seeds" "$work"
mkdir -p "$seeds" "$work"
store=$work/kr.store
setprop() { KR_PROPERTY_STORE=$store "$host/bin/toolbox" @setprop "$@"; }
long_key=$(printf 'k%.0s' $(seq 255))
long_value=$(printf 'v%.0s' $(seq 91))
setprop persist.sys.timezone UTC
setprop a "a's value"
setprop a.b "[bracketed]: value"
setprop "key with spaces" ""
setprop "$long_key" "$long_value"
setprop ro.build.id g1234567
seed() { { printf '%s\0' "$1"; cat; } >"$seeds/$2"; }
seed "a=new" service-form <"$store"
seed "zz.last=" crlf < <(sed 's/$/\r/' "$store")
seed "a.b=x" no-final-newline < <(head -c -1 "$store")
seed "m=1" reversed < <(tac "$store")
seed "a=2" duplicates < <(cat "$store" "$store")
seed "b=3" with-faults < <(printf '=empty key\nno equals sign\n\n'; cat "$store")
ls "$seeds" | sed 's/^/  /'
printf '"="\n"\\x00"\n"\\x0a"\n"\\x0d\\x0a"\n' >"$out/store.dict"

fuzz_run store_fuzz "$seeds" 4096 -dict="$out/store.dict"
exit $fuzz_status
