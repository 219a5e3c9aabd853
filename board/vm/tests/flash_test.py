#!/usr/bin/env python3
"""The host tool that reads the board VM's NAND image: partitions and UBI volumes, on a small
image made here (no VM needed)."""
import hashlib
import os
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import flash  # noqa: E402

VID_OFF, DATA_OFF = 2048, 4096
LEB = flash.BLOCK - DATA_OFF


def put_block(f, block, data, bad=False):
    """Writes 128 KiB of data into one erase block of the image, page by page: spare bytes with
    an ECC-like filler after the first two, which are 0xFF (or 0x00, the bad block mark)."""
    data = data.ljust(flash.BLOCK, b"\xff")
    mark = b"\x00\x00" if bad else b"\xff\xff"
    for p in range(flash.PAGES_PER_BLOCK):
        f.seek(block * flash.RAW_BLOCK + p * flash.RAW_PAGE)
        f.write(data[p * flash.PAGE:(p + 1) * flash.PAGE] + mark + b"\xee" * (flash.OOB - 2))


def with_crc(hdr):
    return hdr + struct.pack(">I", flash.ubi_crc(hdr))


def peb(vol_id, lnum, sqnum, data, vol_type=1, vid_crc_ok=True):
    ec = b"UBI#" + bytes([1, 0, 0, 0]) + struct.pack(">QII", 0, VID_OFF, DATA_OFF)
    ec = with_crc(ec.ljust(60, b"\0"))
    vid = b"UBI!" + bytes([1, vol_type, 0, 0]) + struct.pack(">II", vol_id, lnum)
    vid += b"\0" * 4 + struct.pack(">I", len(data)) + b"\0" * 16 + struct.pack(">Q", sqnum)
    vid = with_crc(vid.ljust(60, b"\0"))
    if not vid_crc_ok:
        vid = vid[:-1] + bytes([vid[-1] ^ 1])
    return (ec.ljust(VID_OFF, b"\xff") + vid).ljust(DATA_OFF, b"\xff") + data


def vtbl(volumes):
    """A volume table: {vol_id: (name, update marker)} as 128 records with their CRCs."""
    out = b""
    for vol_id in range(128):
        if vol_id in volumes:
            name, marker = volumes[vol_id]
            rec = struct.pack(">IIIBBH", 100, 1, 0, 1, 1 if marker else 0, len(name))
            rec += name.encode().ljust(128, b"\0") + b"\0" * 24
        else:
            rec = b"\0" * 168
        out += with_crc(rec)
    return out


