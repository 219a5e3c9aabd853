#!/usr/bin/python3
"""ispsim's pictures end to end: libquorel, the SC2335 plug-in and the sensor model, run by ispsim.

- the exposure loop, from scenes 16x too dark and 16x too bright and at three light levels,
  reaches the target's band within 10 frames at the model's default delays, never overshoots by
  more than 10% and stays in the band for 30 frames; a changed AE_TARGET in the loaded IQ text
  moves the settled brightness;
- --measure-delays reports the delays the model was configured with, for two settings;
- the other AE items of the text (tolerance, speed, EV bias, exposure and gain limits, flicker)
  reach the loop, bounded by the driver's limits and the frame time;
- the PNG and raw files and the contact sheet, animation and plot decode (Pillow) at the
  expected sizes; the statistics on the timeline are those of the raw frames written (numpy),
  and the PNG of a mirrored test pattern shows its bars in reverse order; the sheet and the
  animation of a second run into the same folder hold only that run's frames;
- with the tree's sample IQ text the white balance makes the grey patches grey within 3 % under
  2800 K and 6500 K light; its manual mode uses the text's gains; a grey patch's edges show no
  false colour and the picture has full resolution;
- an output folder that is a file is refused.

usage: pictures_test.py --ispsim PATH --lib LIBQUOREL --plugin-dir DIR --model MODEL
                        --iqtool PATH --sheet-script PATH --sample-iq PATH [--emulator CMD]
                        [--quick]
--iqtool is a host tool (it runs without the emulator).
"""
import argparse
import math
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile

import numpy
from PIL import Image

FRAMES = 40
START = (10000, 1024)
# name, model options, start exposure (us) and gain; the model's light level makes the start
# request the stated factor off (the scene needs 160 ms x 1 at 14.5 lux for the default target).
AE_CASES = [
    ("16x too dark", "lux=14.5", START),
    ("16x too bright", "lux=139", (33333, 8192)),
    ("dim room", "lux=30", START),
    ("office", "lux=400", START),
    ("daylight", "lux=5000", START),
]
QUICK_CASES = ("16x too dark", "16x too bright")

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
    return ok


class Ispsim:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.config = os.path.join(work, "sensor.ini")
        with open(self.config, "w") as f:
            f.write("[SENSOR1]\nLIB = libsc2335_mipi.so\nIQ_FILE_NAME = sc2335_iq.xml\n"
                    "MCLK = ISP_27M\n")

    def command(self, model_options, *extra, init=True, wrapper=()):
        cmd = list(wrapper) + shlex.split(self.args.emulator) + [
            self.args.ispsim, "--lib", self.args.lib,
            "--bus-model", self.args.model + ":" + model_options] + (
            ["--init"] if init else []) + list(extra) + [self.config]
        env = dict(os.environ, ISP_PLUGIN_DIR=self.args.plugin_dir,
                   ISP_KMSG_LOG=os.path.join(self.work, "kmsg"))
        return cmd, env

    def run(self, model_options, *extra, expect_rc=0, init=True, wrapper=()):
        cmd, env = self.command(model_options, *extra, init=init, wrapper=wrapper)
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=900)
        expect(r.returncode == expect_rc, "%s %s: exit %d, expected %d: %s" % (
            model_options, " ".join(extra), r.returncode, expect_rc, r.stderr.strip()))
        return r


def series(timeline, kind, pattern):
    out = {}
    for line in timeline.splitlines():
        m = re.match(r"\d+ %s +(\d+): %s" % (kind, pattern), line)
        if m:
            out[int(m[1])] = m.groups()[1:]
    return out


def ae_band(timeline):
    m = re.search(r"^\d+ ae +target ([\d.]+) \+- ([\d.]+)", timeline, re.M)
    return (float(m[1]), float(m[2])) if m else (None, None)


STATS_LINE = (r"\d+ stats +(\d+): mean R ([\d.]+) G ([\d.]+) B ([\d.]+) clipped ([\d.]+) "
              r".* hist ([\d,]+)$")


