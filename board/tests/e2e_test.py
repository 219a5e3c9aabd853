#!/usr/bin/python3
"""The real supervisor on the sandboxed board, one scenario a run:

    e2e_test.py --target T --build DIR --fwpack PATH SCENARIO

The scenarios run in real time: the supervisor's timeouts are a minute long. Timings are checked
with the margins a loaded machine and qemu need, as behaviour, not as speed."""

import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing of the tests lands in the source tree
import boardtest  # noqa: E402

OPTS = None
FAILURES = []

KEY_WDT = 0xd6f78a1d
KEY_STARTUP = 0xd6f78a1c

# Part index order, with the image name and where the flashing stage puts it.
PARTS = [("uboot", "/dev/mtd/mtd4"), ("kernel", "/dev/mtd/mtd7"), ("rootfs", "/dev/mtd/mtd8"),
         ("app", "/dev/ubi0_1"), ("extend", "/dev/ubi0_2")]
PART_SIZES = {"uboot": 8192 + 100, "kernel": 20000, "rootfs": 4096 * 5, "app": 4096,
              "extend": 9000}
SERVICES = ["oxmond.bin", "tavi_server", "quelld.bin", "lumo_server"]


def check(condition, what, detail=""):
    status = "ok" if condition else "FAILED"
    print("  %-6s %s" % (status, what), flush=True)
    if not condition:
        FAILURES.append(what)
        if detail:
            print("         " + str(detail).replace("\n", "\n         "), flush=True)
    return condition


def check_equal(actual, expected, what):
    return check(actual == expected, what, "expected %r\nactual   %r" % (expected, actual))


def check_between(value, low, high, what, late=0.0):
    """low <= value <= high + late: late is how late the board ran meanwhile, which only ever
    delays what it does."""
    ok = value is not None and low <= value <= high + late
    return check(ok, "%s: %s within [%g, %g] and the board's %.1f s late"
                 % (what, "%.1f" % value if value is not None else "none", low, high, late))


# --- the board ---------------------------------------------------------------------------------

BOARDS = []


def new_board(as_user=False):
    board = boardtest.Board(OPTS.target, OPTS.build, as_user=as_user,
                            programs=("startup", "startupctl"))
    BOARDS.append(board)
    return board


def add_services(board):
    """Stand-ins of the services the upgrade stops: the machine's sleep under their names."""
    os.makedirs(board.path("services"), exist_ok=True)
    for name in SERVICES:
        subprocess.run(["cp", "/usr/bin/sleep", board.path("services/" + name)], check=True)
    return "".join("/sandbox/state/services/%s 1000 & " % name for name in SERVICES)


def run_board(board, script, options=(), limit=120):
    """Runs script on the board beside the board's ticker (boardtest.TICKER), with the shell
    helpers of boardtest.WAIT_QUEUE."""
    print("board run: %s" % script, flush=True)
    run = board.run(boardtest.TICKER + boardtest.WAIT_QUEUE + script, options, limit, echo=True)
    print("board exit status %d" % run.rc, flush=True)
    return run


def watchdog_events(board):
    events = []
    for line in board.read("watchdog.log").splitlines():
        fields = line.split()
        events.append((float(fields[0]), fields[1], fields[2:]))
    return events


def keepalive_times(board):
    return [t for t, event, _ in watchdog_events(board) if event == "keepalive"]


def largest_gap(times):
    return max((b - a for a, b in zip(times, times[1:])), default=None)


def check_fed_throughout(board, what, largest=2.5):
    feeds = keepalive_times(board)
    check(len(feeds) > 10, "%s: the watchdog was fed (%d keep-alives)" % (what, len(feeds)))
    gap = largest_gap(feeds)
    late = boardtest.largest_lateness(board, feeds[0], feeds[-1]) if feeds else 0.0
    check(gap is not None and gap < largest + late,
          "%s: largest gap between keep-alives %.2f s below %g s and the board's %.2f s late"
          % (what, gap or -1, largest, late))