class FlashImage(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.img = os.path.join(self.dir.name, "nand.img")
        flash.erase(self.img)
        self.ubi_first = flash.partitions()[flash.UBI_MTD][0]

    def tearDown(self):
        self.dir.cleanup()

    def test_erased_chip_and_partition_bounds(self):
        self.assertEqual(os.path.getsize(self.img), flash.FILE_SIZE)
        parts = flash.partitions()
        self.assertEqual(parts[4], (4, 2))        # the boot loader, 256 KiB
        self.assertEqual(parts[7], (8, 56))       # the kernel, 7 MiB
        self.assertEqual(parts[8], (64, 96))      # the root file system, 12 MiB
        self.assertEqual(sum(n for _, n in parts), flash.BLOCKS)
        with open(self.img, "rb") as f:
            self.assertEqual(flash.read_mtd(f, 4), b"\xff" * 2 * flash.BLOCK)

    def test_partition_data_without_spare_bytes(self):
        first, _ = flash.partitions()[7]
        data = os.urandom(flash.BLOCK + 5000)
        with open(self.img, "r+b") as f:
            put_block(f, first, data[:flash.BLOCK])
            put_block(f, first + 1, data[flash.BLOCK:])
        with open(self.img, "rb") as f:
            got = flash.read_mtd(f, 7)
        self.assertEqual(got[:len(data)], data)
        self.assertEqual(got[len(data):], b"\xff" * (len(got) - len(data)))
        # Neighbours untouched.
        with open(self.img, "rb") as f:
            self.assertEqual(flash.read_mtd(f, 6), b"\xff" * flash.BLOCK)

    def test_ubi_volume_newest_copy_unmapped_blocks_and_order(self):
        a, b, old, c = (os.urandom(LEB) for _ in range(4))
        with open(self.img, "r+b") as f:
            # Physical order differs from logical order; LEB 1 has an older copy; LEB 2 is
            # unmapped; another volume lies in between.
            put_block(f, self.ubi_first + 0, peb(1, 3, 40, c))
            put_block(f, self.ubi_first + 1, peb(1, 1, 10, old))
            put_block(f, self.ubi_first + 2, peb(2, 0, 11, os.urandom(LEB)))
            put_block(f, self.ubi_first + 3, peb(1, 0, 12, a))
            put_block(f, self.ubi_first + 4, peb(1, 1, 30, b))
        length = 3 * LEB + 100
        with open(self.img, "rb") as f:
            got = flash.read_ubi(f, 1, length)
        self.assertEqual(got, a + b + b"\xff" * LEB + c[:100])

    def test_bad_blocks_skipped_in_partitions_and_ubi(self):
        """nandwrite writes an image around a bad block; the read skips it the same way."""
        first, count = flash.partitions()[7]
        data = os.urandom(2 * flash.BLOCK)
        with open(self.img, "r+b") as f:
            put_block(f, first, data[:flash.BLOCK])
            put_block(f, first + 1, b"\0" * flash.BLOCK, bad=True)
            put_block(f, first + 2, data[flash.BLOCK:])
            # A bad block in the UBI partition holding what looks like a newer copy.
            put_block(f, self.ubi_first, peb(1, 0, 5, b"good".ljust(LEB, b"\xff")))
            put_block(f, self.ubi_first + 1, peb(1, 0, 9, b"from a bad block"), bad=True)
        with open(self.img, "rb") as f:
            self.assertEqual(flash.bad_blocks(f, 7), [first + 1])
            got = flash.read_mtd(f, 7)
            self.assertEqual(len(got), (count - 1) * flash.BLOCK)
            self.assertEqual(got[:len(data)], data)
            self.assertEqual(flash.read_ubi(f, 1, 4), b"good")
        tool = [sys.executable, os.path.join(os.path.dirname(HERE), "flash.py")]
        p = subprocess.run(tool + ["info", self.img], capture_output=True, text=True)
        self.assertIn(f"mtd7: blocks {first}..{first + count - 1} (7168 KiB), bad blocks {first + 1}\n",
                      p.stdout)

    def test_update_marker_and_cut_headers(self):
        """A volume whose update was cut is refused, as the kernel refuses it; a VID header
        with a wrong CRC (cut while it was written) maps nothing."""
        table = vtbl({0: ("data", False), 1: ("app", True), 2: ("extend", False)})
        with open(self.img, "r+b") as f:
            put_block(f, self.ubi_first, peb(flash.LAYOUT_VOLUME, 0, 1, table.ljust(LEB, b"\xff")))
            put_block(f, self.ubi_first + 1, peb(flash.LAYOUT_VOLUME, 1, 2, table.ljust(LEB, b"\xff")))
            put_block(f, self.ubi_first + 2, peb(1, 0, 3, os.urandom(LEB)))
            put_block(f, self.ubi_first + 3, peb(2, 0, 4, b"old".ljust(LEB, b"\xff")))
            put_block(f, self.ubi_first + 4, peb(2, 0, 8, b"cut", vid_crc_ok=False))
        with open(self.img, "rb") as f:
            with self.assertRaises(flash.UpdateMarkerSet):
                flash.read_ubi(f, 1, 10)
            self.assertEqual(flash.read_ubi(f, 2, 3), b"old")
        tool = [sys.executable, os.path.join(os.path.dirname(HERE), "flash.py")]
        p = subprocess.run(tool + ["read", self.img, "ubi0_1", "-n", "10"], capture_output=True,
                           text=True)
        self.assertEqual((p.returncode, p.stdout), (3, ""))
        self.assertIn("ubi0_1 (app) has its update marker set", p.stderr)
        p = subprocess.run(tool + ["info", self.img], capture_output=True, text=True)
        self.assertIn("ubi0_1 (app): 1 logical blocks mapped, update marker set: the kernel "
                      "refuses it\n", p.stdout)
        self.assertIn("ubi0_2 (extend): 1 logical blocks mapped\n", p.stdout)
        self.assertIn("ubi0_0 (data): no logical block mapped\n", p.stdout)

    def test_missing_volume_and_cli_errors(self):
        with open(self.img, "rb") as f:
            with self.assertRaises(ValueError):
                flash.read_ubi(f, 5, 10)
        tool = [sys.executable, os.path.join(os.path.dirname(HERE), "flash.py")]
        for args, rc in ((["read", self.img, "ubi0_5", "-n", "10"], 1),
                         (["read", self.img, "mtd12"], 2),
                         (["read", self.img, "ubi0_1"], 2)):
            p = subprocess.run(tool + args, capture_output=True)
            self.assertEqual(p.returncode, rc, args)
            self.assertEqual(p.stdout, b"", args)
        p = subprocess.run(tool + ["read", self.img, "mtd4", "-n", "7"], capture_output=True)
        self.assertEqual((p.returncode, p.stdout), (0, b"\xff" * 7))

    def test_bad_inputs_are_one_line_and_a_status(self):
        # Missing, not a file, a FIFO (whose open would wait for a writer), a short image, an
        # output in a missing folder: one line on stderr each, never a traceback.
        d = self.dir.name
        os.mkfifo(os.path.join(d, "fifo"))
        with open(os.path.join(d, "short.img"), "wb") as f:
            f.write(b"\xff" * 4096)
        tool = [sys.executable, os.path.join(os.path.dirname(HERE), "flash.py")]
        for args in (["info", os.path.join(d, "missing.img")],
                     ["read", d, "mtd4"],
                     ["read", os.path.join(d, "fifo"), "mtd4"],
                     ["info", os.path.join(d, "short.img")],
                     ["read", self.img, "mtd4", "-o", os.path.join(d, "no/such/out")]):
            p = subprocess.run(tool + args, capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 1, (args, p.stderr))
            self.assertEqual(len(p.stderr.splitlines()), 1, (args, p.stderr))
            self.assertTrue(p.stderr.startswith("flash.py: "), (args, p.stderr))

    def test_short_image_is_an_error(self):
        with open(self.img, "r+b") as f:
            f.truncate(flash.RAW_BLOCK * 10 + 5)
        with open(self.img, "rb") as f:
            with self.assertRaises(ValueError):
                flash.read_mtd(f, 8)


# flash.py run as its command line runs it, with the calls that put an output in place wrapped:
# each fsync and rename is noted with the inode it acts on, and a row makes one of them fail,
# signals the tool while its output is pending, or has a link appear at the temporary name just
# before the tool creates it (another user racing it for a name in the same folder).
SEAMS = r"""
import errno, os, runpy, signal, sys
how, folder, victim, log, tool = sys.argv[1:6]
real_fsync, real_replace, real_open = os.fsync, os.replace, os.open
def note(text):
    with open(log, "a") as f:
        f.write(text + "\n")
def fsync(fd):
    note(f"fsync {os.fstat(fd).st_ino}")
    if how == "fsync fails":
        raise OSError(errno.EIO, os.strerror(errno.EIO))
    if how == "signal":
        os.kill(os.getpid(), signal.SIGTERM)
    return real_fsync(fd)
def replace(src, dst, *a, **kw):
    note(f"rename {os.lstat(src).st_ino}")
    if how == "rename fails":
        raise OSError(errno.EIO, os.strerror(errno.EIO), src)
    return real_replace(src, dst, *a, **kw)
def open_(path, flags, *a, **kw):
    if (how == "link" and flags & os.O_CREAT and os.path.dirname(os.path.abspath(path)) == folder
            and not os.path.lexists(path) and not os.path.getsize(log)):
        note(f"planted {path}")
        os.symlink(victim, path)
    return real_open(path, flags, *a, **kw)
os.fsync, os.replace, os.open = fsync, replace, open_
sys.argv = [tool] + sys.argv[6:]
runpy.run_path(tool, run_name="__main__")
"""


class OutputWrites(unittest.TestCase):
    """An output is synced before it is renamed into place, and a failed or interrupted write
    leaves the old file and no temporary one: the exit status, the first line and the folder."""

    def test_writes_are_whole_or_absent(self):
        d = tempfile.mkdtemp(prefix="flash-writes.")
        logs = tempfile.mkdtemp(prefix="flash-writes-calls.")
        for folder in (d, logs):
            self.addCleanup(subprocess.run, ["rm", "-rf", folder], check=False)
        img, out, victim = (os.path.join(d, n) for n in ("nand.img", "out", "victim"))
        flash.erase(img)
        with open(img, "r+b") as f:
            put_block(f, flash.partitions()[4][0], b"boot loader bytes")
        new = b"boot loader bytes".ljust(100, b"\xff")
        # how, status, start of the first line of stderr, what out then holds
        rows = [("plain", 0, "", new),
                ("fsync fails", 1, f"flash.py: {out}: Input/output error", b"old\n"),
                ("rename fails", 1, f"flash.py: {out}: Input/output error", b"old\n"),
                ("signal", -signal.SIGTERM, "", b"old\n"),
                ("link", 0, "", new)]
        for how, rc, first, holds in rows:
            with self.subTest(how):
                for path, data in ((out, b"old\n"), (victim, b"not to be touched\n")):
                    with open(path, "wb") as f:
                        f.write(data)
                log = os.path.join(logs, how)
                open(log, "w").close()
                p = subprocess.run([sys.executable, "-c", SEAMS, how, d, victim, log,
                                    os.path.join(os.path.dirname(HERE), "flash.py"), "read",
                                    img, "mtd4", "-n", "100", "-o", out],
                                   capture_output=True, text=True, timeout=120)
                with open(log) as f:
                    calls = f.read().split()
                planted = calls[1] if calls[:1] == ["planted"] else None
                left = sorted(set(os.listdir(d)) - {os.path.basename(planted or "")})
                for name in set(left) - {"nand.img", "out", "victim"}:
                    os.unlink(os.path.join(d, name))  # a broken tool's, so the next row is clean
                if planted:
                    os.unlink(planted)
                self.assertEqual(p.returncode, rc, p.stderr)
                self.assertTrue((p.stderr.splitlines() or [""])[0].startswith(first), p.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), holds)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"not to be touched\n")
                self.assertEqual(left, ["nand.img", "out", "victim"], "a temporary file is left")
                if how == "link":
                    self.assertIsNotNone(planted, "no link was put at the temporary name")
                if rc == 0:
                    # The file renamed into place was synced first.
                    ino = os.stat(out).st_ino
                    self.assertEqual(calls[-4:], ["fsync", str(ino), "rename", str(ino)], calls)


