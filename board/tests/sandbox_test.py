#!/usr/bin/python3
"""Tests of the board sandbox itself, with scripted clients and board_probe, one group a run:

    sandbox_test.py --target T --build DIR GROUP

Every check that could touch the machine if the isolation failed runs inside the same board run
as a harmless check of that isolation, and only after it passed."""

import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest
import uuid

sys.dont_write_bytecode = True  # nothing of the tests lands in the source tree
import boardtest  # noqa: E402

OPTS = None

CAP_SYS_ADMIN = 21
CAP_SYS_BOOT = 22
CAP_SYS_NICE = 23
CAP_SYS_TIME = 25


def caps(status_text, field):
    for line in status_text.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1], 16)
    raise AssertionError("no %s in %r" % (field, status_text))


def host_mountinfo():
    with open("/proc/self/mountinfo") as f:
        return f.read()


def host_processes_with(marker):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class BoardCase(unittest.TestCase):
    as_user = False
    programs = ("board_probe",)

    def setUp(self):
        self.board = boardtest.Board(OPTS.target, OPTS.build, as_user=self.as_user,
                                     programs=self.programs)
        self.addCleanup(self.board.close)

    def run_board(self, script, options=(), limit=60):
        return self.board.run(script, options, limit)

    def assertRan(self, run, rc=0):
        self.assertEqual(run.rc, rc, "board exit status; output:\n" + run.output)