def markers(board):
    return sorted(os.listdir(board.path("mnt/dblog/log")))


def check_rebooted(run, how):
    check_equal(run.rc, 0, "launcher exit status after the reboot")
    check_equal(run.lines[-1][1] if run.lines else None, "board: rebooted (%s)" % how,
                "the board rebooted with %s" % how)


# --- packages ----------------------------------------------------------------------------------

def need_fwpack():
    if not os.path.isfile(OPTS.fwpack) or not os.access(OPTS.fwpack, os.X_OK):
        boardtest.skip("no fwpack at %s (it is built by the host32 preset)" % OPTS.fwpack)


def make_parts(board, names=None):
    names = names or [name for name, _ in PARTS]
    parts = {}
    os.makedirs(board.path("../parts"), exist_ok=True)
    for name in names:
        data = os.urandom(PART_SIZES[name])
        parts[name] = data
        with open(os.path.join(board.top, "parts", name + ".bin"), "wb") as f:
            f.write(data)
    return parts


def pack(board, parts, key=None):
    out = os.path.join(board.top, "package.bin")
    cmd = [OPTS.fwpack, "pack", "-o", out]
    for name in parts:
        cmd += ["--" + name, os.path.join(board.top, "parts", name + ".bin")]
    if key:
        cmd += ["--sign", key]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def corrupt_part(package, plain):
    """Flips one byte of a part's plain tail (the bytes after its enciphered first 4096)."""
    probe = plain[4096:4096 + 64]
    at = package.find(probe)
    assert at > 0, "the part's plain tail is not in the package"
    data = bytearray(package)
    data[at + 10] ^= 0x01
    return bytes(data)


# --- journal -----------------------------------------------------------------------------------

def stop_services_journal():
    lines = ["killall -9 oxmond.bin", "sync", "killall -9 tavi_server", "killall -9 quelld.bin",
             "killall -9 hostapd", "killall -9 udhcpd", "killall -9 pppd", "killall -9 chat",
             "killall -9 lumo_server", "killall -9 telnetd"]
    # ps and grep of one pipeline run side by side: their order is either.
    lines += [{"ps", "grep " + name} for name in
              ("tavi_server", "quelld.bin", "oxmond.bin", "lumo_server")]
    return lines + ["sync", "umount -l /opt", "umount -l /mnt/nand"]


def flash_journal(images):
    return ["ubiupdatevol /dev/ubi0_1 %s/app.bin" % images,
            "ubiupdatevol /dev/ubi0_2 %s/extend.bin" % images,
            "flash_eraseall /dev/mtd/mtd7", "nandwrite -p /dev/mtd/mtd7 %s/kernel.bin" % images,
            "flash_eraseall /dev/mtd/mtd8", "nandwrite -p /dev/mtd/mtd8 %s/rootfs.bin" % images,
            "flash_eraseall /dev/mtd/mtd4", "nandwrite -p /dev/mtd/mtd4 %s/uboot.bin" % images]


def match_journal(journal, expected):
    """The journal line by line against the expected items (a line, or a set of lines in any
    order); returns the first difference or None."""
    at = 0
    for item in expected:
        group = item if isinstance(item, set) else {item}
        got = set(journal[at:at + len(group)])
        if got != group:
            return "line %d: expected %s, got %s" % (at + 1, sorted(group),
                                                      journal[at:at + len(group)])
        at += len(group)
    if at != len(journal):
        return "unexpected lines from %d on: %s" % (at + 1, journal[at:])
    return None


def check_journal(board, expected):
    journal = board.journal()
    difference = match_journal(journal, expected)
    check(difference is None, "the journal holds the upgrade's commands in order",
          "%s\njournal:\n%s" % (difference, "\n".join(journal)))


def check_flashed(board, parts):
    for name, device in PARTS:
        content = board.read(device[1:], "rb")
        image = parts[name]
        if device.startswith("/dev/ubi"):
            check(content == image, "%s holds the plain %s image byte for byte" % (device, name))
        else:
            check(content[:len(image)] == image and
                  content[len(image):] == b"\xff" * (len(content) - len(image)),
                  "%s holds the plain %s image byte for byte, erased after it" % (device, name))


