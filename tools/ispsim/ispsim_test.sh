#!/usr/bin/env bash
# End-to-end run of ispsim on libquorel and the test plug-ins: a full session, a failing probe,
# and the usage and load errors.
# Usage: ispsim_test.sh ISPSIM PLUGIN_DIR BUS_MODEL   (ISPSIM_EMULATOR runs it, e.g. qemu-arm)
set -uo pipefail
ispsim=$1
plugins=$2
model=$3
emu=${ISPSIM_EMULATOR:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/ispsim-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export ISP_PLUGIN_DIR=$plugins ISP_KMSG_LOG=$work/kmsg
fail=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if ! "$@"; then
        echo "FAILED: $what"
        fail=1
    fi
}
has() { grep -qF -- "$1" "$work/out"; }

cat >"$work/good.ini" <<'INI'
[SENSOR1]
LIB = drv_good.so
IQ_FILE_NAME = test_iq.xml
MIRROR = 1
INI
$emu "$ispsim" --frames 3 --exposure 8000:1000 --orien 2 "$work/good.ini" >"$work/out" 2>"$work/err"
check "session exits 0" test $? -eq 0
check "probe logged" has "log    V [camsensor_probe,150] customer init_handle success! sensor id: 0x00000000"
check "context call recorded" has "ctx    sensor_shift(0, 0)"
check "bus transfer with its configuration" has "bus    read {mode 1, fmt 2, 400000 Hz, 0x60} 0x3107=0x00 -> 0"
check "exposure ramp" has "step   frame 3: exposure 10000 us, gain 2048"
check "markers" has "marker sn_notify_A+"
check "frames before init say so" grep -q "step   the sensor is not initialised (no --init)" "$work/out"
check "frame report" has "frame  3: -"
check "staged registers written at the frame boundary" has "write {mode 1, fmt 2, 400000 Hz, 0x60} 0x3e01=0x10 -> 0"
check "orientation adjusted by the mirror" has "orientation staged in the driver: 3"
check "IQ handle called" has "iq     set_mode(0)"
check "release" has "log    V [camsensor_release] sensor [0] freed"
check "mclk on the log stream" has "stream mclk ISP_12M"
check "markers in the kmsg file" grep -qx "sn_gain" "$work/kmsg"
# Numbers run in order, one event per line.
check "numbered timeline" awk 'NR != $1 + 0 { exit 1 }' "$work/out"

cat >"$work/bad.ini" <<'INI'
[SENSOR1]
LIB = drv_id_fails.so
IQ_FILE_NAME = test_iq.xml
INI
$emu "$ispsim" "$work/bad.ini" >"$work/out" 2>"$work/err"
check "failing probe exits 1" test $? -eq 1
check "failing probe says why" grep -qx "ispsim: probe failed with $work/bad.ini: no sensor answered on the bus (every read gave 0: is a --bus-model needed?); no SENSOR2:LIB, so no further section" "$work/err"

# A sensor that answers with an id the driver does not accept: the id that answered is named.
$emu "$ispsim" --bus-model "$model:id=0x99" "$work/bad.ini" >"$work/out" 2>"$work/err"
check "wrong id exits 1" test $? -eq 1
check "wrong id named" grep -q "probe failed with $work/bad.ini: the sensor answered with an id the driver does not accept (read 0x3107=0x99)" "$work/err"

$emu "$ispsim" "$work/missing.ini" >"$work/out" 2>"$work/err"
check "missing configuration exits 2" test $? -eq 2
check "missing configuration named" grep -q "cannot read the configuration $work/missing.ini" "$work/err"

$emu "$ispsim" --lib "$work/nolib.so" "$work/good.ini" >"$work/out" 2>"$work/err"
check "missing library exits 2" test $? -eq 2
check "missing library named" grep -q "cannot load $work/nolib.so" "$work/err"

$emu "$ispsim" --bus-model "$work/nomodel.so:x=1" "$work/good.ini" >"$work/out" 2>"$work/err"
check "missing bus model exits 2" test $? -eq 2
check "missing bus model named" grep -q "cannot load bus model $work/nomodel.so" "$work/err"

# A model library on the bus: its answers reach the driver, its frame report the timeline.
$emu "$ispsim" --frames 2 --bus-model "$model:id=0x23,fail=0x3e09" "$work/good.ini" >"$work/out" 2>"$work/err"
check "session on the model exits 0" test $? -eq 0
check "identification from the model" has "sensor id: 0x00000023"
check "model's failure returned to the driver" has "0x3e09=0x40 -> -1"
check "model's frame report" has "frame  2: frame 2: 1 writes, last 0x3e01"
$emu "$ispsim" --bus-model "$model:speed=fast" "$work/good.ini" >"$work/out" 2>"$work/err"
check "bad model options exit 2" test $? -eq 2
check "bad model options explained" grep -q 'refused options "speed=fast": bad option "speed=fast"' "$work/err"

$emu "$ispsim" --help >"$work/out" 2>&1
check "help exits 0" test $? -eq 0
check "help text" grep -q "usage: ispsim" "$work/out"
check "help shows the configuration's format" grep -qx "  LIB = libsc2335_mipi.so" "$work/out"
$emu "$ispsim" --frames x "$work/good.ini" >/dev/null 2>"$work/err"
check "bad option value exits 2" test $? -eq 2

[ "$fail" -eq 0 ] && echo "ispsim session test: OK"
exit "$fail"