def check_stats_of_raw(timeline, frames, numbers):
    """The statistics on the timeline against the raw frames of the same numbers, computed here:
    the mean of each colour above black, the share of clipped pixels and the histogram of the
    2x2 blocks' luma through the display gamma. The histogram is compared by how far its blocks
    lie from where this computation puts them, in bins: the ISP's integer luma weights put a
    block near a bin's edge into the next one, no further."""
    stats = {int(m[1]): m for m in re.finditer(STATS_LINE, timeline, re.M)}
    for n in numbers:
        with open(os.path.join(frames, "frame-%04d.raw" % n), "rb") as f:
            _, w, h, order, black, white, _ = f.readline().split()
            w, h, black, white = int(w), int(h), int(black), int(white)
            px = numpy.frombuffer(f.read(), dtype="<u2").reshape(h, w).astype(numpy.float64)
        order = order.decode()
        sites = [px[0::2, 0::2], px[0::2, 1::2], px[1::2, 0::2], px[1::2, 1::2]]
        above = {c: sum(numpy.clip(s - black, 0, None) for s, o in zip(sites, order) if o == c)
                 / order.count(c) for c in "RGB"}
        luma = (0.2126 * above["R"] + 0.7152 * above["G"] + 0.0722 * above["B"]) / (white - black)
        bins = numpy.minimum(63, (255 * numpy.clip(luma, 0, 1) ** (1 / 2.2) / 4).astype(int))
        want_hist = numpy.bincount(bins.ravel(), minlength=64)
        want = [above[c].mean() for c in "RGB"] + [float((px >= white).mean())]
        m = stats.get(n)
        if not expect(m is not None, "frame %d: no statistics line" % n):
            continue
        got = [float(m[i]) for i in range(2, 6)]
        hist = numpy.array([int(v) for v in m[6].split(",")])
        expect(all(abs(a - b) <= 0.011 for a, b in zip(got[:3], want[:3]))
               and abs(got[3] - want[3]) <= 2e-5,
               "frame %d: means and clipped share %s, the raw frame gives %s"
               % (n, got, ["%.5f" % v for v in want]))
        moved = numpy.abs(numpy.cumsum(hist) - numpy.cumsum(want_hist)).sum() / bins.size \
            if len(hist) == 64 else None
        expect(hist.sum() == bins.size and moved is not None and moved <= 0.5,
               "frame %d: histogram %s, the raw frame gives %s (blocks %s bins off on average)"
               % (n, hist.tolist(), want_hist.tolist(), moved))


UNIT_US = 29630 / 2000


def on_period(us, period):
    """An exposure request the sensor gives as the nearest unit to a whole number of periods."""
    units = us * 2000 // 29630
    return abs(units * UNIT_US - round(units * UNIT_US / period) * period) <= UNIT_US / 2


def check_ae(name, timeline):
    target, tol = ae_band(timeline)
    if not expect(target is not None, "%s: no target line" % name):
        return None
    bright = {n: float(v[0]) for n, v in series(timeline, "stats", r".* brightness ([\d.]+)").items()}
    if not expect(len(bright) == FRAMES, "%s: %d frames of statistics" % (name, len(bright))):
        return None
    b = [bright[n] for n in range(1, FRAMES + 1)]
    inside = [abs(v - target) <= tol for v in b]
    first = inside.index(True) + 1 if any(inside) else None
    expect(first is not None and first <= 10,
           "%s: first frame in the band %.1f +- %.1f is %s (brightness %s)"
           % (name, target, tol, first, ["%.1f" % v for v in b[:12]]))
    if first:
        stay = inside[first - 1:]
        expect(all(stay) and len(stay) >= 30,
               "%s: leaves the band after frame %d: %s" % (name, first, ["%.1f" % v for v in b]))
        # Settled means settled: the request does not change in the band.
        req = series(timeline, r"step +frame", r"exposure (\d+) us, gain (\d+)$")
        changes = sum(1 for n in range(first + 2, FRAMES + 1) if req.get(n) != req.get(n - 1))
        expect(changes == 0, "%s: %d request changes after settling" % (name, changes))
    # Exposure before gain: gain above its minimum only at the longest exposure (no flicker).
    limits = re.search(r"exposure (\d+)\.\.(\d+) us, gain (\d+)\.\.\d+, flicker 0 Hz", timeline)
    if limits:
        max_us, min_gain = int(limits[2]), int(limits[3])
        req = series(timeline, r"step +frame", r"exposure (\d+) us, gain (\d+)$")
        early = sorted(n for n, (us, gain) in req.items() if int(gain) > min_gain and int(us) < max_us)
        expect(not early or early == [1], "%s: gain raised before exposure in frames %s"
               % (name, early))
    if b[0] < target:
        expect(max(b) <= target * 1.1, "%s: overshoots to %.1f for %.1f" % (name, max(b), target))
    else:
        expect(min(b) >= target * 0.9, "%s: undershoots to %.1f for %.1f" % (name, min(b), target))
    return sum(b[-10:]) / 10