def check_nothing_flashed(board):
    for name, device in PARTS:
        content = board.read(device[1:], "rb")
        erased = content == b"" if device.startswith("/dev/ubi") else set(content) == {0xff}
        check(erased, "%s is untouched" % device)


# --- scenarios ---------------------------------------------------------------------------------

def startup_lines_check(run, clock_lines=()):
    """The start-up's lines in order, with what each clock check prints."""
    text = [line for _, line in run.lines if not line.startswith("board: ")]
    expected = (['Current net("eth0") Para:'] + list(clock_lines) +
                ["startup.bin timeout = 60, msgid_wdt = N", ""] + list(clock_lines) +
                ["Startup done, loop forever!"])
    got = [re.sub(r"msgid_wdt = \d+$", "msgid_wdt = N", line) for line in text[:len(expected)]]
    check_equal(got, expected, "the start-up lines")


def scenario_boot():
    board = new_board()
    # The queues and the threads are looked at once they are there: both queues, then both
    # SCHED_RR threads (field 41 of a task's stat, 2), or as an ordinary user three tasks.
    threads = ("rr() { for t in /proc/$pid/task/*; do awk '{ sub(/.*\\) /, \"\"); print $39 }'"
               " $t/stat; done 2>/dev/null | grep -c '^2$'; };"
               + (" ready() { [ $(rr) -ge 2 ]; };" if os.geteuid() == 0 else
                  " ready() { [ $(ls /proc/$pid/task | wc -l) -ge 3 ]; };"))
    script = (threads + " startup & pid=$!; wait_queue 0x%x; wait_queue 0x%x; n=0;"
              " until ready || [ $n -ge 600 ]; do n=$((n + 1)); sleep 0.1; done;"
              " cat /proc/sysvipc/msg > /sandbox/state/queues;"
              " for t in /proc/$pid/task/*; do cat $t/stat; echo; done > /sandbox/state/tasks;"
              " sleep 25; exit 0" % (KEY_WDT, KEY_STARTUP))
    run = run_board(board, script, limit=90)
    check_equal(run.rc, 0, "the board ran until the script ended")
    startup_lines_check(run)
    check("System time ERROR" not in run.output and "hwclock -w" not in board.journal(),
          "a clock in range is left alone")
    keys = {int(row.split()[0]) & 0xffffffff for row in board.read("queues").splitlines()[1:]}
    check_equal(keys, {KEY_WDT, KEY_STARTUP}, "both queues exist")
    events = watchdog_events(board)
    check_equal([e[1:] for e in events[:2]], [("open", []), ("settimeout", ["60"])],
                "the watchdog is opened and armed with 60 s")
    feeds = keepalive_times(board)
    check(len(feeds) >= 20, "fed about once a second (%d keep-alives in ~25 s)" % len(feeds))
    if len(feeds) >= 2:
        # The upper bounds grow by how late the board ran: on average per interval, at most
        # for the largest gap.
        mean = (feeds[-1] - feeds[0]) / (len(feeds) - 1)
        per_feed = boardtest.lateness(board, feeds[0], feeds[-1], 1) / (len(feeds) - 1)
        check(0.9 <= mean <= 1.2 + per_feed, "mean interval between keep-alives %.3f s (the "
              "board %.3f s late per interval)" % (mean, per_feed))
        late = boardtest.largest_lateness(board, feeds[0], feeds[-1])
        check(largest_gap(feeds) < 2.0 + late, "largest gap %.2f s (the board at most %.2f s "
              "late)" % (largest_gap(feeds), late))
        check_between(feeds[0] - events[1][0], 0.8, 2.0, "first keep-alive after arming",
                      boardtest.largest_lateness(board, events[1][0], feeds[0] + 0.5))
    if os.geteuid() == 0:
        # Field 41 of a task's stat is its policy; 2 is SCHED_RR.
        policies = [int(l.rsplit(")", 1)[1].split()[38]) for l in
                    board.read("tasks").splitlines() if l.strip()]
        check(policies.count(2) >= 2, "two threads run under SCHED_RR (policies %s)" % policies)


