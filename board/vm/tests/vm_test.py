#!/usr/bin/env python3
"""End-to-end scenarios of the real supervisor on the board VM (the real kernel, NAND, UBI,
softdog and mtd-utils under qemu-system-arm).

    vm_test.py --build BUILD --fwpack FWPACK [--runs DIR] [--keep] [--day] SCENARIO

Each scenario boots the board from a new flash (the factory's firmware A), runs the device's `startup` and its
clients, lets the board reboot (or the watchdog reset it), boots it again from the same flash
and checks what the first boot left there, through the kernel on the board and with
board/vm/flash.py on the host. Exit status 0 passed, 1 failed, 77 skipped (the VM's packages
or fwpack are missing), 130 interrupted (SIGINT or SIGTERM: the board is stopped and the run's
folder removed).

Each run has a folder under DIR (default BUILD/boardvm/runs), removed when the run passes. A
failed run leaves its logs and the board's console in DIR/failed/SCENARIO.TIME (the last
KEEP_FAILED of them are kept), without the flash and disk images.

Time limits follow the board's own progress: each boot has a budget of the board's own clock
from the moment it is up, and the intervals checked are measured on the board's clock between
the board's own events. Where the board was starved (its clock jumped between two of its 2 s
ticks), a failed check says so.
"""
import argparse
import ctypes
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VM = os.path.dirname(HERE)
sys.path.insert(0, VM)
import flash  # noqa: E402

SKIP = 77
INTERRUPTED = 130
LAUNCH = os.path.join(VM, "launch")
KEEP_FAILED = 3
# What a failed run's folder keeps: its logs and scripts, not the flash and disk images.
KEPT = ("console.log", "boots.log", "launch.log", "scenario.sh")

# Part, size, where it is flashed and how the board reads it back.
PARTS = [("uboot", 131072, "mtd4"), ("kernel", 1048576, "mtd7"), ("rootfs", 2097152, "mtd8"),
         ("app", 1572864, "ubi0_1"), ("extend", 524288, "ubi0_2")]
DEVICE = {"mtd4": "/dev/mtd/mtd4", "mtd7": "/dev/mtd/mtd7", "mtd8": "/dev/mtd/mtd8",
          "ubi0_1": "/dev/ubi0_1", "ubi0_2": "/dev/ubi0_2"}

failures = []


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


# The start of every scenario's script: helpers, and the stamp of the moment in the board's
# uptime, which is the clock of the kernel's log lines too.
PRELUDE = r"""#!/bin/sh
now() { cut -d' ' -f1 /proc/uptime; }
say() { echo "scenario: $* at $(now)"; }
start_startup() { # startup, its output on the console line by line; its pid in STARTUP
    # awk, not a shell loop: a shell reads a pipe a byte at a time, and on a starved board it
    # falls so far behind that the lines before a reboot never reach the console. The
    # file-mode test follows the use of /tmp until the flashing begins.
    ( startup 2>&1 | awk '{ print "startup| " $0; fflush() }
          /^(updater cmd|access app_file error)/ { printf "" > "/run/watch.stop"; close("/run/watch.stop") }' ) &
    until STARTUP=$(pidof startup); do sleep 0.1; done
}
wait_s() { # N: N one-second sleeps, so that a starved board, which runs late, waits longer
    i=0
    while [ $i -lt "$1" ]; do sleep 1; i=$((i + 1)); done
}
ballast() { # MIB: fill RAM (a tmpfs on /run/ballast) until about MIB MiB are free
    free=$(sed -n 's/^MemFree: *\([0-9]*\) kB$/\1/p' /proc/meminfo)
    fill=$((free - $1 * 1024))
    if [ "$fill" -gt 0 ]; then
        mkdir -p /run/ballast
        mount -t tmpfs -o size=$((fill + 1024))k ballast /run/ballast
        dd if=/dev/zero of=/run/ballast/fill bs=1024 count=$fill 2>/dev/null
    fi
    say "ballast of ${fill} KiB: $(sed -n 's/^MemFree: *//p' /proc/meminfo) free"
}
readback() { # NAME SIZE DEVICE: the checksum of the first SIZE bytes
    echo "readback $1 $(head -c "$2" "$3" | sha256sum | cut -d' ' -f1)"
}
"""


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Interrupted(Exception):
    pass


