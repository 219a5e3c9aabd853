#!/usr/bin/python3
"""Turns an ispsim run with --frames-out into pictures: a contact sheet of the frames in a grid,
an animated PNG of the frames in turn (with --animation; browsers play it), and a plot against
the frame number of requested and applied exposure (on a log axis) and gain, the per-channel
means and the clipped share, the frame brightness with the exposure loop's target band, the
white-balance gains and the frame rate, with the flip, the test pattern and the scene's light
steps marked.

usage: contact_sheet.py --timeline FILE --frames DIR --sheet OUT.png --plot OUT.png
                        [--animation OUT.png] [--columns N] [--thumb WIDTH] [--delay MS]
Takes the frames that the timeline's "file" lines name (by their names, in DIR): those of this
run, whatever else the folder holds. Reads the "step" (request and events), "image" (applied),
"stats", "ae", "awb" and "scene" lines. Test-pattern frames are shown but not plotted as the scene's
brightness or means.

Each output is written under a private temporary name beside it (made with O_EXCL) and renamed
over it when complete; SIGINT, SIGTERM and SIGHUP remove it. An output that exists must be a
regular file; one named by a symbolic link replaces the file the link names (the link stays),
and a link to nothing or a loop is refused. No output may be the timeline or a frame.
Exit status 0, or 1 with one line on standard error.
"""
import argparse
import os
import re
import signal
import stat
import sys
import tempfile

REQUEST = re.compile(r"^\d+ step +frame (\d+): exposure (\d+) us, gain (\d+)$")
IMAGE = re.compile(r"^\d+ image +(\d+): \d+x\d+ \w+ exposure ([\d.]+) us gain ([\d.]+)x")
FPS = re.compile(r", ([\d.]+) fps$")
STATS = re.compile(r"^\d+ stats +(\d+): mean R ([\d.]+) G ([\d.]+) B ([\d.]+) clipped ([\d.]+) "
                   r".* brightness ([\d.]+) ")
BAND = re.compile(r"^\d+ ae +target ([\d.]+) \+- ([\d.]+)")
EVENT = re.compile(r"^\d+ step +frame (\d+): (orientation|pattern) (\d+)$")
SCENE = re.compile(r"^\d+ scene +(\d+): light ([\d.e+]+) lux$")
FILE = re.compile(r"^\d+ file +(\d+): (\S*frame-\d{4}\.png)$")
AWB = re.compile(r"^\d+ awb +(\d+): gains R ([\d.]+) G ([\d.]+) B ([\d.]+)(?:, (\d+) K)?")


def kind(mode):
    for test, what in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device")):
        if test(mode):
            return "not a regular file (%s)" % what
    return "not a regular file"


def open_input(path):
    """A regular file for reading; its type is checked before an open that could block."""
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode):
            raise RuntimeError(kind(st.st_mode))
        # O_NONBLOCK: a name swapped for a FIFO after the check still cannot block the open.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise RuntimeError(e.strerror) from None
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise RuntimeError(kind(mode))
    return os.fdopen(fd, encoding="utf-8", errors="replace")


def read_run(path):
    run = {"request": {}, "applied": {}, "brightness": {}, "band": None, "labels": {},
           "fps": {}, "means": {}, "clipped": {}, "pattern": set(), "events": [], "files": {},
           "wb": {}, "lux": None}
    try:
        f = open_input(path)
    except RuntimeError as e:
        raise RuntimeError("cannot read the timeline %s: %s" % (path, e)) from None
    with f:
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
                if "test pattern" in tags:
                    run["pattern"].add(n)
                fps = FPS.search(line)
                if fps:
                    run["fps"][n] = float(fps[1])
                continue
            m = STATS.match(line)
            if m:
                n = int(m[1])
                run["brightness"][n] = float(m[6])
                run["means"][n] = (float(m[2]), float(m[3]), float(m[4]))
                run["clipped"][n] = float(m[5])
                continue
            m = EVENT.match(line)
            if m:
                what = "flip" if m[2] == "orientation" else "pattern"
                run["events"].append((int(m[1]), "%s %s" % (what, m[3])))
                continue
            m = SCENE.match(line)
            if m:
                # The first frame's light is where the run starts, not a step.
                if run["lux"] is not None:
                    run["events"].append((int(m[1]), "%s lux" % m[2]))
                run["lux"] = m[2]
                continue
            m = FILE.match(line)
            if m:
                run["files"][int(m[1])] = os.path.basename(m[2])
                continue
            m = AWB.match(line)
            if m:
                run["wb"][int(m[1])] = (float(m[2]), float(m[3]), float(m[4]),
                                        float(m[5]) if m[5] else None)
                continue
            m = BAND.match(line)
            if m:
                run["band"] = (float(m[1]), float(m[2]))
    return run


