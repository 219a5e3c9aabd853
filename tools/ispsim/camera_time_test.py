#!/usr/bin/python3
"""The simulated camera over time, end to end (ispsim, libquorel, the SC2335 plug-in, its model):
controls that land together, the loop from each frame's own settings, the sensor's steps and
frame, AE_ENABLE and the test pattern, scenes whose light steps and flickers, frame timing, and
--measure-delays on a clipped frame. Prints the table of scenes (frames to settle, worst
overshoot) that the README quotes.

usage: camera_time_test.py --ispsim PATH --lib LIBQUOREL --plugin-dir DIR --model MODEL
                           --iqtool PATH [--emulator CMD]
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

import numpy

failures = []
table = []


def expect(ok, what):
    if not ok:
        failures.append(what)
    return ok


class Ispsim:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.config = os.path.join(work, "sensor.ini")
        self.iq = os.path.join(work, "sc2335_iq.xml")
        with open(self.config, "w") as f:
            f.write("[SENSOR1]\nLIB = libsc2335_mipi.so\nIQ_FILE_NAME = sc2335_iq.xml\n"
                    "MCLK = ISP_27M\n")
        subprocess.run([args.iqtool, "defaults", self.iq], check=True, capture_output=True)
        with open(self.iq, "rb") as f:
            self.defaults = f.read()

    def text(self, **items):
        """The default IQ text with these items, AE_TARGET 118 unless given."""
        items.setdefault("AE_TARGET", "118")
        t = self.defaults
        for k, v in items.items():
            t, n = re.subn(rb"^" + k.encode() + rb"=[^\r\n]*", (k + "=" + v).encode(), t,
                           flags=re.M)
            expect(n == 1, "the default IQ text has one %s line" % k)
        with open(self.iq, "wb") as f:
            f.write(t)

    def run(self, model, *extra):
        cmd = shlex.split(self.args.emulator) + [
            self.args.ispsim, "--lib", self.args.lib, "--bus-model", self.args.model + ":" + model,
            "--init"] + list(extra) + [self.config]
        env = dict(os.environ, ISP_PLUGIN_DIR=self.args.plugin_dir,
                   ISP_KMSG_LOG=os.path.join(self.work, "kmsg"))
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
        expect(r.returncode == 0, "%s %s: exit %d: %s" % (model, " ".join(extra), r.returncode,
                                                          r.stderr.strip()))
        return r.stdout


def series(out, kind, pattern):
    got = {}
    for m in re.finditer(r"^\d+ %s +(\d+): %s" % (kind, pattern), out, re.M):
        got[int(m[1])] = m.groups()[1:] if len(m.groups()) > 2 else m[2]
    return got


def brightness(out):
    return {n: float(v) for n, v in series(out, "stats", r".* brightness ([\d.]+)").items()}


def requests(out):
    return series(out, r"step +frame", r"exposure (\d+) us, gain (\d+)$")


def band(out):
    m = re.search(r"^\d+ ae +target ([\d.]+) \+- ([\d.]+)", out, re.M)
    return float(m[1]), float(m[2])


def settle(b, target, tol, start, end):
    """Frames from `start` until the brightness is in the band for good (up to `end`), and the
    worst excursion beyond the band on the far side of where it started, in per cent."""
    frames = range(start, end + 1)
    inside = [abs(b[n] - target) <= tol for n in frames]
    last_out = max([i for i, ok in enumerate(inside) if not ok], default=-1)
    settled = last_out + 1 if last_out + 1 < len(inside) else None
    up = b[start] < target
    worst = max([(b[n] - (target + tol)) if up else ((target - tol) - b[n]) for n in frames] + [0])
    return settled, 100 * worst / target


def scene(name, today, out, start=1, end=None):
    b = brightness(out)
    target, tol = band(out)
    end = end or max(b)
    settled, over = settle(b, target, tol, start, end)
    table.append((name, settled, over, today))
    return settled, over, b


def main():
    ap = argparse.ArgumentParser()
    for a in ("--ispsim", "--lib", "--plugin-dir", "--model", "--iqtool"):
        ap.add_argument(a, required=True)
    ap.add_argument("--emulator", default="")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="ispsim-time.") as work:
        sim = Ispsim(args, work)

        # One request lands in one frame: a 5% correction across flicker steps moves exposure
        # and gain in opposite directions, and no frame flashes or dips on the way.
        sim.text()
        for lux, start, today in (("122", "21000", "frame 2 at 161 (1.8x)"),
                                  ("110", "19000", "frame 2 dips to 86")):
            out = sim.run("lux=" + lux, "--ae", "--iq-load", "--frames", "12", "--exposure", start)
            settled, over, b = scene("lux %s, start %s us, 50 Hz steps" % (lux, start), today, out)
            target, tol = band(out)
            lo, hi = min(b[1], target - tol), max(b[1], target + tol)
            bad = {n: v for n, v in b.items() if not lo - 0.5 <= v <= hi + 0.5}
            expect(not bad, "lux %s from %s us: frames outside %.1f..%.1f: %s" % (lux, start, lo,
                                                                                  hi, bad))
            # Each frame was taken with one request's exposure and gain together.
            shown = series(out, "sensor", r"exposure (\d+) us, gain (\d+) written")
            expect(len(shown) == 12, "lux %s: the frame path says what it writes" % lux)

        # A sensor slower than the loop assumes: it works from what each frame had and settles.
        out = sim.run("lux=3712,expo-delay=4,gain-delay=3", "--ae", "--frames", "30")
        settled, over, b = scene("lux 3712, delays 4/3 (loop 2/1)", "never (246, 198, 96, 56 ...)",
                                 out)
        expect(settled is not None and settled <= 15,
               "delays 4/3: settles at %s: %s" % (settled, [b[n] for n in sorted(b)]))

        # A dark scene keeps the frame (30 fps) without a text that allows a lower rate; with
        # one, the frame stretches to that rate and no further.
        out = sim.run("lux=2", "--ae", "--frames", "12")
        fps = {n: float(v) for n, v in series(out, "image", r".* ([\d.]+) fps$").items()}
        expect(len(fps) == 12 and all(abs(v - 30) < 0.01 for v in fps.values()),
               "dark scene: frame rates %s" % fps)
        expect(re.search(r"^\d+ timing +12 frames in 400\.000 ms: 30\.00 fps, the lowest 30\.00 fps$",
                         out, re.M), "dark scene: the timing summary: %s"
               % re.findall(r".* timing .*", out))
        # The default text (no flicker steps, which would stop at 30 ms): its longest exposure
        # (33333 us) is one frame, 30 fps, not 29.87.
        sim.text(AE_FLICKER_HZ="0")
        out = sim.run("lux=2", "--ae", "--iq-load", "--frames", "12")
        fps = {n: float(v) for n, v in series(out, "image", r".* ([\d.]+) fps$").items()}
        expect(len(fps) == 12 and all(abs(v - 30) < 0.01 for v in fps.values()),
               "dark scene, the default IQ text: frame rates %s" % fps)
        sim.text(AE_MAX_EXPOSURE="66666", SENSOR_MODE_FPS="30,15")
        out = sim.run("lux=2", "--ae", "--iq-load", "--frames", "12")
        fps = {n: float(v) for n, v in series(out, "image", r".* ([\d.]+) fps$").items()}
        expect(15 - 0.01 <= min(fps.values(), default=0) < 29 and "15 fps at the lowest" in out,
               "the text's 15 fps: frame rates %s" % fps)

        # No band at all: the loop stops once a step would make no difference.
        sim.text(AE_TOLERANCE="0")
        out = sim.run("lux=400", "--ae", "--iq-load", "--frames", "30")
        req = requests(out)
        changes = sum(1 for n in range(2, 31) if req[n] != req[n - 1])
        late = sum(1 for n in range(16, 31) if req[n] != req[n - 1])
        table.append(("lux 400, AE_TOLERANCE=0", "-", "%d requests" % changes,
                      "29 requests in 30 frames"))
        expect(changes <= 8 and late == 0, "AE_TOLERANCE=0: %d request changes, %d after frame "
               "15: %s" % (changes, late, req))

        # AE_ENABLE=0: the text's longest exposure at its least gain, fixed (20 ms on the
        # sensor's steps: 1349 units).
        sim.text(AE_ENABLE="0", AE_MAX_EXPOSURE="20000", AE_MIN_GAIN="0x800")
        out = sim.run("lux=400", "--ae", "--iq-load", "--frames", "8")
        req = set(requests(out).values())
        expect(req == {("19986", "2048")}, "AE_ENABLE=0: requests %s" % req)

        # While the test pattern shows, the request holds (the pattern is not the scene).
        out = sim.run("lux=30", "--ae", "--frames", "16", "--pattern", "1", "--pattern-at", "3")
        req = requests(out)
        pattern = [n for n, v in series(out, "image", r"(.*)$").items() if "test pattern" in v]
        expect(pattern and all(req[n + 1] == req[pattern[0]] for n in pattern if n + 1 in req),
               "the request moves while the pattern shows (frames %s): %s" % (pattern, req))

        # A 16x step up and back down, and a ramp: the loop tracks each.
        out = sim.run("lux=400,light=10:6400/30:400/50:6400~10", "--ae", "--frames", "70")
        for name, start, end in (("16x up", 10, 29), ("16x down", 30, 49),
                                 ("16x ramp up over 10 frames", 50, 70)):
            settled, over, b = scene("lux 400, light %s at frame %d" % (name, start), "-", out,
                                     start, end)
            limit = 20 if "ramp" in name else 8
            expect(settled is not None and settled <= limit and over <= 10,
                   "%s: settled after %s frames, overshoot %.1f%%: %s" % (
                       name, settled, over, [b[n] for n in range(start, end + 1)]))

        # Flicker: exposures off whole periods show bands (row means of a flat part of the
        # board); the loop's whole periods remove them.
        spread = {}
        for hz, name in ((50, "avoidance"), (0, "none")):
            sim.text(AE_FLICKER_HZ=str(hz))
            frames = os.path.join(work, "flicker%d" % hz)
            out = sim.run("lux=70,flicker=50,flicker-depth=0.5", "--ae", "--iq-load",
                          "--frames", "10", "--frames-out", frames, "--raw")
            with open(os.path.join(frames, "frame-0010.raw"), "rb") as f:
                f.readline()
                px = numpy.frombuffer(f.read(), dtype="<u2").reshape(1080, 1920)
            # The green sites of the even rows: one colour, so only the light changes by row.
            rows = px[:880:2, 1:80:2].astype(float).mean(axis=1) - 64
            spread[name] = (rows.max() - rows.min()) / rows.mean()
            if hz:
                settled, over, b = scene("lux 70, 50 Hz flicker, avoidance", "-", out)
        expect(spread["avoidance"] < 0.05 < spread["none"],
               "flicker bands: row means spread %s" % spread)

        # --measure-delays on a scene that clips: it says so.
        out = sim.run("lux=20000", "--measure-delays", "--exposure", "20000")
        expect(re.search(r"measured: exposure not measurable, frame \d+ is clipped", out),
               "a clipped measurement: %s" % re.findall(r".*measured: .*", out))

    print("%-46s %-8s %-10s %s" % ("scene", "settled", "overshoot", "before"))
    for name, settled, over, today in table:
        print("%-46s %-8s %-10s %s" % (name, settled, over if isinstance(over, str)
                                       else "%.1f%%" % over, today))
    if failures:
        for f in failures:
            print("FAILED: " + f)
        return 1
    print("camera over time: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
