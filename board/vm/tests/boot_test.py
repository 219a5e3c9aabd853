#!/usr/bin/env python3
"""The board boots what its flash holds: the launcher's boot loader on the board VM.

    boot_test.py --build BUILD --fwpack FWPACK [--keep] SCENARIO

  a_b_a       firmware A (the factory's) upgraded to B over MTD, then back to A: each boot is
              from the flash, and the board reports the version of its root file system and
              the kernel's own line; the images of each upgrade are read back here.
  damaged     a blank, cut or damaged image in each boot partition: the boot loader refuses it
              with one line naming it, and no board starts (no qemu run beyond the factory's).

Exit status 0 passed, 1 failed, 77 skipped.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
VM = os.path.dirname(HERE)
sys.path.insert(0, VM)
sys.path.insert(0, HERE)
import firmware  # noqa: E402
import flash  # noqa: E402
import vm_test  # noqa: E402
from vm_test import check  # noqa: E402


def package_of(run, version, name):
    """A package of firmware `version`: its boot images and random app and extension images."""
    images = vm_test.load_launch().firmware_images(run.args.build, version)
    parts = {}
    for part, size, _ in vm_test.PARTS:
        path = run.path(f"{name}.{part}.bin")
        if part in vm_test.BOOT_IMAGES:
            shutil.copyfile(os.path.join(images, part + ".img"), path)
        else:
            with open(path, "wb") as f:
                f.write(os.urandom(size))
        with open(path, "rb") as f:
            parts[part] = f.read()
    cmd = [run.args.fwpack, "pack", "-o", run.path(name)]
    for part in parts:
        cmd += ["--" + part, run.path(f"{name}.{part}.bin")]
    subprocess.run(cmd, check=True, capture_output=True)
    return parts


def a_b_a(args):
    run = vm_test.Run(args, "a_b_a")
    parts = {"B": package_of(run, "B", "package-B"), "A": package_of(run, "A", "package-A")}
    scenario = r"""
