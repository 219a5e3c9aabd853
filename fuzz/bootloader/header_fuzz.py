#!/usr/bin/env python3
"""Random and mutated legacy U-Boot images through the launcher's boot loader check
(board/vm/firmware.py parse), a bounded number of cases from a printed seed.

    fuzz/bootloader/header_fuzz.py [--count N | --seconds S] [--seed S] [--out DIR]

The seeds are images made here with mkimage (every type and compression the board's
partitions hold, and some they must refuse); each case mutates one: bytes of the header or the
data flipped, fields set to edge values, the image cut or extended, with the header checksum
made right again half the time so that the later checks are reached. For each case the check
either refuses with BadImage or returns an image that a boot loader may boot: ARM, a known type
for its system, the whole announced length, the data's checksum right, a compression that its
data starts with, a kernel uncompressed and inside the RAM. Anything else (another exception,
an accepted image that breaks one of these) is a finding: the case is written to the output
folder (build/fuzz-bootloader/) and the status is 1. The last line is the fuzz scripts' own:
"bootloader: executions N, crashes C, reports R, exit S, corpus K inputs" (crashes: another
exception; reports: an accepted image that a boot loader must refuse; corpus: the seeds).
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "board", "vm"))
import firmware  # noqa: E402

# (mkimage -A, -O, -T, -C, payload maker) of each seed.
SEEDS = [
    ("arm", "linux", "kernel", "none", "raw"),
    ("arm", "linux", "ramdisk", "gzip", "gzip"),
    ("arm", "linux", "ramdisk", "none", "raw"),
    ("arm", "u-boot", "firmware", "none", "raw"),
    ("arm", "linux", "kernel", "gzip", "gzip"),
    ("x86", "linux", "kernel", "none", "raw"),
    ("arm", "linux", "kernel", "gzip", "raw"),
    ("arm", "linux", "ramdisk", "bzip2", "raw"),
]
WANTS = [None, "kernel", "ramdisk", "firmware"]
# The RAM sizes the check is asked about (the launcher's --memory range and its default).
RAMS = [64 << 20, 512 << 20, 2048 << 20]
FIELDS = {"size": 12, "load": 16, "ep": 20, "dcrc": 24}
BYTE_FIELDS = {"os": 28, "arch": 29, "type": 30, "comp": 31}


def make_seeds(folder, rng):
    seeds = []
    for i, (arch, os_, typ, comp, how) in enumerate(SEEDS):
        body = rng.randbytes(rng.randint(0, 3000))
        if how == "gzip":
            import gzip
            body = gzip.compress(body, mtime=0)
        src = os.path.join(folder, f"seed{i}.bin")
        out = os.path.join(folder, f"seed{i}.img")
        with open(src, "wb") as f:
            f.write(body)
        subprocess.run(["mkimage", "-A", arch, "-O", os_, "-T", typ, "-C", comp,
                        "-a", "0x40008000", "-e", "0x40008000", "-n", f"seed {i}", "-d", src, out],
                       check=True, capture_output=True,
                       env=dict(os.environ, SOURCE_DATE_EPOCH=firmware.EPOCH))
        with open(out, "rb") as f:
            seeds.append(f.read())
    return seeds


def fix_header_crc(img):
    img[4:8] = b"\0\0\0\0"
    img[4:8] = struct.pack(">I", zlib.crc32(bytes(img[:firmware.HEADER])))


def mutate(seed, rng, ram):
    img = bytearray(seed)
    for _ in range(rng.randint(1, 3)):
        how = rng.randrange(8)
        if how == 0 and img:
            img[rng.randrange(len(img))] ^= 1 << rng.randrange(8)
        elif how == 1 and len(img) >= 32:
            off = FIELDS[rng.choice(list(FIELDS))]
            val = rng.choice([0, 1, 0xffffffff, 0x7fffffff, 0x40000000, 0x40008000,
                              0x60000000, len(img), len(img) - 64, rng.getrandbits(32)])
            img[off:off + 4] = struct.pack(">I", val & 0xffffffff)
        elif how == 2 and len(img) >= 32:
            off = BYTE_FIELDS[rng.choice(list(BYTE_FIELDS))]
            img[off] = rng.choice([0, 1, 2, 3, 5, 7, 17, 255, rng.randrange(256)])
        elif how == 3:
            del img[rng.randint(0, len(img)):]
        elif how == 4:
            img += rng.choice([b"\xff", b"\0", rng.randbytes(8)]) * rng.randint(1, 200)
        elif how == 5 and len(img) > firmware.HEADER:
            # The data checksum made right again over the data as it now is.
            size = struct.unpack(">I", img[12:16])[0]
            img[24:28] = struct.pack(">I", zlib.crc32(bytes(img[64:64 + size])))
        elif how == 6:
            img[:] = rng.randbytes(rng.randint(0, 200))
        elif how == 7 and len(img) >= 32:
            # The whole kernel moved to the end of the board's RAM: its data ends right there or
            # a byte past it.
            size = struct.unpack(">I", img[12:16])[0]
            at = (firmware.RAM_START + ram - size + rng.choice([0, 1])) & 0xffffffff
            img[16:24] = struct.pack(">II", at, at)
    if len(img) >= firmware.HEADER and rng.random() < 0.5:
        fix_header_crc(img)
    return bytes(img)


def problems(result, data, want, ram):
    """What is wrong with an image the check accepted."""
    name, typ, payload = result
    out = []
    magic, _, _, size, load, ep, dcrc, os_, arch, t, comp = struct.unpack(">IIIIIIIBBBB", data[:32])
    if magic != firmware.MAGIC or arch != firmware.ARCH_ARM:
        out.append("not an ARM image")
    if want is not None and typ != want:
        out.append(f"a {typ} image accepted as {want}")
    if firmware.TYPES.get(t) != typ or os_ != firmware.TYPE_OS.get(typ):
        out.append("type or system wrong")
    if len(payload) != size or len(data) < firmware.HEADER + size:
        out.append("the payload is not the announced length")
    if zlib.crc32(payload) != dcrc:
        out.append("the data checksum is wrong")
    if comp and not payload.startswith(firmware.COMPRESSION_MAGIC.get(comp, b"\0" * 99)):
        out.append("marked compressed, not compressed")
    if typ == "kernel" and (comp or not (firmware.RAM_START <= load and
                                         load + size <= firmware.RAM_START + ram)
                            or not load <= ep < load + size):
        out.append("a kernel the board cannot boot")
    if not isinstance(name, str):
        out.append("no name")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, help="cases to run (default 20000)")
    ap.add_argument("--seconds", type=float, help="run for this long instead of a count")
    ap.add_argument("--seed", type=int, help="seed of the cases (default: random, printed)")
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "fuzz-bootloader"),
                    help="folder for the findings")
    a = ap.parse_args()
    if a.count is not None and a.count < 1:
        ap.error("--count must be 1 or more")
    if a.seconds is not None and not 0 < a.seconds < 1e7:
        ap.error("--seconds must be above 0")
    if a.count is None and a.seconds is None:
        a.count = 20000
    if not shutil.which("mkimage"):
        print("header_fuzz: mkimage (u-boot-tools) is missing: scripts/setup.sh", file=sys.stderr)
        return 77
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 30)
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory(prefix="fuzz-bootloader.") as work:
        seeds = make_seeds(work, rng)
    findings, accepted = [], 0
    crashes = reports = 0
    end = time.monotonic() + a.seconds if a.seconds else None
    n = -1
    while True:
        n += 1
        if (end is None and n >= a.count) or (end is not None and n % 256 == 0
                                               and time.monotonic() > end):
            break
        ram = rng.choice(RAMS)
        data = mutate(rng.choice(seeds), rng, ram) if n >= len(seeds) else seeds[n]
        want = rng.choice(WANTS)
        try:
            result = firmware.parse(data, "image", want, ram)
        except firmware.BadImage:
            continue
        except Exception as ex:  # noqa: BLE001 - any other exception is what is looked for
            crashes += 1
            findings.append((n, data, f"{type(ex).__name__}: {ex}"))
            continue
        accepted += 1
        wrong = problems(result, data, want, ram)
        if wrong:
            reports += 1
            findings.append((n, data, "accepted: " + "; ".join(wrong)))
    runs = n
    print(f"header_fuzz: seed {seed}, {runs} cases, {accepted} accepted, {len(findings)} findings")
    if findings:
        os.makedirs(a.out, exist_ok=True)
        for n, data, why in findings[:20]:
            path = os.path.join(a.out, f"finding.{seed}.{n}.img")
            with open(path, "wb") as f:
                f.write(data)
            print(f"  case {n}: {why} ({path})")
    status = 1 if findings else 0
    print(f"bootloader: executions {runs}, crashes {crashes}, reports {reports}, exit {status}, "
          f"corpus {len(seeds)} inputs")
    return status


if __name__ == "__main__":
    sys.exit(main())