def make_sheet(args, work, timeline, frames, sheet, plot, anim):
    with open(os.path.join(work, "timeline"), "w") as f:
        f.write(timeline)
    s = subprocess.run([args.sheet_script, "--timeline", os.path.join(work, "timeline"),
                        "--frames", frames, "--sheet", sheet, "--plot", plot, "--animation", anim,
                        "--columns", "4", "--thumb", "160"], capture_output=True, text=True)
    expect(s.returncode == 0, "contact sheet: %s" % s.stderr.strip())
    return s


# The chart: 6 x 4 patches of 180 pixels at a pitch of 210 from (344, 60); the greys are the
# last row. A patch's inside is its middle 140 x 140.
def patch_box(index, inset=20):
    col, row = index % 6, index // 6
    x, y = 344 + 210 * col, 60 + 210 * row
    return x + inset, y + inset, x + 180 - inset, y + 180 - inset


def png_pixels(path):
    with Image.open(path) as im:
        return numpy.asarray(im.convert("RGB"), dtype=numpy.float64)


def raw_pixels(path):
    with open(path, "rb") as f:
        _, w, h, order, black, white, _ = f.readline().split()
        px = numpy.frombuffer(f.read(), dtype="<u2").reshape(int(h), int(w))
    return px.astype(numpy.float64), order.decode(), int(black), int(white)


def grey_ratios(px):
    """R/G and B/G of the mean of each grey patch's inside."""
    out = []
    for k in range(18, 24):
        x0, y0, x1, y1 = patch_box(k)
        m = px[y0:y1, x0:x1].reshape(-1, 3).mean(axis=0)
        out.append((m[0] / m[1], m[2] / m[1]))
    return out


