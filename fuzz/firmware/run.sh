#!/usr/bin/env bash
# Builds the package-check fuzz target with clang's libFuzzer, seeds it with packages made by
# fwpack pack, runs it for a bounded time and prints executions, time and crashes.
#
#   fuzz/firmware/run.sh [SECONDS]        (default 120; or FUZZ_SECONDS)
#   FUZZ_JOBS=N      N workers side by side (default 1); the totals are summed over them
#   FUZZ_REAL_DES=1  run the real DES instead of its fast stand-in (cipher_standin.cpp)
#   FUZZ_RUNS, FUZZ_OUT, FUZZ_HOST_BUILD  as fuzz/lib.sh says
#
# Everything lands in build/fuzz-firmware/: the fuzz binary, the seeds, the corpus the run grows,
# and crash artifacts. fwpack and the build's keys come from the host tree (fuzz/lib.sh).
# Not part of the tests (they run it briefly as fuzz.smoke.firmware).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
fuzz_init firmware "${1:-}"
fw=$root/startup/firmware

fuzz_host_tools fwpack
fwpack=$host/bin/fwpack
keys=$host/startup/firmware/fw_keys.cpp

echo "== fuzz target"
# DES and CRC-32 are straight-line table look-ups with nothing for coverage to find: they get the
# sanitizers but no coverage instrumentation, which would otherwise take most of the run time.
inc=(-I"$fw/include" -I"$fw")
# The real DES also under other names, for reading fwpack's packages into seeds.
clang++ $arch -std=c++17 -g -O2 "${san[@]}" "${inc[@]}" -DDES_Encrypt=FwFuzz_RealEncrypt \
    -DDES_Decrypt=FwFuzz_RealDecrypt -c "$fw/des.cpp" -o "$out/des_real.o"
if [ "${FUZZ_REAL_DES:-0}" = 1 ]; then
    clang++ $arch -std=c++17 -g -O2 "${san[@]}" "${inc[@]}" -c "$fw/des.cpp" -o "$out/des.o"
else
    clang++ $arch -std=c++17 -g -O2 "${san[@]}" "${inc[@]}" -c "$root/fuzz/firmware/cipher_standin.cpp" \
        -o "$out/des.o"
fi
clang++ $arch -std=c++17 -g -O2 "${san[@]}" "${inc[@]}" -c "$fw/crc32.cpp" -o "$out/crc32.o"
clang++ $arch -std=c++17 -g -O2 "${san[@]}" "${inc[@]}" -c "$keys" -o "$out/fw_keys.o"
clang++ $arch -std=c++17 -g -O1 "${san[@]}" -fsanitize=fuzzer "${inc[@]}" \
    "$fw/fw_package.cpp" "$root/fuzz/firmware/fw_fuzz.cpp" "$out/des.o" "$out/des_real.o" "$out/crc32.o" "$out/fw_keys.o" \
    -o "$out/fw_fuzz"

echo "== seeds"
seeds=$out/seeds
rm -rf "$seeds" "$out/stored"
mkdir -p "$seeds" "$out/stored" "$out/parts"
part() { head -c "$2" /dev/urandom >"$out/parts/$1"; }
part u4096 4096; part k5000 5000; part r4100 4100; part a6000 6000; part e4097 4097
"$fwpack" pack -o "$out/stored/all.pkg" --uboot "$out/parts/u4096" --kernel "$out/parts/k5000" \
    --rootfs "$out/parts/r4100" --app "$out/parts/a6000" --extend "$out/parts/e4097" >/dev/null
"$fwpack" pack -o "$out/stored/kernel-app.pkg" --kernel "$out/parts/k5000" --app "$out/parts/a6000" >/dev/null
"$fwpack" pack -o "$out/stored/uboot.pkg" --uboot "$out/parts/u4096" >/dev/null
for f in "$out"/stored/*.pkg; do
    { printf '\0'; cat "$f"; } >"$seeds/stored-$(basename "$f")"
done
FWFUZZ_PLAIN_SEEDS="$out/stored:$seeds" "$out/fw_fuzz"
# fwpack makes no package without parts, yet a part mask of 0 is valid for the device: its plain
# header (all zero), with the magic and the header CRC put in by the target.
{ printf '\x0f'; head -c 2368 /dev/zero; } >"$seeds/plain-none.pkg"
ls "$seeds" | sed 's/^/  /'

fuzz_run fw_fuzz "$seeds" 32768
exit $fuzz_status
