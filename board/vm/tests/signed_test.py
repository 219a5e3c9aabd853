#!/usr/bin/env python3
"""Signed packages on a keyed board VM: firmware A and B hold a public key made for the run.

    signed_test.py --build BUILD --fwpack FWPACK [--keep] SCENARIO

  signed      a tampered package (one flipped bit in the root file system) is refused: the board
              boots firmware A again with every partition and volume as it was, read back; the
              correctly signed package then upgrades it to B.

  downgrade   firmware A declares the floor 1, B carries version 2 and declares 2: after A is
              upgraded to B, A's package (version 1, correctly signed) is refused and the board
              keeps booting B, every image as it was; with the technician's one-time override it
              installs, and the override is gone.

The board starts from a chip written as the factory writes it, with this run's keyed firmware A
(a recovery boot writes its images). Exit status 0 passed, 1 failed, 77 skipped.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VM = os.path.dirname(HERE)
sys.path.insert(0, VM)
sys.path.insert(0, HERE)
import factory_chip  # noqa: E402
import firmware  # noqa: E402
import flash  # noqa: E402
import vm_test  # noqa: E402
from vm_test import check, sha  # noqa: E402

LOADER_LINE = (r"^boot loader: mtd4 'boot loader firmware (\w+)', mtd7 'Linux \S+ firmware (\w+)', "
               r"mtd8 'camera rootfs firmware (\w+)': checksums good")


class Keyed:
    """A run's key pair and its keyed firmware images, by version."""

    def __init__(self, run, floors):
        self.run = run
        out = subprocess.run([run.args.fwpack, "keygen", "--out", run.path("test")], check=True,
                             capture_output=True, text=True).stdout
        self.key = run.path("test.key")
        self.pub = run.path("test.pub")
        self.key_id = re.search(r"key ID ([0-9a-f]{16})", out).group(1)
        launch = vm_test.load_launch()
        base = launch.base_initramfs(run.args.build)
        self.images = {}
        for version, floor in floors.items():
            folder = run.path(f"firmware-{version}")
            firmware.make(launch.packages_dir(), base, version, folder, [self.pub], floor)
            self.images[version] = folder

    def parts(self, version):
        """A package's parts: firmware `version`'s boot images, random app and extension images."""
        parts = {}
        for name, size, _ in vm_test.PARTS:
            if name in vm_test.BOOT_IMAGES:
                with open(os.path.join(self.images[version], name + ".img"), "rb") as f:
                    parts[name] = f.read()
            else:
                parts[name] = os.urandom(size)
        return parts

    def package(self, name, parts, extra=()):
        for part, data in parts.items():
            with open(self.run.path(f"{name}.{part}.bin"), "wb") as f:
                f.write(data)
        cmd = [self.run.args.fwpack, "pack", "-o", self.run.path(name), "--sign", self.key, *extra]
        for part in parts:
            cmd += ["--" + part, self.run.path(f"{name}.{part}.bin")]
        subprocess.run(cmd, check=True, capture_output=True)
        with open(self.run.path(name), "rb") as f:
            return f.read()

    def factory_chip(self, version, parts):
        """The run's chip as the factory writes it, with keyed firmware `version` and parts'
        app and extension images in the volumes."""
        volumes = {}
        for name in ("app", "extend"):
            volumes[name] = self.run.path(f"factory.{name}.img")
            with open(volumes[name], "wb") as f:
                f.write(parts[name])
        why = factory_chip.write_chip(self.run.args.build, self.run.state, self.images[version],
                                      volumes)
        check(why is None, f"the factory wrote keyed firmware {version}" + (f": {why}" if why else ""))
        return why is None


def readback_script(parts, prefix=""):
    """The scenario's lines that read back the first bytes of each part's flash target."""
    return "".join(f"readback {prefix}{name} {len(parts[name])} {vm_test.DEVICE[dev]}\n"
                   for name, _, dev in vm_test.PARTS)


def readbacks(out):
    return dict(re.findall(r"^readback (\w+) ([0-9a-f]{64})$", out, re.M))


def loader_versions(out):
    m = re.search(LOADER_LINE, out, re.M)
    return m.group(1, 2, 3) if m else None


UPGRADE = r"""cp /board/input/$pkg /tmp/tmpfile
start_startup
for slot in 1 2 3; do startupctl heartbeat $slot --every 5 & done
sleep 4
say "upgrading with the $pkg package"
startupctl update MTD
wait_s 150
say "no reboot"
"""


