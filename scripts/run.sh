#!/usr/bin/env bash
# Sets the machine up, builds both targets, then runs the supervisor (the armhf build, under
# qemu-arm) on the sandboxed board: it boots, three heartbeat clients report, an MTD upgrade with
# a package made here is requested, and before the board reboots the journal of the board's
# tools and the flashed partitions' checksums are shown next to the package's parts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh host32 armhf

demo=build/demo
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
echo "== the package"
build/host32/bin/fwpack pack -o "$demo/state/tmp/tmpfile" "${args[@]}"

# Runs on the board. It keeps to tools without a stand-in (or the real ones under /sandbox/real)
# so that the journal holds only what the supervisor ran.
read -r -d '' scenario <<'EOF' || true
say() { printf '== demo: %s\n' "$*"; }
for service in /sandbox/state/services/*; do "$service" 1000 & done
startup &
say "services and supervisor started; heartbeat clients for slots 1, 2 and 3 every 5 s"
for slot in 1 2 3; do startupctl heartbeat "$slot" --every 5 & done
sleep 15
say "requesting the upgrade: startupctl update MTD"
startupctl update MTD
# The last image flashed is the boot loader; the board reboots a few seconds later.
until /sandbox/real/grep -q '^nandwrite -p /dev/mtd/mtd4 ' /sandbox/state/journal; do sleep 0.2; done
sleep 0.5
say "the journal of the board's tools so far"
sed 's/^/    /' /sandbox/state/journal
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

echo "== the board (state folder $demo/state)"
board/sandbox --state "$demo/state" --target armhf --build build/armhf --timeout 120 \
    -- sh -c "$scenario"
echo "== the journal's last lines, after the reboot"
tail -n 4 "$demo/state/journal" | sed 's/^/    /'
echo "== a day of the device on the board VM (the real armhf kernel, NAND and tools under qemu-system-arm)"
board/vm/day.sh build/armhf build/host32/bin/fwpack
bash sensors/sc2335/demo.sh armhf  # the camera: the simulated SC2335 through ispsim
