// The package checks of the firmware upgrade, in both of its reading modes.
//
// The order of the steps and the feeds between them is what the watchdog relies on: the upgrade
// thread feeds it after the header is deciphered, around the sizing of the part buffer and before
// each part is deciphered, so no single step of a large package runs unfed for long.
#include "fw_package.h"

#include "crc32.h"
#include "des.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

static_assert(sizeof(PartInfo) == 268, "PartInfo is 268 bytes");
static_assert(sizeof(FirmwareHeader) == FW_HEADER_SIZE, "FirmwareHeader is 2368 bytes");
static_assert(offsetof(FirmwareHeader, headerCrc) == 16, "headerCrc at 16");
static_assert(offsetof(FirmwareHeader, partMask) == 24, "partMask at 24");
static_assert(offsetof(FirmwareHeader, parts) == 28, "parts at 28");
static_assert(offsetof(FirmwareHeader, reserved2) == 1368, "reserved area at 1368");
static_assert(offsetof(PartInfo, size) == 4 && offsetof(PartInfo, crc) == 8, "PartInfo layout");
// The header is read by overlaying the record on the package bytes, whose integers are
// little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "package integers are little-endian");

extern "C" {

const char g_fwPartName[FW_PART_COUNT][16] = {"UBOOT", "KERNEL", "ROOTFS", "APP", "EXTEND"};

const char g_fwPartImageTmp[FW_PART_COUNT][128] = {
    "/tmp/uboot.bin", "/tmp/kernel.bin", "/tmp/rootfs.bin", "/tmp/app.bin", "/tmp/extend.bin",
};

const char g_fwPartImageMmc[FW_PART_COUNT][128] = {
    "/mnt/mmc/upgrade/uboot.bin", "/mnt/mmc/upgrade/kernel.bin", "/mnt/mmc/upgrade/rootfs.bin",
    "/mnt/mmc/upgrade/app.bin",   "/mnt/mmc/upgrade/extend.bin",
};

} // extern "C"

namespace {

constexpr size_t kHeaderCrcOffset = offsetof(FirmwareHeader, headerCrc);

void feed(const FwHooks *hooks) {
    if (hooks != nullptr && hooks->feed != nullptr) {
        hooks->feed(hooks->ctx);
    }
}

int checkStored(const FwHooks *hooks, int index, const uint8_t *bytes, uint32_t size) {
    if (hooks == nullptr || hooks->stored == nullptr) {
        return 0;
    }
    return hooks->stored(hooks->ctx, index, bytes, size);
}

void printSizeError(const PartInfo &part) {
    printf("pPartInfo->size error, [%d]\n", static_cast<int>(part.size));
}

// Decipher, feed, magic, CRC. A wrong magic is rejected silently: with a wrong header key or a file
// that is no package at all there is nothing meaningful to report. On success the record is copied
// out so that later in-place work on the buffer cannot alter the descriptors.
int checkHeader(uint8_t *header, const FwKeys &keys, const FwHooks *hooks, FirmwareHeader *out) {
    if (checkStored(hooks, FW_STORED_HEADER, header, FW_HEADER_SIZE) != 0) {
        return -1;
    }
    DES_Decrypt(header, keys.header, FW_HEADER_SIZE);
    feed(hooks);
    if (memcmp(header, FW_MAGIC, FW_MAGIC_LEN) != 0) {
        return -1;
    }
    uint32_t stored = 0;
    memcpy(&stored, header + kHeaderCrcOffset, sizeof stored);
    memset(header + kHeaderCrcOffset, 0, sizeof stored);
    const uint32_t computed = CRC32_Calc(header, FW_HEADER_SIZE);
    if (computed != stored) {
        printf("HEAD CRCERR,cal[0x%X] shouldbe[0x%X]\n", computed, stored);
        return -1;
    }
    memcpy(out, header, sizeof *out);
    out->headerCrc = stored;
    return 0;
}

// Every present part in index order, whatever the order of the parts in the file. obtain(part)
// returns the part's size bytes in a writable buffer, or null when they cannot all be had.
// done(part, data) runs once a part that was obtained has been handled, however that ended.
template <typename Obtain, typename Done>
int checkParts(const FirmwareHeader &header, const FwKeys &keys, const FwHooks *hooks,
               Obtain obtain, Done done) {
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if ((header.partMask & (1U << i)) == 0) {
            continue;
        }
        const PartInfo &part = header.parts[i];
        if (part.size < FW_PART_ENC_SIZE) {
            printSizeError(part);
            return -1;
        }
        uint8_t *data = obtain(part);
        if (data == nullptr) {
            printSizeError(part);
            return -1;
        }
        feed(hooks);
        if (checkStored(hooks, i, data, static_cast<uint32_t>(part.size)) != 0) {
            done(part, data);
            return -1;
        }
        DES_Decrypt(data, keys.part[i], FW_PART_ENC_SIZE);
        const uint32_t computed = CRC32_Calc(data, static_cast<uint32_t>(part.size));
        int rc = 0;
        if (computed != part.crc) {
            printf("%s CRCERR,cal[0x%X] shouldbe[0x%X]\n", g_fwPartName[i], computed, part.crc);
            rc = -1;
        } else if (hooks != nullptr && hooks->writePart != nullptr &&
                   hooks->writePart(hooks->ctx, i, data, part.size) != 0) {
            rc = -1;
        }
        done(part, data);
        if (rc != 0) {
            return -1;
        }
    }
    return 0;
}

void nothingToUndo(const PartInfo &, uint8_t *) {}

