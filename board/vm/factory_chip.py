#!/usr/bin/env python3
"""A board VM chip written as the factory writes it, from boot images given here.

    factory_chip.py --build BUILD --state DIR --firmware IMAGES [--app FILE --extend FILE]

A recovery boot of the board (the build's kernel and initramfs from here) on an erased chip
formats UBI and makes the volumes, as the board's init does, then writes IMAGES/uboot.img,
kernel.img and rootfs.img to mtd4, mtd7 and mtd8 with nandwrite, as the launcher's factory does
for firmware A. With --app and --extend the two volumes get those bytes too: bytes that are no
UBIFS stay unmounted on every boot, so they read back the same until an upgrade writes them.
DIR/nand.img is the chip afterwards; the boot's console and boot log are removed, so that the
board's own boots start them. For firmware the launcher does not make itself (keyed firmware,
firmware.py make --key). Exit status 0, or 1 with a line saying what failed.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCH = os.path.join(HERE, "launch")


def write_chip(build, state, images, volumes=None):
    """Writes the chip in state; volumes is {"app": path, "extend": path} or None. Returns None,
    or what failed."""
    os.makedirs(state, exist_ok=True)
    script = os.path.join(state, "factory.sh")
    lines = ["#!/bin/sh"]
    for n, part in ((4, "uboot"), (7, "kernel"), (8, "rootfs")):
        lines.append(f"flash_erase -q /dev/mtd/mtd{n} 0 0 && nandwrite -q -p /dev/mtd/mtd{n} "
                     f"/board/input/{part}.img || {{ echo 'factory: writing mtd{n} failed'; exit 1; }}")
    if volumes:
        # The init mounted the new, empty volumes as UBIFS, which formatted them.
        lines.append("umount /opt /mnt/nand || exit 1")
        for vol, name in ((1, "app"), (2, "extend")):
            lines.append(f"ubiupdatevol /dev/ubi0_{vol} /board/input/{name}.img || "
                         f"{{ echo 'factory: writing ubi0_{vol} failed'; exit 1; }}")
    lines.append("echo 'factory: images written'")
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(script, 0o755)
    cmd = [sys.executable, LAUNCH, "--state", state, "--build", build, "--erased-flash",
           "--recovery", "--scenario", script, "--boots", "1", "--budget", "300"]
    for part in ("uboot", "kernel", "rootfs"):
        cmd += ["--put", f"{os.path.join(images, part + '.img')}:{part}.img"]
    for name, path in (volumes or {}).items():
        cmd += ["--put", f"{path}:{name}.img"]
    p = subprocess.run(cmd, capture_output=True, text=True)
    console = os.path.join(state, "console.log")
    text = open(console, errors="replace").read() if os.path.exists(console) else ""
    for name in ("console.log", "boots.log", "factory.sh"):
        if os.path.exists(os.path.join(state, name)):
            os.unlink(os.path.join(state, name))
    if p.returncode != 0 or "factory: images written" not in text:
        last = [line for line in text.splitlines() if line.startswith(("factory:", "boardvm:"))]
        return f"the factory boot failed (status {p.returncode}): " + (
            " | ".join(last[-3:]) or p.stdout.strip()[-300:])
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--firmware", required=True, metavar="IMAGES",
                    help="folder with uboot.img, kernel.img and rootfs.img")
    ap.add_argument("--app")
    ap.add_argument("--extend")
    a = ap.parse_args()
    if (a.app is None) != (a.extend is None):
        ap.error("--app and --extend go together")
    volumes = {"app": a.app, "extend": a.extend} if a.app else None
    why = write_chip(os.path.abspath(a.build), os.path.abspath(a.state), a.firmware, volumes)
    if why:
        print(f"factory_chip.py: {why}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
