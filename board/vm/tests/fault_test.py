#!/usr/bin/env python3
"""NAND faults on the board VM, with the simulator's fault settings: each case an upgrade of
firmware B over the factory's A (and properties set on /data), checked through the board's
kernel and with flash.py here.

    fault_test.py --build BUILD --fwpack FWPACK [--keep] CASE

  bad_blocks   factory bad blocks inside the kernel and root file system partitions: nandwrite
               writes the images around them, the board and flash.py read them back, and the
               board boots them from the flash
  bit_flips    random bit flips within the ECC's reach on every page read, during the upgrade
               and a setprop loop: nothing is lost, UBI corrects and scrubs (the kernel's lines)
  weak_block   the first pages that the app volume's update writes fail to program: UBI moves
               the data to other blocks and marks the failing ones bad; the upgrade's result
               is readable

Exit status 0 passed, 1 failed, 77 skipped.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VM = os.path.dirname(HERE)
sys.path.insert(0, VM)
sys.path.insert(0, HERE)
import flash  # noqa: E402
import vm_test  # noqa: E402
from boot_test import package_of  # noqa: E402
from vm_test import check  # noqa: E402

# Blocks of the chip: mtd7 is blocks 8..63, mtd8 64..159.
KERNEL_BAD, ROOTFS_BAD = [9], [70, 71]

SCENARIO = r"""
if [ "$BOOT" = 1 ]; then
    i=0
    while [ $i -lt PROPS ]; do i=$((i + 1)); setprop camera.fault.k$((i % 4)) "v$i" || echo "setprop $i failed"; done
    say "properties set: $(getprop camera.fault.k0) $(getprop camera.fault.k1)"
    cp /board/input/package /tmp/tmpfile
    start_startup
    for slot in 1 2 3; do startupctl heartbeat $slot --every 5 & done
    sleep 4
    startupctl update MTD
    wait_s 150
    say "no reboot"
else
    for k in 0 1 2 3; do echo "prop k$k=$(getprop camera.fault.k$k)"; done
    for p in 7:KLEN 8:RLEN; do
        n=${p%%:*}
        nanddump -q --bb=skipbad -f /tmp/mtd$n /dev/mtd$n 2>/dev/null
        echo "readback mtd$n $(head -c ${p#*:} /tmp/mtd$n | sha256sum | cut -d' ' -f1)"
        echo "badblocks mtd$n $(cat /sys/class/mtd/mtd$n/bad_blocks)"
        rm -f /tmp/mtd$n
    done
    readback app ALEN /dev/ubi0_1
    readback extend ELEN /dev/ubi0_2
    # Read the volumes until UBI has scrubbed a block (a flip is likely on every other read).
    i=0
    while [ $i -lt SCRUB_READS ] && ! dmesg | grep -q 'scrubbed PEB'; do
        cat /dev/ubi0_1 /dev/ubi0_2 > /dev/null; i=$((i + 1))
    done
fi
dmesg | grep -E 'bit-flip|scrubbed|flipping bit|mark PEB|recover|error -5|bad block' | grep -v '^\[ *0\.' |
    head -40 | sed 's/^/kernel| /'