say "firmware $(cat /etc/board/version)"
readback kernel_now 5000000 /dev/mtd/mtd7
getprop camera.boot.seen | sed 's/^/seen: /'
case $BOOT in
1) next=B; setprop camera.boot.seen "A" ;;
2) next=A; setprop camera.boot.seen "$(getprop camera.boot.seen) B" ;;
*) exit 0 ;;
esac
cp /board/input/package-$next /tmp/tmpfile
start_startup
for slot in 1 2 3; do startupctl heartbeat $slot --every 5 & done
sleep 4
say "upgrading to firmware $next"
startupctl update MTD
wait_s 150
say "no reboot"
"""
    rc = run.launch(scenario, [(run.path("package-B"), "package-B"),
                               (run.path("package-A"), "package-A")], boots=3, budget=400)
    check(rc == 0 and run.boots == ["reboot", "reboot", "poweroff"],
          f"A, upgraded to B, then to A: three boots ({run.boots}, status {rc})")
    for boot, version in ((1, "A"), (2, "B"), (3, "A")):
        out = run.boot_output(boot)
        loader = re.search(r"^boot loader: mtd4 'boot loader firmware (\w+)', mtd7 'Linux (\S+) "
                           r"firmware (\w+)', mtd8 'camera rootfs firmware (\w+)': checksums good",
                           out, re.M)
        board = re.search(r"^board: firmware (\w+); (Linux version \S+)", out, re.M)
        check(loader is not None and loader.group(1, 3, 4) == (version,) * 3,
              f"boot {boot}: the boot loader found firmware {version}'s images on the flash "
              f"({loader.group(0) if loader else 'no boot loader line'})")
        check(board is not None and board.group(1) == version,
              f"boot {boot}: the board reports firmware {version} and its kernel: "
              + (f"{board.group(1)}, {board.group(2)}" if board else "no version line"))
    # The kernel that qemu ran is the one the boot loader read from mtd7: each version's kernel
    # image holds data of its own, unlike the build's kernel that a boot from here would run.
    launch = vm_test.load_launch()
    kernels = {}
    for version in ("A", "B"):
        with open(os.path.join(launch.firmware_images(args.build, version), "kernel.img"),
                  "rb") as f:
            kernels[version] = hashlib.sha256(firmware.parse(f.read())[2]).hexdigest()
    with open(launch.debian_kernel(), "rb") as f:
        build_kernel = hashlib.sha256(f.read()).hexdigest()
    check(len({kernels["A"], kernels["B"], build_kernel}) == 3,
          "firmware A's, firmware B's and the build's kernels differ")
    for boot, version in ((1, "A"), (2, "B"), (3, "A")):
        ran = re.search(r"^boardvm: kernel sha256 ([0-9a-f]{64})$", run.boot_output(boot), re.M)
        check(ran is not None and ran.group(1) == kernels[version],
              f"boot {boot}: qemu ran firmware {version}'s kernel from mtd7 "
              f"({ran.group(1)[:12] if ran else 'no kernel line'}, "
              f"{version} {kernels[version][:12]})")
    check(re.search(r"^seen: A B$", run.boot_output(3), re.M) is not None,
          "the properties set on A and on B are there on the last boot")
    with open(os.path.join(run.state, "nand.img"), "rb") as f:
        for part, _, dev in vm_test.PARTS:
            n = dev[3:] if dev.startswith("mtd") else dev[5:]
            got = (flash.read_mtd(f, int(n)) if dev.startswith("mtd")
                   else flash.read_ubi(f, int(n), len(parts["A"][part])))
            check(got[:len(parts["A"][part])] == parts["A"][part],
                  f"{dev} of the flash holds firmware A's {part} again, read here")
    run.close()


def damaged(args):
    """Each boot partition blank, cut short, with a damaged header or damaged data: the launcher
    refuses it before any board starts."""
    launch = vm_test.load_launch()
    work = tempfile.mkdtemp(prefix="boardvm.damaged.")
    try:
        factory = launch.factory_chip(args.build, argparse.Namespace(
            kernel_log=False, shell=False, mmc=False, usb=False, swap=None, memory=512,
            nand_baseline=None, nand_fault=[]))
        cases = []
        for what, n in (("boot loader", 4), ("kernel", 7), ("root file system", 8)):
            where = f"{what} image at mtd{n}"
            cases += [(f"mtd{n} blank", n, "blank", f"boot loader: {where} is blank"),
                      (f"mtd{n} header", n, 20, f"boot loader: {where} fails its header checksum"),
                      (f"mtd{n} data", n, 5000, f"boot loader: {where} fails its checksum"),
                      (f"mtd{n} last block", n, "last", f"boot loader: {where} fails its checksum")]
        cases.append(("kernel image in mtd8", 8, "swap",
                      "boot loader: root file system image at mtd8 is a kernel image, not a "
                      "ramdisk image"))
        # The kernel's own data in images that a board's boot loader must not boot.
        w = "boot loader: kernel image at mtd7"
        cases += [("an x86 kernel in mtd7", 7, ("-A", "x86"),
                   f"{w} is for another architecture (x86), not ARM"),
                  ("a kernel marked gzip in mtd7", 7, ("-C", "gzip"),
                   f"{w} is marked gzip but its data is not"),
                  ("a kernel loading outside the RAM", 7, ("-a", "0x20008000", "-e", "0x20008000"),
                   f"{w} loads at 0x20008000, outside the board's RAM")]
        for name, n, how, want in cases:
            state = os.path.join(work, "state")
            shutil.rmtree(state, ignore_errors=True)
            os.makedirs(state)
            img = os.path.join(state, "nand.img")
            shutil.copyfile(factory, img)
            first, count = flash.partitions()[n]
            if isinstance(how, tuple):
                with open(img, "rb") as f:
                    payload = firmware.parse(flash.read_mtd(f, 7))[2]
                with open(os.path.join(work, "payload"), "wb") as f:
                    f.write(payload)
                opts = dict(zip(("-A", "-O", "-T", "-C", "-a", "-e"),
                                ("arm", "linux", "kernel", "none", "0x40008000", "0x40008000")))
                opts.update(dict(zip(how[::2], how[1::2])))
                subprocess.run(["mkimage", *[x for kv in opts.items() for x in kv], "-n", name,
                                "-d", os.path.join(work, "payload"), os.path.join(work, "k.img")],
                               check=True, capture_output=True)
                with open(os.path.join(work, "k.img"), "rb") as f:
                    how = ("write", f.read())
            with open(img, "r+b") as f:
                if isinstance(how, tuple):
                    data = how[1].ljust(count * flash.BLOCK, b"\xff")
                    for b in range(count):
                        f.seek((first + b) * flash.RAW_BLOCK)
                        f.write(b"".join(data[(b * 64 + p) * flash.PAGE:(b * 64 + p + 1) * flash.PAGE]
                                         + b"\xff" * flash.OOB for p in range(flash.PAGES_PER_BLOCK)))
                elif how == "blank":
                    f.seek(first * flash.RAW_BLOCK)
                    f.write(b"\xff" * flash.RAW_BLOCK * count)
                elif how == "swap":
                    kernel = flash.read_mtd(f, 7)
                    for b in range(count):
                        f.seek((first + b) * flash.RAW_BLOCK)
                        raw = b"".join(kernel[(b * 64 + p) * flash.PAGE:(b * 64 + p + 1) * flash.PAGE]
                                       .ljust(flash.PAGE, b"\xff") + b"\xff" * flash.OOB
                                       for p in range(flash.PAGES_PER_BLOCK))
                        f.write(raw)
                else:
                    # "last": a byte near the image's end, in the last block it reaches.
                    at = how if how != "last" else len(flash.read_mtd(f, n).rstrip(b"\xff")) - 10
                    pos = (first * flash.RAW_BLOCK + at // flash.PAGE * flash.RAW_PAGE
                           + at % flash.PAGE)
                    f.seek(pos)
                    byte = f.read(1)[0]
                    f.seek(pos)
                    f.write(bytes([byte ^ 0x10]))
            p = subprocess.run([sys.executable, vm_test.LAUNCH, "--state", state, "--build",
                                args.build, "--timeout", "20"], capture_output=True, text=True)
            console = open(os.path.join(state, "console.log"), errors="replace").read()
            check(p.returncode == 3 and want in p.stdout and "boardvm: boot 1 ended: would not boot"
                  in p.stdout and "Booting Linux" not in console and "board: boot" not in console,
                  f"{name}: '{want}', status {p.returncode}, no board started")
    finally:
        shutil.rmtree(work, ignore_errors=True)


SCENARIOS = {"a_b_a": a_b_a, "damaged": damaged}


def main():
    return vm_test.run_flash_boot_test(__doc__, "scenario", SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
