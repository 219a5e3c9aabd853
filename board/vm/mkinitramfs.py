#!/usr/bin/env python3
"""Builds the board VM's initramfs: an uncompressed newc cpio archive.

    mkinitramfs.py --packages DIR --rootfs DIR --services DIR -o FILE

It holds busybox (as /bin/busybox and /bin/sh; the init installs the other applet links), the
mtd-utils tools, the armhf runtime libraries, the kernel modules the board loads (with everything
they depend on, in load order in /etc/board/modules), the device build's staged rootfs, the
stand-in services and the board's own files from board/vm/guest. Everything is owned by root.
The archive is written to a temporary file of its own beside FILE and renamed, so a reader
never sees half of it.
"""
import argparse
import os
import re
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# The modules the board loads, by group: "base" always, "mmc" with the SD card, "usb" with the
# USB disk. What they depend on is loaded before them, in the first group that needs it.
BOARD_MODULES = [
    ("base", ["virtio_pci", "virtio_blk", "softdog", "ubi", "zstd", "deflate", "ubifs", "fat",
              "vfat", "nls_cp437", "nls_ascii", "nls_utf8", "nls_cp936", "nandsim"]),
    ("mmc", ["mmc_block", "sdhci_pci"]),
    ("usb", ["scsi_mod", "sd_mod", "xhci_pci", "usb_storage"]),
]

# The stand-ins of the device's services, all the same program under the services' names.
SERVICES = ["oxmond.bin", "tavi_server", "quelld.bin", "lumo_server",
            "hostapd", "udhcpd", "pppd", "chat", "telnetd"]


# Parts of the packages that the board does not use.
SKIP = {"modules", "gconv", "engines-3", "ossl-modules", "libmemusage.so", "libpcprofile.so"}


class Cpio:
    def __init__(self, out):
        self.out = out
        self.ino = 1
        self.pos = 0
        self.seen = set()

    def _entry(self, name, mode, data=b"", nlink=1):
        name = name.lstrip("/")
        if name in self.seen:
            return
        self.seen.add(name)
        nb = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(nb), 0]
        hdr = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.ino += 1
        self._write(hdr + nb)
        self._pad()
        self._write(data)
        self._pad()

    def _write(self, b):
        self.out.write(b)
        self.pos += len(b)

    def _pad(self):
        if self.pos % 4:
            self._write(b"\0" * (4 - self.pos % 4))

    def dirs(self, path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts)):
            self._entry("/".join(parts[:i]), stat.S_IFDIR | 0o755, nlink=2)

    def dir(self, path, mode=0o755):
        self.dirs(path + "/x")

    def file(self, path, data, mode=0o644):
        self.dirs(path)
        self._entry(path, stat.S_IFREG | mode, data)

    def symlink(self, path, target):
        self.dirs(path)
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def copy(self, src, path, skip=()):
        if os.path.basename(src) in skip:
            return
        st = os.lstat(src)
        if stat.S_ISLNK(st.st_mode):
            self.symlink(path, os.readlink(src))
        elif stat.S_ISDIR(st.st_mode):
            self.dir(path)
            for n in sorted(os.listdir(src)):
                self.copy(os.path.join(src, n), path + "/" + n, skip)
        elif stat.S_ISREG(st.st_mode):
            with open(src, "rb") as f:
                self.file(path, f.read(), stat.S_IMODE(st.st_mode))

    def trailer(self):
        self._entry("TRAILER!!!", 0)


def modules(moddir):
    """Returns {name: relative path} and {name: [dependencies]} of the modules under moddir."""
    paths, deps = {}, {}
    for top in ("kernel", "extra"):
        for root, _, files in os.walk(os.path.join(moddir, top)):
            for f in files:
                if f.endswith(".ko"):
                    name = f[:-3].replace("-", "_")
                    rel = os.path.relpath(os.path.join(root, f), moddir)
                    # The out-of-tree build replaces the stock module of that name.
                    if name in paths and top == "kernel":
                        continue
                    paths[name] = rel
    for name, rel in paths.items():
        with open(os.path.join(moddir, rel), "rb") as f:
            m = re.search(rb"(?:^|\0)depends=([^\0]*)\0", f.read())
        deps[name] = [d.replace("-", "_") for d in m.group(1).decode().split(",") if d] if m else []
    return paths, deps


