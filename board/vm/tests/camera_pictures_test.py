#!/usr/bin/env python3
"""The exposure loop with pictures on the board VM: board/vm/camera-pictures.sh boots the board,
runs the loop from a scene 16 times too dark on the real kernel, copies the frames and the
timeline back from the SD card and makes the contact sheet and plot here. Checked: the session
ended well, the loop reached its target band on the board, every frame came back as a PNG of
the sensor's size, and the sheet and plot decode.

    camera_pictures_test.py --build BUILD

Exit status 0 passed, 1 failed, 77 skipped (no VM packages, qemu, Pillow or armhf build).
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
SKIP = 77


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    try:
        from PIL import Image
    except ImportError:
        print("SKIP: Pillow is missing (scripts/setup.sh)")
        return SKIP
    if not shutil.which("qemu-system-arm") or not os.path.exists(
            os.path.join(args.build, "bin", "ispsim")):
        print("SKIP: the board VM needs qemu-system-arm and an armhf build")
        return SKIP
    out = tempfile.mkdtemp(prefix="camera-pictures.")
    failures = []

    def check(ok, what):
        print(("  ok    " if ok else "  FAIL  ") + what, flush=True)
        if not ok:
            failures.append(what)

    try:
        p = subprocess.run(["bash", os.path.join(ROOT, "board", "vm", "camera-pictures.sh"), out],
                           cwd=ROOT, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        print(p.stdout + p.stderr, end="", flush=True)
        if p.returncode == 2 and "missing" in p.stderr:
            return SKIP
        check(p.returncode == 0, f"camera-pictures.sh ran the session (status {p.returncode})")
        timeline = os.path.join(out, "camera", "timeline")
        text = open(timeline, errors="replace").read() if os.path.exists(timeline) else ""
        m = re.search(r" ae +target ([0-9.]+) \+- ([0-9.]+)", text)
        bright = {int(n): float(b) for n, b in
                  re.findall(r" stats +(\d+):.* brightness ([0-9.]+)", text)}
        check(m is not None and len(bright) == 16, f"16 frames with statistics ({len(bright)})")
        if m and bright:
            target, tol = float(m.group(1)), float(m.group(2))
            # Frames 5 to 7 come before the flip at frame 8 and after the loop's first steps.
            settled = [bright.get(n, 0) for n in (5, 6, 7)]
            check(all(abs(b - target) <= tol for b in settled),
                  f"the loop settled in its band {target} +- {tol} on the board: {settled}")
        pngs = sorted(glob.glob(os.path.join(out, "camera", "frame-*.png")))
        sizes = {Image.open(f).size for f in pngs}
        check(len(pngs) == 16 and sizes == {(1920, 1080)},
              f"every frame came back as a 1920x1080 PNG ({len(pngs)}, {sorted(sizes)})")
        for name in ("sheet.png", "plot.png"):
            path = os.path.join(out, name)
            try:
                with Image.open(path) as im:
                    im.load()
                    check(im.size[0] > 0 and im.size[1] > 0, f"{name} decodes ({im.size})")
            except OSError as ex:
                check(False, f"{name} decodes ({ex})")
    finally:
        shutil.rmtree(out, ignore_errors=True)
    print("camera_pictures: " + ("FAILED: " + "; ".join(failures) if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
