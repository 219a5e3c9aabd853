#!/usr/bin/env python3
"""The board VM's NAND image on the host: makes an erased chip and reads partitions and UBI
volumes back out of it.

    flash.py erase IMAGE                 make IMAGE an erased chip (every byte 0xFF)
    flash.py read IMAGE mtdN [-n LEN]    the data of partition N (no spare bytes), its bad
                                         blocks skipped as a NAND boot loader skips them
    flash.py read IMAGE ubi0_V [-n LEN]  the contents of UBI volume V of the UBI partition;
                                         refused (status 3) when its update marker is set
    flash.py info IMAGE                  the partitions with their bad blocks and the UBI volumes
                                         found, with their names and update markers

The image holds the chip page by page, each page its 2048 data bytes and then its 64 spare
bytes, as the board's NAND simulator keeps it. A block is bad when the first byte of the spare
area of its first, second or last page is not 0xFF (the factory mark, which the kernel writes
too when a block goes bad). UBI headers with a wrong CRC are ignored, as the kernel ignores
them. Output goes to standard output (or -o FILE).
"""
import argparse
import contextlib
import os
import signal
import stat
import struct
import sys
import tempfile
import zlib

PAGE = 2048
OOB = 64
PAGES_PER_BLOCK = 64
BLOCKS = 1024
BLOCK = PAGE * PAGES_PER_BLOCK
RAW_PAGE = PAGE + OOB
RAW_BLOCK = RAW_PAGE * PAGES_PER_BLOCK
IMAGE_SIZE = RAW_BLOCK * BLOCKS
# The file is the memory of a PCI device on the board, whose size is a power of two: the chip,
# then a tail that nothing uses (sparse, zero).
FILE_SIZE = 256 << 20
# Partition sizes in blocks, as the board's init gives them to the simulator; the rest of the
# chip is the last partition (mtd9), which holds UBI.
PARTS = [1, 1, 1, 1, 2, 1, 1, 56, 96]
UBI_MTD = len(PARTS)


def partitions():
    """[(first block, number of blocks)] of mtd0 .. mtd9."""
    out, first = [], 0
    for n in PARTS:
        out.append((first, n))
        first += n
    out.append((first, BLOCKS - first))
    return out


class OutputRefused(ValueError):
    """An output path that is not written: not a regular file, a link to no file, an input."""


def output_target(path, inputs=()):
    """The file that an output named path replaces, as the host tools do it: path itself, or
    the file that a symbolic link at path names (the link stays). OutputRefused when that is
    not a regular file (a device or FIFO would become one), when a link names no file or
    loops, or when it is one of the inputs under any name."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return path
    target = path
    if stat.S_ISLNK(st.st_mode):
        try:
            target = os.path.realpath(path, strict=True)
            st = os.stat(target)
        except OSError:
            raise OutputRefused(f"{path} is a symbolic link that names no file (or a loop); "
                                "nothing is made where the link points") from None
    if not stat.S_ISREG(st.st_mode):
        raise OutputRefused(f"{path} is not a regular file")
    for other in inputs:
        try:
            ost = os.stat(other)
        except OSError:
            continue
        if (ost.st_dev, ost.st_ino) == (st.st_dev, st.st_ino):
            raise OutputRefused(f"{path} is the input {other}; an output never replaces its input")
    return target


@contextlib.contextmanager
def output_file(path, inputs=()):
    """A binary file object whose contents replace path (or the file a link at path names) when
    the block ends without an exception: written under a private name beside it (created
    O_EXCL, so nothing of the same name is followed or overwritten), synced, then renamed.
    Otherwise the temporary file is removed and the target stays as it was."""
    target = output_target(path, inputs)
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise OutputRefused(f"{path}: there is no folder {folder}")
    fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", dir=folder)
    try:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)  # as an ordinary open would make it, not mkstemp's 0600
        with os.fdopen(fd, "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        # Looked at again just before the rename: something put there meanwhile is not replaced.
        if output_target(path, inputs) != target:
            raise OutputRefused(f"{path} changed while it was written; it was left as it is")
        os.replace(tmp, target)
        tmp = None
    except OSError as ex:
        # A failed write, sync or rename is the output's, not the temporary file's, which is
        # gone; an error of another file (one the caller read from) keeps its name.
        if ex.filename not in (None, tmp):
            raise
        raise OSError(ex.errno, ex.strerror, path) from None
    finally:
        if tmp is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)


def erase(path):
    block = b"\xff" * RAW_BLOCK
    with output_file(path) as f:
        for _ in range(BLOCKS):
            f.write(block)
        f.truncate(FILE_SIZE)


def extend(path):
    """Gives an image of the bare chip the tail of the board's mapping."""
    with open(path, "r+b") as f:
        f.truncate(FILE_SIZE)