def scenario_clock():
    for epoch, year, reset in ((-86400, 69, True), (2147000000, 138, False)):
        board = new_board()
        run = run_board(board, "startup & sleep 4; exit 0", ["--clock", str(epoch)], limit=60)
        name = "clock at year %d" % (1900 + year)
        startup_lines_check(run, ["System time ERROR: %d." % year,
                                  "Setting default date: 1970.01.01-00:00:00."] if reset else [])
        errors = run.all("System time ERROR: %d." % year)
        defaults = run.all("Setting default date: 1970.01.01-00:00:00.")
        attempts = board.read("clock.log").splitlines()
        hwclock = [l for l in board.journal() if l == "hwclock -w"]
        if reset:
            check_equal((len(errors), len(defaults), len(hwclock)), (2, 2, 2),
                        "%s: checked twice, reset twice and written to the hardware clock" % name)
            check_equal([l.split()[1:] for l in attempts], [["settimeofday", "0.000000"]] * 2,
                        "%s: set to 1970-01-01 00:00:00 UTC (recorded, not applied)" % name)
        else:
            check_equal((len(errors), len(defaults), len(hwclock), len(attempts)), (0, 0, 0, 0),
                        "%s: left alone" % name)
    

def scenario_ordinary_user():
    if not boardtest.can_run_as_user():
        boardtest.skip("needs root to become the ordinary user")
    board = new_board(as_user=True)
    run = run_board(board, "startup & sleep 15; exit 0", limit=60)
    check_equal(run.rc, 0, "the board ran as an ordinary user")
    startup_lines_check(run)
    grants = board.read("sched.log").splitlines()
    check_equal([g.split()[1:] for g in grants], [["granted", "pthread_create", "SCHED_RR", "1"]] * 2,
                "both threads' SCHED_RR granted and recorded")
    check(len(keepalive_times(board)) >= 10, "the watchdog was fed")


def scenario_heartbeats():
    board = new_board()
    script = ("startup & startupctl heartbeat 1 --every 5 & startupctl heartbeat 2 --every 5 &"
              " i=0; while [ $i -lt 27 ]; do startupctl heartbeat 3 --count 1 &&"
              " echo 'heartbeat 3 sent'; i=$((i + 1)); sleep 5; done; sleep 200")
    run = run_board(board, script, limit=330)
    sent = run.all("heartbeat 3 sent")
    check_equal(len(sent), 27, "slot 3 sent its 27 heartbeats")
    reboot = run.first("board: rebooted")
    check(reboot is not None and reboot > 125, "the three clients kept the board up past two "
          "minutes (reboot at %s s)" % ("%.1f" % reboot if reboot else "none"))
    if sent and reboot:
        # The supervision loop's 1 s passes count the minute.
        late = boardtest.lateness(board, run.started + sent[-1], run.started + reboot, 1)
        check_between(reboot - sent[-1], 60, 70, "reboot after slot 3's last heartbeat (s)", late)
    check_rebooted(run, "reboot -f")
    names = markers(board)
    check_equal(len(names), 3, "three marker files")
    counts = {}
    for name in names:
        m = re.fullmatch(r"WDT2_array\[(\d)\]=(\d+)", name)
        if m:
            counts[int(m.group(1))] = int(m.group(2))
    check_equal(counts.get(3), 31, "slot 3's marker shows 31")
    check(counts.get(1, 99) <= 3 and counts.get(2, 99) <= 3,
          "slots 1 and 2 were fed recently (%s)" % counts)
    journal = board.journal()
    check_equal(journal[-4:], ["touch /mnt/dblog/log/WDT2_array[%d]=%d" % (i, counts.get(i, -1))
                               for i in (1, 2, 3)] + ["reboot -f"],
                "the markers in slot order, then reboot -f")
    check("WDT2: Thread_WdtServer:882-wd_array[3]=31" in run.output, "the report of slot 3")
    check_fed_throughout(board, "heartbeats", largest=2.0)


