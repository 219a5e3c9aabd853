#!/usr/bin/env python3
"""The exposure loop with pictures on the board VM: board/vm/camera-pictures.sh boots the board,
runs the loop from a scene 16 times too dark on the real kernel, copies the frames and the
timeline back from the SD card and makes the contact sheet, animation and plot here. Checked:
the session ended well, the loop reached its target band on the board, every frame came back as
a PNG of the sensor's size, and the sheet, animation and plot decode.

    camera_pictures_test.py --build BUILD
    camera_pictures_test.py --refusals      only the output folders it must refuse and a board
                                            run that fails (no VM)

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


SCRIPT = os.path.join(ROOT, "board", "vm", "camera-pictures.sh")


def listing(top):
    out = []
    for root, dirs, files in os.walk(top):
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            out.append((os.path.relpath(path, top), os.path.islink(path),
                        open(path, "rb").read() if os.path.isfile(path) else None))
    return sorted(out)


def refusals():
    """Output folders that are refused before the board starts: status 2, the first line, and
    the folder as it was. A script that wrongly went on would boot the board and write (or,
    as it once did, delete) only inside this test's own folder."""
    failures = []
    work = tempfile.mkdtemp(prefix="camera-pictures-refusals.")
    try:
        keep = os.path.join(work, "mine")
        os.makedirs(keep)
        with open(os.path.join(keep, "notes.txt"), "w") as f:
            f.write("the user's\n")
        with open(os.path.join(work, "file"), "w") as f:
            f.write("a file\n")
        os.makedirs(os.path.join(work, "empty"))
        os.symlink("empty", os.path.join(work, "link"))
        # A relative name is the caller's: this one exists (not empty) only in the test's
        # folder, never at the tree's root.
        rel = f"pictures-refusal-{os.getpid()}"
        os.makedirs(os.path.join(work, rel))
        with open(os.path.join(work, rel, "keep"), "w") as f:
            f.write("x\n")
        rows = [
            ("a folder with the user's files", keep, f"camera-pictures: {keep} is not empty"),
            ("a relative name, from the caller's folder", rel,
             f"camera-pictures: {work}/{rel} is not empty"),
            ("a file", os.path.join(work, "file"), f"camera-pictures: {work}/file is not a folder"),
            ("a link to an empty folder", os.path.join(work, "link"),
             f"camera-pictures: {work}/link is not a folder"),
            ("a folder in a missing folder", os.path.join(work, "no/such"),
             f"camera-pictures: no folder {work}/no"),
            ("an empty name", "", "camera-pictures: OUT_DIR is empty"),
        ]
        for name, out, first in rows:
            before = listing(work)
            p = subprocess.run(["bash", SCRIPT, out], cwd=work, capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=600)
            line = (p.stderr.splitlines() or [""])[0]
            ok = (p.returncode == 2 and line.startswith(first) and listing(work) == before
                  and not os.path.exists(os.path.join(ROOT, rel)))
            print(("  ok    " if ok else "  FAIL  ") + f"{name}: status {p.returncode}, '{line}'"
                  + ("" if listing(work) == before else ", the folder changed"), flush=True)
            if not ok:
                failures.append(name)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return failures


def failed_run():
    """A board run that fails (qemu played by a script that exits at once) ends with status 1,
    the board's line, and leaves the folder given as it was and nothing beside it: the new
    pictures' folder and the run's files are removed. Needs the tree's armhf build."""
    if not os.path.exists(os.path.join(ROOT, "build", "armhf", "bin", "ispsim")) or \
            not shutil.which("mcopy"):
        print("  skip  a failed board run: no armhf build in the tree or no mcopy", flush=True)
        return []
    work = tempfile.mkdtemp(prefix="camera-pictures-failed.")
    try:
        os.makedirs(os.path.join(work, "bin"))
        with open(os.path.join(work, "bin", "qemu-system-arm"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(work, "bin", "qemu-system-arm"), 0o755)
        os.makedirs(os.path.join(work, "tmp"))
        top = os.path.join(work, "top")
        os.makedirs(os.path.join(top, "out"))
        before = listing(top)
        env = dict(os.environ, PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"],
                   TMPDIR=os.path.join(work, "tmp"))
        p = subprocess.run(["bash", SCRIPT, "out"], cwd=top, env=env, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=600)
        line = (p.stderr.splitlines() or [""])[0]
        ok = (p.returncode == 1 and line.startswith("camera-pictures: the board run failed")
              and listing(top) == before and not os.listdir(os.path.join(work, "tmp")))
        print(("  ok    " if ok else "  FAIL  ") + f"a failed board run: status {p.returncode}, "
              f"'{line}', left {sorted(os.listdir(top))} and "
              f"{sorted(os.listdir(os.path.join(work, 'tmp')))} in TMPDIR", flush=True)
        return [] if ok else ["a failed board run"]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build")
    ap.add_argument("--refusals", action="store_true")
    args = ap.parse_args()
    if args.refusals:
        failures = refusals() + failed_run()
        print("camera_pictures refusals: " + ("FAILED: " + "; ".join(failures) if failures
                                               else "passed"))
        return 1 if failures else 0
    if not args.build:
        ap.error("--build is needed")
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
        for name in ("sheet.png", "plot.png", "session.png"):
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
