#!/usr/bin/env bash
# Sets the machine up, builds both targets, then shows the device at work in three stages:
#   1. the supervisor (the armhf build, under qemu-arm) on the sandboxed board: it boots, three
#      heartbeat clients report, an MTD upgrade with a package made here is requested, and before
#      the board reboots the journal of the board's tools and the flashed partitions' checksums
#      are shown next to the package's parts;
#   2. a day of the device on the board VM (board/vm/day.sh): the real armhf kernel boots,
#      startup runs with its clients, properties are set, an MTD upgrade is flashed by the real
#      mtd-utils, the board reboots and reads the new images back, the camera runs on the board;
#   3. the camera on this machine (sensors/sc2335/demo.sh): ispsim probes the simulated SC2335
#      through libquorel under 2800 K light on a scene 16x too dark; the exposure and
#      white-balance loops settle (their target and the frames they took are shown), the image
#      is flipped and the test pattern shown; a contact sheet, an animated PNG and a plot.
#
#   scripts/run.sh
#
# One line per build step (the output in build/logs/build.log, shown when a step fails), each
# stage's heading and output (all of it in build/logs/run-STAGE.log), and a summary of what each
# stage showed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
"") ;;
-h|--help) sed -n '2,19s/^# \{0,1\}//p' "$0"; exit 0 ;;
*) echo "run.sh: takes no arguments (see --help)" >&2; exit 2 ;;
esac
. scripts/jobs.sh
start=$SECONDS
logs=build/logs
setup_and_build "$logs"

# stage NAME SHOWN CMD...: runs a stage, the lines matching SHOWN here, all in
# build/logs/run-NAME.log
stage() {
    local name=$1 shown=$2
    shift 2
    set +e
    job_run bash -c '"${@:3}" 2>&1 | tee "$1" | grep --line-buffered -E "$2"; exit "${PIPESTATUS[0]}"' \
        _ "$logs/run-$name.log" "$shown" "$@"
    local rc=$?
    set -e
    return "$rc"
}

demo=build/demo
JOB_CLEANUP='rm -rf "$demo"'  # interrupted: the demo's board folder goes too
rm -rf "$demo"
mkdir -p "$demo/parts"
board/sandbox --state "$demo/state" --prepare
demo=$(cd "$demo" && pwd)