def load_order(wanted, paths, deps, builtin, order):
    """Appends to order what wanted needs, dependencies first."""

    def visit(name, chain):
        if name in order or name in builtin:
            return
        if name not in paths:
            sys.exit(f"mkinitramfs: no module {name} (needed by {' -> '.join(chain) or 'the board'})")
        for d in deps[name]:
            visit(d, chain + [name])
        order.append(name)

    for w in wanted:
        visit(w, [])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--packages", required=True, help="the package tree of board/vm/packages.sh")
    ap.add_argument("--rootfs", required=True, help="the device build's staged rootfs")
    ap.add_argument("--services", required=True, help="the stand-in service program")
    ap.add_argument("-o", "--output", required=True)
    a = ap.parse_args()

    pk = a.packages
    kver = open(os.path.join(pk, "kernel-release")).read().strip()
    moddir = os.path.join(pk, "lib/modules", kver)
    builtin = set()
    with open(os.path.join(moddir, "modules.builtin")) as f:
        for line in f:
            builtin.add(os.path.basename(line.strip())[:-3].replace("-", "_"))
    paths, deps = modules(moddir)
    order, group = [], {}
    for g, wanted in BOARD_MODULES:
        load_order(wanted, paths, deps, builtin, order)
        for n in order:
            group.setdefault(n, g)

    # Tests that start side by side may make the same archive at once; each writes its own.
    tmp = f"{a.output}.{os.getpid()}.tmp"
    with open(tmp, "wb") as out:
        c = Cpio(out)
        for d in ("sbin", "dev", "proc", "sys", "tmp", "run", "data", "opt", "vendor", "root",
                  "mnt/mmc", "mnt/nand", "mnt/update", "mnt/dblog", "etc/board"):
            c.dir(d)
        c.copy(os.path.join(pk, "bin/busybox"), "bin/busybox")
        c.symlink("bin/sh", "busybox")
        for d in ("sbin", "usr/sbin", "usr/bin", "lib", "usr/lib"):
            src = os.path.join(pk, d)
            if os.path.isdir(src):
                c.copy(src, d, skip=SKIP)
        mtd_tools = sorted(os.listdir(os.path.join(pk, "usr/sbin")))
        c.file("etc/board/mtd-tools", ("\n".join(mtd_tools) + "\n").encode())
        for name in order:
            c.copy(os.path.join(moddir, paths[name]), f"lib/modules/{kver}/{paths[name]}")
        c.file("etc/board/modules",
               "".join(f"{group[n]} {n} /lib/modules/{kver}/{paths[n]}\n" for n in order).encode())
        # The device build's tree, without what only building against it needs.
        for root, dirs, files in os.walk(a.rootfs):
            rel = os.path.relpath(root, a.rootfs)
            dirs[:] = sorted(d for d in dirs if os.path.join(rel, d) != "./usr/include"
                             and os.path.normpath(os.path.join(rel, d)) != "usr/include")
            for f in sorted(files):
                if not f.endswith(".a"):
                    c.copy(os.path.join(root, f), os.path.normpath(os.path.join(rel, f)))
        for s in SERVICES:
            c.copy(a.services, "usr/bin/" + s)
        guest = os.path.join(HERE, "guest")
        for n in sorted(os.listdir(guest)):
            target = "init" if n == "init" else "etc/board/" + n
            c.copy(os.path.join(guest, n), target)
        c.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
        c.file("etc/group", b"root:x:0:\n")
        c.trailer()
    os.replace(tmp, a.output)


if __name__ == "__main__":
    try:
        main()
    except OSError as ex:
        # A missing package folder or build input: one line, not a traceback.
        print(f"mkinitramfs.py: {ex.filename + ': ' if ex.filename else ''}{ex.strerror or ex}",
              file=sys.stderr)
        sys.exit(1)