def scenario_no_clients():
    board = new_board()
    run = run_board(board, "startup & sleep 200", limit=150)
    started = run.first("startup.bin timeout = 60")
    reboot = run.first("board: rebooted")
    if started is not None and reboot is not None:
        late = boardtest.lateness(board, run.started + started, run.started + reboot, 1)
        check_between(reboot - started, 68, 76, "reboot after the watchdog thread started (s)",
                      late)
    check_rebooted(run, "reboot -f")
    check_equal(markers(board), ["WDT2_array[%d]=31" % i for i in (1, 2, 3)],
                "markers of all three slots with 31")
    reports = [line for _, line in run.lines if line.startswith("WDT2: ")]
    check_equal(reports, ["WDT2: Thread_WdtServer:882-wd_array[%d]=31" % i for i in (1, 2, 3)],
                "the report lines in slot order")
    text = run.output
    check(text.find("WDT System ERROR, then reboot!!!!!!") > text.find("wd_array[3]=31"),
          "the reboot banner after the report")


def scenario_path_fail():
    board = new_board()
    services = add_services(board)
    script = (services + "startup & wait_queue 0x%x; startupctl update XYZ; sleep 85;"
              " cat /proc/[0-9]*/comm > /sandbox/state/alive 2>/dev/null; exit 0" % KEY_STARTUP)
    run = run_board(board, script, limit=150)
    check_equal(run.rc, 0, "the board stayed up without clients (supervision suspended)")
    check("MSG_STARTUP_UPDATE = XYZ " in run.output, "the request was received")
    # The request line ends in a line feed and a blank, which starts the next line.
    check("  >>> path fail" in [line for _, line in run.lines], "' >>> path fail' printed")
    check_equal(board.journal(), [], "nothing was killed or run")
    alive = board.read("alive").split()
    check_equal(sorted(n for n in alive if n in SERVICES), sorted(SERVICES), "the services still run")
    check_equal(markers(board), [], "no marker files")
    feeds = keepalive_times(board)
    check(feeds and feeds[-1] - feeds[0] > 80, "the watchdog was fed to the end")
    check_fed_throughout(board, "path fail", largest=2.0)


