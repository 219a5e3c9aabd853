#!/usr/bin/env python3
"""The board VM's boot images, as the device's firmware carries them, and their checks.

    firmware.py make --packages DIR --initramfs CPIO --version V [--key PUB ...] [--floor N] -o DIR
    firmware.py check IMAGE          the header of a legacy U-Boot image and its checks

`make` writes three legacy U-Boot images (made with mkimage from u-boot-tools):
  uboot.img   the boot loader partition's image (mtd4): a firmware image of the launcher's
              boot loader stand-in, 128 KiB that start with a line naming its version;
  kernel.img  the kernel (mtd7): Debian's armhf zImage followed by a line naming V, as an
              uncompressed kernel image named "Linux KVER firmware V";
  rootfs.img  the root file system (mtd8): the board's initramfs (busybox, mtd-utils, the
              libraries, the modules, the device build) with /etc/board/version holding V, a
              gzip-compressed cpio archive as a ramdisk image.
A keyed firmware (--key) holds each public key in /etc/firmware/keys, and --floor N puts N in
/etc/firmware/min-version: its upgrade then takes only packages signed with one of those keys,
of security version N or above. Like the version file, they come with the root file system.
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
# The legacy header's numbers for what the board is and what its boot loader reads.
ARCH_ARM = 2
ARCHES = {1: "alpha", 2: "ARM", 3: "x86", 4: "ia64", 5: "MIPS", 6: "MIPS64", 7: "PowerPC",
          8: "s390", 9: "SuperH", 10: "SPARC", 11: "SPARC64", 12: "m68k", 14: "MicroBlaze",
          15: "Nios II", 16: "Blackfin", 17: "AVR32", 19: "sandbox", 20: "NDS32", 21: "OpenRISC",
          22: "ARM64", 23: "ARC", 24: "x86-64", 25: "Xtensa", 26: "RISC-V"}
OS_LINUX, OS_UBOOT = 5, 17
# What runs each image type: the boot loader partition holds a boot loader, the others Linux.
TYPE_OS = {"firmware": OS_UBOOT, "kernel": OS_LINUX, "ramdisk": OS_LINUX}
COMPRESSIONS = {0: "none", 1: "gzip", 2: "bzip2", 3: "lzma", 4: "lzo", 5: "lz4", 6: "zstd"}
# The first bytes of data of each compression: an image marked compressed must be.
COMPRESSION_MAGIC = {1: b"\x1f\x8b", 2: b"BZh", 3: b"\x5d\x00\x00", 4: b"\x89LZO",
                     5: b"\x04\x22\x4d\x18", 6: b"\x28\xb5\x2f\xfd"}
# The board's RAM (qemu's virt machine) starts here; its size is the launcher's --memory.
RAM_START = 0x40000000
RAM_SIZE = 512 << 20


class BadImage(ValueError):
    pass


def parse(data, what="image", want=None, ram_size=RAM_SIZE):
    """(name, type, payload) of a legacy U-Boot image at the start of data (a partition's
    contents), checked as the board's boot loader checks it before it boots anything: the
    header and its checksum, the architecture, the system, the type (want, when given), the
    compression against the data's own first bytes, the length against what the partition
    holds, the data's checksum and, for a kernel, that it loads and starts inside the RAM of
    ram_size bytes. A kernel is booted as it is (a zImage decompresses itself), so one marked
    compressed is refused. BadImage says what is wrong, in the boot loader's words. No I/O:
    the same bytes give the same answer."""
    if len(data) < HEADER or data[:HEADER] == b"\xff" * HEADER:
        raise BadImage(f"{what} is blank")
    (magic, hcrc, _time, size, load, ep, dcrc, os_, arch, typ, comp) = struct.unpack(
        ">IIIIIIIBBBB", data[:32])
    if magic != MAGIC:
        raise BadImage(f"{what} holds no image")
    if zlib.crc32(data[:4] + b"\0\0\0\0" + data[8:HEADER]) != hcrc:
        raise BadImage(f"{what} fails its header checksum")
    if arch != ARCH_ARM:
        raise BadImage(f"{what} is for another architecture "
                       f"({ARCHES.get(arch, f'architecture {arch}')}), not ARM")
    got = TYPES.get(typ, f"type {typ}")
    if typ not in TYPES:
        raise BadImage(f"{what} is of an unknown type ({typ})")
    if want is not None and got != want:
        raise BadImage(f"{what} is a {got} image, not a {want} image")
    if os_ != TYPE_OS[got]:
        raise BadImage(f"{what} is not for {'U-Boot' if got == 'firmware' else 'Linux'} "
                       f"(system {os_})")
    if comp not in COMPRESSIONS:
        raise BadImage(f"{what} has an unknown compression ({comp})")
    if HEADER + size > len(data):
        raise BadImage(f"{what} is cut short ({size} bytes announced)")
    payload = data[HEADER:HEADER + size]
    if zlib.crc32(payload) != dcrc:
        raise BadImage(f"{what} fails its checksum")
    if comp and not payload.startswith(COMPRESSION_MAGIC[comp]):
        raise BadImage(f"{what} is marked {COMPRESSIONS[comp]} but its data is not")
    if got == "kernel":
        if comp:
            raise BadImage(f"{what} is compressed ({COMPRESSIONS[comp]}); the kernel is booted "
                           "as it is")
        end = RAM_START + ram_size
        if not (RAM_START <= load and load + size <= end):
            raise BadImage(f"{what} loads at 0x{load:08x}, outside the board's RAM "
                           f"(0x{RAM_START:08x} to 0x{end:08x})")
        if not load <= ep < load + size:
            raise BadImage(f"{what} starts at 0x{ep:08x}, outside its own data "
                           f"(0x{load:08x} to 0x{load + size:08x})")
    name = data[32:HEADER].split(b"\0")[0].decode(errors="replace")
    return name, got, payload


def mkimage(out, payload, typ, comp, name):
    """Wraps payload (a file) into a legacy image with mkimage; out is written whole or not."""
    tmp = f"{out}.{os.getpid()}.tmp"
    subprocess.run(["mkimage", "-A", "arm", "-O", "u-boot" if typ == "firmware" else "linux",
                    "-T", typ, "-C", comp, "-a", "0x40008000", "-e", "0x40008000", "-n", name,
                    "-d", payload, tmp], check=True, capture_output=True,
                   env=dict(os.environ, SOURCE_DATE_EPOCH=EPOCH))
    os.replace(tmp, out)


def make(packages, initramfs, version, outdir, keys=(), floor=None):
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
        # The zImage with a line naming the version after its end, which its decompressor does
        # not read: each version's kernel image has data of its own, so that what the board
        # booted can be told from the build's kernel and from the other version's.
        kernel = os.path.join(work, "zImage")
        with open(os.path.join(packages, "boot", f"vmlinuz-{kver}"), "rb") as src:
            zimage = src.read()
        mark = f"\0the board VM's kernel, firmware {version}\n".encode()
        with open(kernel, "wb") as f:
            f.write(zimage + mark + b"\0" * (-len(mark) % 4))
        mkimage(os.path.join(outdir, "kernel.img"), kernel, "kernel", "none",
                f"Linux {kver} firmware {version}")
        # The board's initramfs and, after it, a second archive with the version file: the
        # kernel unpacks both, one after the other.
        extra = io.BytesIO()
        c = mkinitramfs.Cpio(extra)
        c.file("etc/board/version", f"{version}\n".encode())
        for key in keys:
            with open(key, "rb") as f:
                c.file("etc/firmware/keys/" + os.path.basename(key), f.read())
        if floor is not None:
            c.file("etc/firmware/min-version", f"{floor}\n".encode())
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
    m.add_argument("--key", action="append", default=[], metavar="PUB",
                   help="a public key (.pub) the firmware's upgrade checks packages with")
    m.add_argument("--floor", type=int, metavar="N",
                   help="the lowest security version the firmware's upgrade takes")
    m.add_argument("-o", "--output", required=True)
    c = sub.add_parser("check")
    c.add_argument("image")
    a = ap.parse_args()
    if a.cmd == "make":
        if any(not k.endswith(".pub") or not os.path.isfile(k) for k in a.key):
            m.error("--key takes an existing .pub file")
        if a.floor is not None and not 0 <= a.floor <= 0xFFFFFFFF:
            m.error("--floor takes 0 to 4294967295")
        make(a.packages, a.initramfs, a.version, a.output, a.key, a.floor)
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