class Run:
    current = None  # the run under way, for the signal handler

    def __init__(self, args, name):
        self.args = args
        self.name = name
        if getattr(args, "runs", None) is None:
            args.runs = os.path.join(os.path.abspath(args.build), "boardvm", "runs")
        os.makedirs(args.runs, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=f"{name}.", dir=args.runs)
        self.state = os.path.join(self.dir, "state")
        os.makedirs(self.state)
        self.output = ""
        self.boots = []
        self.proc = None
        Run.current = self

    def path(self, *p):
        return os.path.join(self.dir, *p)

    def launch(self, scenario, puts=(), boots=2, budget=400, extra=(), new_flash=True):
        """Boots the board up to `boots` times; each boot may run `budget` seconds of the
        board's own clock once it is up. From a new chip, or (new_flash False) from the one
        the state folder holds."""
        script = self.path("scenario.sh")
        with open(script, "w") as f:
            f.write(PRELUDE + scenario)
        os.chmod(script, 0o755)
        cmd = [sys.executable, LAUNCH, "--state", self.state, "--build", self.args.build,
               "--scenario", script, "--boots", str(boots), "--budget", str(budget),
               *(["--new-flash"] if new_flash else []), *extra]
        for src, dest in puts:
            cmd += ["--put", f"{src}:{dest}"]
        start = time.monotonic()
        def child_setup():
            # The launcher stops its board when this test ends, however it ends
            # (PR_SET_PDEATHSIG: SIGTERM).
            ctypes.CDLL(None).prctl(1, int(signal.SIGTERM), 0, 0, 0)

        # In a process group of its own: a Ctrl-C reaches this test, which stops the board.
        p = self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         text=True, process_group=0, preexec_fn=child_setup)
        out = []
        with open(self.path("launch.log"), "w") as log:
            for line in p.stdout:
                out.append(line)
                log.write(line)
                if line.startswith("boardvm:") or (self.args.day and line.startswith("scenario:")):
                    print("  " + line.rstrip(), flush=True)
        p.wait()
        self.proc = None
        self.seconds = time.monotonic() - start
        if p.returncode == 125:
            print("  " + "".join(out).strip().replace("\n", "\n  "), flush=True)
        try:
            with open(os.path.join(self.state, "console.log"), errors="replace") as f:
                self.output = f.read()
            with open(os.path.join(self.state, "boots.log")) as f:
                self.boots = [line.split()[1] for line in f if line.strip()]
        except FileNotFoundError:
            pass  # the board never started; the checks say what is missing
        return p.returncode

    def boot_output(self, n):
        parts = re.split(r"^==== boardvm: boot \d+\n", self.output, flags=re.M)
        return parts[n] if n < len(parts) else ""

    def stop(self):
        """Stops the board under way (on a signal) and removes the run's folder."""
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def print_console_tail(self, lines=15):
        """The last lines the board printed (its clock lines left out), for a log that is all
        a reader of a failed run may have."""
        text = getattr(self, "output", "")
        tail = [line for line in text.splitlines() if not line.startswith("clock: ")][-lines:]
        if tail:
            print("  the board's console ended with:\n    " + "\n    ".join(tail), flush=True)

    def close(self):
        Run.current = None
        if self.args.keep:
            print(f"  the run's folder is kept: {self.dir}")
        elif failures:
            self.print_console_tail()
            print(f"  the failed run's logs are kept in {keep_failed(self)} (the last "
                  f"{KEEP_FAILED} failed runs are kept)")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def keep_failed(run):
    """Moves the run's logs to the folder of failed runs, drops the rest, and keeps only the
    last KEEP_FAILED failed runs; returns the folder."""
    dest = keep_logs(run.args.runs, run.name, {"": (run.dir, run.state)})
    shutil.rmtree(run.dir, ignore_errors=True)
    return dest


def keep_logs(runs, name, boards):
    """A folder of failed runs under `runs` for the run `name`, with the logs (KEPT) of each of
    its boards, {subfolder: (folders the logs are in)}, and never a flash image; only the last
    KEEP_FAILED failed runs stay. Returns the folder."""
    failed = os.path.join(runs, "failed")
    os.makedirs(failed, exist_ok=True)
    dest = os.path.join(failed, f"{name}.{time.strftime('%Y%m%d-%H%M%S')}")
    n = 1
    while os.path.exists(dest + (f".{n}" if n > 1 else "")):
        n += 1
    dest += f".{n}" if n > 1 else ""
    os.makedirs(dest)
    for sub, folders in boards.items():
        os.makedirs(os.path.join(dest, sub), exist_ok=True)
        for folder in folders:
            for log in KEPT:
                src = os.path.join(folder, log)
                if os.path.isfile(src):
                    shutil.move(src, os.path.join(dest, sub, log))
    runs = sorted((os.path.join(failed, d) for d in os.listdir(failed)), key=os.path.getmtime)
    for old in runs[:-KEEP_FAILED]:
        shutil.rmtree(old, ignore_errors=True)
    return dest


def clock_jumps(text, start=None, end=None):
    """Where the board's clock jumped between two of its 2 s ticks ("clock: T" lines): the
    board itself was starved. A list of (board time, seconds lost)."""
    ticks = [float(t) for t in re.findall(r"^clock: ([0-9]+\.[0-9]+)$", text, re.M)]
    out = []
    for a, b in zip(ticks, ticks[1:]):
        if b - a > 3.5 and (start is None or b > start) and (end is None or a < end):
            out.append((b, b - a - 2))
    return out


