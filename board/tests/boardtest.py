"""What the board's tests share: the command line, a state folder per test and runs of
board/sandbox, as the invoking user or as an ordinary one."""

import argparse
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BOARD_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SANDBOX = os.path.join(BOARD_DIR, "sandbox")
SKIP = 77

# The ordinary user of the tests that run the board without root.
NOBODY = 65534


# The boards of this process: a signal stops them and removes their folders.
LIVE = []


def interrupted(signum, _frame):
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    for board in list(LIVE):
        board.stop()
        board.close()
    print("interrupted (signal %d); the board was stopped and its state folder removed" % signum,
          flush=True)
    os._exit(130)  # no report of the tests that never ran


for _sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, interrupted)


# A process of the board's own that notes the time every half second, on the clock of the
# board's logs (CLOCK_MONOTONIC), in STATE/ticks. A machine that starves the board holds up the
# board's processes and these ticks alike: an interval's upper bound grows by how late the ticks
# ran meanwhile (a starved board runs late, never early). Put in front of a board's script.
TICKER = ("python3 -c 'import time\nwhile True:\n"
          "    print(\"%.6f\" % time.monotonic(), flush=True)\n    time.sleep(0.5)'"
          " >> /sandbox/state/ticks & ")

# Shell helpers for a board's script: wait_queue KEY waits, in 0.1 s steps and at most 600 of
# them, for the System V queue of KEY (hexadecimal) to exist, as the supervisor makes it.
WAIT_QUEUE = (
    "wait_queue() { key=$(printf %d $(( $1 > 0x7fffffff ? $1 - 0x100000000 : $1 ))); n=0;"
    " until awk -v k=$key 'NR > 1 && $1 == k { f = 1 } END { exit !f }' /proc/sysvipc/msg; do"
    " n=$((n + 1)); [ $n -lt 600 ] || { echo \"no queue $1 after 600 waits\"; exit 3; };"
    " sleep 0.1; done; }; ")


def tick_lateness(board, start, end):
    """How late the board's ticks ran in (start, end] (monotonic seconds): each tick's gap
    beyond the quickest of the run. A list, empty when no tick fell in the window."""
    try:
        ticks = [float(t) for t in board.read("ticks").split()]
    except (FileNotFoundError, ValueError):
        return []
    gaps = [(b, b - a) for a, b in zip(ticks, ticks[1:])]
    if not gaps or start is None or end is None:
        return []
    quickest = min(g for _, g in gaps)
    return [g - quickest for b, g in gaps if start < b <= end]


def lateness(board, start, end, wakes_per_s):
    """How late a program of the board that wakes wakes_per_s times a second ran between start
    and end, in seconds: every wake-up taken to come as late as a tick did on average."""
    late = tick_lateness(board, start, end)
    return sum(late) / len(late) * (end - start) * wakes_per_s if late else 0.0


def largest_lateness(board, start, end):
    """The most a single tick ran late between start and end, in seconds."""
    return max(tick_lateness(board, start, end), default=0.0)


def parse_common(description):
    """--target and --build, the rest (test names) left for the caller."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--target", required=True, choices=["armhf", "host32"])
    p.add_argument("--build", required=True, help="the target's build tree")
    return p


def skip(reason):
    print("SKIPPED: " + reason, flush=True)
    sys.exit(SKIP)


class Run:
    """One finished board run: exit status, merged output with each line's arrival time."""

    def __init__(self, rc, lines, started):
        self.rc = rc
        self.lines = lines          # [(seconds since the launcher started, text)]
        self.started = started

    @property
    def output(self):
        return "".join(text + "\n" for _, text in self.lines)

    def first(self, text):
        """Arrival time of the first line that contains text, or None."""
        for when, line in self.lines:
            if text in line:
                return when
        return None

    def all(self, text):
        return [when for when, line in self.lines if text in line]


class Board:
    """A state folder and the build it runs; as_user runs the launcher as an ordinary user, from
    copies that such a user can read wherever the tree lies."""

    def __init__(self, target, build, as_user=False, programs=()):
        self.target = target
        self.as_user = as_user
        self.top = tempfile.mkdtemp(prefix="board-test-")
        os.chmod(self.top, 0o755)
        self.state = os.path.join(self.top, "state")
        # Made by the sandbox, so that a test may fill it before the first run.
        subprocess.run([SANDBOX, "--state", self.state, "--prepare"], check=True)
        self.sandbox = SANDBOX
        self.build = os.path.realpath(build)
        if as_user:
            self._copy_for_user(programs)
        self.procs = []
        LIVE.append(self)

    def _copy_for_user(self, programs):
        board = os.path.join(self.top, "board")
        shutil.copytree(BOARD_DIR, board, ignore=shutil.ignore_patterns("__pycache__"))
        build = os.path.join(self.top, "build")
        os.makedirs(os.path.join(build, "bin"))
        os.makedirs(os.path.join(build, "lib"))
        shutil.copy2(os.path.join(self.build, "lib", "libboardshim.so"), os.path.join(build, "lib"))
        for name in programs:
            shutil.copy2(os.path.join(self.build, "bin", name), os.path.join(build, "bin"))
        # Readable for the ordinary user whatever the umask of the tree it was copied from.
        subprocess.run(["chmod", "-R", "a+rX", self.top], check=True)
        self.sandbox = os.path.join(board, "sandbox")
        self.build = build
        self.give_to_user()

    def give_to_user(self):
        """Hands the state folder (with what a test put in it) to the ordinary user."""
        if not self.as_user:
            return
        for root, dirs, files in os.walk(self.state):
            for name in dirs + files:
                os.lchown(os.path.join(root, name), NOBODY, NOBODY)
        os.chown(self.state, NOBODY, NOBODY)

    def path(self, rel):
        return os.path.join(self.state, rel)

    def read(self, rel, mode="r"):
        with open(self.path(rel), mode) as f:
            return f.read()

    def write(self, rel, data):
        path = self.path(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)

    def journal(self):
        return self.read("journal").splitlines()

    def command(self, script, options=()):
        cmd = [self.sandbox, "--state", self.state, "--target", self.target,
               "--build", self.build] + list(options) + ["--", "sh", "-c", script]
        if self.as_user:
            cmd = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups",
                   "env", "-i", "PATH=/usr/bin:/bin"] + cmd
        return cmd

    def start(self, script, options=()):
        self.give_to_user()
        proc = subprocess.Popen(self.command(script, options), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                cwd=self.top)
        self.procs = [p for p in self.procs if p.poll() is None] + [proc]
        return proc

    def stop(self):
        """Stops the board runs still under way: the sandbox stops its board on SIGTERM."""
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def run(self, script, options=(), limit=60, echo=False):
        """Runs script on the board, bounded by the launcher's own time limit."""
        proc = self.start(script, list(options) + ["--timeout", str(limit)])
        started = time.monotonic()
        lines = []
        for raw in proc.stdout:
            text = raw.decode(errors="replace").rstrip("\n")
            lines.append((time.monotonic() - started, text))
            if echo:
                print("%8.2f | %s" % (lines[-1][0], text), flush=True)
        rc = proc.wait()
        return Run(rc, lines, started)

    def close(self):
        if self in LIVE:
            LIVE.remove(self)
        shutil.rmtree(self.top, ignore_errors=True)


def can_run_as_user():
    """Root can become the ordinary user; anyone else already is one."""
    if os.geteuid() != 0:
        return False
    try:
        pwd.getpwuid(NOBODY)
    except KeyError:
        return False
    return shutil.which("setpriv") is not None
