#!/usr/bin/env python3
"""The boot loader's fuzz target finds what it is there for: run through fuzz/bootloader/run.sh on
a copy of the boot loader's check with one of its checks taken out, it names the finding, writes
the case out and exits 1; on the check as it is, it finds nothing and exits 0. The cases come
from a fixed seed, so the answer does not depend on the machine. Exit status 0 passed (or skipped:
mkimage missing), 1 failed."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIRMWARE = os.path.join(ROOT, "board", "vm", "firmware.py")

# name, the check's text and what takes its place, a text of the finding it must give
BREAKS = [
    ("as it is", None, None, None),
    ("the data checksum not checked",
     "    if zlib.crc32(payload) != dcrc:\n", "    if False:\n", "accepted: the data checksum is wrong"),
    ("any architecture", "    if arch != ARCH_ARM:\n", "    if False:\n", "accepted: not an ARM image"),
    ("a compressed kernel booted", "        if comp:\n", "        if False:\n",
     "accepted: a kernel the board cannot boot"),
    ("the kernel's length not held against the RAM",
     "if not (RAM_START <= load and load + size <= end):",
     "if not (RAM_START <= load <= end):", "accepted: a kernel the board cannot boot"),
    ("an unknown compression looked up", "    if comp not in COMPRESSIONS:\n",
     "    if False:\n", "KeyError"),
]


@unittest.skipUnless(shutil.which("mkimage"), "mkimage (u-boot-tools) is missing")
class FuzzFinds(unittest.TestCase):
    def test_each_check_taken_out_is_found(self):
        with open(FIRMWARE) as f:
            source = f.read()
        for name, old, new, finding in BREAKS:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="bootloader-finds.") as t:
                # The tree's layout, as run.sh and the target find their files.
                shutil.copytree(HERE, os.path.join(t, "fuzz", "bootloader"))
                os.makedirs(os.path.join(t, "board", "vm"))
                shutil.copy(os.path.join(ROOT, "board", "vm", "mkinitramfs.py"),
                            os.path.join(t, "board", "vm"))
                if old is not None:
                    self.assertEqual(source.count(old), 1, old)
                with open(os.path.join(t, "board", "vm", "firmware.py"), "w") as f:
                    f.write(source if old is None else source.replace(old, new))
                out = os.path.join(t, "out")
                p = subprocess.run(["bash", os.path.join(t, "fuzz", "bootloader", "run.sh"),
                                    "--count", "20000", "--seed", "1", "--out", out],
                                   capture_output=True, text=True, timeout=600)
                last = (p.stdout.splitlines() or [""])[-1]
                m = re.fullmatch(r"bootloader: executions 20000, crashes (\d+), reports (\d+), "
                                 r"exit (\d), corpus 8 inputs", last)
                self.assertIsNotNone(m, p.stdout + p.stderr)
                found = int(m.group(1)) + int(m.group(2))
                if finding is None:
                    self.assertEqual((p.returncode, found, m.group(3)), (0, 0, "0"), p.stdout)
                    self.assertFalse(os.path.exists(out))
                    continue
                self.assertEqual((p.returncode, m.group(3)), (1, "1"), p.stdout + p.stderr)
                self.assertGreater(found, 0)
                self.assertIn(finding, p.stdout)
                cases = re.findall(r"^  case \d+: .* \((\S+)\)$", p.stdout, re.M)
                self.assertTrue(cases and all(os.path.isfile(c) for c in cases), p.stdout)


if __name__ == "__main__":
    unittest.main()