def lateness(text, start, end, wakes_per_s=0.5):
    """How late the board ran between start and end, in seconds of its own clock, for a program
    that wakes wakes_per_s times a second: each of the board's 2 s ticks in the window came late
    by what it took beyond the boot's quickest tick, and every wake-up of the program is taken to
    come as late as a tick on average. A board that the machine starves keeps its clock but runs
    its programs late, so what it was to do in the window (a supervision loop's passes, a reboot
    command) comes late by about as much."""
    ticks = [float(t) for t in re.findall(r"^clock: ([0-9]+\.[0-9]+)$", text, re.M)]
    gaps = [(b, b - a) for a, b in zip(ticks, ticks[1:])]
    if not gaps or start is None or end is None:
        return 0.0
    quickest = min(g for _, g in gaps)
    late = [g - quickest for b, g in gaps if start < b <= end]
    if not late:
        return 0.0
    return sum(late) / len(late) * (end - start) * wakes_per_s


def starvation(text, start, end):
    """A note for a failed interval check: how the board was starved between start and end."""
    jumps = clock_jumps(text, start, end)
    if not jumps:
        return ""
    return ("; the board was starved: its clock jumped " + ", ".join(
        f"{lost:.1f} s at {at:.1f} s" for at, lost in jumps[:5])
        + (f" and {len(jumps) - 5} more times" if len(jumps) > 5 else ""))


# The parts the board boots from: the package carries the build's own images of them.
BOOT_IMAGES = ("uboot", "kernel", "rootfs")


def make_parts(run, sizes=None):
    """The package's parts: the boot loader, kernel and root file system are this build's boot
    images as firmware B (the board boots them after the upgrade), the app and extension
    images random bytes; a part that sizes names is random bytes of that size."""
    images = load_launch().firmware_images(run.args.build, "B")
    parts = {}
    for name, size, _ in PARTS:
        if name in BOOT_IMAGES and name not in (sizes or {}):
            with open(os.path.join(images, name + ".img"), "rb") as f:
                data = f.read()
        else:
            data = os.urandom((sizes or {}).get(name, size))
        with open(run.path(name + ".bin"), "wb") as f:
            f.write(data)
        parts[name] = data
    return parts