def check_colour(args, sim, work):
    """White balance and colour from the IQ text, and the full-resolution picture."""
    iq = os.path.join(work, "sc2335_iq.xml")
    with open(args.sample_iq, "rb") as f:
        sample = f.read()

    # Under warm and cold light the raw greys are far from grey; the loop on the tree's sample
    # text makes every grey patch grey within 3 % from frame 12 on, in the picture after the
    # text's colour correction and gamma. Frame 1, before the loop, is not.
    for cct in (2800, 6500):
        with open(iq, "wb") as f:
            f.write(sample)
        out = os.path.join(work, "awb-%d" % cct)
        r = sim.run("lux=100,cct=%d" % cct, "--ae", "--iq-load", "--frames", "20",
                    "--frames-out", out)
        expect(re.search(r"^\d+ awb +black level on \(BLC_\*\), white balance auto \(text\) "
                         r"speed 8, 6 light\(s\).* colour correction on \(6 matrices\), gamma on "
                         r"\(GAMMA_CURVE\)", r.stdout, re.M),
               "%d K: the text's colour items: %s" % (cct, re.findall(r".* awb +black.*", r.stdout)))
        first = grey_ratios(png_pixels(os.path.join(out, "frame-0001.png")))
        expect(max(abs(v - 1) for rb in first for v in rb) > 0.2,
               "%d K: frame 1 before the loop is already grey: %s" % (cct, first))
        for n in (12, 16, 20):
            ratios = grey_ratios(png_pixels(os.path.join(out, "frame-%04d.png" % n)))
            expect(all(abs(v - 1) <= 0.03 for rb in ratios for v in rb),
                   "%d K frame %d: grey patches R/G, B/G %s" % (cct, n,
                   ["%.3f/%.3f" % rb for rb in ratios]))
        kelvin = [float(k) for k in re.findall(r"^\d+ awb +20: gains .*, (\d+) K,", r.stdout, re.M)]
        expect(kelvin and abs(kelvin[0] - cct) < 150, "%d K: the loop's estimate %s" % (cct, kelvin))
        if cct == 6500:
            check_edges(png_pixels(os.path.join(out, "frame-0020.png")))

    # The other AWB items of the text reach the loop: each edit, what the loop says of frame 1.
    cases = [
        ("AWB_ENABLE=0", {b"AWB_ENABLE": b"0"}, r"white balance off", r"gains R 1\.0000 G 1\.0000 B 1\.0000, off$"),
        ("AWB_SPEED=4", {b"AWB_SPEED": b"4"}, r"auto \(text\) speed 4,",
         r"gains R ([\d.]+) G 1\.0000 B ([\d.]+), \d+ K, grey world .* target R ([\d.]+) B ([\d.]+)$"),
        ("a white zone of nothing", {b"AWB_WHITE_ZONE": b"{0x1000,0x1100,0x1000,0x1100},{0x33,0x39A,0x3D,0x0}"},
         # Row 2 too: the green range and the distance from the lights' greys.
         r"white zone R/G 4\.00\.\.4\.25 B/G 4\.00\.\.4\.25 green 0\.05\.\.0\.90 locus 0\.060,",
         r"gains R 1\.0000 G 1\.0000 B 1\.0000, .*no block of \d+ in the white zone: held$"),
    ]
    for name, edits, setting, frame1 in cases:
        edited = sample
        for key, value in edits.items():
            # The item's line and its continuation lines (ended by a backslash).
            edited, count = re.subn(rb"^" + key + rb"=(?:[^\r\n]*\\\r\n)*[^\r\n]*", key + b"=" + value,
                                    edited, flags=re.M)
            expect(count == 1, "%s: the sample text has one %s line" % (name, key.decode()))
        with open(iq, "wb") as f:
            f.write(edited)
        r = sim.run("lux=100,cct=2800", "--stats", "--iq-load", "--frames", "2")
        said = re.search(r"^\d+ awb +black level .*" + setting, r.stdout, re.M)
        first = re.search(r"^\d+ awb +1: " + frame1, r.stdout, re.M)
        expect(said and first, "%s: %s" % (name, re.findall(r".* awb .*", r.stdout)))
        if first and name == "AWB_SPEED=4":
            # A quarter of the way to the target, in the logarithm.
            got = [float(v) for v in first.groups()]
            expect(all(abs(math.log(g) - 0.25 * math.log(t)) < 0.002 for g, t in zip(got[:2], got[2:])),
                   "AWB_SPEED=4: frame 1 %s" % first.group(0))

    # Manual mode: the text's gains (AWB_GAIN_R 1650, AWB_GAIN_B 1420) on every frame; with the
    # correction and the gamma off the picture is the raw frame above black times the gains.
    edited = sample
    for key, value in ((b"AWB_MODE", b"1"), (b"AWB_GAIN_R", b"1650"), (b"AWB_GAIN_G", b"1024"),
                       (b"AWB_GAIN_B", b"1420"), (b"CCM_ENABLE", b"0"), (b"GAMMA_ENABLE", b"0")):
        edited, count = re.subn(rb"^" + key + rb"=[^\r\n]*", key + b"=" + value, edited, flags=re.M)
        expect(count == 1, "the sample text has one %s line" % key.decode())
    with open(iq, "wb") as f:
        f.write(edited)
    out = os.path.join(work, "manual")
    r = sim.run("lux=100,cct=5000", "--ae", "--iq-load", "--frames", "4", "--frames-out", out,
                "--raw")
    gains = re.findall(r"^\d+ awb +\d+: gains R ([\d.]+) G ([\d.]+) B ([\d.]+), [^,]*, manual$",
                       r.stdout, re.M)
    expect(gains == [("1.6113", "1.0000", "1.3867")] * 4, "manual gains per frame: %s"
           % re.findall(r".* awb +\d+: .*", r.stdout))
    raw, order, black, white = raw_pixels(os.path.join(out, "frame-0004.raw"))
    png = png_pixels(os.path.join(out, "frame-0004.png"))
    expect(order == "RGGB", "manual: raw order %s" % order)
    for k in (19, 21, 7):  # two greys and a blue patch
        x0, y0, x1, y1 = patch_box(k)
        site = raw[y0:y1, x0:x1] - black
        raw_mean = [site[0::2, 0::2].mean(), (site[0::2, 1::2].mean() + site[1::2, 0::2].mean()) / 2,
                    site[1::2, 1::2].mean()]
        want = [255 * min(1, m / (white - black) * g) for m, g in zip(raw_mean, (1650 / 1024, 1, 1420 / 1024))]
        got = png[y0:y1, x0:x1].reshape(-1, 3).mean(axis=0)
        expect(all(abs(a - b) <= 1.0 for a, b in zip(got, want)),
               "manual, patch %d: picture %s, raw times the gains %s" % (k + 1, got.round(2),
                                                                           numpy.round(want, 2)))