# Temporary outputs not yet renamed: a signal removes them before the program ends.
PENDING = set()


def on_signal(sig, _frame):
    for tmp in list(PENDING):
        try:
            os.unlink(tmp)
        except OSError:
            pass
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)


def output_place(out, inputs=()):
    """Where the output named out goes: out, or the file a symbolic link there names; never
    one of the inputs, under any name."""
    try:
        st = os.lstat(out)
    except FileNotFoundError:
        return out
    except OSError as e:
        raise RuntimeError("cannot write %s: %s" % (out, e.strerror)) from None
    if stat.S_ISLNK(st.st_mode):
        try:
            st = os.stat(out)
        except FileNotFoundError:
            raise RuntimeError("cannot write %s: a symbolic link to a missing file" % out) from None
        except OSError as e:
            raise RuntimeError("cannot write %s: %s" % (out, e.strerror)) from None
        place = os.path.realpath(out)
    else:
        place = out
    if not stat.S_ISREG(st.st_mode):
        raise RuntimeError("cannot write %s: %s" % (out, kind(st.st_mode)))
    for given in inputs:
        if os.path.exists(given) and os.path.samefile(place, given):
            raise RuntimeError("cannot write %s: the same file as the input %s" % (out, given))
    return place


def save(image_writer, out, inputs=()):
    """image_writer(file) writes the whole output to an open binary file."""
    place = output_place(out, inputs)
    folder, name = os.path.split(place)
    try:
        existing = os.stat(place).st_mode & 0o7777
    except FileNotFoundError:
        existing = 0o644
    try:
        fd, tmp = tempfile.mkstemp(prefix="." + name + ".", dir=folder or ".")
    except OSError as e:
        raise RuntimeError("cannot write %s: %s" % (out, e.strerror)) from None
    PENDING.add(tmp)
    try:
        with os.fdopen(fd, "wb") as f:
            os.fchmod(f.fileno(), existing)
            image_writer(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, place)
    except OSError as e:
        raise RuntimeError("cannot write %s: %s" % (out, e.strerror or e)) from None
    finally:
        if os.path.lexists(tmp):
            os.unlink(tmp)
        PENDING.discard(tmp)


def open_frame(path):
    """A frame PNG loaded whole; a cut or broken one names its file."""
    from PIL import Image
    try:
        f = open_input(path)
    except RuntimeError as e:
        raise RuntimeError("cannot read the frame %s: %s" % (path, e)) from None
    try:
        with f, Image.open(f.buffer) as im:
            return im.convert("RGB")
    except (OSError, SyntaxError, ValueError) as e:
        raise RuntimeError("cannot read the frame %s: %s" % (path, e)) from None


def run_frames(run, frames_dir):
    """This run's frames, (number, path) in frame order, from the timeline's file lines."""
    if not run["files"]:
        raise RuntimeError("the timeline names no frame file (was it run with --frames-out?)")
    frames = [(n, os.path.join(frames_dir, name)) for n, name in sorted(run["files"].items())]
    missing = [p for _, p in frames if not os.path.isfile(p)]
    if missing:
        raise RuntimeError("%d frame(s) of the timeline are not in %s, the first %s"
                           % (len(missing), frames_dir, missing[0]))
    return frames


