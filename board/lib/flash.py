"""The board's flash, for the stand-ins of flash_eraseall, nandwrite and ubiupdatevol.

A NAND partition is a file of fixed size; erasing sets every byte to 0xFF and programming can
only clear bits (the new contents are the old AND the written data), so an image written
without an erase before it comes out damaged, as on the board. A UBI volume holds exactly the
image last written to it.
"""

import os
import sys

NAND_PAGE = 2048
BOARD_DEVICES = ("/dev/mtd/", "/dev/ubi")


def fail(tool, text):
    print("%s: %s" % (tool, text), file=sys.stderr)
    return 1


def board_device(tool, path):
    if not path.startswith(BOARD_DEVICES) or not os.path.isfile(path):
        return fail(tool, "%s: No such device" % (path or "(none)"))
    return 0


def read_image(tool, image):
    """The image's bytes, or None after the tool's error message."""
    try:
        with open(image, "rb") as f:
            return f.read()
    except OSError as e:
        fail(tool, "%s: %s" % (image, e.strerror))
        return None


def erase(device):
    if board_device("flash_eraseall", device):
        return 1
    size = os.path.getsize(device)
    with open(device, "r+b") as f:
        f.write(b"\xff" * size)
    print("Erasing %d Kibyte @ %x -- 100 %% complete." % (size // 1024, size))
    return 0


def nandwrite(device, image, pad):
    tool = "nandwrite"
    if board_device(tool, device):
        return 1
    data = read_image(tool, image)
    if data is None:
        return 1
    size = os.path.getsize(device)
    if len(data) % NAND_PAGE:
        if not pad:
            return fail(tool, "Input file is not page-aligned. Use the padding option.")
        data += b"\xff" * (NAND_PAGE - len(data) % NAND_PAGE)
    if len(data) > size:
        return fail(tool, "Image %d bytes, NAND page %d bytes, device size %d bytes: "
                    "Input file does not fit into device" % (len(data), NAND_PAGE, size))
    with open(device, "r+b") as f:
        old = f.read(len(data))
        programmed = (int.from_bytes(old, "little") & int.from_bytes(data, "little")).to_bytes(
            len(data), "little")
        f.seek(0)
        f.write(programmed)
    return 0


def volume_room(volume):
    """The volume's room as the board's sysfs tells it, or None."""
    folder = "/sys/class/ubi/" + os.path.basename(volume)
    try:
        with open(folder + "/reserved_ebs") as a, open(folder + "/usable_eb_size") as b:
            return int(a.read()) * int(b.read())
    except (OSError, ValueError):
        return None


def ubiupdatevol(volume, image):
    tool = "ubiupdatevol"
    if board_device(tool, volume):
        return 1
    data = read_image(tool, image)
    if data is None:
        return 1
    room = volume_room(volume)
    if room is not None and len(data) > room:
        # As the real tool, before the volume is touched.
        return fail(tool, "error!: cannot update volume %s: %d bytes is more than its %d bytes"
                    % (volume, len(data), room))
    with open(volume, "wb") as f:
        f.write(data)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "erase":
        return erase(argv[1])
    if len(argv) == 4 and argv[0] == "nandwrite":
        return nandwrite(argv[1], argv[2], argv[3] == "1")
    if len(argv) == 3 and argv[0] == "ubiupdatevol":
        return ubiupdatevol(argv[1], argv[2])
    return fail("flash", "usage: flash.py erase DEV | nandwrite DEV IMAGE PAD | ubiupdatevol VOL IMAGE")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