# UBI's own numbers: the volume table is the layout volume, 172-byte records of which byte 13 is
# the update marker.
LAYOUT_VOLUME = 0x7FFFEFFF
VTBL_RECORD = 172


class UpdateMarkerSet(ValueError):
    """A UBI volume whose update was interrupted: the kernel refuses to serve it."""


def ubi_crc(data):
    """UBI's CRC-32: the standard polynomial, initial value ~0 and no final inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def block_is_bad(f, block):
    for page in (0, 1, PAGES_PER_BLOCK - 1):
        f.seek(block * RAW_BLOCK + page * RAW_PAGE + PAGE)
        if f.read(1) not in (b"\xff", b""):
            return True
    return False


def bad_blocks(f, n):
    """The bad blocks of partition n, as block numbers of the chip."""
    first, count = partitions()[n]
    return [b for b in range(first, first + count) if block_is_bad(f, b)]


def read_block(f, block):
    """The 128 KiB of data of one erase block."""
    f.seek(block * RAW_BLOCK)
    raw = f.read(RAW_BLOCK)
    if len(raw) != RAW_BLOCK:
        raise ValueError(f"the image ends inside block {block}")
    return b"".join(raw[p * RAW_PAGE:p * RAW_PAGE + PAGE] for p in range(PAGES_PER_BLOCK))


def read_mtd(f, n):
    """The data of partition n, bad blocks skipped: what nandwrite wrote around them."""
    first, count = partitions()[n]
    bad = set(bad_blocks(f, n))
    return b"".join(read_block(f, b) for b in range(first, first + count) if b not in bad)


def ubi_volumes(f):
    """{vol_id: {lnum: (sqnum, data, block)}} of the UBI partition: the newest copy of each LEB
    and the chip's block that holds it."""
    first, count = partitions()[UBI_MTD]
    vols = {}
    for b in range(first, first + count):
        if block_is_bad(f, b):
            continue
        peb = read_block(f, b)
        if peb[:4] != b"UBI#" or struct.unpack(">I", peb[60:64])[0] != ubi_crc(peb[:60]):
            continue
        vid_off, data_off = struct.unpack(">II", peb[16:24])
        vid = peb[vid_off:vid_off + 64]
        if vid[:4] != b"UBI!" or struct.unpack(">I", vid[60:64])[0] != ubi_crc(vid[:60]):
            continue  # erased (no logical block mapped) or a header cut while it was written
        vol_id, lnum = struct.unpack(">II", vid[8:16])
        data_size, = struct.unpack(">I", vid[20:24])
        vol_type = vid[5]
        sqnum, = struct.unpack(">Q", vid[40:48])
        data = peb[data_off:]
        if vol_type == 2:  # static volume: only data_size bytes are valid
            data = data[:data_size]
        if vol_type != 2:
            data = data.ljust(BLOCK - data_off, b"\xff")
        leb = vols.setdefault(vol_id, {})
        if lnum not in leb or leb[lnum][0] < sqnum:
            leb[lnum] = (sqnum, data, b)
    return vols