def keyed_board(board):
    """A key pair made for this run, its public half in the board's /etc/firmware/keys (the
    state folder's etc/firmware, laid over /etc); returns the private key and its key ID."""
    name = os.path.join(board.top, "test")
    out = subprocess.run([OPTS.fwpack, "keygen", "--out", name], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    with open(name + ".pub") as f:
        board.write("etc/firmware/keys/test.pub", f.read())
    return name + ".key", re.search(r"key ID ([0-9a-f]{16})", out).group(1)


def upgrade(source, mode="memory", corrupt=None, keyed=False):
    need_fwpack()
    board = new_board()
    parts = make_parts(board)
    key, key_id = keyed_board(board) if keyed else (None, None)
    package = pack(board, parts, key)
    if corrupt:
        package = corrupt_part(package, parts[corrupt])
    options = []
    place = {"MTD": "tmp/tmpfile", "MMC": "mnt/mmc/upgrade/tmpfile", "USB": "usb/upgrade.bin"}
    board.write(place[source], package)
    board.write("mnt/update/stale", "old")
    if source == "USB":
        options.append("--usb")
        board.write("mnt/mmc/upgrade/old.bin", "old")
    if mode == "file":
        options += ["--free-ram", str(len(package) // 2)]
    services = add_services(board)
    run = run_board(board, services + "startup & wait_queue 0x%x; startupctl update %s; sleep 100"
                    % (KEY_STARTUP, source), options, limit=120)
    what = "%s%s %s%s" % ("signed " if keyed else "", source, mode,
                          " with a corrupt " + corrupt if corrupt else "")
    print("checks of %s:" % what, flush=True)
    check_rebooted(run, "busybox reboot -f")
    check("MSG_STARTUP_UPDATE = %s " % source in run.output, "the request was received")
    images = "/mnt/mmc/upgrade" if source == "MMC" else "/tmp"

    expected = stop_services_journal()
    if source == "USB":
        expected.append("mount -o iocharset=cp936 /dev/block/sda1 /vendor")
    if source == "MTD" and mode == "memory":
        expected += ["rm -f /tmp/tmpfile", "sync"]
    written = [name for name, _ in PARTS]
    if corrupt:
        written = written[:[name for name, _ in PARTS].index(corrupt)]
    else:
        expected += ["sync"] + flash_journal(images)
    expected.append("sync")
    if source == "MTD":
        left = sorted([name + ".bin" for name in written] +
                      (["tmpfile"] if mode == "file" else []))
        expected += ["rm -rf " + (" ".join("/tmp/" + n for n in left) if left else "/tmp/*"),
                     "rm -rf /mnt/update/stale"]
    elif source == "USB":
        expected.append("rm -rf /mnt/mmc/upgrade/old.bin")
    expected.append("busybox reboot -f")
    check_journal(board, expected)

    if keyed:
        check("\npackage signature: verified with key ID %s\n" % key_id in run.output,
              "the signature verified with the board's key")
    if corrupt and keyed:
        # The part's bytes are compared with the signed digest before they are deciphered.
        check_nothing_flashed(board)
        check("\n%s SHA-256 differs from the signed digest\n" % corrupt.upper() in run.output
              and "CRCERR" not in run.output, "the digest of %s refused it" % corrupt.upper())
    elif corrupt:
        check_nothing_flashed(board)
        check(re.search(r"\n%s CRCERR,cal\[0x[0-9A-F]+\] shouldbe\[0x[0-9A-F]+\]\n"
                        % corrupt.upper(), run.output) is not None, "the CRC error of %s"
              % corrupt.upper())
        if source == "MMC":
            for name in written:
                check(board.read("mnt/mmc/upgrade/%s.bin" % name, "rb") == parts[name],
                      "the %s image written before the corrupt part stays on the card" % name)
            check(not os.path.exists(board.path("mnt/mmc/upgrade/%s.bin" % corrupt)),
                  "no image of the corrupt part")
    else:
        check_flashed(board, parts)
    if mode == "file":
        largest = max(len(p) for p in parts.values())
        check("Firmware maxLenght = %dBytes" % largest in run.output,
              "file mode sizes the read buffer to the largest part")
    else:
        check("Firmware maxLenght" not in run.output, "memory mode reads no part by part")
    check(("filelen = %d" % len(package) in run.output) == (source == "MTD"),
          "the package length is shown for MTD only")
    if source == "MMC":
        check_equal(sorted(os.listdir(board.path("mnt/mmc/upgrade"))),
                    sorted(["tmpfile"] + [n + ".bin" for n in written]),
                    "MMC leaves the package and its images on the card")
        if not corrupt:
            check_equal([line for _, line in run.lines if "parsed success!" in line],
                        ["/mnt/mmc/upgrade/%s.bin parsed success!" % name for name, _ in PARTS],
                        "each MMC image reported in part order")
    if source == "MTD":
        check_equal(os.listdir(board.path("tmp")) + os.listdir(board.path("mnt/update")), [],
                    "MTD clears /tmp and /mnt/update")
    if source == "USB":
        check_equal(os.listdir(board.path("mnt/mmc/upgrade")), [], "USB clears the card's upgrade folder")
        check_equal(sorted(os.listdir(board.path("tmp"))), sorted(n + ".bin" for n in written),
                    "USB leaves its images in /tmp")
    check_equal(board.read("drop_caches").strip(), "3", "the page cache was dropped")
    check(not any(": no process killed" in line and line.split()[1].rstrip(":") in SERVICES
                  for _, line in run.lines), "the running services were killed")
    check_fed_throughout(board, what, largest=2.0)


def scenario_oversize():
    """A boot loader larger than mtd4 and an extension image larger than its volume, as the
    board's sysfs tells their sizes: the package is refused before any flash tool runs, and mtd4
    keeps the boot loader it had."""
    need_fwpack()
    board = new_board()
    parts = {}
    os.makedirs(os.path.join(board.top, "parts"), exist_ok=True)
    for name, size in (("uboot", 256 * 1024 + 2048), ("kernel", 20000),
                       ("extend", 131 * 129024 + 4096)):
        parts[name] = os.urandom(size)
        with open(os.path.join(board.top, "parts", name + ".bin"), "wb") as f:
            f.write(parts[name])
    package = pack(board, parts)
    old_boot = os.urandom(200 * 1024)
    board.write("dev/mtd/mtd4", old_boot + b"\xff" * (256 * 1024 - len(old_boot)))
    board.write("tmp/tmpfile", package)
    services = add_services(board)
    run = run_board(board, services + "startup & wait_queue 0x%x; startupctl update MTD; sleep 100"
                    % KEY_STARTUP, limit=120)
    print("checks of oversize:", flush=True)
    check_rebooted(run, "busybox reboot -f")
    for line in ("UBOOT image of %d bytes does not fit /dev/mtd/mtd4 of 262144 bytes: nothing is "
                 "flashed" % len(parts["uboot"]),
                 "EXTEND image of %d bytes does not fit /dev/ubi0_2 of %d bytes: nothing is "
                 "flashed" % (len(parts["extend"]), 131 * 129024)):
        check(line in run.output, "startup says: " + line)
    check("Firmware maxLenght" not in run.output and "KERNEL" not in run.output,
          "refused before any part is extracted")
    check_journal(board, stop_services_journal() + [
        "rm -f /tmp/tmpfile", "sync", "sync", "rm -rf /tmp/*", "rm -rf /mnt/update/*",
        "busybox reboot -f"])
    check(board.read("dev/mtd/mtd4", "rb") == old_boot + b"\xff" * (256 * 1024 - len(old_boot)),
          "mtd4 keeps its boot loader")
    check(set(board.read("dev/mtd/mtd7", "rb")) == {0xff}, "/dev/mtd/mtd7 is untouched")
    check(board.read("dev/ubi0_2", "rb") == b"", "/dev/ubi0_2 is untouched")
    check_equal(os.listdir(board.path("tmp")), [], "no image was written")


SCENARIOS = {
    "boot": scenario_boot,
    "clock": scenario_clock,
    "ordinary_user": scenario_ordinary_user,
    "heartbeats": scenario_heartbeats,
    "no_clients": scenario_no_clients,
    "path_fail": scenario_path_fail,
    "mtd_memory": lambda: upgrade("MTD"),
    "mtd_file": lambda: upgrade("MTD", mode="file"),
    "mmc": lambda: upgrade("MMC", mode="file"),
    "usb": lambda: upgrade("USB", mode="file"),
    "corrupt_mtd": lambda: upgrade("MTD", corrupt="rootfs"),
    "corrupt_mmc": lambda: upgrade("MMC", mode="file", corrupt="rootfs"),
    "signed_mtd": lambda: upgrade("MTD", keyed=True),
    "signed_corrupt_mmc": lambda: upgrade("MMC", mode="file", corrupt="rootfs", keyed=True),
    "oversize": scenario_oversize,
}


def main():
    global OPTS
    parser = boardtest.parse_common(__doc__)
    parser.add_argument("--fwpack", required=True, help="the host32 tree's fwpack")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    OPTS = parser.parse_args()
    for program in ("startup", "startupctl"):
        path = os.path.join(OPTS.build, "bin", program)
        if not os.path.isfile(path):
            print("FAILED: %s is not built" % path)
            return 1
    started = time.monotonic()
    try:
        SCENARIOS[OPTS.scenario]()
    finally:
        for board in BOARDS:
            board.close()
    print("%s: %d failed check(s) in %.0f s" % (OPTS.scenario, len(FAILURES),
                                                time.monotonic() - started))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
