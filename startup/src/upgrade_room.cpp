#include "upgrade_room.h"

#include <fcntl.h>
#include <inttypes.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include <algorithm>

#include "des.h"

namespace startup {

const FlashTarget kFlashTargets[FW_PART_COUNT] = {
    {"/dev/mtd/mtd4", "/sys/class/mtd/mtd4", false},
    {"/dev/mtd/mtd7", "/sys/class/mtd/mtd7", false},
    {"/dev/mtd/mtd8", "/sys/class/mtd/mtd8", false},
    {"/dev/ubi0_1", "/sys/class/ubi/ubi0_1", true},
    {"/dev/ubi0_2", "/sys/class/ubi/ubi0_2", true},
};

namespace {

// File systems whose files live in RAM (statfs f_type), and one more that gives the bytes of a
// punched hole back (tmpfs does too; ramfs and the card's FAT do not).
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;
constexpr long kExt4Magic = 0xEF53;

bool Present(const FirmwareHeader &header, int i) { return (header.partMask & (1u << i)) != 0; }

uint64_t Size(const PartInfo &part) { return static_cast<uint32_t>(part.size); }

uint64_t RoundUp(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }

// One decimal number from a sysfs attribute, e.g. "262144\n".
bool ReadNumber(Board &board, const char *folder, const char *name, uint64_t *out) {
    char path[128];
    if (snprintf(path, sizeof path, "%s/%s", folder, name) >= static_cast<int>(sizeof path))
        return false;
    // Non-blocking: whatever the file turns out to be, the upgrade does not hang on it.
    int fd = board.Open(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return false;
    char text[32] = {};
    ssize_t n = board.Read(fd, text, sizeof text - 1);
    board.Close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') return false;
    text[n] = '\0';
    char *end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    while (*end == '\n' || *end == ' ') ++end;
    if (*end != '\0') return false;
    *out = value;
    return true;
}

}  // namespace

bool ReadPackageHeader(const uint8_t *raw, FirmwareHeader *out) {
    FirmwareHeader h;
    memcpy(&h, raw, sizeof h);
    DES_Decrypt(reinterpret_cast<uint8_t *>(&h), Fw_BuildKeys()->header, sizeof h);
    if (memcmp(h.magic, FW_MAGIC, FW_MAGIC_LEN) != 0 || Fw_HeaderCrc(&h) != h.headerCrc)
        return false;
    *out = h;
    return true;
}

namespace {

// What the target's device node says when sysfs does not: a partition's size less its bad
// blocks (MEMGETINFO, MEMGETBADBLOCK), a volume's size as its character device seeks to its
// end (a dynamic volume: its reserved blocks times their usable size; a static one: its data,
// which understates the room and so errs on the side of refusing).
bool DeviceRoom(Board &board, const FlashTarget &t, uint64_t *room) {
    // Non-blocking, as for sysfs: whatever the node turns out to be, the upgrade goes on.
    int fd = board.Open(t.device, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return false;
    bool known = false;
    if (t.ubi) {
        off_t end = board.Seek(fd, 0, SEEK_END);
        // A volume holds at least one block: an end of 0 is no answer.
        if (end > 0) {
            *room = static_cast<uint64_t>(end);
            known = true;
        }
    } else {
        struct mtd_info_user info{};
        if (board.Ioctl(fd, MEMGETINFO, &info) == 0 && info.size > 0) {
            uint64_t bad = 0;
            if (info.erasesize > 0) {
                for (uint64_t at = 0; at < info.size; at += info.erasesize) {
                    loff_t block = static_cast<loff_t>(at);
                    if (board.Ioctl(fd, MEMGETBADBLOCK, &block) > 0) ++bad;
                }
            }
            *room = info.size - std::min<uint64_t>(info.size, bad * info.erasesize);
            known = true;
        }
    }
    board.Close(fd);
    return known;
}

}  // namespace

bool TargetRoom(Board &board, int part, uint64_t *room) {
    const FlashTarget &t = kFlashTargets[part];
    if (t.ubi) {
        uint64_t blocks = 0, usable = 0;
        if (ReadNumber(board, t.sysfs, "reserved_ebs", &blocks) &&
            ReadNumber(board, t.sysfs, "usable_eb_size", &usable)) {
            *room = blocks * usable;
            return true;
        }
        return DeviceRoom(board, t, room);
    }
    uint64_t size = 0;
    if (!ReadNumber(board, t.sysfs, "size", &size)) return DeviceRoom(board, t, room);
    // nandwrite skips bad blocks, so they take room from the image.
    uint64_t bad = 0, erase = 0;
    if (ReadNumber(board, t.sysfs, "bad_blocks", &bad) &&
        ReadNumber(board, t.sysfs, "erasesize", &erase))
        size -= std::min(size, bad * erase);
    *room = size;
    return true;
}

bool PartsFitTargets(Board &board, const FirmwareHeader &header) {
    bool fit = true;
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        // A size below 4096 is the extraction's to reject, with its own message.
        if (!Present(header, i) || header.parts[i].size < FW_PART_ENC_SIZE) continue;
        uint64_t room = 0;
        if (!TargetRoom(board, i, &room)) {
            // Unchecked, an oversized image would be found out by the flash tool only after
            // the target was erased.
            printf("%s: the size of %s cannot be read from sysfs or the device: nothing is "
                   "flashed\n",
                   g_fwPartName[i], kFlashTargets[i].device);
            fit = false;
            continue;
        }
        if (Size(header.parts[i]) > room) {
            printf("%s image of %" PRIu64 " bytes does not fit %s of %" PRIu64
                   " bytes: nothing is flashed\n",
                   g_fwPartName[i], Size(header.parts[i]), kFlashTargets[i].device, room);
            fit = false;
        }
    }
    return fit;
}

bool GivesBytesBack(Board &board, const char *folder) {
    struct statfs fs{};
    if (board.StatFs(folder, &fs) != 0) return false;
    const long type = static_cast<long>(fs.f_type);
    return type == kTmpfsMagic || type == kExt4Magic;
}

ByteRange ReleasableRange(const FirmwareHeader &header, int index, uint64_t block) {
    const PartInfo &part = header.parts[index];
    const uint64_t start = part.offset, end = start + Size(part);
    for (int j = index + 1; j < FW_PART_COUNT; ++j) {
        if (!Present(header, j)) continue;
        const uint64_t s = header.parts[j].offset, e = s + Size(header.parts[j]);
        if (s < end && start < e) return {};  // a later part still needs these bytes
    }
    // Only whole blocks give memory back; the ends are left as they are.
    const uint64_t first = RoundUp(start, block), last = end / block * block;
    if (last <= first) return {};
    return {first, last - first};
}

uint64_t ImagesPeak(const FirmwareHeader &header, bool release, uint64_t block) {
    int64_t held = 0, peak = 0;
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if (!Present(header, i) || header.parts[i].size < FW_PART_ENC_SIZE) continue;
        held += static_cast<int64_t>(RoundUp(Size(header.parts[i]), block));
        peak = std::max(peak, held);
        if (release) held -= static_cast<int64_t>(ReleasableRange(header, i, block).length);
    }
    return static_cast<uint64_t>(peak);
}

bool ImagesFitFolder(Board &board, const FirmwareHeader &header, const char *folder, bool release,
                     uint64_t heldAside) {
    struct statfs fs{};
    if (board.StatFs(folder, &fs) != 0 || fs.f_bsize <= 0) {
        printf("the room in %s cannot be told (no file system figures): nothing is flashed\n",
               folder);
        return false;
    }
    const uint64_t block = static_cast<uint64_t>(fs.f_bsize);
    const uint64_t need = ImagesPeak(header, release, block);
    uint64_t room = UINT64_MAX;
    if (fs.f_blocks > 0) room = static_cast<uint64_t>(fs.f_bavail) * block;
    const long type = static_cast<long>(fs.f_type);
    // A file system without a block count (ramfs) has no limit of its own: its files take RAM
    // until there is none.
    if (type == kTmpfsMagic || type == kRamfsMagic || fs.f_blocks == 0) {
        struct sysinfo info{};
        if (board.SysInfo(&info) != 0) {
            if (fs.f_blocks == 0) {
                printf("the room in %s cannot be told (no block count and no free RAM figure): "
                       "nothing is flashed\n",
                       folder);
                return false;
            }
        } else {
            // Buffers count as room: the upgrade has synced and dropped the caches, and the
            // kernel gives clean buffers back when the images need the pages.
            const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
            const uint64_t freeRam =
                (static_cast<uint64_t>(info.freeram) + static_cast<uint64_t>(info.bufferram)) *
                unit;
            room = std::min(room, freeRam - std::min(freeRam, heldAside));
        }
    }
    if (need <= room) return true;
    printf("the images need %" PRIu64 " bytes in %s, which can take %" PRIu64
           ": nothing is flashed\n",
           need, folder, room);
    return false;
}

}  // namespace startup
