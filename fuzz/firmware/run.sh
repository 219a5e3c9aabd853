#!/usr/bin/env bash
# Builds the package-check fuzz target with clang's libFuzzer, seeds it with packages made by
# fwpack pack, runs it for a bounded time and prints executions, time and crashes.
#
#   fuzz/firmware/run.sh [SECONDS]        (default 120; or FUZZ_SECONDS)
#   FUZZ_JOBS=N      N workers side by side (default 1); the totals are summed over them
#   FUZZ_REAL_DES=1  run the real DES instead of its fast stand-in (cipher_standin.cpp)
#
# Everything lands in build/fuzz-firmware/: a host32 tree for fwpack and the build's keys, the
# fuzz binary, the seeds, the corpus the run grows, and crash artifacts. Not part of the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build/fuzz-firmware
seconds=${1:-${FUZZ_SECONDS:-120}}
jobs=${FUZZ_JOBS:-1}
fw=$root/startup/firmware

mkdir -p "$out"
echo "== fwpack and the key source (host32 tree in $out/host32)"
cmake --preset host32 -B "$out/host32" -DCAMDEV_SANITIZE=OFF >"$out/configure.log" 2>&1 \
    || { tail -20 "$out/configure.log"; exit 1; }
cmake --build "$out/host32" --target fwpack >"$out/build.log" 2>&1 \
    || { tail -20 "$out/build.log"; exit 1; }
fwpack=$out/host32/bin/fwpack
keys=$out/host32/startup/firmware/fw_keys.cpp

echo "== fuzz target"
# The device is 32-bit: fuzz the 32-bit build when clang can link libFuzzer for i386, otherwise
# the same portable sources natively.
arch=-m32
probe=$out/probe.cpp
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' >"$probe"
if ! clang++ -m32 -fsanitize=fuzzer "$probe" -o "$out/probe" 2>/dev/null; then
    echo "clang cannot build a 32-bit libFuzzer program here; building the fuzz target 64-bit"
    arch=
fi
# DES and CRC-32 are straight-line table look-ups with nothing for coverage to find: they get the
# sanitizers but no coverage instrumentation, which would otherwise take most of the run time.
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
inc=(-I"$fw/include" -I"$fw")
# The real DES also under other names, for reading fwpack's packages into seeds.
clang++ $arch -std=c++17 -g -O2 $san "${inc[@]}" -DDES_Encrypt=FwFuzz_RealEncrypt \
    -DDES_Decrypt=FwFuzz_RealDecrypt -c "$fw/des.cpp" -o "$out/des_real.o"
if [ "${FUZZ_REAL_DES:-0}" = 1 ]; then
    clang++ $arch -std=c++17 -g -O2 $san "${inc[@]}" -c "$fw/des.cpp" -o "$out/des.o"
else
    clang++ $arch -std=c++17 -g -O2 $san "${inc[@]}" -c "$root/fuzz/firmware/cipher_standin.cpp" \
        -o "$out/des.o"
fi
clang++ $arch -std=c++17 -g -O2 $san "${inc[@]}" -c "$fw/crc32.cpp" -o "$out/crc32.o"
clang++ $arch -std=c++17 -g -O2 $san "${inc[@]}" -c "$keys" -o "$out/fw_keys.o"
clang++ $arch -std=c++17 -g -O1 $san -fsanitize=fuzzer "${inc[@]}" \
    "$fw/fw_package.cpp" "$root/fuzz/firmware/fw_fuzz.cpp" "$out/des.o" "$out/des_real.o" "$out/crc32.o" "$out/fw_keys.o" \
    -o "$out/fw_fuzz"

echo "== seeds"
seeds=$out/seeds
rm -rf "$seeds" "$out/stored"
mkdir -p "$seeds" "$out/stored" "$out/corpus" "$out/artifacts" "$out/parts"
part() { head -c "$2" /dev/urandom >"$out/parts/$1"; }
part u4096 4096; part k5000 5000; part r4100 4100; part a6000 6000; part e4097 4097
"$fwpack" pack -o "$out/stored/all.pkg" --uboot "$out/parts/u4096" --kernel "$out/parts/k5000" \
    --rootfs "$out/parts/r4100" --app "$out/parts/a6000" --extend "$out/parts/e4097" >/dev/null
"$fwpack" pack -o "$out/stored/kernel-app.pkg" --kernel "$out/parts/k5000" --app "$out/parts/a6000" >/dev/null
"$fwpack" pack -o "$out/stored/uboot.pkg" --uboot "$out/parts/u4096" >/dev/null
"$fwpack" pack -o "$out/stored/none.pkg" >/dev/null
for f in "$out"/stored/*.pkg; do
    { printf '\0'; cat "$f"; } >"$seeds/stored-$(basename "$f")"
done
FWFUZZ_PLAIN_SEEDS="$out/stored:$seeds" "$out/fw_fuzz"
ls "$seeds" | sed 's/^/  /'

echo "== fuzzing for ${seconds}s with $jobs worker(s)"
rm -f "$out"/fuzz-*.log
pids=()
for i in $(seq "$jobs"); do
    "$out/fw_fuzz" -max_total_time="$seconds" -max_len=32768 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/" -seed="$i" \
        "$out/corpus" "$seeds" >"$out/fuzz-$i.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=$?
done
tail -n 25 "$out/fuzz-1.log" | grep -E '^(#|stat::|Done|==|SUMMARY)' || true
crashes=$(find "$out/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
runs=$(cat "$out"/fuzz-*.log | grep -Eo 'stat::number_of_executed_units: *[0-9]+' | grep -Eo '[0-9]+$' \
    | awk '{ n += $1 } END { print n + 0 }')
rate=$(cat "$out"/fuzz-*.log | grep -Eo 'stat::average_exec_per_sec: *[0-9]+' | grep -Eo '[0-9]+$' \
    | awk '{ n += $1 } END { print n + 0 }')
echo "fuzz: executions $runs (about $rate per second over $jobs worker(s)), time ${seconds}s, crashes $crashes, exit $status, corpus $(ls "$out/corpus" | wc -l) inputs"
[ "$crashes" -eq 0 ] && [ "$status" -eq 0 ]