def volume_table(vols):
    """{vol_id: (name, update marker set)} from the layout volume's records."""
    copies = vols.get(LAYOUT_VOLUME, {})
    out = {}
    for lnum in sorted(copies, key=lambda n: -copies[n][0]):  # the newest copy first
        table = copies[lnum][1]
        for vol_id in range(min(128, len(table) // VTBL_RECORD)):
            rec = table[vol_id * VTBL_RECORD:(vol_id + 1) * VTBL_RECORD]
            if struct.unpack(">I", rec[168:172])[0] != ubi_crc(rec[:168]):
                continue
            reserved, = struct.unpack(">I", rec[:4])
            name_len, = struct.unpack(">H", rec[14:16])
            if reserved and name_len <= 127:
                out[vol_id] = (rec[16:16 + name_len].decode(errors="replace"), rec[13] != 0)
        if out:
            break
    return out


def read_ubi(f, vol_id, length):
    vols = ubi_volumes(f)
    table = volume_table(vols)
    if vol_id in table and table[vol_id][1]:
        raise UpdateMarkerSet(f"ubi0_{vol_id} ({table[vol_id][0]}) has its update marker set: "
                              "an update was cut, the kernel refuses the volume")
    if vol_id not in vols:
        raise ValueError(f"no UBI volume {vol_id} in the image")
    lebs = vols[vol_id]
    leb_size = max(len(leb[1]) for leb in lebs.values()) if lebs else BLOCK
    out = bytearray()
    lnum = 0
    while len(out) < length:
        out += lebs[lnum][1] if lnum in lebs else b"\xff" * leb_size
        lnum += 1
        if lnum > BLOCKS:
            break
    return bytes(out[:length])


def image_problem(path):
    """Why path cannot be read as a NAND image, or None."""
    try:
        st = os.stat(path)
    except OSError as ex:
        return f"{path}: {ex.strerror}"
    if not stat.S_ISREG(st.st_mode):
        return f"{path} is not a regular file"
    if st.st_size not in (IMAGE_SIZE, FILE_SIZE):
        return (f"{path} is not a NAND image of {FILE_SIZE} bytes (or {IMAGE_SIZE}, the chip "
                f"alone; it has {st.st_size})")
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("erase")
    e.add_argument("image")
    r = sub.add_parser("read")
    r.add_argument("image")
    r.add_argument("what", help="mtdN or ubi0_V")
    r.add_argument("-n", "--length", type=int)
    r.add_argument("-o", "--output")
    i = sub.add_parser("info")
    i.add_argument("image")
    a = ap.parse_args()
    if a.cmd == "erase":
        erase(a.image)
        return 0
    if a.cmd == "read" and a.output:
        # Refused before anything is read, so that a bad output costs nothing.
        output_target(a.output, [a.image])
    if a.cmd == "read" and a.length is not None and a.length < 0:
        ap.error("--length must not be negative")
    # Checked before the open, which would wait on a FIFO.
    problem = image_problem(a.image)
    if problem:
        print(f"flash.py: {problem}", file=sys.stderr)
        return 1
    with open(a.image, "rb") as f:
        if a.cmd == "info":
            for n, (first, count) in enumerate(partitions()):
                bad = bad_blocks(f, n)
                print(f"mtd{n}: blocks {first}..{first + count - 1} ({count * BLOCK // 1024} KiB)"
                      + (f", bad blocks {','.join(map(str, bad))}" if bad else ""))
            vols = ubi_volumes(f)
            table = volume_table(vols)
            for vol, lebs in sorted(vols.items()):
                if vol == LAYOUT_VOLUME:
                    continue
                name, marker = table.get(vol, ("?", False))
                print(f"ubi0_{vol} ({name}): {len(lebs)} logical blocks mapped"
                      + (", update marker set: the kernel refuses it" if marker else ""))
            for vol in sorted(set(table) - set(vols)):
                name, marker = table[vol]
                print(f"ubi0_{vol} ({name}): no logical block mapped"
                      + (", update marker set: the kernel refuses it" if marker else ""))
            return 0
        try:
            if a.what.startswith("mtd") and a.what[3:].isdigit() and int(a.what[3:]) <= UBI_MTD:
                data = read_mtd(f, int(a.what[3:]))
                if a.length is not None:
                    data = data[:a.length]
            elif a.what.startswith("ubi0_") and a.what[5:].isdigit():
                if a.length is None:
                    ap.error("a UBI volume needs --length")
                data = read_ubi(f, int(a.what[5:]), a.length)
            else:
                ap.error(f"unknown partition or volume: {a.what}")
        except UpdateMarkerSet as ex:
            print(f"flash.py: {ex}", file=sys.stderr)
            return 3
        except ValueError as ex:
            print(f"flash.py: {ex}", file=sys.stderr)
            return 1
    if a.output:
        with output_file(a.output, [a.image]) as o:
            o.write(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


class Interrupted(BaseException):
    pass


def interrupted(signum, _frame):
    # Unwinds like an error, so that a pending output's temporary file is removed.
    raise Interrupted(signum)


if __name__ == "__main__":
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    try:
        sys.exit(main())
    except Interrupted as ex:
        # Ended by the signal, as the other tools are, once the pending file is gone.
        signal.signal(ex.args[0], signal.SIG_DFL)
        os.kill(os.getpid(), ex.args[0])
    except OutputRefused as ex:
        print(f"flash.py: {ex}", file=sys.stderr)
        sys.exit(1)
    except OSError as ex:
        print(f"flash.py: {ex.filename + ': ' if ex.filename else ''}{ex.strerror or ex}",
              file=sys.stderr)
        sys.exit(1)
