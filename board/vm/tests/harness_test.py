#!/usr/bin/env python3
"""The board VM harness's own pieces that need no board: what a failed run keeps, and how the
board's clock ticks on the console show a starved board. Exit status 0 passed, 1 failed."""
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vm_test  # noqa: E402


class FailedRuns(unittest.TestCase):
    def setUp(self):
        self.runs = tempfile.mkdtemp(prefix="harness.")
        self.addCleanup(shutil.rmtree, self.runs, ignore_errors=True)
        self.args = types.SimpleNamespace(runs=self.runs, keep=False)

    def failed_run(self, name):
        run = vm_test.Run(self.args, name)
        for rel, data in (("state/console.log", b"console"), ("state/boots.log", b"1 reboot"),
                          ("launch.log", b"launch"), ("scenario.sh", b"#!/bin/sh"),
                          ("state/nand.img", b"\xff" * 4096), ("state/mmc.img", b"\0"),
                          ("package", b"p"), ("kernel.bin", b"k")):
            with open(run.path(rel), "wb") as f:
                f.write(data)
        return run

    def test_a_failed_run_keeps_its_logs_only_and_the_last_few(self):
        kept = []
        for n in range(vm_test.KEEP_FAILED + 2):
            run = self.failed_run("silent")
            kept.append(vm_test.keep_failed(run))
            os.utime(kept[-1], (n, n))  # oldest first, whatever the clock's resolution
            self.assertFalse(os.path.exists(run.dir))
        self.assertEqual(sorted(os.listdir(kept[-1])),
                         ["boots.log", "console.log", "launch.log", "scenario.sh"])
        left = sorted(os.path.join(self.runs, "failed", d)
                      for d in os.listdir(os.path.join(self.runs, "failed")))
        self.assertEqual(left, sorted(kept[-vm_test.KEEP_FAILED:]))
        self.assertEqual(os.listdir(self.runs), ["failed"])


class Starvation(unittest.TestCase):
    def test_clock_jumps_between_ticks_are_found_in_their_window(self):
        ticks = "".join(f"clock: {t:.2f}\n" for t in (10, 12.05, 14.1, 21.3, 23.3, 25.4, 31))
        text = "board: boot 1 up at 9.80 s\n" + ticks + "scenario: x at 24.0\n"
        self.assertEqual([(at, round(lost, 2)) for at, lost in vm_test.clock_jumps(text)],
                         [(21.3, 5.2), (31.0, 3.6)])
        self.assertEqual(len(vm_test.clock_jumps(text, 22, 25)), 0)
        self.assertEqual(vm_test.starvation(text, 0, 22),
                         "; the board was starved: its clock jumped 5.2 s at 21.3 s")
        self.assertEqual(vm_test.starvation(text, 22, 25), "")
        # Lateness: what each tick took beyond the quickest (2.0 s), in the window only, on
        # average, for every wake-up of a program in the window.
        per_tick = (0.05 + 5.2 + 0 + 0.1) / 4
        self.assertAlmostEqual(vm_test.lateness(text, 12.05, 25.4), per_tick * 13.35 * 0.5,
                               places=6)
        self.assertAlmostEqual(vm_test.lateness(text, 12.05, 25.4, wakes_per_s=1),
                               per_tick * 13.35, places=6)
        self.assertEqual(vm_test.lateness(text, 12.05, 12.05), 0)
        self.assertEqual(vm_test.lateness(text, None, 25.4), 0)


class Stamps(unittest.TestCase):
    def test_a_kernel_line_glued_to_a_program_s_line_keeps_its_time(self):
        text = "startup| wd_array[1]=1[   91.048611] reboot: Restarting system\n"
        self.assertEqual(vm_test.tstamp(r"reboot: Restarting system", text), 91.048611)
        self.assertEqual(vm_test.tstamp(r"^scenario: x", "scenario: x at 27.18\n"), 27.18)


class BootEndings(unittest.TestCase):
    """How the launcher tells how a boot ended, with a shell script in qemu's place."""

    def boot(self, script, **limits):
        launch = vm_test.load_launch()
        launch.EXIT_GRACE = 1
        with tempfile.TemporaryFile("w+") as log:
            ending, _ = launch.run_boot(["sh", "-c", script], log, False, False, None, **limits)
            log.seek(0)
            return ending, log.read()

    def test_the_board_s_ending_counts_though_qemu_is_slow_to_exit(self):
        ending, log = self.boot("echo '[ 17.0] reboot: Power down'; exec sleep 60", stall=30)
        self.assertEqual(ending, "poweroff")
        self.assertIn("qemu had not exited 1 s after the board's poweroff; stopped", log)

    def test_a_silent_board_is_stopped(self):
        ending, log = self.boot("echo 'board: boot 1 up at 9.0 s'; exec sleep 60", stall=1)
        self.assertEqual(ending, "timeout")
        self.assertIn("printed nothing for 1 s", log)


RACE = """
import importlib.machinery, os, sys, types
launch = sys.argv[1]
sys.path.insert(0, os.path.dirname(launch))
mod = types.ModuleType("launch")
mod.__file__ = launch
importlib.machinery.SourceFileLoader("launch", launch).exec_module(mod)
mod.firmware_images(sys.argv[2], "B")
"""


@unittest.skipUnless(os.environ.get("BOARDVM_BUILD"), "BOARDVM_BUILD (the armhf tree) not set")
class BuildCache(unittest.TestCase):
    def test_board_files_made_by_tests_side_by_side(self):
        # Several tests of a fresh tree ask for the same firmware images at once.
        real = os.environ["BOARDVM_BUILD"]
        missing = vm_test.load_launch().missing_parts(real)
        if missing:
            self.skipTest("the board VM needs " + "; ".join(missing))
        build = tempfile.mkdtemp(prefix="harness.build.")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        shutil.copytree(os.path.join(real, "rootfs"), os.path.join(build, "rootfs"), symlinks=True)
        os.makedirs(os.path.join(build, "bin"))
        shutil.copy2(os.path.join(real, "bin", "board_service"), os.path.join(build, "bin"))
        procs = [subprocess.Popen([sys.executable, "-c", RACE, vm_test.LAUNCH, build],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                 for _ in range(12)]
        outs = [(p.communicate(timeout=300)[0], p.returncode) for p in procs]
        self.assertEqual([rc for _, rc in outs], [0] * 12, "\n".join(o for o, _ in outs))
        self.assertEqual(sorted(os.listdir(os.path.join(build, "boardvm", "firmware-B"))),
                         ["kernel.img", "rootfs.img", "stamp", "uboot.img"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
