#!/usr/bin/env python3
"""The launcher's boot loader check of a legacy U-Boot image (firmware.parse), on images made
here with mkimage: what a board's boot loader boots and what it refuses, with its line. No VM."""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import firmware  # noqa: E402

MIB = 1 << 20


@unittest.skipUnless(shutil.which("mkimage"), "mkimage (u-boot-tools) is missing")
class BootLoaderCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.raw = os.urandom(70000)
        self.gz = gzip.compress(self.raw, mtime=0)

    def tearDown(self):
        self.dir.cleanup()

    def image(self, *opts, data=None):
        """An image made by mkimage: -A arm -O linux -T kernel -C none -a/-e 0x40008000 unless
        opts say otherwise."""
        want = {"-A": "arm", "-O": "linux", "-T": "kernel", "-C": "none", "-a": "0x40008000",
                "-e": "0x40008000", "-n": "test image"}
        want.update(dict(zip(opts[::2], opts[1::2])))
        src = os.path.join(self.dir.name, "payload")
        out = os.path.join(self.dir.name, "image")
        with open(src, "wb") as f:
            f.write(self.raw if data is None else data)
        subprocess.run(["mkimage"] + [x for kv in want.items() for x in kv] + ["-d", src, out],
                       check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()

    def test_images_a_board_boots(self):
        for opts, data, want, typ in (
                ((), None, "kernel", "kernel"),
                (("-T", "ramdisk", "-C", "gzip"), self.gz, "ramdisk", "ramdisk"),
                (("-T", "ramdisk"), None, "ramdisk", "ramdisk"),
                (("-T", "firmware", "-O", "u-boot"), None, "firmware", "firmware"),
                # The partition holds more than the image: the rest of it is not read.
                ((), None, None, "kernel"),
                # A kernel at the first byte of the RAM, and one whose data ends at its last.
                (("-a", "0x40000000", "-e", "0x40000000"), None, "kernel", "kernel"),
                (("-a", "0x5ffeee90", "-e", "0x5ffeee90"), None, "kernel", "kernel")):
            with self.subTest(opts=opts):
                img = self.image(*opts, data=data) + b"\xff" * 5000
                name, got, payload = firmware.parse(img, "x", want, 512 * MIB)
                self.assertEqual((name, got, payload), ("test image", typ, data or self.raw))

    def test_images_a_board_refuses(self):
        big = os.urandom(70 * 1024)
        w = "kernel image at mtd7"
        rows = [
            ("blank", b"\xff" * 4096, "kernel", f"{w} is blank"),
            ("no magic", b"\0" * 4096, "kernel", f"{w} holds no image"),
            ("header damaged", None, "kernel", f"{w} fails its header checksum"),
            ("x86", self.image("-A", "x86"), "kernel",
             f"{w} is for another architecture (x86), not ARM"),
            ("arm64", self.image("-A", "arm64"), "kernel",
             f"{w} is for another architecture (ARM64), not ARM"),
            ("marked gzip, not gzip", self.image("-C", "gzip"), "kernel",
             f"{w} is marked gzip but its data is not"),
            ("ramdisk marked lzma, not lzma", self.image("-T", "ramdisk", "-C", "lzma"), "ramdisk",
             f"{w} is marked lzma but its data is not"),
            ("kernel gzip-compressed", self.image("-C", "gzip", data=self.gz), "kernel",
             f"{w} is compressed (gzip); the kernel is booted as it is"),
            ("loads below the RAM", self.image("-a", "0x10000000", "-e", "0x10000000"), "kernel",
             f"{w} loads at 0x10000000, outside the board's RAM (0x40000000 to 0x60000000)"),
            ("ends past the RAM", self.image("-a", "0x5fff0000", "-e", "0x5fff0000", data=big),
             "kernel", f"{w} loads at 0x5fff0000, outside the board's RAM"),
            ("starts outside its data", self.image("-e", "0x50000000"), "kernel",
             f"{w} starts at 0x50000000, outside its own data (0x40008000 to 0x40019170)"),
            ("a U-Boot kernel", self.image("-O", "u-boot"), "kernel",
             f"{w} is not for Linux (system 17)"),
            ("a Linux boot loader", self.image("-T", "firmware"), "firmware",
             f"{w} is not for U-Boot (system 5)"),
            ("a script", self.image("-T", "script"), None, f"{w} is of an unknown type (6)"),
            ("a ramdisk where the kernel belongs", self.image("-T", "ramdisk"), "kernel",
             f"{w} is a ramdisk image, not a kernel image"),
            ("cut short", self.image()[:-1], "kernel", f"{w} is cut short (70000 bytes announced)"),
            ("header only", self.image()[:64], "kernel", f"{w} is cut short (70000 bytes"),
            ("data damaged", None, "kernel", f"{w} fails its checksum"),
        ]
        good = self.image()
        for name, img, want, line in rows:
            if name == "header damaged":
                img = good[:20] + bytes([good[20] ^ 1]) + good[21:]
            elif name == "data damaged":
                img = good[:-100] + bytes([good[-100] ^ 1]) + good[-99:]
            with self.subTest(name):
                with self.assertRaises(firmware.BadImage) as cm:
                    firmware.parse(img, w, want, 512 * MIB)
                self.assertTrue(str(cm.exception).startswith(line), str(cm.exception))

    def test_the_ram_is_the_board_s(self):
        # A kernel that fits 512 MiB but not the 64 MiB of a smaller board.
        img = self.image("-a", "0x44000000", "-e", "0x44000000")
        self.assertEqual(firmware.parse(img, "k", "kernel", 512 * MIB)[1], "kernel")
        with self.assertRaisesRegex(firmware.BadImage, "outside the board's RAM"):
            firmware.parse(img, "k", "kernel", 64 * MIB)


if __name__ == "__main__":
    unittest.main()
