#!/usr/bin/env python3
"""One camera session of the SC2335 plug-in, end to end: ispsim loads libquorel, which probes the
sensor named by a configuration file and loads this plug-in; the SC2335 model sits on the bus.
ispsim runs an exposure and gain ramp frame by frame and releases the sensor; where ispsim offers
an --init step, the sensor is initialised after the probe, and the check requires it.

Checks, from ispsim's timeline and the model's own journal:
  - the probe finds sensor 0xcb14 and the session completes; a sensor answering 0xcb15 is refused
    (the framework then releases the driver twice);
  - exposure, gain and frame length are written together, as one group in their order, and only
    inside notifications with value 1;
  - every frame the sensor applies what was requested, within one exposure unit and one gain step,
    with the frame stretched for exposures longer than the frame.

  ispsim_session.py --ispsim PATH --lib LIBQUOREL --plugin-dir DIR --model LIBMODEL
                    [--emulator CMD] [--frames N] [--exposure US:STEP] [--gain G:STEP] [--show]
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

GROUP = [0x3E00, 0x3E01, 0x3E02, 0x3E06, 0x3E07, 0x3E08, 0x3E09, 0x320E, 0x320F]
UNIT_US = 29630 / 2000


def expected_units(us):
    return max(3, min(us * 2000 // 29630, 0xFFFF))


def expected_lines(units):
    return (units + 11) // 2 if units > 2 * 1125 - 10 else 1125


def gain_step(gain):
    """The smallest gain change the sensor can make at this gain (factor, 1.0 = 1x)."""
    if gain <= 16256 / 1024:
        coarse = 1
        while coarse * 2 <= gain and coarse < 8:
            coarse *= 2
        return coarse / 64
    digital = 1
    while digital * 2 * 16256 / 1024 <= gain and digital < 16:
        digital *= 2
    return 16256 / 1024 * digital / 128


def run(args, work):
    config = os.path.join(work, "sensor.ini")
    with open(config, "w") as f:
        f.write("[SENSOR1]\nLIB = libsc2335_mipi.so\nIQ_FILE_NAME = sc2335_iq.xml\n"
                "MCLK = ISP_27M\n")
    journal = os.path.join(work, "journal")
    env = dict(os.environ, ISP_PLUGIN_DIR=args.plugin_dir, ISP_KMSG_LOG=os.path.join(work, "kmsg"))
    emulator = shlex.split(args.emulator or "")
    usage = subprocess.run(emulator + [args.ispsim, "--help"], capture_output=True, text=True,
                           timeout=60).stdout
    args.init = "--init" in usage
    cmd = emulator + [
        args.ispsim, "--lib", args.lib, "--bus-model", args.model + ":journal=" + journal,
        "--frames", str(args.frames), "--exposure", args.exposure, "--gain", args.gain]
    cmd += ["--init"] if args.init else []
    cmd.append(config)
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)
    with open(journal) as f:
        journal_lines = f.read().splitlines()
    return done, journal_lines


def run_mismatch(args, work):
    """A sensor that answers another id: the probe fails and the driver is released twice."""
    config = os.path.join(work, "sensor.ini")
    env = dict(os.environ, ISP_PLUGIN_DIR=args.plugin_dir, ISP_KMSG_LOG=os.path.join(work, "kmsg"))
    cmd = shlex.split(args.emulator or "") + [
        args.ispsim, "--lib", args.lib, "--bus-model", args.model + ":id=cb15", config]
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)


def check_mismatch(done):
    failures = []
    if done.returncode != 1:
        failures.append("a sensor answering 0xcb15: ispsim exits %d, not 1: %s"
                        % (done.returncode, done.stderr.strip()[-500:]))
    if "failed to read sensor ID" not in done.stdout:
        failures.append("a sensor answering 0xcb15 is not reported as unidentified")
    return failures


def check(done, journal, args):
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    out = done.stdout.splitlines()
    expect(done.returncode == 0, "ispsim exits %d: %s" % (done.returncode, done.stderr.strip()))
    events = []
    for line in out:
        m = re.match(r"^\d{4,} (\S+)\s+(.*)$", line)
        if m:
            events.append((m.group(1), m.group(2)))
    text = [t for _, t in events]
    expect(any("probe -> 0" == t for t in text), "the probe succeeds")
    expect(any("sensor id: 0x0000cb14" in t for t in text), "the probe identifies 0xcb14")
    if args.init:
        expect(any(re.search(r"\binit\b", t) for k, t in events if k == "step"),
               "ispsim initialises the sensor")
        expect(any(t.endswith("0x0100=0x01 -> 0") for k, t in events if k == "bus"),
               "the sensor streams after init")
    expect(any("sensor [0] freed" in t for t in text), "the sensor is released")
    expect("session done" in text, "the session completes")

    # Writes of the exposure group happen only inside notifications with value 1, whole and in
    # their order; nothing at all is written inside a notification with value 0.
    # The register set that init loads holds exposure registers of its own; those writes are
    # the sensor's start-up values, not a frame's group.
    bracket = None
    group = []
    notifications = 0
    in_init = False
    for kind, t in events:
        if kind == "step" and t == "init":
            in_init = True
        elif kind == "step" and t.startswith("init -> "):
            in_init = False
        elif in_init:
            continue
        elif kind == "marker" and t in ("sn_notify_A+", "sn_notify_N+"):
            bracket, group = t[10], []
        elif kind == "marker" and t in ("sn_notify_A-", "sn_notify_N-"):
            if bracket == "A":
                notifications += 1
                expect(group in ([], GROUP), "a notification writes the group whole: %s"
                       % " ".join("%04x" % r for r in group))
            bracket = None
        elif kind == "bus" and t.startswith("write "):
            m = re.search(r" 0x([0-9a-f]{4})=0x([0-9a-f]{2}) -> (-?\d+)$", t)
            if not m:
                continue
            reg = int(m.group(1), 16)
            expect(bracket != "N", "no write inside a notification with value 0: %s" % t)
            if reg in GROUP:
                expect(bracket == "A", "exposure group written outside a notification: %s" % t)
                group.append(reg)
    expect(notifications >= args.frames, "%d notifications with value 1" % notifications)

    # The model's journal: between two frame boundaries the group is written whole or not at all,
    # and during the ramp once each frame.
    segments, current = [], []
    for line in journal:
        if line.startswith("F "):
            segments.append(current)
            current = []
        elif line.startswith("W "):
            reg = int(line[2:6], 16)
            if reg == 0x0100:
                current = []  # streaming starts: what init loaded before it is no frame's group
            elif reg in GROUP:
                current.append(reg)
    expect(len(segments) == args.frames, "%d frame boundaries in the journal" % len(segments))
    for n, seg in enumerate(segments, 1):
        expect(seg == GROUP, "frame %d: the journal holds the group once, whole: %s"
               % (n, " ".join("%04x" % r for r in seg)))

    # What the sensor applies, frame by frame, against what was written to the driver: ispsim
    # writes each control early by its own delay and says what it wrote ("sensor" lines); an
    # ispsim without those writes each frame's request as it is.
    requests = {}
    written = {}
    rows = []
    for kind, t in events:
        m = re.match(r"frame (\d+): exposure (\d+) us, gain (\d+)$", t)
        if kind == "step" and m:
            requests[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
        m = re.match(r"(\d+): exposure (\d+) us, gain (\d+) written", t)
        if kind == "sensor" and m:
            written[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
    if written:
        requests = written
    for kind, t in events:
        m = re.match(r"(\d+): sc2335: (\S+) exposure ([\d.]+) us \((\d+) units\) frame (\d+) lines "
                     r"gain ([\d.]+)x$", t)
        if kind == "frame" and m:
            n = int(m.group(1))
            us, gain = requests.get(n, (None, None))
            rows.append((n, us, gain, float(m.group(3)), int(m.group(4)), int(m.group(5)),
                         float(m.group(6))))
    expect(len(rows) == args.frames, "%d frame reports" % len(rows))
    for n, us, gain, applied_us, units, lines, applied_gain in rows:
        if us is None:
            failures.append("frame %d has no request" % n)
            continue
        expect(units == expected_units(us), "frame %d: %d units for %d us" % (n, units, us))
        expect(0 <= us - applied_us < UNIT_US,
               "frame %d: exposure %.1f us for %d us" % (n, applied_us, us))
        expect(lines == expected_lines(units), "frame %d: %d lines" % (n, lines))
        wanted = min(max(gain, 1024), 503808) / 1024
        # The report carries four decimals.
        expect(-0.0001 <= wanted - applied_gain < gain_step(wanted) + 0.0001,
               "frame %d: gain %.4fx for %d" % (n, applied_gain, gain))
    return failures, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ispsim", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--plugin-dir", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--frames", type=int, default=30)
    ap.add_argument("--exposure", default="20000:1000")
    ap.add_argument("--gain", default="1024:1024")
    ap.add_argument("--show", action="store_true", help="print the frames as a table")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="sc2335-session.") as work:
        done, journal = run(args, work)
        mismatch = run_mismatch(args, work)
    failures, rows = check(done, journal, args)
    failures += check_mismatch(mismatch)
    if args.show or failures:
        print("frame  requested us  gain   | applied us  units  lines  gain")
        for n, us, gain, applied_us, units, lines, applied_gain in rows:
            print("%5d  %12s  %6s | %10.1f  %5d  %5d  %.4fx"
                  % (n, us, gain, applied_us, units, lines, applied_gain))
    for f in failures:
        print("FAILED: " + f)
    if failures:
        print("---- ispsim output ----")
        print(done.stdout[-6000:])
        print(done.stderr[-2000:])
        return 1
    if not args.init:
        print("NOTE: this ispsim has no --init step; the sensor was probed, ramped and released")
    print("sc2335 session: %d frames, every check passed" % len(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