def signed(args):
    run = vm_test.Run(args, "signed")
    keyed = Keyed(run, {"A": None, "B": None})
    parts = keyed.parts("B")
    package = keyed.package("package", parts)
    # One flipped bit of the root file system's plain tail: its CRC and digest both differ.
    at = package.find(parts["rootfs"][8192:8256])
    tampered = bytearray(package)
    tampered[at + 10] ^= 0x01
    with open(run.path("tampered"), "wb") as f:
        f.write(tampered)
    if not keyed.factory_chip("A", keyed.parts("A")):
        run.close()
        return
    scenario = readback_script(parts) + r"""
case $BOOT in
1) pkg=tampered ;;
2) pkg=package ;;
*) exit 0 ;;
esac
""" + UPGRADE
    rc = run.launch(scenario, [(run.path("tampered"), "tampered"), (run.path("package"), "package")],
                    boots=3, budget=400, new_flash=False)
    check(rc == 0 and run.boots == ["reboot", "reboot", "poweroff"],
          f"tampered, then signed, then the new firmware: three boots ({run.boots}, status {rc})")
    first, second, third = (run.boot_output(n) for n in (1, 2, 3))
    verified = f"startup| package signature: verified with key ID {keyed.key_id}\n"
    check(verified in first and "startup| ROOTFS SHA-256 differs from the signed digest\n" in first
          and "CRCERR" not in first and "updater cmd" not in first,
          "boot 1: the tampered package's signature verified, its root file system's digest did "
          "not: refused before any flash tool ran")
    for boot, out, version in ((1, first, "A"), (2, second, "A"), (3, third, "B")):
        check(loader_versions(out) == (version,) * 3,
              f"boot {boot}: the boot loader found firmware {version}'s images "
              f"({loader_versions(out)})")
    before, after = readbacks(first), readbacks(second)
    check(len(before) == 5 and before == after,
          "after the refused package every partition and volume reads back as before "
          f"({sum(before.get(k) == v for k, v in after.items())} of 5 the same)")
    check(verified in second and "updater cmd =nandwrite -p /dev/mtd/mtd4 /tmp/uboot.bin" in second,
          "boot 2: the signed package verified and was flashed")
    check(readbacks(third) == {name: sha(data) for name, data in parts.items()},
          "boot 3: the board reads firmware B's images back")
    with open(os.path.join(run.state, "nand.img"), "rb") as f:
        for part, _, dev in vm_test.PARTS:
            n = int(dev[3:] if dev.startswith("mtd") else dev[5:])
            got = (flash.read_mtd(f, n) if dev.startswith("mtd")
                   else flash.read_ubi(f, n, len(parts[part])))
            check(got[:len(parts[part])] == parts[part], f"{dev} of the flash holds B's {part}, read here")
    run.close()


def downgrade(args):
    run = vm_test.Run(args, "downgrade")
    keyed = Keyed(run, {"A": 1, "B": 2})
    parts = {"A": keyed.parts("A"), "B": keyed.parts("B")}
    keyed.package("package-A", parts["A"], ["--version", "1"])
    keyed.package("package-B", parts["B"], ["--version", "2"])
    if not keyed.factory_chip("A", parts["A"]):
        run.close()
        return
    scenario = readback_script(parts["A"], "A_") + readback_script(parts["B"], "B_") + r"""
say "floor $(cat /etc/firmware/min-version)"
case $BOOT in
1) pkg=package-B ;;
2) pkg=package-A ;;
3) pkg=package-A
   mkdir -p /data/firmware && : > /data/firmware/allow-downgrade
   say "the technician's override is set" ;;
*) if [ -e /data/firmware/allow-downgrade ]; then say "the override is still there"
   else say "the override is gone"; fi
   exit 0 ;;
esac
""" + UPGRADE
    rc = run.launch(scenario, [(run.path("package-A"), "package-A"),
                               (run.path("package-B"), "package-B")],
                    boots=4, budget=400, new_flash=False)
    check(rc == 0 and run.boots == ["reboot", "reboot", "reboot", "poweroff"],
          f"B, then A refused, then A with the override: four boots ({run.boots}, status {rc})")
    out = [None] + [run.boot_output(n) for n in (1, 2, 3, 4)]
    for boot, version, floor in ((1, "A", 1), (2, "B", 2), (3, "B", 2), (4, "A", 1)):
        check(loader_versions(out[boot]) == (version,) * 3 and
              f"scenario: floor {floor} at" in out[boot],
              f"boot {boot}: firmware {version} with its floor {floor} ({loader_versions(out[boot])})")
    check("startup| package version 2, floor 1\n" in out[1] and "updater cmd" in out[1],
          "boot 1: firmware A takes B's package of version 2")
    check("startup| package version 1 is below this device's floor 2: refused\n" in out[2]
          and "updater cmd" not in out[2] and "Firmware maxLenght" not in out[2],
          "boot 2: firmware B refuses A's package of version 1 before anything is written")
    b2 = {k: v for k, v in readbacks(out[2]).items() if k.startswith("B_")}
    b3 = {k: v for k, v in readbacks(out[3]).items() if k.startswith("B_")}
    want_b = {"B_" + name: sha(data) for name, data in parts["B"].items()}
    check(b2 == want_b and b3 == want_b,
          "boots 2 and 3: every image is B's, before and after the refused package")
    check("startup| package version 1 is below this device's floor 2: taken by the one-time "
          "downgrade override /data/firmware/allow-downgrade, now removed\n" in out[3]
          and "updater cmd" in out[3], "boot 3: with the override, A's package is flashed")
    a4 = {k: v for k, v in readbacks(out[4]).items() if k.startswith("A_")}
    check(a4 == {"A_" + name: sha(data) for name, data in parts["A"].items()},
          "boot 4: the board reads firmware A's images back")
    check("scenario: the override is gone" in out[4], "boot 4: the override was used up")
    run.close()


SCENARIOS = {"signed": signed, "downgrade": downgrade}


def main():
    return vm_test.run_flash_boot_test(__doc__, "scenario", SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
