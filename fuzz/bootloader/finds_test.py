#!/usr/bin/env python3
"""The boot loader's fuzz target finds what it is there for: run through fuzz/bootloader/run.sh on
a copy of the boot loader's check with one of its checks taken out, it names the finding, writes
the case out and exits 1; on the check as it is, it finds nothing and exits 0. The cases come
from a fixed seed, so the answer does not depend on the machine. The campaign (fuzz/all.sh)
counts its cases once in the sum of every target's and fails on its findings. Exit status 0 passed (or skipped:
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


def tree(top, firmware):
    """The tree's layout under top, as run.sh and the target find their files, with firmware
    (the boot loader's check, as a text) in board/vm."""
    shutil.copytree(HERE, os.path.join(top, "fuzz", "bootloader"))
    os.makedirs(os.path.join(top, "board", "vm"))
    shutil.copy(os.path.join(ROOT, "board", "vm", "mkinitramfs.py"), os.path.join(top, "board", "vm"))
    with open(os.path.join(top, "board", "vm", "firmware.py"), "w") as f:
        f.write(firmware)


@unittest.skipUnless(shutil.which("mkimage"), "mkimage (u-boot-tools) is missing")
class FuzzFinds(unittest.TestCase):
    def test_each_check_taken_out_is_found(self):
        with open(FIRMWARE) as f:
            source = f.read()
        for name, old, new, finding in BREAKS:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="bootloader-finds.") as t:
                if old is not None:
                    self.assertEqual(source.count(old), 1, old)
                tree(t, source if old is None else source.replace(old, new))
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


# A target of the fuzz scripts' own kind (it names lib.sh) that ran 100 inputs and found nothing.
STUB = """#!/bin/bash
# . lib.sh
echo "stub: executions 100, crashes 0, reports 0, exit 0, corpus 3 inputs"
"""


@unittest.skipUnless(shutil.which("mkimage"), "mkimage (u-boot-tools) is missing")
class Campaign(unittest.TestCase):
    def test_the_sum_counts_the_boot_loader_once(self):
        with open(FIRMWARE) as f:
            source = f.read()
        broken = source.replace("    if zlib.crc32(payload) != dcrc:\n", "    if False:\n")
        for name, firmware, status in (("as it is", source, 0), ("a finding", broken, 1)):
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="bootloader-all.") as t:
                tree(t, firmware)
                shutil.copy(os.path.join(ROOT, "fuzz", "all.sh"), os.path.join(t, "fuzz"))
                os.makedirs(os.path.join(t, "fuzz", "stub"))
                with open(os.path.join(t, "fuzz", "stub", "run.sh"), "w") as f:
                    f.write(STUB)
                os.chmod(os.path.join(t, "fuzz", "stub", "run.sh"), 0o755)
                # One second per target: 20,000 cases of the boot loader's.
                p = subprocess.run(["bash", os.path.join(t, "fuzz", "all.sh"), "1"],
                                   env=dict(os.environ, FUZZ_OUT=os.path.join(t, "out")),
                                   capture_output=True, text=True, timeout=600)
                own = re.search(r"^bootloader: executions 20000, crashes (\d+), reports (\d+), "
                                r"exit (\d)", p.stdout, re.M)
                self.assertIsNotNone(own, p.stdout + p.stderr)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertEqual(p.stdout.splitlines()[-1],
                                 f"all targets: executions 20100, crashes {own.group(1)}, "
                                 f"reports {own.group(2)}")


if __name__ == "__main__":
    unittest.main()
