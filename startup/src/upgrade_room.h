// Whether a package's images fit where they go, checked before the upgrade writes or erases
// anything: each present part in its flash target (the size the board's kernel reports for the
// partition or volume), and all the images in the folder they are written to.
//
// Both checks stand in front of the upgrade: a package that fits takes exactly the steps it took
// before. A refusal prints one line per reason and the upgrade goes to its final stage.
#ifndef STARTUP_UPGRADE_ROOM_H
#define STARTUP_UPGRADE_ROOM_H

#include <stdint.h>

#include "board.h"
#include "fw_package.h"

namespace startup {

// Where a part is flashed and where the kernel tells how much that target holds.
struct FlashTarget {
    const char *device;  // what the flash tool is given
    const char *sysfs;   // the target's folder in sysfs
    bool ubi;            // a UBI volume (else a NAND partition)
};
extern const FlashTarget kFlashTargets[FW_PART_COUNT];

// The verified header of the package whose first FW_HEADER_SIZE bytes are `raw` (as stored), or
// false when it is no valid package; the extraction then rejects it with its own messages.
bool ReadPackageHeader(const uint8_t *raw, FirmwareHeader *out);

// Bytes the target of `part` can take, as the board's kernel reports them in sysfs: a
// partition's size less its bad blocks, a volume's reserved blocks times their usable size;
// where sysfs does not say, as the target's device node answers. False when neither does.
bool TargetRoom(Board &board, int part, uint64_t *room);

// Prints a line for every present part that is larger than its target, or whose target's size
// cannot be had at all, and returns false if there is one: the flash tools would find out only
// after erasing the target.
bool PartsFitTargets(Board &board, const FirmwareHeader &header);

// Whether the file system of `folder` gives the bytes of a punched hole back (tmpfs, ext4): only
// there does the package shrink behind each written image.
bool GivesBytesBack(Board &board, const char *folder);

// Bytes of the package file in which part `index` lies whole blocks of `block` bytes that no
// later present part shares: what may be released once the part's image is written. Zero length
// when there are none.
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};
ByteRange ReleasableRange(const FirmwareHeader &header, int index, uint64_t block);

// The most the image folder must take beyond what it holds now, at any moment of the extraction:
// the images in blocks of `block` bytes, less the package's bytes released behind each written
// image when `release` is set.
uint64_t ImagesPeak(const FirmwareHeader &header, bool release, uint64_t block);

// What the images need in `folder` against what it can still take. For a folder in RAM (tmpfs,
// ramfs, or any without a block count) free RAM and buffer RAM bound the room too, less
// `heldAside` bytes the extraction will still take from the heap. Prints a line and returns false
// when they cannot fit, and when the room cannot be told.
bool ImagesFitFolder(Board &board, const FirmwareHeader &header, const char *folder, bool release,
                     uint64_t heldAside);

}  // namespace startup

#endif
