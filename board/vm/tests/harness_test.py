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

    def test_a_board_whose_set_up_failed_is_no_poweroff(self):
        # The init's own powering off follows its failure line: the failure is how it ended.
        ending, _ = self.boot("echo 'board: BOARD SET-UP FAILED: nandsim'; "
                              "echo '[ 3.1] reboot: Power down'")
        self.assertEqual(ending, "setup-failed")

    def test_a_silent_board_is_stopped(self):
        ending, log = self.boot("echo 'board: boot 1 up at 9.0 s'; exec sleep 60", stall=1)
        self.assertEqual(ending, "timeout")
        self.assertIn("printed nothing for 1 s", log)


IN_NAMESPACE = "HARNESS_TEST_NAMESPACE"


class LauncherOptions(unittest.TestCase):
    """Every option is checked before anything is made or started: status 2, one line that
    names the option, no state folder, no board."""

    def test_bad_options_are_one_line_each(self):
        work = tempfile.mkdtemp(prefix="harness.options.")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        put = os.path.join(work, "file")
        with open(put, "w") as f:
            f.write("x\n")
        # The FIFO is the test's own, on a tmpfs of this private mount namespace.
        nodes = os.path.join(work, "nodes")
        os.mkdir(nodes)
        if os.environ.get(IN_NAMESPACE):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "nodes", nodes], check=True)
            self.addCleanup(subprocess.run, ["umount", nodes], check=False)
            os.mkfifo(os.path.join(nodes, "fifo"))
        # A build of the wrong target: its staged startup is a program of this machine.
        os.makedirs(os.path.join(work, "host/rootfs/usr/bin"))
        shutil.copy(sys.executable, os.path.join(work, "host/rootfs/usr/bin/startup"))
        state = os.path.join(work, "state")
        rows = [
            (["--nand-fault", "badblocks=abc"], "--nand-fault badblocks=abc: badblocks needs"),
            (["--nand-fault", "bitflips"], "--nand-fault bitflips: bitflips needs"),
            (["--nand-fault", "badblocks=9,1024"], "--nand-fault badblocks=9,1024: 1024 is past"),
            (["--nand-fault", "weakpages=70000:1"], "--nand-fault weakpages=70000:1: 70000 is"),
            (["--nand-fault", "flips=1"], "--nand-fault flips=1: unknown setting"),
            (["--nand-fault", "bitflips=99999999999"], "--nand-fault bitflips=99999999999: a "),
            (["--boots", "0"], "--boots must be 1 to"),
            (["--boots", "-2"], "--boots must be 1 to"),
            (["--memory", "-512"], "--memory must be 64 to 2048"),
            (["--memory", "100000"], "--memory must be 64 to 2048"),
            (["--swap", "-1"], "--swap must be 1 to"),
            (["--swap", "0"], "--swap must be 1 to"),
            (["--stall", "-5"], "--stall must be a number of seconds above 0"),
            (["--stall", "nan"], "--stall must be a number of seconds above 0"),
            (["--budget", "0"], "--budget must be a number of seconds above 0"),
            (["--budget", "inf"], "--budget must be a number of seconds above 0"),
            (["--timeout", "-1"], "--timeout must be a number of seconds above 0"),
            (["--state", put], f"--state {put} is not a folder"),
            (["--state", os.path.join(work, "a,b")], "--state "),
            (["--new-flash", "--erased-flash"], "--new-flash and --erased-flash"),
            (["--nand-baseline", "cached", "--nand-fault", "bitflips=1"], "--nand-fault acts"),
            (["--put", f"{put}:../../etc/passwd"], f"--put {put}:../../etc/passwd: DEST must"),
            (["--put", f"{put}:camera/../../x"], f"--put {put}:camera/../../x: DEST must"),
            (["--put", f"{put}:/"], f"--put {put}:/: DEST must"),
            (["--put", f"{put}:a", "--put", f"{put}:/a"], f"--put {put}:/a: /board/input/a is"),
            (["--put", f"{nodes}/fifo:x"], f"--put {nodes}/fifo:x: {nodes}/fifo is"),
            (["--put", put], f"--put {put}: give SRC:DEST"),
            (["--scenario", f"{nodes}/fifo"], "--scenario "),
            (["--build", os.path.join(work, "host")], f"--build {work}/host is not an armhf build"),
            (["--build", os.path.join(work, "a,b")], f"--build {work}/a,b: a build folder's"),
            (["--boots", "x"], "argument --boots: invalid int value"),
        ]
        for args, first in rows:
            if not os.environ.get(IN_NAMESPACE) and any("fifo" in a for a in args):
                continue  # no FIFO outside a private mount namespace
            with self.subTest(args=args):
                cmd = [sys.executable, vm_test.LAUNCH] + (
                    [] if "--state" in args else ["--state", state]) + args
                try:
                    p = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
                finally:
                    made = os.path.exists(state)
                    shutil.rmtree(state, ignore_errors=True)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertTrue(p.stderr.startswith("boardvm: " + first), p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertFalse(made, "a state folder was made")
                self.assertFalse(os.path.exists(os.path.join(work, "a,b")))

    def test_day_sh_names_a_build_of_another_target(self):
        work = tempfile.mkdtemp(prefix="harness.day.")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        os.makedirs(os.path.join(work, "rootfs/usr/bin"))
        shutil.copy(sys.executable, os.path.join(work, "rootfs/usr/bin/startup"))
        p = subprocess.run(["bash", os.path.join(os.path.dirname(vm_test.LAUNCH), "day.sh"), work,
                            sys.executable], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertEqual(p.stderr.splitlines(), [
            f"day.sh: {work} is a build of another target (its rootfs/usr/bin/startup is no ARM "
            "program): the board runs the armhf tree"])
        self.assertEqual(sorted(os.listdir(work)), ["rootfs"])


def load_powercut():
    import importlib.machinery
    path = os.path.join(os.path.dirname(vm_test.LAUNCH), "powercut")
    mod = types.ModuleType("powercut")
    mod.__file__ = path
    importlib.machinery.SourceFileLoader("powercut", path).exec_module(mod)
    return mod


class PowerCutChecks(unittest.TestCase):
    """What a check boot of the property store is held against, and the tool's own limits."""

    def test_each_key_against_what_was_acknowledged(self):
        pc = load_powercut()

        def listing(values):
            return ["check status 0", "check probe ok"] + [
                f"check| [pc.k{n}]: [{v}]" for n, v in values.items()]

        # acknowledged (cycle, write) per key, the last acknowledged write, what getprop lists
        rows = [
            ("all held", {0: (1, 8), 1: (1, 9)}, (1, 9), {0: "1.8", 1: "1.9"},
             {0: "last acknowledged", 1: "last acknowledged", 2: "not written yet"}),
            ("the write in flight", {1: (1, 1)}, (1, 1), {1: "1.1", 2: "1.2"},
             {1: "last acknowledged", 2: "a later write"}),
            ("an older value", {3: (2, 11)}, (2, 11), {3: "1.3"}, {3: "OLDER: LOST"}),
            ("an acknowledged key missing", {4: (1, 4)}, (1, 4), {}, {4: "MISSING: LOST"}),
            # A key lost at an earlier cut is no longer in the standard; missing again it is no
            # second loss (and no crash: the host saw nothing of it since).
            ("missing and not acknowledged since", {}, (2, 30), {}, {5: "not written yet"}),
            ("a value never written", {6: (1, 6)}, (1, 6), {6: "1.40"}, {6: "never written"}),
            ("not a value of the loop", {}, (1, 6), {7: "garbage"}, {7: "never written"}),
        ]
        for name, acked, last, got, want in rows:
            with self.subTest(name):
                outcomes, faults = pc.check_props(
                    listing(got), {f"pc.k{n}": v for n, v in acked.items()}, last)
                self.assertEqual(faults, [])
                found = {int(k[4:]): o for o, k in outcomes}
                self.assertEqual({n: found[n] for n in want}, want)
                losses = sum(1 for o, _ in outcomes if o.endswith("LOST"))
                self.assertEqual(losses, sum(1 for o in want.values() if o.endswith("LOST")))

    def test_the_step_a_cut_hit_from_the_flash(self):
        pc = load_powercut()
        blk = 16
        a = b"A" * 40 + b"s" * 24      # four blocks, the last two shared by A and B
        b = b"B" * 40 + b"s" * 24
        e = b"\xff" * blk
        for name, data, want in (
                ("A whole", a + e, "A"), ("B whole", b, "B"),
                ("erase under way", e + a[blk:], "erasing"), ("erased", e * 4, "erased"),
                ("write under way", b[:2 * blk] + e * 2, "writing"),
                ("write cut inside a block", b[:blk] + b"B" * 5 + b"\xff" * 11 + e * 2, "writing"),
                ("A after B", b[:blk] + a[blk:], "partial"),
                ("neither", b"x" * 64, "partial")):
            with self.subTest(name):
                self.assertEqual(pc.mtd_state(data, a, b, blk), want)
        order = ["app", "extend", "kernel", "rootfs", "uboot"]

        def states(*values):
            return dict(zip(order, values))
        for values, want in ((("A", "A", "A", "A", "A"), "before flashing"),
                             (("refused", "A", "A", "A", "A"), "app"),
                             (("B", "A", "A", "A", "A"), "after app"),
                             (("B", "refused", "A", "A", "A"), "extend"),
                             (("B", "B", "erasing", "A", "A"), "kernel-erase"),
                             (("B", "B", "erased", "A", "A"), "kernel-erase"),
                             (("B", "B", "writing", "A", "A"), "kernel-write"),
                             (("B", "B", "B", "A", "A"), "after kernel"),
                             (("B", "B", "B", "B", "erased"), "uboot-erase"),
                             (("B", "B", "B", "B", "partial"), "uboot-write"),
                             (("B", "B", "B", "B", "B"), "after flashing")):
            with self.subTest(values=values):
                self.assertEqual(pc.flash_step(states(*values)), want)

    def test_the_closing_count_and_status(self):
        import contextlib
        import io
        pc = load_powercut()
        held = [("last acknowledged", "pc.k0"), ("not written yet", "pc.k1")]

        def cut(*outcomes, faults=()):
            return ("cut", 1, 1, held + [(o, f"pc.k{2 + i}") for i, o in enumerate(outcomes)],
                    list(faults))
        # results of the chains, cuts asked, status, the losses line, a line that must be there
        rows = [
            ("every cut held", [cut(), cut("a later write")], 2, 0,
             "losses: 0; failed cuts: 0", None),
            ("a key missing, one older", [cut("MISSING: LOST"), cut("OLDER: LOST")], 2, 1,
             "losses: 2; failed cuts: 2", "| key: MISSING: LOST | 1 |"),
            ("two keys lost at one cut", [cut("MISSING: LOST", "OLDER: LOST"), cut()], 2, 1,
             "losses: 2; failed cuts: 1", None),
            ("a value never written", [cut("never written"), cut()], 2, 1,
             "losses: 0; failed cuts: 1", None),
            ("a check's fault", [cut(faults=["getprop failed"]), cut()], 2, 1,
             "losses: 0; failed cuts: 1", "| cut: getprop failed | 1 |"),
            ("fewer cuts than asked", [cut(), cut()], 3, 1, "losses: 0; failed cuts: 0",
             "only 2 of 3 cuts were checked"),
            ("a board not set up", [cut(), ("set-up", 2, 1, [], ["set-up failed"])], 2, 125,
             "losses: 0; failed cuts: 1", None),
        ]
        for name, results, asked, rc, losses, line in rows:
            with self.subTest(name):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    got = pc.props_report(results, asked, 7)
                lines = out.getvalue().splitlines()
                self.assertEqual(got, rc, out.getvalue())
                self.assertIn(losses, lines)
                if line:
                    self.assertIn(line, lines)

    def test_the_upgrade_s_closing_note_and_status(self):
        import contextlib
        import io
        pc = load_powercut()
        states = {n: "A" for n, _ in pc.IMAGES}

        def cut(n, aim, hit, faults=()):
            # The step that the console or the flash showed at the cut: the same for every row.
            return {"n": n, "aim": aim, "step": "app", "states": states, "booted": True,
                    "refusal": "", "version": "A", "faults": list(faults), "hit": hit}
        # the cuts' rows, cuts asked, status, the aimed cuts' line, the failed cuts' line
        rows = [
            ("every aimed cut hit", [cut(2, "extend", "extend"), cut(1, "app", "app"),
                                     cut(3, "random", "kernel-write")], 3, 0,
             "aimed cuts whose step the flash shows after the cut: 2 of 2", "failed cuts: 0 of 3"),
            ("one landed late", [cut(1, "app", "app"), cut(2, "kernel-erase", "kernel-write")], 2,
             0, "aimed cuts whose step the flash shows after the cut: 1 of 2; cut 2 aimed at "
             "kernel-erase, the flash shows kernel-write", "failed cuts: 0 of 2"),
            ("a check failed", [cut(1, "app", "app", ["property x lost"]), cut(2, "app", "app")],
             2, 1, "aimed cuts whose step the flash shows after the cut: 2 of 2",
             "failed cuts: 1 of 2"),
            ("a board not set up", [{"n": 1, "aim": "app", "faults": ["set-up failed: x"]},
                                    cut(2, "app", "app")], 2, 1,
             "aimed cuts whose step the flash shows after the cut: 1 of 1", "failed cuts: 1 of 2"),
            ("fewer cuts than asked", [cut(1, "app", "app")], 2, 1,
             "aimed cuts whose step the flash shows after the cut: 1 of 1", "failed cuts: 0 of 1"),
        ]
        for name, results, asked, rc, aimed, failed in rows:
            with self.subTest(name):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    got = pc.upgrade_report(results, asked, 7)
                lines = out.getvalue().splitlines()
                self.assertEqual(got, rc, out.getvalue())
                self.assertIn(aimed, lines)
                self.assertIn(failed, lines)
                self.assertEqual(f"only {len(results)} of {asked} cuts were checked" in lines,
                                 asked > len(results))

    def test_no_cuts_is_no_run(self):
        import glob
        tool = os.path.join(os.path.dirname(vm_test.LAUNCH), "powercut")
        folders = set(glob.glob(os.path.join(tempfile.gettempdir(), "boardvm.powercut.*")))
        for args in (["--cuts", "0"], ["--cuts", "-3"], ["--chains", "0"], ["--chains", "-1"]):
            with self.subTest(args=args):
                p = subprocess.run([sys.executable, tool, "props", *args, "--build", "/nonexistent"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertEqual(p.stderr.splitlines(),
                                 [f"powercut: {args[0]} must be 1 or more, not {args[1]} (see --help)"])
                self.assertNotIn("losses", p.stdout)
                self.assertEqual(set(glob.glob(os.path.join(tempfile.gettempdir(),
                                                            "boardvm.powercut.*"))), folders)


@unittest.skipUnless(os.environ.get("BOARDVM_BUILD"), "BOARDVM_BUILD (the armhf tree) not set")
class LauncherStatus(unittest.TestCase):
    """The launcher's status and its last line for each way a boot ends, the board played by a
    stand-in for qemu that prints the board's last console lines: a board whose set-up failed
    is no poweroff, however its init ends."""

    def test_each_ending_has_its_status(self):
        build = os.environ["BOARDVM_BUILD"]
        missing = vm_test.load_launch().missing_parts(build)
        if missing:
            self.skipTest("the board VM needs " + "; ".join(missing))
        work = tempfile.mkdtemp(prefix="harness.status.")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        os.mkdir(os.path.join(work, "bin"))
        qemu = os.path.join(work, "bin", "qemu-system-arm")
        with open(qemu, "w") as f:
            f.write('#!/bin/sh\nprintf "%b" "$BOARD_LINES"\n')
        os.chmod(qemu, 0o755)
        env = dict(os.environ, PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"])
        rows = [
            ("poweroff", "[ 5.0] reboot: Power down\\n", 0, "boardvm: boot 1 ended: poweroff"),
            ("set-up failed", "board: BOARD SET-UP FAILED: nandsim\\n[ 3.1] reboot: Power down\\n",
             125, "boardvm: the board's set-up failed: board: BOARD SET-UP FAILED: nandsim"),
            ("reboot", "[ 9.0] reboot: Restarting system\\n", 1, "boardvm: boot 1 ended: reboot"),
            ("watchdog", "[ 70.0] softdog: Initiating system reboot\\n", 120,
             "boardvm: boot 1 ended: watchdog"),
            ("panic", "[ 1.0] Kernel panic - not syncing: x\\n", 125, "boardvm: boot 1 ended: panic"),
            ("qemu ends silently", "", 125, "boardvm: boot 1 ended: qemu exit 0"),
        ]
        state = os.path.join(work, "state")
        for n, (name, lines, rc, last) in enumerate(rows):
            with self.subTest(name):
                # A recovery boot from an erased chip: no factory's chip is made for it.
                p = subprocess.run([sys.executable, vm_test.LAUNCH, "--state", state, "--build",
                                    build, "--recovery", "--timeout", "120"]
                                   + (["--erased-flash"] if n == 0 else []),
                                   env=dict(env, BOARD_LINES=lines), capture_output=True,
                                   text=True, timeout=600)
                self.assertEqual(p.returncode, rc, p.stdout + p.stderr)
                self.assertTrue(p.stdout.splitlines()[-1].startswith(last), p.stdout)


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
    if os.geteuid() == 0 and not os.environ.get(IN_NAMESPACE) and subprocess.run(
            ["unshare", "--mount", "true"], capture_output=True).returncode == 0:
        # The rows that hand a tool a FIFO make it on a tmpfs of a private mount namespace.
        os.environ[IN_NAMESPACE] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private",
                              sys.executable] + sys.argv)
    unittest.main(verbosity=2)