# A package of five parts of random contents, sized to fit the board's partitions.
sizes=(uboot:65536 kernel:1048576 rootfs:2097152 app:1572864 extend:524288)
args=()
: > "$demo/state/parts"
for entry in "${sizes[@]}"; do
    name=${entry%%:*}
    size=${entry#*:}
    head -c "$size" /dev/urandom > "$demo/parts/$name.bin"
    args+=("--$name" "$demo/parts/$name.bin")
    printf '%s %s %s\n' "$name" "$size" "$(sha256sum < "$demo/parts/$name.bin" | cut -c1-16)" \
        >> "$demo/state/parts"
done
# Stand-ins of the device's services that the upgrade stops: the machine's sleep under their names.
mkdir -p "$demo/state/services"
for service in oxmond.bin tavi_server quelld.bin lumo_server; do
    cp /usr/bin/sleep "$demo/state/services/$service"
done
echo "== the package, signed with a key made for this run; the board holds its public half"
build/host32/bin/fwpack keygen --out "$demo/demo-key" | sed 's/^/    /'
mkdir -p "$demo/state/etc/firmware/keys"
cp "$demo/demo-key.pub" "$demo/state/etc/firmware/keys/"
build/host32/bin/fwpack pack -o "$demo/state/tmp/tmpfile" "${args[@]}" --sign "$demo/demo-key.key"

# Runs on the board. It keeps to tools without a stand-in (or the real ones under /sandbox/real)
# so that the journal holds only what the supervisor ran.
read -r -d '' scenario <<'EOF' || true
say() { printf '== demo: %s\n' "$*"; }
for service in /sandbox/state/services/*; do "$service" 1000 & done
startup > /sandbox/state/startup.log 2>&1 &
say "services and supervisor started; heartbeat clients for slots 1, 2 and 3 every 5 s"
for slot in 1 2 3; do startupctl heartbeat "$slot" --every 5 & done
sleep 15
say "requesting the upgrade: startupctl update MTD"
startupctl update MTD
# The last image flashed is the boot loader; the board reboots a few seconds later.
until /sandbox/real/grep -q '^nandwrite -p /dev/mtd/mtd4 ' /sandbox/state/journal; do sleep 0.2; done
sleep 0.5
say "startup's upgrade lines (all of its output in the state folder's startup.log)"
/sandbox/real/grep -E 'MSG_|Memeroy|filelen|package ' /sandbox/state/startup.log | sed 's/^/    /'
say "the journal of the board's tools so far, call by call"
paste -sd';' /sandbox/state/journal | sed 's/;/; /g' | fold -s -w 94 | sed 's/^/    /'
say "flashed partitions next to the package's parts (sha256, first 16 digits)"
printf '    %-7s %-14s %-16s %-16s %s\n' part device package flashed same
while read -r name size sum; do
    case $name in
    uboot) dev=/dev/mtd/mtd4 ;; kernel) dev=/dev/mtd/mtd7 ;; rootfs) dev=/dev/mtd/mtd8 ;;
    app) dev=/dev/ubi0_1 ;; extend) dev=/dev/ubi0_2 ;;
    esac
    flashed=$(head -c "$size" "$dev" | sha256sum | cut -c1-16)
    same=no; [ "$flashed" = "$sum" ] && same=yes
    printf '    %-7s %-14s %-16s %-16s %s\n' "$name" "$dev" "$sum" "$flashed" "$same"
done < /sandbox/state/parts
say "waiting for the reboot"
sleep 60
EOF

echo "== 1. the supervisor on the board sandbox (state folder $demo/state)"
rc1=0
stage sandbox . board/sandbox --state "$demo/state" --target armhf --build build/armhf \
    --timeout 120 -- sh -c "$scenario" || rc1=$?
echo "== the journal's last lines, after the reboot"
tail -n 4 "$demo/state/journal" | sed 's/^/    /'
echo "== 2. a day of the device on the board VM (the real armhf kernel, NAND and tools under qemu-system-arm)"
rc2=0
stage day . board/vm/day.sh build/armhf build/host32/bin/fwpack || rc2=$?
echo "== 3. the camera on this machine"
rc3=0
# The probe, the loops' parameters, the flip and the pattern, a few frames and what the loops
# reached (the whole session in its log).
stage camera 'detect sensor id|probe ->|init ->|IQ load:|session done|^== |^    (exposure loop|picture path|frame [0-9]+: (orientation|pattern)|frame (1|3|5|10|30): request)' \
    bash sensors/sc2335/demo.sh armhf || rc3=$?

echo "== summary"
same=$(grep -cE '^ +[a-z]+ +/dev/[^ ]+ +[0-9a-f]{16} +[0-9a-f]{16} +yes$' "$logs/run-sandbox.log" || true)
ended=$(sed -n 's/^board: //p' "$logs/run-sandbox.log" | tail -n 1)
printf '    1. sandbox: %s of 5 flashed partitions hold the package'"'"'s parts; the board: %s%s\n' \
    "$same" "${ended:-no end seen}" "$([ "$rc1" = 0 ] || echo " (status $rc1)")"
day() { sed -n "s/^    $1//p" "$logs/run-day.log" | tail -n 1; }
printf '    2. board VM: boots %s; images read back %s; signature %s; camera %s; %s%s\n' \
    "$(day 'boots: ')" "$(day 'images read back from the flash: ' | cut -d' ' -f1-3)" \
    "$(day 'signature: ' | cut -d' ' -f1)" \
    "$(day 'camera on the board: ' | cut -d, -f1)" "$(day 'the whole day: ')" \
    "$([ "$rc2" = 0 ] || echo " (FAILED, status $rc2)")"
camera() { sed -n "s/^== camera: $1/\\1/p" "$logs/run-camera.log" | tail -n 1; }
printf '    3. camera: exposure loop %s; white balance %s; %s in the session%s\n' \
    "$(camera 'exposure loop: \(.*\)')" "$(camera 'white balance: \(.*\)')" \
    "$(camera '\([0-9]* register transfers\).*')" "$([ "$rc3" = 0 ] || echo " (FAILED, status $rc3)")"
printf '       contact sheet %s, animation %s, plot %s\n' \
    "$(camera 'contact sheet of [0-9]* frames: \(.*\)')" "$(camera 'animation of [0-9]* frames: \(.*\)')" \
    "$(camera 'plot: \([^ ]*\).*')"
printf '    %s in %d min %d s\n' "$([ $((rc1 + rc2 + rc3)) = 0 ] && echo "all stages ran" || echo "a stage FAILED")" \
    "$(((SECONDS - start) / 60))" "$(((SECONDS - start) % 60))"
[ $((rc1 + rc2 + rc3)) = 0 ]