class IsolationChecks:
    """What keeps the machine out of reach; run as root and as an ordinary user."""

    def test_board_paths_are_files_and_folders_of_the_state(self):
        folders = ["tmp", "mnt/mmc/upgrade", "mnt/dblog/log", "mnt/nand", "opt", "vendor",
                   "mnt/update"]
        for folder in folders:
            self.board.write(folder + "/marker", folder)
        self.board.write("dev/mtd/mtd7", b"partition")
        checks = " && ".join('[ "$(cat /%s/marker)" = %s ]' % (f, f) for f in folders)
        run = self.run_board(checks + ' && [ "$(head -c 9 /dev/mtd/mtd7)" = partition ]'
                             ' && echo > /dev/ubi0_2 volume && echo ok')
        self.assertRan(run)
        self.assertIn("ok", run.output)
        self.assertEqual(self.board.read("dev/ubi0_2"), "volume\n")

    def test_rm_of_tmp_reaches_only_the_state_folder(self):
        canary = "/tmp/board-canary-" + uuid.uuid4().hex
        with open(canary, "w") as f:
            f.write("machine")
        self.addCleanup(os.unlink, canary)
        self.board.write("tmp/board-file", "board")
        name = os.path.basename(canary)
        # The removal runs only once the board's /tmp has shown itself to be the state's.
        run = self.run_board('[ -e /tmp/board-file ] && [ ! -e /tmp/%s ] && rm -rf /tmp/* '
                             '&& echo removed' % name)
        self.assertRan(run)
        self.assertIn("removed", run.output)
        self.assertTrue(os.path.exists(canary))
        self.assertEqual(os.listdir(self.board.path("tmp")), [])
        self.assertIn("rm -rf /tmp/board-file", self.board.journal())

    def test_mounts_and_unmounts_stay_inside(self):
        before = host_mountinfo()
        proc = self.board.start("umount -l /opt && mount -o ro /dev/block/sda1 /vendor; "
                                "touch /tmp/ready; sleep 30", ["--usb", "--timeout", "60"])
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists(self.board.path("tmp/ready")):
                self.assertLess(time.monotonic(), deadline, "the board did not start")
                time.sleep(0.1)
            during = host_mountinfo()
        finally:
            proc.kill()
            proc.wait()
        self.assertNotIn(self.board.state, during)
        self.assertEqual(before.count("\n"), during.count("\n"))
        self.assertEqual(self.board.journal()[:2],
                         ["umount -l /opt", "mount -o ro /dev/block/sda1 /vendor"])

    def test_only_the_real_time_capability_is_left(self):
        # The remount would lift the read-only flag of the machine's /usr: it must be refused
        # (and nothing is written there either way).
        run = self.run_board("cat /proc/self/status; /sandbox/real/mount -o remount,bind,rw /usr"
                             " 2>/dev/null && echo remounted || echo remount refused")
        self.assertRan(run)
        for field in ("CapBnd", "CapEff", "CapPrm"):
            self.assertEqual(caps(run.output, field), 1 << CAP_SYS_NICE, field)
        self.assertEqual(caps(run.output, "CapInh"), 0)
        self.assertIn("remount refused", run.output)

    def test_network_is_the_boards_own(self):
        run = self.run_board("cat /proc/net/dev")
        self.assertRan(run)
        inside = [l.split(":")[0].strip() for l in run.output.splitlines() if ":" in l]
        self.assertEqual(inside, ["lo"])
        with open("/proc/net/dev") as f:
            self.assertIn("lo:", f.read())

    def test_device_nodes_of_the_state_folder_do_not_work(self):
        if os.geteuid() != 0:
            self.skipTest("making a device node needs root")
        os.makedirs(self.board.path("tmp"), exist_ok=True)
        os.mknod(self.board.path("tmp/zero"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        run = self.run_board("head -c 1 /tmp/zero > /dev/null && echo opened || echo refused;"
                             " head -c 1 /dev/zero > /dev/null && echo board zero works;"
                             " grep -E ' /(tmp|mnt/mmc|opt|vendor|sandbox/state|dev/mtd/mtd4) ' "
                             "/proc/self/mountinfo")
        self.assertRan(run)
        self.assertIn("refused", run.output)
        self.assertIn("board zero works", run.output)
        mounts = [l for l in run.output.splitlines() if " - " in l]
        self.assertEqual(len(mounts), 6, run.output)
        for line in mounts:
            self.assertIn("nodev", line.split()[5].split(","), line)

    def test_processes_and_queues_are_the_boards_own(self):
        proc = self.board.start("ipcmk -Q >/dev/null && cat /proc/sysvipc/msg > /tmp/queues; "
                                "ls /proc > /tmp/pids; touch /tmp/ready; sleep 30",
                                ["--timeout", "60"])
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists(self.board.path("tmp/ready")):
                self.assertLess(time.monotonic(), deadline, "the board did not start")
                time.sleep(0.1)
            with open("/proc/sysvipc/msg") as f:
                host_queues = f.read()
        finally:
            proc.kill()
            proc.wait()
        rows = self.board.read("tmp/queues").splitlines()[1:]
        self.assertEqual(len(rows), 1, rows)
        key = rows[0].split()[0]
        self.assertNotIn(" %s " % key, host_queues)
        pids = [int(p) for p in self.board.read("tmp/pids").split() if p.isdigit()]
        self.assertIn(1, pids)
        self.assertLess(len(pids), 10, pids)

    def test_stand_ins_cover_the_real_tools_and_cannot_be_changed(self):
        run = self.run_board("command -v reboot; /usr/bin/touch /tmp/t; "
                             "echo x >> /usr/bin/rm || echo read-only")
        self.assertRan(run)
        self.assertIn("/sandbox/tools/reboot", run.output)
        self.assertIn("read-only", run.output)
        self.assertEqual(self.board.journal(), ["touch /tmp/t"])


class Isolation(IsolationChecks, BoardCase):
    pass


class OrdinaryUser(IsolationChecks, BoardCase):
    as_user = True

    @classmethod
    def setUpClass(cls):
        if not boardtest.can_run_as_user():
            raise unittest.SkipTest("needs root to become the ordinary user")

    def test_real_time_policy_is_granted_and_recorded(self):
        run = self.run_board("board_probe rr")
        self.assertRan(run)
        self.assertIn("pthread_create = 0", run.output)
        log = self.board.read("sched.log").splitlines()
        self.assertEqual(len(log), 1, log)
        self.assertRegex(log[0], r"^\d+\.\d{6} granted pthread_create SCHED_RR \d+$")


class Tools(BoardCase):

    def test_journal_holds_each_call_as_received(self):
        run = self.run_board('sync; killall -9  nothing-here; touch "/tmp/a b"; ps | grep -c PID;'
                             ' uptime')
        self.assertRan(run)
        journal = self.board.journal()
        self.assertEqual(journal[:3], ["sync", "killall -9 nothing-here", "touch /tmp/a b"])
        self.assertEqual(sorted(journal[3:5]), ["grep -c PID", "ps"])
        self.assertEqual(journal[5:], ["uptime"])
        self.assertIn("killall: nothing-here: no process killed", run.output)
        self.assertRegex(run.output, r" \d\d:\d\d:\d\d up .*,  load average: \d+\.\d\d, "
                                     r"\d+\.\d\d, \d+\.\d\d\n")

    def test_flash_tools_act_on_the_partition_files(self):
        image = bytes(range(256)) * 20          # 5120 bytes: not a whole NAND page
        self.board.write("tmp/image.bin", image)
        self.board.write("tmp/big.bin", b"\0" * (256 * 1024 + 1))
        self.board.write("dev/mtd/mtd4", b"\0" * (256 * 1024))
        self.board.write("dev/mtd/mtd7", b"\x0f" * (64 * 1024))
        self.board.write("sys/class/ubi/ubi0_2/reserved_ebs", "2\n")  # 258048 bytes of room
        run = self.run_board(
            "flash_eraseall /dev/mtd/mtd4 && nandwrite -p /dev/mtd/mtd4 /tmp/image.bin"
            " && echo written;"
            " nandwrite -p /dev/mtd/mtd7 /tmp/image.bin;"       # no erase before: bits only clear
            " nandwrite /dev/mtd/mtd4 /tmp/image.bin || echo unaligned refused;"
            " nandwrite -p /dev/mtd/mtd4 /tmp/big.bin || echo too big refused;"
            " ubiupdatevol /dev/ubi0_1 /tmp/image.bin; ubiupdatevol /dev/ubi0_2 /tmp/image.bin;"
            " ubiupdatevol /dev/ubi0_1 /tmp/big.bin && echo fits the volume;"
            " ubiupdatevol /dev/ubi0_2 /tmp/big.bin || echo too big for the volume refused;"
            " cp /dev/ubi0_2 /tmp/ubi0_2.kept; ubiupdatevol /dev/ubi0_2 -t")
        self.assertRan(run)
        for text in ("written", "unaligned refused", "too big refused", "fits the volume",
                     "too big for the volume refused"):
            self.assertIn(text, run.output)
        mtd4 = self.board.read("dev/mtd/mtd4", "rb")
        self.assertEqual(len(mtd4), 256 * 1024)
        self.assertEqual(mtd4[:len(image)], image)
        self.assertEqual(mtd4[len(image):], b"\xff" * (len(mtd4) - len(image)))
        mtd7 = self.board.read("dev/mtd/mtd7", "rb")
        self.assertEqual(mtd7[:len(image)], bytes(b & 0x0f for b in image))
        self.assertEqual(self.board.read("dev/ubi0_1", "rb"), b"\0" * (256 * 1024 + 1))
        self.assertEqual(self.board.read("tmp/ubi0_2.kept", "rb"), image)  # the refused update
        self.assertEqual(self.board.read("dev/ubi0_2", "rb"), b"")

    def test_killall_and_ps_see_the_boards_processes_by_name(self):
        os.makedirs(self.board.path("services"))
        for name in ("oxmond.bin", "tavi_server"):
            subprocess.run(["cp", "/usr/bin/sleep", self.board.path("services/" + name)],
                           check=True)
        # Each look waits for what it is to see, in 0.05 s steps, at most 400 of them: both
        # services started under their names, the killed one no longer sleeping (a zombie or
        # gone; the services live far longer than the wait, so one that was not killed is seen
        # still asleep), then the zombie.
        run = self.run_board(
            "until_seen() { n=0; until eval \"$1\"; do n=$((n + 1));"
            " [ $n -lt 400 ] || { echo \"never: $1\"; return 1; }; sleep 0.05; done; };"
            " /sandbox/state/services/oxmond.bin 300 & oxmond=$!;"
            " /sandbox/state/services/tavi_server 300 & tavi=$!;"
            " until_seen 'grep -q oxmond.bin /proc/$oxmond/cmdline && "
            "grep -q tavi_server /proc/$tavi/cmdline';"
            " ps > /tmp/before; killall -9 oxmond.bin; echo killed $?;"
            " until_seen 'case $(cut -d\" \" -f3 /proc/$oxmond/stat 2>/dev/null) in S|R) false;;"
            " esac';"
            " ps > /tmp/after; killall -9 oxmond.bin; echo again $?;"
            # a parent that never reaps its child
            " python3 -c 'import os, time; os.fork() or os._exit(0); time.sleep(60)' &"
            " until_seen 'ps | grep -q \" Z  *\\[python3\\]\"'; ps > /tmp/zombie")
        self.assertRan(run)
        self.assertIn("killed 0", run.output)
        self.assertIn("again 1", run.output)
        before = self.board.read("tmp/before").splitlines()
        after = self.board.read("tmp/after")
        self.assertEqual(before[0], "  PID USER       VSZ STAT COMMAND")
        line = [l for l in before if l.endswith(" /sandbox/state/services/oxmond.bin 300")]
        self.assertEqual(len(line), 1, before)
        self.assertRegex(line[0], r"^ *\d+ root +\d+ [SR] +/sandbox/state/services/oxmond.bin 300$")
        self.assertNotRegex(after, r"\d S +/sandbox/state/services/oxmond.bin 300\n")
        self.assertIn("tavi_server 300", after)
        # A zombie has no arguments left: shown by name in brackets, in state Z.
        self.assertRegex(self.board.read("tmp/zombie"), r"\n *\d+ root +0 Z +\[python3\]\n")

    def test_ps_and_killall_are_quiet_about_processes_that_end_while_they_scan(self):
        # A pid that is gone by the time its /proc files are read, named directly, then the
        # real race: processes that come and go while ps and killall scan.
        run = self.run_board(
            "bash -c '. /sandbox/board/lib/tool.sh; board_proc_name 999999 || echo gone;"
            " board_proc_argv 999999 || echo gone';"
            " (for i in $(seq 300); do /bin/true & done; wait) &"
            " for i in 1 2 3 4 5 6; do ps > /dev/null; killall -0 nothing.bin 2>/dev/null; done;"
            " wait")
        self.assertRan(run)
        self.assertEqual(run.output.split(), ["gone", "gone"])

    def test_usb_disk_mounts_at_vendor_only_when_inserted(self):
        self.board.write("usb/upgrade.bin", "package")
        run = self.run_board("mount -o iocharset=cp936 /dev/block/sda1 /vendor 2> /dev/null;"
                             " cat /vendor/upgrade.bin; echo; umount -l /opt; mountpoint -q /opt"
                             " || echo opt-detached; umount /usr; echo usr $?;"
                             # only board mount points, and no link out of the board's folders
                             " mount /dev/block/sda1 /mnt/update; echo other $?;"
                             " ln -s /sandbox/board /mnt/update/link; umount /mnt/update/link;"
                             " echo link $?; [ -x /sandbox/board/tools/reboot ] && echo kept",
                             ["--usb"])
        self.assertRan(run)
        self.assertIn("package", run.output)
        self.assertIn("opt-detached", run.output)
        for line in ("usr 1", "other 255", "link 1", "kept"):
            self.assertIn(line, run.output)
        os.rename(self.board.path("usb"), self.board.path("usb-out"))
        run = self.run_board("[ -e /dev/block/sda1 ] || echo no-disk;"
                             " mount -o iocharset=cp936 /dev/block/sda1 /vendor; echo rc $?")
        self.assertIn("no-disk", run.output)
        self.assertIn("rc 255", run.output)

    def test_busybox_stands_in_only_for_the_boards_tools(self):
        run = self.run_board("busybox sync; echo sync $?; busybox sh -c 'echo shell ran'; echo sh $?;"
                             " busybox /bin/true; echo path $?; busybox busybox reboot; echo self $?")
        self.assertRan(run)
        for line in ("sync 0", "sh: applet not found", "sh 127", "/bin/true: applet not found",
                     "path 127", "busybox: applet not found", "self 127"):
            self.assertIn(line, run.output)
        self.assertNotIn("shell ran", run.output)
        self.assertEqual(self.board.journal(), ["busybox sync", "busybox sh -c echo shell ran",
                                                "busybox /bin/true", "busybox busybox reboot"])

    def test_reboot_ends_the_board_at_once(self):
        for how in ("reboot -f", "busybox reboot -f"):
            with self.subTest(how=how):
                run = self.run_board("echo before; %s; echo after" % how)
                self.assertRan(run, 0)
                self.assertIn("before", run.output)
                self.assertNotIn("after", run.output)
                self.assertEqual(run.lines[-1][1], "board: rebooted (%s)" % how)
                self.assertEqual(self.board.journal()[-1], how)

    def test_hwclock_writes_the_boards_rtc_file(self):
        run = self.run_board("hwclock -w", ["--clock", "86400"])
        self.assertRan(run)
        self.assertLess(abs(int(self.board.read("rtc")) - 86400), 30)

    def test_stand_ins_refuse_to_run_on_the_machine(self):
        missing = "/nonexistent-" + uuid.uuid4().hex
        out = subprocess.run([os.path.join(boardtest.BOARD_DIR, "tools", "rm"), missing],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 126)
        self.assertIn("runs only inside board/sandbox", out.stderr)


class Watchdog(BoardCase):

    def test_silent_watchdog_resets_the_board_after_its_timeout(self):
        run = self.run_board(boardtest.TICKER + "board_probe watchdog 2 3 300")
        self.assertRan(run, 120)
        said = re.fullmatch(r"board: watchdog reset: no keep-alive for (\d+\.\d) s \(timeout 2 s\)",
                            run.lines[-1][1])
        self.assertIsNotNone(said, run.lines[-1][1])
        self.assertNotIn("unshare:", run.output)  # nothing from the tool that is being stopped
        log = [l.split() for l in self.board.read("watchdog.log").splitlines()]
        self.assertEqual([l[1:] for l in log[:5]],
                         [["open"], ["settimeout", "2"], ["keepalive"], ["keepalive"],
                          ["keepalive"]])
        times = [float(l[0]) for l in log]
        self.assertEqual(log[5][1], "reset")
        # Upper bounds grow by how late the board's ticks ran meanwhile: a starved board and
        # its launcher run late, never early.
        late = boardtest.largest_lateness(self.board, times[4], times[5] + 0.5)
        for silent in (times[5] - times[4], float(said.group(1))):
            self.assertGreaterEqual(silent, 2.0)
            self.assertLess(silent, 3.0 + late, "the board ran %.2f s late at most" % late)
        late = boardtest.largest_lateness(self.board, times[2], times[4] + 0.5)
        for gap in (b - a for a, b in zip(times[2:5], times[3:5])):
            self.assertGreater(gap, 0.05)
            self.assertLess(gap, 0.55 + late)
        self.assertEqual(self.board.read("reset"), "watchdog\n")

    def test_magic_close_stops_the_watchdog(self):
        run = self.run_board("board_probe watchdog 1 2 100 magic; sleep 2.5; echo survived")
        self.assertRan(run, 0)
        self.assertIn("survived", run.output)
        self.assertEqual(self.board.read("watchdog.log").split()[-2:], ["close", "magic"])

    def test_reused_state_folder_starts_with_a_fresh_watchdog(self):
        # The first run leaves an armed watchdog with a 3 s timeout in the log: the next run on
        # the same state folder must not read it as its own.
        self.assertRan(self.run_board("board_probe watchdog 3 1 10 & sleep 1; kill $!"), 0)
        run = self.run_board("sleep 4; echo survived")
        self.assertRan(run, 0)
        self.assertIn("survived", run.output)

    def test_board_without_watchdog_device(self):
        run = self.run_board("board_probe watchdog 60 1 10", ["--no-watchdog"])
        self.assertRan(run, 1)
        self.assertIn("open /dev/watchdog: No such file or directory", run.output)


class Device(BoardCase):

    def test_clock_is_never_set_and_attempts_are_recorded(self):
        run = self.run_board("date +%s; board_probe settime; date +%s")
        self.assertRan(run)
        self.assertIn("settimeofday = 0", run.output)
        stamps = [int(l) for _, l in run.lines if l.isdigit()]
        self.assertEqual(len(stamps), 2)
        self.assertLess(stamps[1] - stamps[0], 30)
        self.assertGreater(stamps[0], 1_600_000_000)
        log = [l.split()[1:] for l in self.board.read("clock.log").splitlines()]
        self.assertEqual(log, [["settimeofday", "0.000000"], ["clock_settime", "0",
                                                               "86400.500000"]])

    def test_board_clock_and_free_ram_are_the_states(self):
        run = self.run_board("board_probe clock; board_probe sysinfo",
                             ["--clock", "-86400", "--free-ram", "65536"])
        self.assertRan(run)
        self.assertIn("year 1969", run.output)
        self.assertIn("freeram 65536", run.output)

    def test_a_clock_past_the_boards_range_is_refused(self):
        for epoch in ("2147483648", "-2147483649", "99999999999"):
            run = self.run_board("echo ran", ["--clock", epoch])
            self.assertRan(run, 2)
            self.assertIn("--clock must be -2147483648 to 2147483647", run.output)
            self.assertNotIn("ran", run.output.split())

    def test_memory_is_a_boards_in_32_bit_figures(self):
        # This machine's RAM would overflow the device's 32-bit long into a negative total.
        for options, total in (((), 128 << 20), (("--ram", str(64 << 20)), 64 << 20)):
            run = self.run_board("board_probe sysinfo", options)
            self.assertRan(run)
            m = re.search(r"as long: total (-?\d+) free (-?\d+) buffer (-?\d+) unit 1$",
                          run.output, re.M)
            self.assertIsNotNone(m, run.output)
            self.assertEqual(int(m.group(1)), total)
            self.assertTrue(0 < int(m.group(2)) <= total // 4 * 3, run.output)
            self.assertTrue(0 <= int(m.group(3)) <= total // 16, run.output)

    def test_toolbox_and_its_names_run_as_on_the_device(self):
        run = self.run_board("setprop camera.owner board && getprop camera.owner && "
                             "toolbox getprop camera.owner")
        self.assertRan(run)
        self.assertEqual(run.output.split(), ["board", "board"])

    def test_real_time_policy_as_root_is_the_real_one(self):
        if os.geteuid() != 0:
            self.skipTest("the real policy needs root")
        run = self.run_board("board_probe rr")
        self.assertRan(run)
        self.assertIn("thread policy SCHED_RR priority 1", run.output)
        self.assertEqual(self.board.read("sched.log"), "")


class Lifetime(BoardCase):

    def test_time_limit_ends_every_process(self):
        marker = "%d.%s" % (1000, uuid.uuid4().int % 10**6)
        run = self.run_board("sleep %s & sleep %s" % (marker, marker), limit=1)
        self.assertRan(run, 124)
        self.assertEqual(run.lines[-1][1], "board: time limit of 1 s reached, board stopped")
        self.assertEqual(host_processes_with("sleep\0" + marker), [])

    def test_killed_launcher_takes_the_board_with_it(self):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=sig):
                marker = "%d.%s" % (1000, uuid.uuid4().int % 10**6)
                proc = self.board.start("sleep %s" % marker, ["--timeout", "60"])
                deadline = time.monotonic() + 20
                while not host_processes_with("sleep\0" + marker):
                    self.assertLess(time.monotonic(), deadline, "the board did not start")
                    time.sleep(0.1)
                proc.send_signal(sig)
                proc.wait()
                deadline = time.monotonic() + 5
                while host_processes_with("sleep\0" + marker) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(host_processes_with("sleep\0" + marker), [])

    def test_state_folder_must_be_the_sandboxs_or_empty(self):
        top = self.board.top
        other = os.path.join(top, "other")
        os.makedirs(other)
        with open(os.path.join(other, "keep"), "w") as f:
            f.write("mine")
        out = subprocess.run([boardtest.SANDBOX, "--state", other, "--target", OPTS.target,
                              "--build", OPTS.build, "--", "true"], capture_output=True, text=True)
        self.assertEqual(out.returncode, 125)
        self.assertIn("is not empty and is not a state folder of the sandbox", out.stdout)
        self.assertEqual(os.listdir(other), ["keep"])
        # An empty folder is taken and marked; a marked one is taken again.
        empty = os.path.join(top, "empty")
        os.makedirs(empty)
        for _ in range(2):
            out = subprocess.run([boardtest.SANDBOX, "--state", empty, "--target", OPTS.target,
                                  "--build", OPTS.build, "--timeout", "30", "--", "true"],
                                 capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertTrue(os.path.isfile(os.path.join(empty, ".board-state")))

    def test_exit_status_of_the_command_and_set_up_failure(self):
        self.assertEqual(self.run_board("exit 7").rc, 7)
        run = boardtest.Run(subprocess.run(
            [boardtest.SANDBOX, "--state", self.board.state, "--build", "/nonexistent",
             "--", "true"], capture_output=True).returncode, [], 0)
        self.assertEqual(run.rc, 125)


def main():
    global OPTS
    parser = boardtest.parse_common(__doc__)
    parser.add_argument("group", help="test class to run")
    OPTS, rest = parser.parse_known_args()
    suite = unittest.defaultTestLoader.loadTestsFromName(OPTS.group, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.wasSuccessful() and result.testsRun == len(result.skipped) and result.skipped:
        sys.exit(boardtest.SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
