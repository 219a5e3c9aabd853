#!/usr/bin/env python3
"""A board VM scenario stopped by SIGINT or SIGTERM while its board runs leaves nothing behind:

    interrupt_test.py --build BUILD --fwpack FWPACK

For each signal, vm_test.py runs a scenario with a runs folder of its own; once the board has
printed its clock on the console the signal goes to vm_test.py alone (as a kill would; a Ctrl-C
reaches the same handler). It must end with status 130 and one line saying it was interrupted,
with no traceback and no FAIL line, no qemu process of the run left, and an empty runs folder.
The power-cut tool (board/vm/powercut) gets SIGTERM the same way once its first board runs: it
must end with status 130, its launchers and their qemu stopped and its folder in /tmp removed.
Exit status 0 passed, 1 failed, 77 skipped (the board VM cannot be made here).
"""
import argparse
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VM_TEST = os.path.join(HERE, "vm_test.py")


def processes_with(marker):
    """Pids of this machine's processes whose command line holds marker."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def console_logs(runs):
    for root, _, files in os.walk(runs):
        if "console.log" in files:
            yield os.path.join(root, "console.log")


def board_ticking(runs):
    """True once a board of the runs folder has printed its clock twice: it is up and runs."""
    for path in console_logs(runs):
        with open(path, errors="replace") as f:
            if f.read().count("\nclock: ") >= 2:
                return True
    return False


def signalled(proc, sig):
    """Sends sig to proc and returns its output once it ends; None (and proc killed) when it
    has not ended within 120 s."""
    proc.send_signal(sig)
    try:
        return proc.communicate(timeout=120)[0]
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None


def interrupt(args, sig, runs):
    """Runs the scenario, sends sig once its board runs; returns a list of faults."""
    proc = subprocess.Popen([sys.executable, VM_TEST, "--build", args.build, "--fwpack",
                             args.fwpack, "--runs", runs, "stopped_startup"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # The board's own progress decides when it runs; this machine's time only bounds a board
    # that never comes up.
    waited = 0.0
    while not board_ticking(runs) and proc.poll() is None and waited < 600:
        time.sleep(0.2)
        waited += 0.2
    if proc.poll() is not None:
        return [f"the scenario ended before the signal: {proc.stdout.read()}"]
    if not board_ticking(runs):
        proc.kill()
        proc.wait()
        return ["the board printed no clock in 600 s"]
    qemus = processes_with(runs)
    out = signalled(proc, sig)
    if out is None:
        return ["vm_test.py did not end within 120 s of the signal"]
    faults = []
    lines = [l for l in out.splitlines() if l.strip()]
    if proc.returncode != 130:
        faults.append(f"status {proc.returncode}, not 130")
    if not lines or "interrupted" not in lines[-1]:
        faults.append("the last line does not say it was interrupted")
    for bad in ("Traceback", "FAIL"):
        if bad in out:
            faults.append(f"the output has a {bad} line")
    if not qemus:
        faults.append("no process of the run was seen while the board ran")
    left = processes_with(runs)
    if left:
        faults.append(f"processes of the run are left: {left}")
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    if os.listdir(runs):
        faults.append(f"the runs folder is not empty: {os.listdir(runs)}")
    if faults:
        faults.append("its output:\n    " + "\n    ".join(lines))
    return faults


def interrupt_powercut(args):
    """SIGTERM to a power-cut run whose board runs; returns a list of faults."""
    proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(HERE), "powercut"),
                             "props", "--cuts", "4", "--chains", "1", "--seed", "1",
                             "--build", args.build],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first = proc.stdout.readline() + proc.stdout.readline()
    if "SKIP:" in first:
        proc.wait()
        return ["SKIP: " + first.split("SKIP:", 1)[1].strip()]
    m = re.search(r"the boards' folder is (\S+)", first)
    if not m:
        proc.kill()
        proc.wait()
        return [f"no folder named: {first!r}"]
    folder = m.group(1)
    waited = 0.0
    while not board_ticking(folder) and proc.poll() is None and waited < 600:
        time.sleep(0.2)
        waited += 0.2
    if not board_ticking(folder):
        proc.kill()
        proc.wait()
        return ["the power-cut board printed no clock"]
    seen = processes_with(folder)
    out = signalled(proc, signal.SIGTERM)
    if out is None:
        return ["powercut did not end within 120 s of SIGTERM"]
    faults = []
    if proc.returncode != 130:
        faults.append(f"status {proc.returncode}, not 130")
    if "Traceback" in out:
        faults.append("the output has a Traceback")
    if not seen:
        faults.append("no launcher or qemu of the run was seen while the board ran")
    left = processes_with(folder)
    if left:
        faults.append(f"processes of the run are left: {left}")
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
    if os.path.exists(folder):
        faults.append(f"its folder {folder} is left")
        shutil.rmtree(folder, ignore_errors=True)
    if faults:
        faults.append("its output:\n    " + "\n    ".join(out.splitlines()))
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--fwpack", required=True)
    ap.add_argument("--only", choices=("scenario", "powercut"),
                    help="the scenario's signals only, or the power-cut tool's only")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    base = tempfile.mkdtemp(prefix="interrupt.", dir=os.path.join(args.build, "boardvm")
                            if os.path.isdir(os.path.join(args.build, "boardvm")) else None)
    failed = False
    try:
        if args.only != "scenario":
            faults = interrupt_powercut(args)
            if faults and faults[0].startswith("SKIP: "):
                print(faults[0][6:])
                return 77
            print(("  FAIL  " if faults else "  ok    ")
                  + "SIGTERM to the power-cut tool stops its boards and removes its folder"
                  + "".join("\n        " + f for f in faults), flush=True)
            failed |= bool(faults)
        for sig in (signal.SIGINT, signal.SIGTERM) if args.only != "powercut" else ():
            runs = os.path.join(base, sig.name)
            os.makedirs(runs)
            faults = interrupt(args, sig, runs)
            if faults and faults[0].startswith("the scenario ended before") \
                    and "SKIP:" in faults[0]:
                print(faults[0].split("SKIP:", 1)[1].strip())
                return 77
            print(("  FAIL  " if faults else "  ok    ")
                  + f"{sig.name} to a running scenario leaves no process and no run folder"
                  + "".join("\n        " + f for f in faults), flush=True)
            failed |= bool(faults)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("interrupt: " + ("FAILED" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
