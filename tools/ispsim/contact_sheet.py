#!/usr/bin/python3
"""Turns an ispsim run with --frames-out into two pictures: a contact sheet of the frames in a
grid, and a plot of requested and applied exposure and gain, the frame brightness and the frame
rate against the frame number, with the exposure loop's target band.

usage: contact_sheet.py --timeline FILE --frames DIR --sheet OUT.png --plot OUT.png
                        [--columns N] [--thumb WIDTH]
Reads the timeline's "step" (request), "image" (applied), "stats" and "ae" lines. Each output is
written under a temporary name and renamed when complete. Exit status 0, or 1 with one line on
standard error.
"""
import argparse
import os
import re
import sys

REQUEST = re.compile(r"^\d+ step +frame (\d+): exposure (\d+) us, gain (\d+)$")
IMAGE = re.compile(r"^\d+ image +(\d+): \d+x\d+ \w+ exposure ([\d.]+) us gain ([\d.]+)x")
FPS = re.compile(r", ([\d.]+) fps$")
STATS = re.compile(r"^\d+ stats +(\d+): .* brightness ([\d.]+) ")
BAND = re.compile(r"^\d+ ae +target ([\d.]+) \+- ([\d.]+)")


def read_run(path):
    run = {"request": {}, "applied": {}, "brightness": {}, "band": None, "labels": {},
           "fps": {}}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = REQUEST.match(line)
            if m:
                run["request"][int(m[1])] = (int(m[2]), int(m[3]) / 1024.0)
                continue
            m = IMAGE.match(line)
            if m:
                n = int(m[1])
                run["applied"][n] = (float(m[2]), float(m[3]))
                tags = [t for t in ("mirrored", "flipped", "test pattern") if t in line]
                run["labels"][n] = ", ".join(tags)
                fps = FPS.search(line)
                if fps:
                    run["fps"][n] = float(fps[1])
                continue
            m = STATS.match(line)
            if m:
                run["brightness"][int(m[1])] = float(m[2])
                continue
            m = BAND.match(line)
            if m:
                run["band"] = (float(m[1]), float(m[2]))
    return run


def save(image_writer, out):
    tmp = out + ".part"
    try:
        image_writer(tmp)
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def contact_sheet(run, frames_dir, out, columns, thumb_w):
    from PIL import Image, ImageDraw
    names = sorted(n for n in os.listdir(frames_dir) if re.fullmatch(r"frame-\d{4}\.png", n))
    if not names:
        raise RuntimeError("no frame-NNNN.png in %s" % frames_dir)
    thumb_h = thumb_w * 9 // 16
    label_h = 18
    rows = (len(names) + columns - 1) // columns
    sheet = Image.new("RGB", (columns * thumb_w, rows * (thumb_h + label_h)), (24, 24, 24))
    draw = ImageDraw.Draw(sheet)
    for i, name in enumerate(names):
        n = int(name[6:10])
        with Image.open(os.path.join(frames_dir, name)) as im:
            small = im.convert("RGB").resize((thumb_w, thumb_h), Image.BILINEAR)
        x, y = (i % columns) * thumb_w, (i // columns) * (thumb_h + label_h)
        sheet.paste(small, (x, y + label_h))
        text = "%d" % n
        if n in run["brightness"]:
            text += "  %.0f" % run["brightness"][n]
        if run["labels"].get(n):
            text += "  " + run["labels"][n]
        draw.text((x + 4, y + 3), text, fill=(230, 230, 230))
    save(lambda p: sheet.save(p, format="PNG"), out)
    return len(names)


def plot(run, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (ax_e, ax_g, ax_b, ax_f) = plt.subplots(4, 1, sharex=True, figsize=(10, 8), dpi=100)
    req = sorted(run["request"].items())
    app = sorted(run["applied"].items())
    if req:
        ax_e.step([n for n, _ in req], [v[0] / 1000 for _, v in req], where="mid",
                  label="requested")
        ax_g.step([n for n, _ in req], [v[1] for _, v in req], where="mid", label="requested")
    if app:
        ax_e.plot([n for n, _ in app], [v[0] / 1000 for _, v in app], "o", ms=3, label="applied")
        ax_g.plot([n for n, _ in app], [v[1] for _, v in app], "o", ms=3, label="applied")
    ax_e.set_ylabel("exposure [ms]")
    ax_g.set_ylabel("gain [x]")
    bright = sorted(run["brightness"].items())
    if bright:
        ax_b.plot([n for n, _ in bright], [b for _, b in bright], ".-", label="frame brightness")
    if run["band"]:
        t, tol = run["band"]
        ax_b.axhspan(t - tol, t + tol, color="green", alpha=0.2, label="target band")
        ax_b.axhline(t, color="green", lw=0.8)
    ax_b.set_ylabel("brightness [0..255]")
    fps = sorted(run["fps"].items())
    if fps:
        ax_f.plot([n for n, _ in fps], [v for _, v in fps], ".-", label="frame rate")
    ax_f.set_ylabel("frame rate [fps]")
    ax_f.set_xlabel("frame")
    for ax in (ax_e, ax_g, ax_b, ax_f):
        ax.grid(alpha=0.3)
        ax.legend(loc="best", fontsize=8)
    fig.suptitle("SC2335 exposure loop")
    fig.tight_layout()
    save(lambda p: fig.savefig(p, format="png"), out)
    plt.close(fig)
    # What was drawn, series by series, so that a run can be checked against its frames.
    return {"requested": len(req), "applied": len(app), "brightness": len(bright),
            "frame rate": len(fps)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--timeline", required=True)
    ap.add_argument("--frames", required=True)
    ap.add_argument("--sheet", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--columns", type=int, default=8)
    ap.add_argument("--thumb", type=int, default=240)
    a = ap.parse_args()
    if a.columns < 1 or not 16 <= a.thumb <= 1920:
        ap.error("--columns must be at least 1 and --thumb 16 to 1920")
    try:
        run = read_run(a.timeline)
        n = contact_sheet(run, a.frames, a.sheet, a.columns, a.thumb)
        points = plot(run, a.plot)
    except (OSError, RuntimeError, ImportError) as e:
        print("contact_sheet: %s" % e, file=sys.stderr)
        return 1
    print("contact sheet of %d frames: %s" % (n, a.sheet))
    print("plot: %s (points: %s)" % (a.plot, ", ".join("%s %d" % kv for kv in points.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
