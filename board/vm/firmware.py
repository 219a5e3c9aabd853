#!/usr/bin/env python3
"""The board VM's boot images, as the device's firmware carries them, and their checks.

    firmware.py make --packages DIR --initramfs CPIO --version V -o DIR
    firmware.py check IMAGE          the header of a legacy U-Boot image and its checks

`make` writes three legacy U-Boot images (made with mkimage from u-boot-tools):
  uboot.img   the boot loader partition's image (mtd4): a firmware image of the launcher's
              boot loader stand-in, 128 KiB that start with a line naming its version;
  kernel.img  the kernel (mtd7): Debian's armhf zImage, as an uncompressed kernel image named
              "Linux KVER firmware V";
  rootfs.img  the root file system (mtd8): the board's initramfs (busybox, mtd-utils, the
              libraries, the modules, the device build) with /etc/board/version holding V, a
              gzip-compressed cpio archive as a ramdisk image.
Two versions of one build differ in their names, the version file and so in every CRC. The
images are written under temporary names and renamed once complete; the same inputs give the
same bytes (the images' time stamp is fixed).
"""
import argparse
import gzip
import hashlib
import io
import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mkinitramfs  # noqa: E402

MAGIC = 0x27051956
HEADER = 64
# The time stamp the images carry, so that a build's images do not change between runs.
EPOCH = "1700000000"
LOADER_SIZE = 128 << 10
TYPES = {2: "kernel", 3: "ramdisk", 5: "firmware"}


class BadImage(ValueError):
    pass


def parse(data, what="image"):
    """(name, type, payload) of a legacy U-Boot image at the start of data (a partition's
    contents); BadImage says what is wrong, in the boot loader's words."""
    if len(data) < HEADER or data[:HEADER] == b"\xff" * HEADER:
        raise BadImage(f"{what} is blank")
    (magic, hcrc, _time, size, _load, _ep, dcrc, _os, _arch, typ, _comp) = struct.unpack(
        ">IIIIIIIBBBB", data[:32])
    if magic != MAGIC:
        raise BadImage(f"{what} holds no image")
    if zlib.crc32(data[:4] + b"\0\0\0\0" + data[8:HEADER]) != hcrc:
        raise BadImage(f"{what} fails its header checksum")
    if HEADER + size > len(data):
        raise BadImage(f"{what} is cut short ({size} bytes announced)")
    payload = data[HEADER:HEADER + size]
    if zlib.crc32(payload) != dcrc:
        raise BadImage(f"{what} fails its checksum")
    name = data[32:HEADER].split(b"\0")[0].decode(errors="replace")
    return name, TYPES.get(typ, f"type {typ}"), payload


def mkimage(out, payload, typ, comp, name):
    """Wraps payload (a file) into a legacy image with mkimage; out is written whole or not."""
    tmp = f"{out}.{os.getpid()}.tmp"
    subprocess.run(["mkimage", "-A", "arm", "-O", "u-boot" if typ == "firmware" else "linux",
                    "-T", typ, "-C", comp, "-a", "0x40008000", "-e", "0x40008000", "-n", name,
                    "-d", payload, tmp], check=True, capture_output=True,
                   env=dict(os.environ, SOURCE_DATE_EPOCH=EPOCH))
    os.replace(tmp, out)


def make(packages, initramfs, version, outdir):
    os.makedirs(outdir, exist_ok=True)
    kver = open(os.path.join(packages, "kernel-release")).read().strip()
    work = os.path.join(outdir, f"work.{os.getpid()}")
    os.makedirs(work, exist_ok=True)
    try:
        # The stand-in of a boot loader's 128 KiB: its version line, then bytes that depend on
        # the version only.
        loader = os.path.join(work, "uboot.bin")
        text = f"the board VM's boot loader, firmware {version}\n".encode()
        filler = b"".join(hashlib.sha256(f"{version}.{i}".encode()).digest() for i in range(4096))
        with open(loader, "wb") as f:
            f.write((text + filler)[:LOADER_SIZE])
        mkimage(os.path.join(outdir, "uboot.img"), loader, "firmware", "none",
                f"boot loader firmware {version}")
        mkimage(os.path.join(outdir, "kernel.img"), os.path.join(packages, "boot", f"vmlinuz-{kver}"),
                "kernel", "none", f"Linux {kver} firmware {version}")
        # The board's initramfs and, after it, a second archive with the version file: the
        # kernel unpacks both, one after the other.
        extra = io.BytesIO()
        c = mkinitramfs.Cpio(extra)
        c.file("etc/board/version", f"{version}\n".encode())
        c.trailer()
        rootfs = os.path.join(work, "rootfs.cpio.gz")
        with open(initramfs, "rb") as src, open(rootfs, "wb") as raw:
            with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6, mtime=0) as z:
                while True:
                    chunk = src.read(1 << 20)
                    if not chunk:
                        break
                    z.write(chunk)
                z.write(extra.getvalue())
        mkimage(os.path.join(outdir, "rootfs.img"), rootfs, "ramdisk", "gzip",
                f"camera rootfs firmware {version}")
    finally:
        for n in os.listdir(work):
            os.unlink(os.path.join(work, n))
        os.rmdir(work)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("--packages", required=True)
    m.add_argument("--initramfs", required=True)
    m.add_argument("--version", required=True)
    m.add_argument("-o", "--output", required=True)
    c = sub.add_parser("check")
    c.add_argument("image")
    a = ap.parse_args()
    if a.cmd == "make":
        make(a.packages, a.initramfs, a.version, a.output)
        return 0
    with open(a.image, "rb") as f:
        data = f.read()
    try:
        name, typ, payload = parse(data, a.image)
    except BadImage as ex:
        print(f"firmware.py: {ex}", file=sys.stderr)
        return 1
    print(f"{typ} image '{name}', {len(payload)} bytes, checksums good")
    return 0


if __name__ == "__main__":
    sys.exit(main())
