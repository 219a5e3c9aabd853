#!/usr/bin/env bash
# Builds the sensor configuration fuzz target (the INI text through camsensor_probe to the
# handle's fields) with clang's libFuzzer, seeds it with the tree's SC2335 configuration and
# variants of it, runs it for a bounded time and prints executions and crashes.
#
#   fuzz/sensorcfg/run.sh [SECONDS]   (default 120; FUZZ_SECONDS, FUZZ_JOBS, FUZZ_RUNS, FUZZ_OUT
#                                      as fuzz/lib.sh says)
#
# Everything lands in build/fuzz-sensorcfg/, the target's two test plug-ins in its plugins/.
# Not part of the tests (they run it briefly as fuzz.smoke.sensorcfg).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
fuzz_init sensorcfg "${1:-}"

echo "== fuzz target and its plug-ins"
inc=(-I"$root/platform/isp/include" -I"$root/camsensor/include" -I"$root/testsupport/include"
     -I/usr/include/iniparser)
mkdir -p "$out/plugins"
# Plain C plug-ins, as a driver is built: without the pause that the thread tests need.
for kind in good:-DTEST_BENCH noid:-DTEST_ID_FAILS; do
    clang $arch -g -O1 -shared -fPIC -I"$root/camsensor/include" "${kind#*:}" \
        "$root/camsensor/tests/plugins/test_driver.c" -o "$out/plugins/lib${kind%%:*}.so"
done
clang++ $arch -std=c++17 -g -O1 "${san[@]}" -c "${inc[@]}" -Wno-format-zero-length "$root/platform/isp/core/platform_core.cpp" \
    -o "$out/platform_core.o"
clang++ $arch -std=c++17 -g -O1 "${san[@]}" -c "${inc[@]}" "$root/testsupport/recording_context.cpp" \
    -o "$out/recording_context.o"
clang++ $arch -std=c++17 -g -O1 "${san[@]}" -fsanitize=fuzzer "${inc[@]}" \
    "$root/camsensor/src/drv_zel_camera_sensor.cpp" "$root/camsensor/src/plugin_check.cpp" \
    "$root/fuzz/sensorcfg/config_fuzz.cpp" "$out/platform_core.o" "$out/recording_context.o" \
    -liniparser -ldl -lpthread -o "$out/config_fuzz"

echo "== seeds"
seeds=$out/seeds
rm -rf "$seeds"
mkdir -p "$seeds"
# The tree's configuration, its plug-in swapped for the target's own.
base=$out/base.ini
sed 's/^LIB = .*/LIB = libgood.so/' "$root/sensors/sc2335/sc2335.ini" >"$base"
cp "$base" "$seeds/sc2335.ini"
sed 's/^MIRROR = 0/MIRROR = 1/' "$base" >"$seeds/mirror.ini"
sed 's/^FLIP = 0/FLIP = 1/; s/^MIRROR = 0/MIRROR = 0x101/' "$base" >"$seeds/flip.ini"
long=$(printf 'x%.0s' $(seq 128))
{ sed "s/^LIB = .*/LIB = $long.so/" "$base"; sed 's/SENSOR1/SENSOR2/' "$base"; } >"$seeds/long-lib.ini"
{ sed "s/^IQ_FILE_NAME = .*/IQ_FILE_NAME = ${long:0:124}/" "$base"; sed 's/SENSOR1/SENSOR2/' "$base"; } \
    >"$seeds/long-bin.ini"
{ sed 's/^LIB = .*/LIB = libnoid.so/' "$base"; sed 's/SENSOR1/SENSOR2/; s/^FLIP = 0/FLIP = 1/' "$base"; } \
    >"$seeds/second-section.ini"
sed '/^IQ_FILE_NAME/d' "$base" >"$seeds/no-iq.ini"
printf 'CROP_START_X = -2\nCROP_START_Y = 70000\nISP_CLK = 3\nSENSOR_IO_PAD = 1\nLDC_TABLE_HORPATH = hor.bin\n' \
    >>"$seeds/mirror.ini"
ls "$seeds" | sed 's/^/  /'
{
    printf '"[SENSOR%s]"\n' 1 2 64
    grep -o '^[A-Z_0-9]* =' "$base" | sed 's/ =$//; s/.*/"&"/'
    printf '"%s"\n' CROP_START_X CROP_START_Y ISP_CLK SENSOR_IO_PAD LDC_TABLE_DMAPPATH \
        LDC_TABLE_HORPATH libgood.so libnoid.so " = " ";" 0x -1
} >"$out/config.dict"

export ISP_PLUGIN_DIR=$out/plugins
fuzz_run config_fuzz "$seeds" 4096 -dict="$out/config.dict" -close_fd_mask=1
exit $fuzz_status