def label(run, n):
    text = "%d" % n
    if n in run["brightness"] and n not in run["pattern"]:
        text += "  %.0f" % run["brightness"][n]
    if run["labels"].get(n):
        text += "  " + run["labels"][n]
    return text


def contact_sheet(run, frames, out, columns, thumb_w, inputs):
    from PIL import Image, ImageDraw
    thumb_h = thumb_w * 9 // 16
    label_h = 18
    rows = (len(frames) + columns - 1) // columns
    sheet = Image.new("RGB", (columns * thumb_w, rows * (thumb_h + label_h)), (24, 24, 24))
    draw = ImageDraw.Draw(sheet)
    for i, (n, path) in enumerate(frames):
        small = open_frame(path).resize((thumb_w, thumb_h), Image.BILINEAR)
        x, y = (i % columns) * thumb_w, (i // columns) * (thumb_h + label_h)
        sheet.paste(small, (x, y + label_h))
        draw.text((x + 4, y + 3), label(run, n), fill=(230, 230, 230))
    save(lambda f: sheet.save(f, format="PNG"), out, inputs)
    return len(frames)


def animation(run, frames, out, width, delay_ms, inputs):
    """The frames in turn as an animated PNG, each labelled like the sheet's."""
    from PIL import Image, ImageDraw
    height = width * 9 // 16
    pictures = []
    for n, path in frames:
        small = open_frame(path).resize((width, height), Image.BILINEAR)
        draw = ImageDraw.Draw(small)
        draw.rectangle((0, 0, width, 16), fill=(24, 24, 24))
        draw.text((4, 2), label(run, n), fill=(230, 230, 230))
        pictures.append(small)
    save(lambda f: pictures[0].save(f, format="PNG", save_all=True,
                                    append_images=pictures[1:], duration=delay_ms, loop=0), out,
         inputs)
    return len(pictures)


def plot(run, out, inputs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, MaxNLocator
    fig, axes = plt.subplots(6, 1, sharex=True, figsize=(10, 14), dpi=100)
    ax_e, ax_g, ax_m, ax_b, ax_w, ax_f = axes
    req = sorted(run["request"].items())
    app = sorted(run["applied"].items())
    if req:
        ax_e.step([n for n, _ in req], [v[0] / 1000 for _, v in req], where="mid",
                  label="requested")
        ax_g.step([n for n, _ in req], [v[1] for _, v in req], where="mid", label="requested")
    if app:
        ax_e.plot([n for n, _ in app], [v[0] / 1000 for _, v in app], "o", ms=3, label="applied")
        ax_g.plot([n for n, _ in app], [v[1] for _, v in app], "o", ms=3, label="applied")
    if req or app:
        ax_e.set_yscale("log")
        plain = FuncFormatter(lambda v, _: "%g" % v)
        ax_e.yaxis.set_major_formatter(plain)
        ax_e.yaxis.set_minor_formatter(plain)
    ax_e.set_ylabel("exposure [ms]")
    ax_g.set_ylabel("gain [x]")
    # The test pattern says nothing of the scene: its frames are left out of the scene's series.
    scene = [n for n in sorted(run["means"]) if n not in run["pattern"]]
    for c, colour in enumerate(("tab:red", "tab:green", "tab:blue")):
        if scene:
            ax_m.plot(scene, [run["means"][n][c] for n in scene], ".-", color=colour,
                      label="mean " + "RGB"[c])
    ax_m.set_ylabel("raw mean above black")
    ax_c = ax_m.twinx()
    if scene:
        ax_c.plot(scene, [100 * run["clipped"][n] for n in scene], "x:", color="black",
                  label="clipped")
    ax_c.set_ylabel("clipped [%]")
    ax_c.set_ylim(bottom=0)
    ax_c.legend(loc="upper right", fontsize=8)
    bright = [(n, run["brightness"][n]) for n in sorted(run["brightness"])
              if n not in run["pattern"]]
    if bright:
        ax_b.plot([n for n, _ in bright], [b for _, b in bright], ".-", label="frame brightness")
    if run["band"]:
        t, tol = run["band"]
        ax_b.axhspan(t - tol, t + tol, color="green", alpha=0.2, label="target band")
        ax_b.axhline(t, color="green", lw=0.8)
    ax_b.set_ylabel("brightness [0..255]")
    wb = sorted(run["wb"].items())
    if wb:
        ax_w.plot([n for n, _ in wb], [v[0] for _, v in wb], ".-", color="tab:red", label="gain R")
        ax_w.plot([n for n, _ in wb], [v[1] for _, v in wb], ".-", color="tab:green",
                  label="gain G")
        ax_w.plot([n for n, _ in wb], [v[2] for _, v in wb], ".-", color="tab:blue",
                  label="gain B")
        cct = [(n, v[3]) for n, v in wb if v[3]]
        if cct:
            ax_t = ax_w.twinx()
            ax_t.plot([n for n, _ in cct], [k for _, k in cct], "--", color="gray", lw=0.8,
                      label="colour temperature")
            ax_t.set_ylabel("[K]")
            ax_t.legend(loc="upper right", fontsize=8)
    ax_w.set_ylabel("white balance [x]")
    fps = sorted(run["fps"].items())
    if fps:
        ax_f.plot([n for n, _ in fps], [v for _, v in fps], ".-", label="frame rate")
    ax_f.set_ylabel("frame rate [fps]")
    ax_f.set_xlabel("frame")
    ax_f.xaxis.set_major_locator(MaxNLocator(integer=True))
    for ax in axes:
        for n, what in run["events"]:
            ax.axvline(n, color="purple", ls="--", lw=0.8)
        ax.grid(alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(loc="upper left", fontsize=8)
    for n, what in run["events"]:
        ax_e.annotate(what, (n, 1), xycoords=("data", "axes fraction"), xytext=(3, -12),
                      textcoords="offset points", fontsize=8, color="purple")
    fig.suptitle("SC2335 exposure and white-balance loops")
    fig.tight_layout()
    save(lambda f: fig.savefig(f, format="png"), out, inputs)
    plt.close(fig)
    # What was drawn, series by series, so that a run can be checked against its frames.
    return {"requested": len(req), "applied": len(app), "brightness": len(bright),
            "means": len(scene), "white balance": len(wb), "frame rate": len(fps),
            "events": len(run["events"])}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--timeline", required=True)
    ap.add_argument("--frames", required=True)
    ap.add_argument("--sheet", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--animation")
    ap.add_argument("--delay", type=int, default=100, help="ms per frame of the animation")
    ap.add_argument("--columns", type=int, default=8)
    ap.add_argument("--thumb", type=int, default=240)
    a = ap.parse_args()
    if a.columns < 1 or not 16 <= a.thumb <= 1920 or not 10 <= a.delay <= 10000:
        ap.error("--columns must be at least 1, --thumb 16 to 1920 and --delay 10 to 10000")
    outs = [p for p in (a.sheet, a.plot, a.animation) if p]
    if len(set(os.path.realpath(p) for p in outs)) != len(outs):
        ap.error("--sheet, --plot and --animation must be different files")
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        run = read_run(a.timeline)
        frames = run_frames(run, a.frames)
        inputs = [a.timeline] + [f for _, f in frames]
        # Every output checked before the first is written.
        for out in outs:
            output_place(out, inputs)
        n = contact_sheet(run, frames, a.sheet, a.columns, a.thumb, inputs)
        points = plot(run, a.plot, inputs)
        shown = animation(run, frames, a.animation, 480, a.delay, inputs) if a.animation else 0
    except (OSError, RuntimeError, ImportError) as e:
        print("contact_sheet: %s" % e, file=sys.stderr)
        return 1
    print("contact sheet of %d frames: %s" % (n, a.sheet))
    if a.animation:
        print("animation of %d frames: %s" % (shown, a.animation))
    print("plot: %s (points: %s)" % (a.plot, ", ".join("%s %d" % kv for kv in points.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