def listing(top):
    """{path: what it is} of everything under top: a file's size and hash, a link's target, a
    node's kind and numbers; what a row leaves on disk is compared with it."""
    out = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, top)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                h = hashlib.sha256()
                with open(path, "rb") as f:
                    for chunk in iter(lambda: f.read(1 << 20), b""):
                        h.update(chunk)
                out[rel] = ("file", st.st_size, h.hexdigest()[:16])
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir",)
            else:
                out[rel] = ("node", stat.S_IFMT(st.st_mode), st.st_rdev)
    return out


IN_NAMESPACE = "FLASH_TEST_NAMESPACE"


@unittest.skipUnless(os.environ.get(IN_NAMESPACE), "needs root and a private mount namespace")
class HostileOutputs(unittest.TestCase):
    """Outputs that must not be written, and writes that must be whole or absent: the exit
    status, the first line of the message and what is left on disk. The device nodes and FIFOs
    are the test's own, on a tmpfs of this private mount namespace, so that a tool that wrongly
    replaces one damages nothing of the machine's."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flash-hostile.")
        self.img = os.path.join(self.dir, "nand.img")
        flash.erase(self.img)
        with open(self.img, "r+b") as f:
            put_block(f, flash.partitions()[4][0], b"boot loader bytes")
        os.mkdir(os.path.join(self.dir, "nodes"))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "nodes",
                        os.path.join(self.dir, "nodes")], check=True)
        os.mknod(os.path.join(self.dir, "nodes/full"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        os.mkfifo(os.path.join(self.dir, "nodes/fifo"))
        # A file system with no room: a write there fails part way.
        os.mkdir(os.path.join(self.dir, "small"))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "small",
                        os.path.join(self.dir, "small")], check=True)
        with open(os.path.join(self.dir, "victim"), "wb") as f:
            f.write(b"not to be touched\n")

    def tearDown(self):
        for m in ("nodes", "small"):
            subprocess.run(["umount", os.path.join(self.dir, m)], check=False)
        subprocess.run(["rm", "-rf", "--one-file-system", self.dir], check=False)

    def test_hostile_outputs(self):
        d = self.dir
        tool = [sys.executable, os.path.join(os.path.dirname(HERE), "flash.py")]
        with open(self.img, "rb") as f:
            mtd4 = flash.read_mtd(f, 4)[:100]
        erased = ("file", flash.FILE_SIZE)
        part = ("file", 100, hashlib.sha256(mtd4).hexdigest()[:16])
        # name, fixture (links and files made first), arguments, status, start of the first
        # line of stderr, what the row leaves at the paths it writes or makes (any other path
        # is as it was; {} = the whole folder is)
        rows = [
            # A link is followed, as by the other tools: the file it names is replaced, the
            # link stays; a link to nothing or a loop makes nothing.
            ("erase onto a symbolic link", {"out": "->victim"}, ["erase", f"{d}/out"],
             0, "", {"victim": erased, "out": ("link", f"{d}/victim")}),
            ("erase onto a dangling link", {"out": "->gone"}, ["erase", f"{d}/out"],
             1, f"flash.py: {d}/out is a symbolic link that names no file", {"out": ("link",)}),
            ("erase onto a link loop", {"out": "->loop", "loop": "->out"}, ["erase", f"{d}/out"],
             1, f"flash.py: {d}/out is a symbolic link that names no file",
             {"out": ("link",), "loop": ("link",)}),
            ("erase beside an existing out.tmp", {"out.tmp": b"mine\n"}, ["erase", f"{d}/out"],
             0, "", {"out": erased}),
            ("erase with out.tmp a link to a file", {"out.tmp": "->victim"},
             ["erase", f"{d}/out"], 0, "", {"out": erased}),
            ("erase onto a device node", {}, ["erase", f"{d}/nodes/full"],
             1, f"flash.py: {d}/nodes/full is not a regular file", {}),
            ("erase onto a FIFO", {}, ["erase", f"{d}/nodes/fifo"],
             1, f"flash.py: {d}/nodes/fifo is not a regular file", {}),
            ("erase onto a folder", {}, ["erase", f"{d}/small"],
             1, f"flash.py: {d}/small is not a regular file", {}),
            ("erase on a full file system", {}, ["erase", f"{d}/small/nand.img"],
             1, f"flash.py: {d}/small/nand.img: No space left on device", {}),
            ("read -o the image itself", {}, ["read", self.img, "mtd4", "-o", self.img],
             1, f"flash.py: {self.img} is the input", {}),
            ("read -o a hard link of the image", {"alias": "=nand.img"},
             ["read", self.img, "mtd4", "-o", f"{d}/alias"],
             1, f"flash.py: {d}/alias is the input", {}),
            ("read -o a device node", {}, ["read", self.img, "mtd4", "-o", f"{d}/nodes/full"],
             1, f"flash.py: {d}/nodes/full is not a regular file", {}),
            ("read -o a link to the image", {"out": "->nand.img"},
             ["read", self.img, "mtd4", "-o", f"{d}/out"],
             1, f"flash.py: {d}/out is the input", {"out": ("link",)}),
            ("read -o a symbolic link", {"out": "->victim"},
             ["read", self.img, "mtd4", "-n", "100", "-o", f"{d}/out"],
             0, "", {"victim": part, "out": ("link",)}),
            ("read -o in a missing folder", {}, ["read", self.img, "mtd4", "-o", f"{d}/no/out"],
             1, f"flash.py: {d}/no/out: there is no folder {d}/no", {}),
            ("read -o beside a link out.tmp", {"out.tmp": "->victim"},
             ["read", self.img, "mtd4", "-n", "100", "-o", f"{d}/out"], 0, "", {"out": part}),
        ]
        base = listing(d)
        for name, fixture, args, rc, first, changes in rows:
            with self.subTest(name):
                try:
                    self.row(tool, fixture, args, rc, first, changes)
                finally:
                    with open(os.path.join(d, "victim"), "wb") as f:
                        f.write(b"not to be touched\n")
                    # What a row made or a broken tool left goes, so the next row starts clean.
                    for path in sorted(set(listing(d)) - set(base), reverse=True):
                        full = os.path.join(d, path)
                        if os.path.isdir(full) and not os.path.islink(full):
                            os.rmdir(full)
                        else:
                            os.unlink(full)

    def test_a_tool_that_no_longer_refuses_devices_harms_only_the_test_s_node(self):
        # The rows hand the tool nodes of their own: with the device check taken out of a copy
        # of the tool, the row's node is replaced, and the machine's /dev/full is not.
        broken = os.path.join(self.dir, "broken")
        os.mkdir(broken)
        with open(os.path.join(os.path.dirname(HERE), "flash.py")) as f:
            source = f.read()
        check = "    if not stat.S_ISREG(st.st_mode):\n"
        self.assertIn(check, source)
        with open(os.path.join(broken, "flash.py"), "w") as f:
            f.write(source.replace(check, "    if False:\n"))
        machine = os.lstat("/dev/full")
        node = os.path.join(self.dir, "nodes/full")
        p = subprocess.run([sys.executable, os.path.join(broken, "flash.py"), "read", self.img,
                            "mtd4", "-n", "10", "-o", node], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(stat.S_ISREG(os.lstat(node).st_mode), "the broken tool replaced its node")
        after = os.lstat("/dev/full")
        self.assertEqual((after.st_ino, after.st_mode, after.st_rdev),
                         (machine.st_ino, machine.st_mode, machine.st_rdev))

    def row(self, tool, fixture, args, rc, first, changes):
        d = self.dir
        for path, what in fixture.items():
            full = os.path.join(d, path)
            if isinstance(what, bytes):
                with open(full, "wb") as f:
                    f.write(what)
            elif what.startswith("->"):
                os.symlink(os.path.join(d, what[2:]), full)
            else:
                os.link(os.path.join(d, what[1:]), full)
        before = listing(d)
        p = subprocess.run(tool + args, capture_output=True, text=True, timeout=120)
        after = listing(d)
        self.assertEqual(p.returncode, rc, p.stderr)
        self.assertTrue((p.stderr.splitlines() or [""])[0].startswith(first), p.stderr)
        for path, what in changes.items():
            self.assertEqual((after.pop(path, None) or ())[:len(what)], what, path)
            before.pop(path, None)
        self.assertEqual(after, before, "what is left on disk")


if __name__ == "__main__":
    if os.geteuid() == 0 and not os.environ.get(IN_NAMESPACE) and subprocess.run(
            ["unshare", "--mount", "true"], capture_output=True).returncode == 0:
        # The hostile outputs run in a private mount namespace (their nodes on its tmpfs).
        os.environ[IN_NAMESPACE] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private",
                              sys.executable] + sys.argv)
    unittest.main()