// The size bytes of a part inside a package of length bytes, or null when they pass its end.
// In 64 bits, so that an offset near 4 GiB cannot wrap around into the buffer.
uint8_t *partInside(uint8_t *package, uint64_t length, const PartInfo &part) {
    const uint64_t end = static_cast<uint64_t>(part.offset) + static_cast<uint32_t>(part.size);
    return end > length ? nullptr : package + part.offset;
}

void *mallocAllocate(void *, size_t size) { return malloc(size); }
void mallocRelease(void *, void *block) { free(block); }
constexpr FwAllocator kMalloc = {mallocAllocate, mallocRelease, nullptr};

// The part read buffer, handed back to its allocator however the extraction ends.
class PartBuffer {
public:
    explicit PartBuffer(const FwAllocator &alloc) : alloc_(alloc) {}
    ~PartBuffer() {
        if (block_ != nullptr) {
            alloc_.release(alloc_.ctx, block_);
        }
    }
    PartBuffer(const PartBuffer &) = delete;
    PartBuffer &operator=(const PartBuffer &) = delete;

    bool allocate(size_t size) {
        block_ = static_cast<uint8_t *>(alloc_.allocate(alloc_.ctx, size));
        return block_ != nullptr;
    }
    uint8_t *data() const { return block_; }

private:
    const FwAllocator &alloc_;
    uint8_t *block_ = nullptr;
};

} // namespace

extern "C" {

int32_t Fw_PartBufferLength(const FirmwareHeader *header) {
    int32_t longest = 0;
    for (const PartInfo &part : header->parts) {
        if (part.size > longest) {
            longest = part.size;
        }
    }
    return longest;
}

uint32_t Fw_HeaderCrc(const FirmwareHeader *header) {
    FirmwareHeader copy;
    memcpy(&copy, header, sizeof copy);
    copy.headerCrc = 0;
    return CRC32_Calc(reinterpret_cast<const uint8_t *>(&copy), sizeof copy);
}

int Fw_ExtractMemory(uint8_t *package, uint32_t length, const FwKeys *keys, const FwHooks *hooks) {
    if (keys == nullptr) {
        keys = Fw_BuildKeys();
    }
    if (package == nullptr || length < FW_HEADER_SIZE) {
        return -1;
    }
    FirmwareHeader header;
    if (checkHeader(package, *keys, hooks, &header) != 0) {
        return -1;
    }
    feed(hooks);
    feed(hooks);
    return checkParts(
        header, *keys, hooks,
        [&](const PartInfo &part) { return partInside(package, length, part); }, nothingToUndo);
}

int Fw_ExtractFileImage(uint8_t *package, size_t length, const FwKeys *keys, const FwHooks *hooks,
                        size_t bufferLimit) {
    if (keys == nullptr) {
        keys = Fw_BuildKeys();
    }
    if (package == nullptr || length < FW_HEADER_SIZE) {
        return -1;
    }
    uint8_t raw[FW_HEADER_SIZE];
    memcpy(raw, package, sizeof raw);
    FirmwareHeader header;
    if (checkHeader(raw, *keys, hooks, &header) != 0) {
        return -1;
    }
    feed(hooks);
    const int32_t bufferLength = Fw_PartBufferLength(&header);
    printf("Firmware maxLenght = %dBytes\n", static_cast<int>(bufferLength));
    if (static_cast<uint32_t>(bufferLength) > bufferLimit) {
        return -1;
    }
    feed(hooks);
    uint8_t stored[FW_PART_ENC_SIZE];
    return checkParts(
        header, *keys, hooks,
        [&](const PartInfo &part) {
            uint8_t *data = partInside(package, length, part);
            if (data != nullptr) {
                memcpy(stored, data, sizeof stored);
            }
            return data;
        },
        [&](const PartInfo &, uint8_t *data) { memcpy(data, stored, sizeof stored); });
}

int Fw_ExtractFileWith(int fd, const FwKeys *keys, const FwHooks *hooks, const FwAllocator *alloc) {
    if (keys == nullptr) {
        keys = Fw_BuildKeys();
    }
    if (alloc == nullptr) {
        alloc = &kMalloc;
    }
    uint8_t raw[FW_HEADER_SIZE];
    if (Fw_ReadFull(fd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
        return -1;
    }
    FirmwareHeader header;
    if (checkHeader(raw, *keys, hooks, &header) != 0) {
        return -1;
    }
    feed(hooks);
    const int32_t bufferLength = Fw_PartBufferLength(&header);
    printf("Firmware maxLenght = %dBytes\n", static_cast<int>(bufferLength));
    PartBuffer buffer(*alloc);
    // With every size below 1 no part can pass its size check, so no buffer is needed.
    if (bufferLength > 0 && !buffer.allocate(static_cast<size_t>(bufferLength))) {
        return -1;
    }
    feed(hooks);
    const auto readPart = [&](const PartInfo &part) -> uint8_t * {
        if (lseek(fd, static_cast<off_t>(part.offset), SEEK_SET) == static_cast<off_t>(-1)) {
            return nullptr;
        }
        const size_t size = static_cast<size_t>(part.size);
        if (Fw_ReadFull(fd, buffer.data(), size) != static_cast<ssize_t>(size)) {
            return nullptr;
        }
        return buffer.data();
    };
    return checkParts(header, *keys, hooks, readPart, nothingToUndo);
}

int Fw_ExtractFile(int fd, const FwKeys *keys, const FwHooks *hooks) {
    return Fw_ExtractFileWith(fd, keys, hooks, nullptr);
}

} // extern "C"

// Reads until count bytes are in or the file ends. One read() is enough for a regular file of
// ordinary size, but the kernel caps a single read just below 2 GiB and a signal may cut one short.
extern "C" ssize_t Fw_ReadFull(int fd, uint8_t *buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, buffer + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