def pack(run, parts, out):
    cmd = [run.args.fwpack, "pack", "-o", out]
    for name in parts:
        cmd += ["--" + name, run.path(name + ".bin")]
    subprocess.run(cmd, check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


def corrupt_part(package, plain):
    """Flips one byte of a part's plain tail (the bytes after its enciphered first 4096)."""
    at = package.find(plain[4096:4096 + 64])
    assert at > 0, "the part's plain tail is not in the package"
    data = bytearray(package)
    data[at + 10] ^= 0x01
    return bytes(data)


def tstamp(pattern, text):
    """The uptime of the first line matching pattern: a kernel line's [ T] or a 'at T'."""
    m = re.search(pattern, text, re.M)
    if not m:
        return None
    start = text.rfind("\n", 0, m.start()) + 1
    line = text[start:text.find("\n", m.end())]
    # The kernel's stamp right before the match: on the console a kernel line may follow a
    # program's unfinished line ("startup| ...=1[   91.04] reboot: Restarting system").
    k = re.search(r"\[\s*([0-9.]+)\]\s*$", text[start:m.start()]) or \
        re.match(r"\[\s*([0-9.]+)\]", line)
    if k:
        return float(k.group(1))
    a = re.search(r" at ([0-9.]+)", line)
    return float(a.group(1)) if a else None


# --- upgrades ----------------------------------------------------------------------------------

# The use of a file system on the board, followed by a small program of this test: statfs every
# millisecond until a stop file appears, a line whenever the use passes the highest seen by 256 KiB
# or more, and the peak at the end. A shell loop on the board samples too seldom (a tenth of a
# second) to see an image that lives a few milliseconds before its package bytes are given back.
TMP_WATCH_C = r"""
#include <stdio.h>
#include <sys/statfs.h>
#include <unistd.h>
int main(int argc, char **argv) {
    long long peak = -1, shown = -(1 << 30);
    struct statfs fs;
    if (argc != 3) return 2;
    while (access(argv[2], F_OK) != 0) {
        if (statfs(argv[1], &fs) == 0) {
            long long used = (long long)(fs.f_blocks - fs.f_bfree) * fs.f_bsize / 1024;
            if (used > peak) peak = used;
            if (used >= shown + 256) {
                shown = used;
                printf("tmp use %lld KiB\n", used);
                fflush(stdout);
            }
        }
        usleep(1000);
    }
    printf("tmp peak %lld KiB\n", peak);
    return 0;
}
"""


def tmp_watch(run):
    src, out = run.path("tmp-watch.c"), run.path("tmp-watch")
    with open(src, "w") as f:
        f.write(TMP_WATCH_C)
    subprocess.run(["arm-linux-gnueabihf-gcc", "-static", "-O2", "-o", out, src], check=True)
    return out


def upgrade(args, source, mode="memory", corrupt=None, sizes=None):
    run = Run(args, f"{source.lower()}_{mode}")
    parts = make_parts(run, sizes)
    package = pack(run, parts, run.path("package"))
    if corrupt:
        package = corrupt_part(package, parts[corrupt])
        with open(run.path("package"), "wb") as f:
            f.write(package)
    puts, extra = [], []
    if source == "MTD" and mode == "file":
        # A board short of RAM, without swap: 128 MiB, and the package comes from the SD card
        # (not the initramfs, which is RAM) into /tmp, where it takes so much that free RAM is
        # below its length when startup asks. Reading part by part, the images go to /tmp beside
        # the package; what keeps that from filling the RAM is the upgrade's own giving back.
        launch_mod = load_launch()
        img = os.path.join(run.state, "mmc.img")
        launch_mod.make_disk(img, launch_mod.MMC_SIZE, "MMC")
        launch_mod.mtools("mcopy", "-i", launch_mod.disk_image_arg(img), run.path("package"),
                          "::package")
        extra += ["--mmc", "--memory", "128"]
        # The board's other programs are stood in for by a ballast in RAM that leaves about
        # 28 MiB free once the package is in /tmp: less than the package, enough for one part
        # and its image. (The chip is outside the board's RAM, so without it a 128 MiB board
        # has more free RAM than the package's length.)
        place = ("cp /mnt/mmc/package /tmp/tmpfile && sync && echo 3 > /proc/sys/vm/drop_caches"
                 " && ballast 28")
    elif source == "MTD":
        puts.append((run.path("package"), "package"))
        place = "cp /board/input/package /tmp/tmpfile"
    elif source == "MMC":
        # The package is on the SD card before the board starts, put there on this machine.
        sys.path.insert(0, VM)
        launch_mod = load_launch()
        img = os.path.join(run.state, "mmc.img")
        launch_mod.make_disk(img, launch_mod.MMC_SIZE, "MMC")
        card = launch_mod.disk_image_arg(img)
        launch_mod.mtools("mmd", "-i", card, "::upgrade")
        launch_mod.mtools("mcopy", "-i", card, run.path("package"), "::upgrade/tmpfile")
        extra.append("--mmc")
        place = "ls -l /mnt/mmc/upgrade"
    else:
        launch_mod = load_launch()
        img = os.path.join(run.state, "usb.img")
        launch_mod.make_disk(img, launch_mod.USB_SIZE, "USB")
        launch_mod.mtools("mcopy", "-i", launch_mod.disk_image_arg(img), run.path("package"),
                          "::upgrade.bin")
        extra.append("--usb")
        place = "ls -l /dev/block"
    watch = ""
    if source == "MTD" and mode == "file":
        puts.append((tmp_watch(run), "tmp-watch"))
        watch = "/board/input/tmp-watch /tmp /run/watch.stop &"
    readbacks = "\n".join(f"    readback {n} {len(parts[n])} {DEVICE[d]}" for n, _, d in PARTS
                          if n in parts)
    scenario = rf"""
if [ "$BOOT" = 1 ]; then
    {place}
    setprop camera.upgrade.before "{source} {mode}"
    say "getprop camera.upgrade.before: $(getprop camera.upgrade.before)"
    start_startup
    for slot in 1 2 3; do startupctl heartbeat $slot --every 5 & done
    say "startup and three heartbeat clients started"
    sleep 4
    {watch}
    say "requesting the upgrade: startupctl update {source}"
    startupctl update {source}
    wait_s 150
    say "no reboot"
else
    say "second boot; getprop camera.upgrade.before: $(getprop camera.upgrade.before)"
{readbacks}
    ls /tmp /mnt/mmc/upgrade 2>/dev/null | sed 's/^/left: /'
fi
"""
    rc = run.launch(scenario, puts, extra=extra)
    first, second = run.boot_output(1), run.boot_output(2)
    what = f"{source} {mode}" + (f" with a corrupt {corrupt}" if corrupt else "")
    check(rc == 0 and run.boots == ["reboot", "poweroff"],
          f"{what}: the upgrade reboots the board and it boots again ({run.boots}, status {rc})")
    check(f"MSG_STARTUP_UPDATE = {source}" in first, f"{what}: startup took the request")
    if mode == "file":
        check("Firmware maxLenght" in first, f"{what}: the package was read part by part")
    if source == "MTD" and mode == "file":
        seen = re.search(r"Memeroy Info Total:\d+, Free:(\d+)", first)
        check(seen is not None and int(seen.group(1)) < len(package),
              f"{what}: free RAM ({seen.group(1) if seen else '?'} bytes) was below the package's"
              f" length ({len(package)}) on a board without swap")
        check(not re.search(r"Out of memory|oom-kill|invoked oom", first),
              f"{what}: the OOM killer never ran")
        # The peak line comes when the flashing begins; without it, the highest use seen.
        seen_kib = [int(k) for k in re.findall(r"^tmp (?:use|peak) (\d+) KiB$", first, re.M)]
        peak = max(seen_kib, default=0) * 1024
        largest = max(len(p) for p in parts.values())
        check(0 < peak < len(package) + largest + (1 << 20),
              f"{what}: /tmp never held much more than the package and one image "
              f"(peak {peak >> 10} KiB; package {len(package) >> 10} KiB, largest image "
              f"{largest >> 10} KiB, all images {sum(map(len, parts.values())) >> 10} KiB)")
        print(f"  figures: /tmp peak {peak / (1 << 20):.1f} MiB against a package of "
              f"{len(package) / (1 << 20):.1f} MiB ({peak / len(package):.2f} of it), with "
              f"{int(seen.group(1)) / (1 << 20) if seen else 0:.1f} MiB free RAM at the start",
              flush=True)
    elif source == "MTD":
        check("Firmware maxLenght" not in first, f"{what}: the package was read whole")
    check(f"second boot; getprop camera.upgrade.before: {source} {mode}" in second,
          f"{what}: the property set before the upgrade is still there after the reboot")
    back = dict(re.findall(r"^readback (\w+) ([0-9a-f]{64})", second, re.M))
    flashed = [n for n, _, _ in PARTS] if not corrupt else []
    for name, _, dev in PARTS:
        if name not in parts:
            continue
        if name in flashed:
            check(back.get(name) == sha(parts[name]),
                  f"{what}: {DEVICE[dev]} holds the new {name} image, read by the board")
            with open(os.path.join(run.state, "nand.img"), "rb") as f:
                host = (flash.read_mtd(f, int(dev[3:]))[:len(parts[name])] if dev.startswith("mtd")
                        else flash.read_ubi(f, int(dev[5:]), len(parts[name])))
            check(host == parts[name], f"{what}: {dev} of the flash image holds it, read here")
        else:
            check(back.get(name) not in (None, sha(parts[name])),
                  f"{what}: nothing was flashed to {DEVICE[dev]}")
    if source == "MMC" and not corrupt:
        # The card, read here: the upgrade leaves its package and image files on it.
        out = run.path("card-app.bin")
        launch_mod.mtools("mcopy", "-n", "-i", launch_mod.disk_image_arg(img), "::upgrade/app.bin", out)
        with open(out, "rb") as f:
            check(f.read() == parts["app"], f"{what}: the app image stays on the SD card")
    if corrupt:
        check(re.search(r"%s CRCERR" % corrupt.upper(), first) is not None,
              f"{what}: the CRC error of {corrupt.upper()} is reported")
        check("updater cmd" not in first, f"{what}: no flash tool ran")
    else:
        for cmd in ("ubiupdatevol /dev/ubi0_1", "ubiupdatevol /dev/ubi0_2  ",
                    "nandwrite -p /dev/mtd/mtd7", "nandwrite -p /dev/mtd/mtd8",
                    "nandwrite -p /dev/mtd/mtd4"):
            check(f"updater cmd ={cmd}" in first, f"{what}: startup ran '{cmd.strip()} ...'")
        check(not re.search(r"^startup\| .*(error|rror!)", first, re.M | re.I),
              f"{what}: the real tools reported no error")
    report(run)
    run.close()


def load_launch():
    import importlib.machinery
    import types
    loader = importlib.machinery.SourceFileLoader("boardvm_launch", LAUNCH)
    mod = types.ModuleType("boardvm_launch")
    mod.__file__ = LAUNCH
    loader.exec_module(mod)
    return mod


def report(run):
    up = [tstamp(r"^board: boot \d+ up", run.boot_output(n)) for n in (1, 2)]
    print(f"  figures: {run.seconds:.0f} s in all; board up at "
          + ", ".join(f"{u:.1f} s" for u in up if u is not None) + " of each boot", flush=True)


# --- the watchdog ------------------------------------------------------------------------------

def silent_client(args):
    run = Run(args, "silent")
    scenario = r"""
if [ "$BOOT" = 1 ]; then
    start_startup
    startupctl heartbeat 1 --every 5 &
    startupctl heartbeat 2 --every 5 &
    say "startup and clients 1 and 2 started"
    startupctl heartbeat 3 --every 5 --count 4
    say "client 3 sent its last heartbeat"
    wait_s 150
    say "no reboot"
else
    ls /mnt/dblog/log | sed 's/^/marker: /'
fi
"""
    rc = run.launch(scenario, budget=200)
    first, second = run.boot_output(1), run.boot_output(2)
    check(rc == 0 and run.boots == ["reboot", "poweroff"],
          f"the silent client's board reboots and boots again ({run.boots}, status {rc})")
    started = tstamp(r"^scenario: startup and clients 1 and 2 started", first)
    last = tstamp(r"^scenario: client 3 sent its last heartbeat", first)
    reboot = tstamp(r"reboot: Restarting system", first)
    gap = reboot - last if last is not None and reboot is not None else None
    # A starved board runs late, never early: the upper bound grows by how late it ran.
    late = lateness(first, last, reboot, wakes_per_s=1)  # the supervision loop's 1 s passes
    ok = gap is not None and 62 <= gap <= 64.5 + late
    note = ""
    if not ok:
        note = starvation(first, started, reboot)
        if started is not None and last is not None and last - started > 17:
            # Four heartbeats 5 s apart take 15 s on a board that keeps time.
            note += f"; client 3's four heartbeats took {last - started:.1f} s (15 s on time)"
    check(ok, f"the board reboots 62 to 64 s after the last heartbeat of slot 3, on the board's "
              f"clock ({gap}; the board ran {late:.1f} s late meanwhile){note}")
    for slot, count in ((1, r"\d"), (2, r"\d"), (3, "31")):
        check(re.search(rf"^marker: WDT2_array\[{slot}\]={count}$", second, re.M) is not None,
              f"the marker of slot {slot} survived the reboot in /mnt/dblog/log")
    print(f"  figures: {run.seconds:.0f} s in all; reboot {gap:.2f} s after the last heartbeat,"
          f" the board {late:.1f} s late meanwhile" if gap else f"  figures: {run.seconds:.0f} s",
          flush=True)
    run.close()


def stopped_startup(args):
    run = Run(args, "sigstop")
    scenario = r"""
if [ "$BOOT" = 1 ]; then
    start_startup
    for slot in 1 2 3; do startupctl heartbeat $slot --every 5 & done
    sleep 20
    kill -STOP $STARTUP
    say "startup stopped"
    wait_s 150
    say "no reset"
else
    say "second boot; $(getprop camera.none fine)"
fi
"""
    rc = run.launch(scenario, budget=200)
    first = run.boot_output(1)
    check(rc == 0 and run.boots == ["watchdog", "poweroff"],
          f"softdog resets the board and it boots again ({run.boots}, status {rc})")
    stop = tstamp(r"^scenario: startup stopped", first)
    reset = tstamp(r"softdog: Initiating system reboot", first)
    gap = reset - stop if stop is not None and reset is not None else None
    late = lateness(first, stop, reset)
    ok = gap is not None and 58.5 <= gap <= 60.5 + late
    check(ok, f"the reset comes 60 s after the last keep-alive, on the board's clock ({gap} s "
              f"after the stop; the board ran {late:.1f} s late meanwhile)"
              + ("" if ok else starvation(first, stop - 5 if stop else None, reset)))
    check("reboot: Restarting system" not in first, "no reboot command ran")
    check("second boot; fine" in run.boot_output(2), "the board runs again after the reset")
    print(f"  figures: {run.seconds:.0f} s in all; reset {gap:.2f} s after the stop"
          if gap else f"  figures: {run.seconds:.0f} s", flush=True)
    run.close()


def oversize(args):
    """A boot loader image larger than its partition and an extension image larger than its
    volume: startup refuses the package before anything is erased or written, and the board
    reboots with every partition and volume as it was."""
    run = Run(args, "oversize")
    # mtd4 is 256 KiB; the extension volume is 131 logical blocks of 126 KiB.
    parts = make_parts(run, {"uboot": 256 * 1024 + 2048, "extend": 131 * 129024 + 4096})
    pack(run, parts, run.path("package"))
    # The boot loader the board runs before the upgrade: the factory's firmware A in mtd4.
    with open(os.path.join(load_launch().firmware_images(args.build, "A"), "uboot.img"), "rb") as f:
        old_boot = f.read()
    sums = "\n".join(f"    readback {d} {size} /dev/mtd/{d}"
                     for d, size in (("mtd4", 262144), ("mtd7", 7 << 20), ("mtd8", 12 << 20)))
    scenario = rf"""
if [ "$BOOT" = 1 ]; then
    echo before > /opt/marker; echo before > /mnt/nand/marker; sync
{sums}
    cp /board/input/package /tmp/tmpfile
    start_startup
    for slot in 1 2 3; do startupctl heartbeat $slot --every 5 & done
    sleep 4
    startupctl update MTD
    wait_s 150
else
{sums}
    echo "markers: $(cat /opt/marker) $(cat /mnt/nand/marker)"
fi
"""
    # The second boot is from the flash: the boot loader of the launcher boots only when mtd4,
    # mtd7 and mtd8 still hold good images.
    rc = run.launch(scenario, [(run.path("package"), "package")])
    first, second = run.boot_output(1), run.boot_output(2)
    check(rc == 0 and run.boots == ["reboot", "poweroff"],
          f"the board reboots after the refused package ({run.boots}, status {rc})")
    for name, part, room in (("UBOOT", "uboot", 262144), ("EXTEND", "extend", 131 * 129024)):
        line = (f"startup| {name} image of {len(parts[part])} bytes does not fit "
                f"{DEVICE['mtd4' if part == 'uboot' else 'ubi0_2']} of {room} bytes: "
                "nothing is flashed")
        check(line in first, f"startup names the part, its length and the room: {line[9:]}")
    check(not re.search(r"^startup\| .*(updater cmd|Erasing|nandwrite|ubiupdatevol)", first, re.M),
          "no flash tool ran: nothing was erased or written")
    before = dict(re.findall(r"^readback (\w+) ([0-9a-f]{64})", first, re.M))
    after = dict(re.findall(r"^readback (\w+) ([0-9a-f]{64})", second, re.M))
    with open(os.path.join(run.state, "nand.img"), "rb") as f:
        boot_here = flash.read_mtd(f, 4)[:len(old_boot)]
    check(boot_here == old_boot and after.get("mtd4") == before.get("mtd4") is not None,
          "mtd4 keeps the boot loader it had (read by the board and here)")
    for d in ("mtd7", "mtd8"):
        check(after.get(d) == before.get(d) is not None, f"{DEVICE[d]} is as it was")
    check("markers: before before" in second and "holds no file system" not in second,
          "the app and extension volumes keep their file systems and files")
    run.close()


# --- the camera ------------------------------------------------------------------------------

CAMERA_RAMP = ("4", "30000:1500", "1024:768")
SENSOR_INI = "[SENSOR1]\nLIB = libsc2335_mipi.so\nIQ_FILE_NAME = sc2335_iq.xml\nMCLK = ISP_27M\n"


def session_events(lines, config):
    """The register transfers, steps and frames of an ispsim timeline, without their sequence
    numbers and with the configuration's path as CONFIG: what must not depend on the machine."""
    out = []
    for line in lines:
        m = re.match(r"\d+ (bus|step|frame) +(.*)$", line)
        if m:
            out.append(f"{m.group(1)} {m.group(2).replace(config, 'CONFIG')}")
    return out


def host_session(args, run):
    """The same session under qemu-arm here, with the build's own libraries."""
    config = run.path("sensor.ini")
    with open(config, "w") as f:
        f.write(SENSOR_INI)
    lib = os.path.join(args.build, "lib")
    frames, exposure, gain = CAMERA_RAMP
    done = subprocess.run(
        ["qemu-arm", os.path.join(args.build, "bin/ispsim"), "--lib", os.path.join(lib, "libquorel.so"),
         "--bus-model", os.path.join(lib, "libsc2335_model.so"), "--init", "--frames", frames,
         "--exposure", exposure, "--gain", gain, config],
        env=dict(os.environ, ISP_PLUGIN_DIR=lib), capture_output=True, text=True, timeout=60)
    return done.returncode, session_events(done.stdout.splitlines(), config)


def camera(args):
    """ispsim on the real kernel with the device's staged libquorel and SC2335 plug-in: the probe
    finds sensor 0xcb14, the init and the ramp run, each frame applies what was requested, and
    the session is the one that runs here; a sensor answering another id is refused."""
    missing = load_launch().missing_camera(args.build)
    if missing:
        print("SKIP: the camera session needs " + "; ".join(missing))
        sys.exit(SKIP)
    run = Run(args, "camera")
    frames, exposure, gain = CAMERA_RAMP
    scenario = rf"""
/etc/board/camera-session {frames} {exposure} {gain}
echo "session status $?"
sed 's/^/timeline| /' /tmp/camera/timeline
/etc/board/camera-session 2 {exposure} {gain} id=cb15
echo "mismatch status $?"
"""
    rc = run.launch(scenario, boots=1, budget=100, extra=["--camera"])
    out = run.boot_output(1)
    check(rc == 0 and run.boots == ["poweroff"], f"the board runs the camera and powers off "
          f"({run.boots}, status {rc})")
    sessions = re.split(r"^session status \d+$", out, flags=re.M)
    good, bad = sessions[0], sessions[-1]
    check("session status 0" in out, "ispsim completes the session on the board")
    check(re.search(r"^camera\| probe -> 0, sensor id 0x0000cb14$", good, re.M) is not None,
          "the probe finds sensor 0xcb14 through the staged libquorel and plug-in")
    check("camera| init -> 0" in good, "the sensor is initialised")
    applied = re.findall(r"^camera\| frame (\d+): exposure (\d+) us, gain (\d+) -> sc2335: "
                         r"streaming exposure ([0-9.]+) us .* gain ([0-9.]+)x$", good, re.M)
    check([int(f[0]) for f in applied] == list(range(1, int(frames) + 1)),
          f"one frame line per frame of the ramp ({len(applied)})")
    for n, want_us, want_gain, got_us, got_gain in applied:
        # Within one exposure unit (29630 us / 2000) and the coarsest gain step of the ramp.
        check(abs(float(got_us) - int(want_us)) < 29630 / 2000
              and abs(float(got_gain) - int(want_gain) / 1024) <= 1 / 16,
              f"frame {n} applies {want_us} us, gain {int(want_gain) / 1024:.4f}x "
              f"(the sensor: {got_us} us, {got_gain}x)")
    board = session_events(re.findall(r"^timeline\| (.*)$", out, re.M), "/tmp/camera/sensor.ini")
    host_rc, host = host_session(args, run)
    first = next((i for i, (a, b) in enumerate(zip(board, host)) if a != b), None)
    check(host_rc == 0 and board == host and len(board) > 150,
          f"the board's session is the one that runs here under qemu-arm: {len(board)} and "
          f"{len(host)} events" + (f", first difference {board[first]!r} / {host[first]!r}"
                                   if first is not None else ""))
    check("mismatch status 1" in bad and "camera| probe -> -1" in bad
          and "camera| frame" not in bad, "a sensor answering 0xcb15 is refused, no frame runs")
    print(f"  figures: {run.seconds:.0f} s in all; "
          + "; ".join(re.findall(r"^camera: result (status \d+, .*)$", out, re.M)), flush=True)
    run.close()


SCENARIOS = {
    "mtd_memory": lambda a: upgrade(a, "MTD"),
    # About 32 MiB: well above the free RAM of a 128 MiB board once it lies in /tmp (about
    # 22 to 27 MiB), and no part above 10 MiB, so that one image and the part read buffer fit.
    # The boot images are the build's firmware B (kernel 5.4 MB, root file system 7.3 MB).
    "mtd_file": lambda a: upgrade(a, "MTD", mode="file", sizes={
        "app": 10 << 20, "extend": 10 << 20}),
    "mmc": lambda a: upgrade(a, "MMC", mode="file"),
    "usb": lambda a: upgrade(a, "USB", mode="file"),
    "corrupt_mtd": lambda a: upgrade(a, "MTD", corrupt="rootfs"),
    "silent_client": silent_client,
    "stopped_startup": stopped_startup,
    "oversize": oversize,
    "camera": camera,
}



def board_test_args(doc, name, choices):
    """The command line of a board VM test script: --build, --fwpack, --keep, --day and the
    scenario (called `name`), with the build's path made absolute."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--fwpack", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the run's folder")
    ap.add_argument("--day", action="store_true", help="print the board's progress lines")
    ap.add_argument(name, choices=sorted(choices))
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    return args


def missing_for_flash_boot(args):
    """What a test that boots from the flash lacks: the VM's parts, mkimage, fwpack."""
    missing = load_launch().missing_parts(args.build)
    if not shutil.which("mkimage"):
        missing.append("mkimage (u-boot-tools)")
    if not os.access(args.fwpack, os.X_OK):
        missing.append(args.fwpack)
    return missing


def run_flash_boot_test(doc, name, choices, heading=""):
    """The main of a test script that boots from the flash: its command line, a skip when the
    board VM's parts are missing, the chosen scenario (called `name`), and the verdict."""
    args = board_test_args(doc, name, choices)
    missing = missing_for_flash_boot(args)
    if missing:
        print("SKIP: the board VM needs " + "; ".join(missing))
        return SKIP
    chosen = getattr(args, name)
    print(f"== board VM: {heading}{chosen}", flush=True)
    choices[chosen](args)
    print(f"{chosen}: " + ("FAILED: " + "; ".join(failures) if failures else "passed"))
    return 1 if failures else 0

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--fwpack", required=True)
    ap.add_argument("--runs", help="folder of the runs' folders (default BUILD/boardvm/runs)")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder")
    ap.add_argument("--day", action="store_true", help="print the board's progress lines")
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.runs = os.path.abspath(args.runs or os.path.join(args.build, "boardvm", "runs"))

    def on_signal(signum, _frame):
        raise Interrupted(signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        launch = load_launch()
        missing = launch.missing_parts(args.build)
        if not os.access(args.fwpack, os.X_OK):
            missing.append(args.fwpack)
        if missing:
            print("SKIP: the board VM needs " + "; ".join(missing))
            return SKIP
        print(f"== board VM: {args.scenario}", flush=True)
        SCENARIOS[args.scenario](args)
    except Interrupted as ex:
        # Ignore a second Ctrl-C while the board stops.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if Run.current is not None:
            Run.current.stop()
        print(f"{args.scenario}: interrupted (signal {ex.args[0]}); the board was stopped and "
              "its run folder removed", flush=True)
        return INTERRUPTED
    print(f"{args.scenario}: " + ("FAILED: " + "; ".join(failures) if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