"""


def run_case(args, name, faults, scrub_reads=0):
    run = vm_test.Run(args, name)
    parts = package_of(run, "B", "package")
    scenario = (SCENARIO.replace("PROPS", "40").replace("KLEN", str(len(parts["kernel"])))
                .replace("RLEN", str(len(parts["rootfs"]))).replace("ALEN", str(len(parts["app"])))
                .replace("ELEN", str(len(parts["extend"]))).replace("SCRUB_READS", str(scrub_reads)))
    extra = [a for f in faults for a in ("--nand-fault", f)]
    rc = run.launch(scenario, [(run.path("package"), "package")], extra=extra)
    first, second = run.boot_output(1), run.boot_output(2)
    check(rc == 0 and run.boots == ["reboot", "poweroff"],
          f"{name}: the upgrade reboots and the board boots again ({run.boots}, status {rc})")
    check(re.search(r"^boot loader: .*'Linux \S+ firmware B', mtd8 'camera rootfs firmware B'",
                    second, re.M) is not None and "board: firmware B;" in second,
          f"{name}: the board boots firmware B from its flash")
    props = dict(re.findall(r"^prop (k\d)=(\S*)$", second, re.M))
    check(props == {"k0": "v40", "k1": "v37", "k2": "v38", "k3": "v39"},
          f"{name}: the properties set before the upgrade hold their last values ({props})")
    back = dict(re.findall(r"^readback (\w+) ([0-9a-f]{64})", second, re.M))
    for part, dev in (("kernel", "mtd7"), ("rootfs", "mtd8"), ("app", "ubi0_1"),
                      ("extend", "ubi0_2")):
        check(back.get(dev if dev.startswith("mtd") else part) == vm_test.sha(parts[part]),
              f"{name}: the board reads the new {part} back from {dev}")
    with open(os.path.join(run.state, "nand.img"), "rb") as f:
        for part, dev in (("kernel", "mtd7"), ("rootfs", "mtd8")):
            check(flash.read_mtd(f, int(dev[3:]))[:len(parts[part])] == parts[part],
                  f"{name}: flash.py reads the new {part} back from {dev}, bad blocks skipped")
        for part, dev in (("app", 1), ("extend", 2)):
            check(flash.read_ubi(f, dev, len(parts[part])) == parts[part],
                  f"{name}: flash.py reads the new {part} back from ubi0_{dev}")
        bad = {n: flash.bad_blocks(f, n) for n in (7, 8, 9)}
    kernel = re.findall(r"^kernel\| (.*)$", run.output, re.M)
    for line in kernel[:12]:
        print(f"  kernel: {line}")
    return run, second, bad, kernel


def bad_blocks(args):
    run, second, bad, _ = run_case(args, "bad_blocks", [
        "badblocks=" + ",".join(map(str, KERNEL_BAD + ROOTFS_BAD))])
    check(bad[7] == KERNEL_BAD and bad[8] == ROOTFS_BAD,
          f"bad blocks {KERNEL_BAD} in mtd7 and {ROOTFS_BAD} in mtd8, seen here ({bad[7]}, {bad[8]})")
    check(f"badblocks mtd7 {len(KERNEL_BAD)}" in second and f"badblocks mtd8 {len(ROOTFS_BAD)}" in second,
          "the board's kernel counts them too")
    run.close()


def bit_flips(args):
    run, _, _, kernel = run_case(args, "bit_flips", ["bitflips=1"], scrub_reads=40)
    flips = [ln for ln in kernel if "flipping bit" in ln]
    scrubs = [ln for ln in kernel if "scrubbed PEB" in ln]
    check(flips and scrubs, f"bits flipped ({len(flips)} lines) and UBI scrubbed blocks "
          f"({len(scrubs)}): " + (scrubs[0] if scrubs else "no scrub"))
    run.close()


def weak_block(args):
    """The update of the app volume meets blocks that fail to program. Which blocks UBI takes
    depends on the chip's history, which is the same from one run to the next: a run without
    faults shows where the app volume's first logical blocks land, and the run that counts
    makes the first data page of those blocks fail on its first program."""
    run, _, _, _ = run_case(args, "calibration", [])
    with open(os.path.join(run.state, "nand.img"), "rb") as f:
        lebs = flash.ubi_volumes(f)[1]
    run.close()
    pebs = [lebs[n][2] for n in sorted(lebs)[:2]]
    data_page = 4096 // flash.PAGE  # the first page after the UBI headers
    pages = [peb * flash.PAGES_PER_BLOCK + data_page for peb in pebs]
    print(f"  the app volume's first two logical blocks landed in blocks {pebs}; their first data "
          f"pages {pages} fail to program", flush=True)
    run, _, bad, kernel = run_case(args, "weak_block",
                                   ["weakpages=" + ",".join(f"{p}:0" for p in pages)])
    # UBI's own lines (errors reach the console even when it is quiet).
    moved = re.findall(r"^.*\bubi0(?: error| warning)?: .*(?:recover|mark PEB|error -5|torture).*$",
                       run.output, re.M)
    check(any(p in bad[9] for p in pebs) and moved,
          f"a failing block was marked bad ({sorted(set(pebs) & set(bad[9]))} of {pebs}) and UBI "
          f"moved the data: " + (" / ".join(moved[:3]) if moved else "no such kernel line"))
    run.close()


CASES = {"bad_blocks": bad_blocks, "bit_flips": bit_flips, "weak_block": weak_block}


def main():
    return vm_test.run_flash_boot_test(__doc__, "case", CASES, "NAND fault ")


if __name__ == "__main__":
    sys.exit(main())