def check_edges(px):
    """A grey patch's edges hold no false colour and lie where the chart puts them: each column
    across the left and the right edge of the middle grey (patch 21) is grey within 3 %, and
    the step from board to patch happens between two neighbouring columns. Full resolution: in
    the grey ramp (rows 900 to 1039) neighbouring columns differ; a picture made of 2x2 blocks
    would repeat each column once."""
    x0, y0, x1, y1 = patch_box(20, inset=0)
    rows = px[y0 + 20:y1 - 20]
    cols = rows.mean(axis=0)  # per column, R G B
    board, patch = cols[x0 - 30][1], cols[x0 + 30][1]
    for edge, outside, inside in ((x0, x0 - 1, x0), (x1, x1, x1 - 1)):
        span = cols[edge - 6:edge + 6]
        worst = max(max(abs(c[0] / c[1] - 1), abs(c[2] / c[1] - 1)) for c in span)
        expect(worst <= 0.03, "edge at column %d: false colour %.3f (columns %s)" % (
            edge, worst, [tuple(c.round(1)) for c in span]))
        expect(abs(cols[outside][1] - board) <= 3 and abs(cols[inside][1] - patch) <= 3,
               "edge at column %d: board %.1f, patch %.1f, columns %d and %d: %.1f, %.1f" % (
                   edge, board, patch, outside, inside, cols[outside][1], cols[inside][1]))
    ramp = px[905:1035, 70:1850, 1].mean(axis=0)
    equal = int((ramp[0::2][:len(ramp[1::2])] == ramp[1::2]).sum())
    expect(equal <= len(ramp) // 20, "ramp: %d of %d column pairs equal" % (equal, len(ramp) // 2))


def main():
    ap = argparse.ArgumentParser()
    for a in ("--ispsim", "--lib", "--plugin-dir", "--model", "--iqtool", "--sheet-script",
              "--sample-iq"):
        ap.add_argument(a, required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--quick", action="store_true", help="fewer cases (for the emulator)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="ispsim-pictures.") as work:
        sim = Ispsim(args, work)

        # The loop at the model's default delays (the loop assumes the same by default).
        for name, options, (us, gain) in AE_CASES:
            if args.quick and name not in QUICK_CASES:
                continue
            r = sim.run(options, "--ae", "--frames", str(FRAMES), "--exposure", str(us),
                        "--gain", str(gain))
            check_ae(name, r.stdout)

        # AE_TARGET in the loaded text moves the settled brightness.
        iq = os.path.join(work, "sc2335_iq.xml")
        subprocess.run([args.iqtool, "defaults", iq], check=True, capture_output=True)
        with open(iq, "rb") as f:
            text = f.read()
        settled = {}
        for target in (90, 150):
            edited = re.sub(rb"^AE_TARGET=\d+", b"AE_TARGET=%d" % target, text, flags=re.M)
            expect(edited != text, "the default IQ text has an AE_TARGET line")
            with open(iq, "wb") as f:
                f.write(edited)
            r = sim.run("lux=60", "--ae", "--iq-load", "--frames", str(FRAMES))
            expect("parameters from the IQ text" in r.stdout, "IQ text parameters used")
            expect(re.search(r"AE_TARGET %d," % target, r.stdout) is not None,
                   "the loop runs on AE_TARGET %d" % target)
            settled[target] = check_ae("AE_TARGET=%d" % target, r.stdout)
            # The text's AE_FLICKER_HZ (50): exposures of 10 ms and more in whole periods.
            req = series(r.stdout, r"step +frame", r"exposure (\d+) us, gain (\d+)$")
            off = [int(us) for n, (us, _) in req.items() if n > 1 and int(us) >= 10000
                   and not on_period(int(us), 10000)]
            expect("flicker 50 Hz" in r.stdout and not off,
                   "AE_TARGET=%d: exposures off the flicker period: %s" % (target, off))
        if None not in settled.values():
            expect(abs(settled[90] - 90) <= 4 and abs(settled[150] - 150) <= 4,
                   "settled brightness follows AE_TARGET: %s" % settled)

        # The text's other AE items reach the loop, within what the driver and the frame allow:
        # 200 ms is longer than a frame at the text's lowest frame rate (15 fps), 0x100000 more
        # gain than the driver's 503808, 1 us less than its 30 (and the sensor's 3 units).
        edits = {b"AE_TARGET": b"118", b"AE_TOLERANCE": b"6", b"AE_SPEED": b"2",
                 b"AE_EV_BIAS": b"-50", b"AE_MAX_EXPOSURE": b"200000", b"AE_MIN_EXPOSURE": b"1",
                 b"AE_MAX_GAIN": b"0x100000", b"AE_MIN_GAIN": b"0x800", b"AE_FLICKER_HZ": b"60"}
        edited = text
        for key, value in edits.items():
            edited, count = re.subn(rb"^" + key + rb"=[^\r\n]*", key + b"=" + value, edited,
                                    flags=re.M)
            expect(count == 1, "the default IQ text has one %s line" % key.decode())
        with open(iq, "wb") as f:
            f.write(edited)
        r = sim.run("lux=60", "--ae", "--iq-load", "--frames", str(FRAMES))
        m = re.search(r"^\d+ ae +target ([\d.]+) \+- 6\.00 \(AE_TARGET 118, EV bias -50/100\), "
                      r"speed 2, exposure 45\.\.66520 us, gain 2048\.\.503808, flicker 60 Hz",
                      r.stdout, re.M)
        # Half an EV down: the target's luma times 2^-0.5, through the display gamma.
        biased = 255 * ((118 / 255) ** 2.2 * 2 ** -0.5) ** (1 / 2.2)
        if expect(m is not None, "the loop runs on the text's AE items: %s"
                  % re.findall(r"^\d+ ae +target .*", r.stdout, re.M)):
            expect(abs(float(m[1]) - biased) < 0.01, "EV bias -0.5: target %s, expected %.2f"
                   % (m[1], biased))
            bright = [float(v[0]) for _, v in sorted(
                series(r.stdout, "stats", r".* brightness ([\d.]+)").items())]
            expect(len(bright) == FRAMES and all(abs(b - biased) <= 6 for b in bright[-10:]),
                   "settles in the band %.1f +- 6: %s" % (biased, bright))
        req = series(r.stdout, r"step +frame", r"exposure (\d+) us, gain (\d+)$")
        period = 1e6 / 120
        bad = [(n, us, g) for n, (us, g) in req.items() if
               not 45 <= int(us) <= 66520 or not 2048 <= int(g) <= 503808
               or (int(us) >= period and not on_period(int(us), period))]
        expect(req and not bad, "requests outside the text's limits or the 60 Hz periods: %s" % bad)

        # --measure-delays finds what the model was configured with.
        for expo, gain in ((2, 1), (4, 2)):
            r = sim.run("lux=100,expo-delay=%d,gain-delay=%d" % (expo, gain), "--measure-delays",
                        "--exposure", "5000")
            want = "measured: exposure %d frame%s, gain %d frame%s" % (
                expo, "" if expo == 1 else "s", gain, "" if gain == 1 else "s")
            expect(want in r.stdout, "delays %d/%d: %s" % (expo, gain, re.findall(
                r"measured: .*", r.stdout)))

        # Files: PNG and raw frames, then the contact sheet and plot, all decoded again.
        frames = os.path.join(work, "frames")
        r = sim.run("lux=20", "--ae", "--frames", "6", "--frames-out", frames, "--raw",
                    "--orien", "3", "--orien-at", "4", "--pattern", "1", "--pattern-at", "6")
        for n in range(1, 7):
            png = os.path.join(frames, "frame-%04d.png" % n)
            if expect(os.path.exists(png), "frame %d written" % n):
                with Image.open(png) as im:
                    im.load()
                    expect(im.size == (1920, 1080) and im.mode == "RGB",
                           "frame %d: %s %s" % (n, im.size, im.mode))
        with open(os.path.join(frames, "frame-0005.raw"), "rb") as f:
            header = f.readline()
            body = f.read()
        expect(header == b"RAW16LE 1920 1080 BGGR 64 1023 5\n", "raw header %r" % header)
        expect(len(body) == 1920 * 1080 * 2, "raw body of %d bytes" % len(body))
        expect(sorted(os.listdir(frames)) == sorted(
            "frame-%04d.%s" % (n, e) for n in range(1, 7) for e in ("png", "raw")),
            "only the frames in their folder: %s" % sorted(os.listdir(frames)))
        check_stats_of_raw(r.stdout, frames, range(1, 7))
        # Frame 6: the test pattern, mirrored and flipped: the bars right to left, each channel
        # on at 75% of the range through the display gamma, or off.
        bars = [(1, 1, 1), (1, 1, 0), (0, 1, 1), (0, 1, 0), (1, 0, 1), (1, 0, 0), (0, 0, 1),
                (0, 0, 0)]
        on = 255 * 0.75 ** (1 / 2.2)
        with Image.open(os.path.join(frames, "frame-0006.png")) as im:
            im = im.convert("RGB")
            seen = [im.getpixel((1920 - 1 - (240 * b + 120), 540)) for b in range(8)]
        expect(all(abs(c - on * want) <= 2 for px, bar in zip(seen, bars) for c, want in zip(px, bar)),
               "the mirrored test pattern's bars from the right: %s" % seen)
        # A bright scene: part of the frame clipped, and its share counted.
        bright_frames = os.path.join(work, "bright")
        b = sim.run("lux=800", "--stats", "--frames", "2", "--frames-out", bright_frames, "--raw")
        check_stats_of_raw(b.stdout, bright_frames, (1, 2))
        expect(re.search(r"^\d+ stats +1: .* clipped 0\.0[1-9]", b.stdout, re.M) is not None,
               "the bright frame clips a few per cent: %s" % re.findall(r"clipped [\d.]+", b.stdout))
        with open(os.path.join(work, "timeline"), "w") as f:
            f.write(r.stdout)
        sheet, plot = os.path.join(work, "sheet.png"), os.path.join(work, "plot.png")
        anim = os.path.join(work, "session.png")
        s = make_sheet(args, work, r.stdout, frames, sheet, plot, anim)
        for path, size in ((sheet, (4 * 160, 2 * (90 + 18))), (plot, (1000, 1400)),
                           (anim, (480, 270))):
            if expect(os.path.exists(path), "%s written" % path):
                with Image.open(path) as im:
                    im.load()
                    expect(im.size == size, "%s: %s, expected %s" % (path, im.size, size))
        with Image.open(anim) as im:
            expect(getattr(im, "n_frames", 1) == 6 and im.is_animated,
                   "the animation holds the 6 frames: %s" % getattr(im, "n_frames", 1))
        expect(all(p in s.stdout for p in (sheet, plot, anim)), "the script names the files")
        # The plot drew one point per frame of each series: the requests made, the frames
        # delivered (applied settings, rate), and of the statistics and the white balance those
        # of the scene: the test pattern's frame (6) is not the scene's brightness.
        drawn = dict((k, int(v)) for k, v in re.findall(r"(\w[\w ]*?) (\d+)(?:,|\))",
                                                        s.stdout.split("points: ", 1)[-1]))
        pattern = set(series(r.stdout, "image", r".* (test pattern)"))
        scene = len(set(series(r.stdout, "stats", r".* brightness ([\d.]+)")) - pattern)
        frames_seen = {"requested": len(series(r.stdout, r"step +frame", r"exposure (\d+) us")),
                       "applied": len(series(r.stdout, "image", r"\d+x\d+ (\w+)")),
                       "brightness": scene, "means": scene,
                       "white balance": len(series(r.stdout, "awb", r"gains R ([\d.]+)")),
                       "frame rate": len(series(r.stdout, "image", r".*, ([\d.]+) fps$")),
                       "events": 2}
        expect(drawn == frames_seen and frames_seen["applied"] == 6 and pattern == {6}
               and scene == 5 and frames_seen["white balance"] == 5,
               "plot points %s, the timeline's frames %s" % (drawn, frames_seen))
        # An output that is one of the run's frames is refused, and the frame left as it was.
        victim = os.path.join(frames, "frame-0002.png")
        before = os.stat(victim)
        s3 = subprocess.run([args.sheet_script, "--timeline", os.path.join(work, "timeline"),
                             "--frames", frames, "--sheet", sheet, "--plot", victim],
                            capture_output=True, text=True)
        after = os.stat(victim)
        expect(s3.returncode == 1 and "the same file as the input" in s3.stderr
               and (before.st_size, before.st_mtime_ns) == (after.st_size, after.st_mtime_ns),
               "plot over a frame: %d %s" % (s3.returncode, s3.stderr.strip()))
        # A second, shorter run into the same folder: its sheet and animation hold its own three
        # frames, and the first run's later frames stay in the folder, untouched.
        # Its light steps at frame 2: the one event its plot marks.
        r2 = sim.run("lux=40,light=2:80", "--ae", "--frames", "3", "--frames-out", frames)
        s2 = make_sheet(args, work, r2.stdout, frames, sheet, plot, anim)
        expect(re.findall(r"^\d+ scene +(\d+): light ([\d.]+) lux$", r2.stdout, re.M)
               == [("1", "40"), ("2", "80")] and "events 1)" in s2.stdout,
               "the light step: %s; %s" % (re.findall(r".* scene .*", r2.stdout), s2.stdout))
        with Image.open(sheet) as im:
            expect(im.size == (4 * 160, 90 + 18), "the second run's sheet: %s" % (im.size,))
        with Image.open(anim) as im:
            expect(getattr(im, "n_frames", 1) == 3, "the second run's animation: %s frames"
                   % getattr(im, "n_frames", 1))
        expect("contact sheet of 3 frames" in s2.stdout, "second sheet: %s" % s2.stdout)
        expect(all(os.path.exists(os.path.join(frames, "frame-%04d.png" % n)) for n in (4, 5, 6)),
               "the first run's frames 4 to 6 are still there")

        check_colour(args, sim, work)

        # A picture option out of its range is named with the range it left.
        r = sim.run("lux=0", "--frames", "1", expect_rc=2)
        expect("bad option 'lux=0': lux is 0.01 to 1000000 lux" in r.stderr,
               "lux=0: %s" % r.stderr.strip())
        # The exposure loop before the init: refused, saying why.
        r = sim.run("lux=20", "--ae", "--frames", "2", init=False, expect_rc=2)
        expect("the sensor is in standby" in r.stderr and "session done" not in r.stdout,
               "--ae without --init: %s" % r.stderr.strip())
        # Before the init the sensor is in standby: no frame, and the timeline says so.
        r = sim.run("lux=20", "--stats", "--frames", "2", init=False)
        expect(re.search(r"^\d+ image +2: none \(sensor in standby\)$", r.stdout, re.M)
               and " stats " not in r.stdout, "standby frames: %s" % re.findall(r".* image .*", r.stdout))

        # Interrupted while frames are being written on the worker threads: what is left in the
        # folder is whole frames, no temporary file.
        cut = os.path.join(work, "cut")
        cmd, env = sim.command("lux=60", "--ae", "--frames", "400", "--frames-out", cut)
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
        for line in p.stdout:
            if re.match(r"\d+ file +3: ", line):
                p.send_signal(signal.SIGINT)
                break
        p.stdout.read()
        rc = p.wait(timeout=300)
        left = sorted(os.listdir(cut))
        expect(rc != 0 and left and all(re.fullmatch(r"frame-\d{4}\.png", n) for n in left)
               and len(left) < 400, "interrupted: exit %d, left %s" % (rc, left[:3] + left[-3:]))
        for n in left[-3:]:
            with Image.open(os.path.join(cut, n)) as im:
                im.load()

        # A folder that fills up: the frame that did not fit is an error and leaves no file; raw
        # frames that cannot all fit are refused before the first.
        if os.geteuid() == 0:
            small = os.path.join(work, "small")
            os.mkdir(small)
            for size, raw, said in (("1m", [], "cannot write %s/frame-0001.png: No space left "
                                     "on device" % small),
                                    ("3m", ["--raw"], "--raw: 1 raw frame needs 5 MB, %s has 3 "
                                     "MB free" % small)):
                # ispsim in a mount namespace of its own, the folder's listing after it.
                on_small_fs = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=%s small '
                               '"$0" && "$@"; rc=$?; ls -A "$0"; exit $rc' % size, small]
                r = sim.run("lux=20", "--frames", "1", "--frames-out", small, *raw, expect_rc=2,
                            wrapper=on_small_fs)
                expect(said in r.stderr, "frames on a full file system (%s): %s"
                       % (size, r.stderr.strip()))
                expect(r.stdout.split()[-3:] == ["step", "session", "done"],
                       "left in the full folder (%s): %s" % (size, r.stdout.split()[-3:]))
        else:
            print("skipped 'frames on a full file system': needs root for its mount")

        # An output folder that is a file: refused before any frame.
        r = sim.run("lux=20", "--frames", "1", "--frames-out", sim.config, expect_rc=2)
        expect("is not a folder" in r.stderr, "frames folder that is a file: %s" % r.stderr)

    if failures:
        for f in failures:
            print("FAILED: " + f)
        return 1
    print("ispsim pictures: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
