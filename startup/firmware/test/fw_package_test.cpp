// The package checks in both reading modes: every rejection with its message (or its silence), the
// feeds and the writes in their order, and what each mode does with its buffers.
#include "fw_package.h"

#include "crc32.h"
#include "des.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    uint32_t x = 0x9E3779B9U * (seed + 1U);
    for (auto &v : b) {
        x = x * 1664525U + 1013904223U;
        v = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

std::string hex(uint32_t v) {
    char s[16];
    snprintf(s, sizeof s, "0x%X", v);
    return s;
}

// Builds packages the way a packer does, from the format alone: plain descriptors, part heads
// enciphered under the part keys, the header enciphered last.
struct Package {
    FirmwareHeader header{};
    Bytes file = Bytes(FW_HEADER_SIZE);
    std::map<int, Bytes> plain;

    Package() { memcpy(header.magic, FW_MAGIC, FW_MAGIC_LEN); }

    // Puts part `index` at `offset` (the file grows as needed) and sets its bit and descriptor.
    void addPart(int index, uint32_t offset, Bytes data) {
        if (file.size() < offset + data.size()) {
            file.resize(offset + data.size());
        }
        Bytes stored = data;
        DES_Encrypt(stored.data(), Fw_BuildKeys()->part[index], FW_PART_ENC_SIZE);
        memcpy(file.data() + offset, stored.data(), stored.size());
        PartInfo &p = header.parts[index];
        p.offset = offset;
        p.size = static_cast<int32_t>(data.size());
        p.crc = CRC32_Calc(data.data(), static_cast<uint32_t>(data.size()));
        header.partMask |= 1U << index;
        plain[index] = std::move(data);
    }

    uint32_t sealedCrc() const { return Fw_HeaderCrc(&header); }

    // The stored package: the header with its CRC (unless given another), enciphered.
    Bytes bytes(bool fixCrc = true) const {
        FirmwareHeader h = header;
        if (fixCrc) {
            h.headerCrc = sealedCrc();
        }
        Bytes out = file;
        memcpy(out.data(), &h, sizeof h);
        DES_Encrypt(out.data(), Fw_BuildKeys()->header, FW_HEADER_SIZE);
        return out;
    }
};

// UBOOT (4096 bytes, deciphered whole), KERNEL (6000) and APP (4100), stored in reverse index
// order with a gap of filler, so index order and file order differ.
Package basePackage() {
    Package p;
    p.addPart(FW_PART_APP, FW_HEADER_SIZE, pattern(4100, 3));
    p.addPart(FW_PART_KERNEL, 8192, pattern(6000, 1));
    p.addPart(FW_PART_UBOOT, 8192 + 6000 + 17, pattern(4096, 0));
    return p;
}

// File image: file mode over the package's bytes in memory, as fwpack runs it on a mapping.
enum class Mode { Memory, File, FileImage };

std::string modeName(Mode m) {
    return m == Mode::Memory ? "memory" : m == Mode::File ? "file" : "file_image";
}
// The two that take the parts one at a time, as from the file.
bool byParts(Mode m) { return m != Mode::Memory; }
void PrintTo(Mode m, std::ostream *os) { *os << modeName(m) << " mode"; }

struct Recorder {
    std::vector<std::string> events;
    std::map<int, Bytes> images;
    std::map<int, const uint8_t *> where;
    int refuseIndex = -1;

    static void feed(void *ctx) { static_cast<Recorder *>(ctx)->events.push_back("feed"); }
    static int write(void *ctx, int index, const uint8_t *image, int32_t size) {
        auto *r = static_cast<Recorder *>(ctx);
        r->events.push_back("write " + std::to_string(index));
        r->images[index].assign(image, image + size);
        r->where[index] = image;
        return index == r->refuseIndex ? -1 : 0;
    }
    FwHooks hooks() { return FwHooks{feed, write, this, nullptr}; }
};

struct CountingAllocator {
    size_t limit = SIZE_MAX;
    std::vector<size_t> requests;
    int live = 0;

    static void *allocate(void *ctx, size_t size) {
        auto *a = static_cast<CountingAllocator *>(ctx);
        a->requests.push_back(size);
        if (size > a->limit) {
            return nullptr;
        }
        ++a->live;
        return malloc(size);
    }
    static void release(void *ctx, void *block) {
        --static_cast<CountingAllocator *>(ctx)->live;
        free(block);
    }
    FwAllocator allocator() { return FwAllocator{allocate, release, this}; }
};

struct Outcome {
    int result;
    std::string out;
};

// A package file for file mode: unlinked at once, removed when closed.
class TempFile {
public:
    explicit TempFile(const Bytes &content) {
        char path[] = "/tmp/fw_package_test.XXXXXX";
        fd_ = mkstemp(path);
        EXPECT_GE(fd_, 0);
        unlink(path);
        EXPECT_EQ(write(fd_, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        lseek(fd_, 0, SEEK_SET);
    }
    ~TempFile() { close(fd_); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

Outcome run(Mode mode, Bytes &package, Recorder &rec, CountingAllocator *alloc = nullptr) {
    FwHooks hooks = rec.hooks();
    testing::internal::CaptureStdout();
    int result;
    if (mode == Mode::Memory) {
        result = Fw_ExtractMemory(package.data(), static_cast<uint32_t>(package.size()), nullptr,
                                  &hooks);
    } else if (mode == Mode::FileImage) {
        // The stored bytes are what a file would still hold afterwards.
        const Bytes before = package;
        result = Fw_ExtractFileImage(package.data(), package.size(), nullptr, &hooks,
                                     alloc ? alloc->limit : SIZE_MAX);
        EXPECT_TRUE(package == before) << "the stored bytes were left changed";
    } else {
        TempFile f(package);
        CountingAllocator own;
        FwAllocator a = (alloc ? alloc : &own)->allocator();
        result = Fw_ExtractFileWith(f.fd(), nullptr, &hooks, &a);
        EXPECT_EQ((alloc ? alloc : &own)->live, 0) << "part read buffer not released";
    }
    fflush(stdout);
    return {result, testing::internal::GetCapturedStdout()};
}

// What file mode prints once the header has passed.
std::string bufferLine(const FirmwareHeader &h) {
    int32_t longest = 0;
    for (const PartInfo &p : h.parts) {
        longest = p.size > longest ? p.size : longest;
    }
    return "Firmware maxLenght = " + std::to_string(longest) + "Bytes\n";
}

std::vector<std::string> feeds(int n) { return std::vector<std::string>(n, "feed"); }

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Extraction : public testing::TestWithParam<Mode> {};

TEST_P(Extraction, AcceptsInIndexOrderWithFeedsBeforeEachPart) {
    Package pkg = basePackage();
    Bytes bytes = pkg.bytes();
    Recorder rec;
    const Outcome o = run(GetParam(), bytes, rec);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, byParts(GetParam()) ? bufferLine(pkg.header) : "");
    EXPECT_EQ(rec.events, (std::vector<std::string>{"feed", "feed", "feed", "feed", "write 0",
                                                    "feed", "write 1", "feed", "write 3"}));
    for (const auto &[index, plain] : pkg.plain) {
        EXPECT_EQ(rec.images[index], plain) << "image of part " << index << " is not the plain part";
    }
}

// Absent parts are skipped without looking at their descriptors, and only bits 0 to 4 count.
TEST_P(Extraction, PackagesWithoutPartsAreValid) {
    for (uint32_t mask : {0x0U, 0xFFFFFFE0U}) {
        Package pkg;
        pkg.header.partMask = mask;
        for (int i = 0; i < FW_PART_COUNT; ++i) {
            pkg.header.parts[i] = PartInfo{0xFFFFFFF0U, -7 - i, 0xDEADBEEFU, {}};
        }
        Bytes bytes = pkg.bytes();
        Recorder rec;
        CountingAllocator alloc;
        const Outcome o = run(GetParam(), bytes, rec, &alloc);
        EXPECT_EQ(o.result, 0) << hex(mask);
        // Every size negative: a buffer of 0, which is never asked for.
        EXPECT_EQ(o.out, byParts(GetParam()) ? "Firmware maxLenght = 0Bytes\n" : "");
        EXPECT_TRUE(alloc.requests.empty());
        EXPECT_EQ(rec.events, feeds(3)) << hex(mask);
    }
}

struct Rejection {
    const char *name;
    std::function<void(Package &)> change;       // on the plain package before it is stored
    std::function<void(Bytes &, Package &)> tamper; // on the stored bytes (may be empty)
    std::function<std::string(const Package &)> message;
    std::vector<std::string> events;
};

// Rejections of the header (no part touched) and of KERNEL, the second present part: UBOOT before
// it has been written by then, APP after it never is.
const std::vector<Rejection> &rejections() {
    static const std::vector<Rejection> table = {
        {"header shorter than 2368 bytes",
         nullptr,
         [](Bytes &b, Package &) { b.resize(FW_HEADER_SIZE - 1); },
         [](const Package &) { return std::string(); },
         {}},
        {"magic differs in its tenth character",
         [](Package &p) { p.header.magic[9] = '9'; },
         nullptr,
         [](const Package &) { return std::string(); },
         feeds(1)},
        {"reserved bit flipped after the CRC was taken",
         nullptr,
         [](Bytes &b, Package &p) {
             p.header.headerCrc = p.sealedCrc();
             p.header.reserved2[500] ^= 0x10; // nothing reads it, the CRC covers it
             memcpy(b.data(), &p.header, sizeof p.header);
             DES_Encrypt(b.data(), Fw_BuildKeys()->header, FW_HEADER_SIZE);
         },
         [](const Package &p) {
             return "HEAD CRCERR,cal[" + hex(Fw_HeaderCrc(&p.header)) + "] shouldbe[" +
                    hex(p.header.headerCrc) + "]\n";
         },
         feeds(1)},
        {"size 4095",
         [](Package &p) { p.header.parts[FW_PART_KERNEL].size = 4095; },
         nullptr,
         [](const Package &) { return std::string("pPartInfo->size error, [4095]\n"); },
         concat(feeds(4), {"write 0"})},
        {"size all ones",
         [](Package &p) { p.header.parts[FW_PART_KERNEL].size = -1; },
         nullptr,
         [](const Package &) { return std::string("pPartInfo->size error, [-1]\n"); },
         concat(feeds(4), {"write 0"})},
        {"offset + size one byte past the end",
         [](Package &p) {
             p.header.parts[FW_PART_KERNEL].offset = static_cast<uint32_t>(p.file.size() - 5999);
         },
         nullptr,
         [](const Package &) { return std::string("pPartInfo->size error, [6000]\n"); },
         concat(feeds(4), {"write 0"})},
        {"offset + size wraps around 32 bits",
         [](Package &p) { p.header.parts[FW_PART_KERNEL].offset = 0xFFFFF000U; },
         nullptr,
         [](const Package &) { return std::string("pPartInfo->size error, [6000]\n"); },
         concat(feeds(4), {"write 0"})},
        {"part CRC taken over the stored bytes",
         nullptr,
         [](Bytes &b, Package &p) {
             PartInfo &k = p.header.parts[FW_PART_KERNEL];
             k.crc = CRC32_Calc(p.file.data() + k.offset, static_cast<uint32_t>(k.size));
             b = p.bytes();
         },
         [](const Package &p) {
             const Bytes &plain = p.plain.at(FW_PART_KERNEL);
             return "KERNEL CRCERR,cal[" +
                    hex(CRC32_Calc(plain.data(), static_cast<uint32_t>(plain.size()))) +
                    "] shouldbe[" + hex(p.header.parts[FW_PART_KERNEL].crc) + "]\n";
         },
         concat(feeds(4), {"write 0", "feed"})},
        {"one plain byte after the enciphered head changed",
         nullptr,
         [](Bytes &b, Package &p) { b[p.header.parts[FW_PART_KERNEL].offset + 5000] ^= 1; },
         [](const Package &p) {
             Bytes plain = p.plain.at(FW_PART_KERNEL);
             plain[5000] ^= 1;
             return "KERNEL CRCERR,cal[" +
                    hex(CRC32_Calc(plain.data(), static_cast<uint32_t>(plain.size()))) +
                    "] shouldbe[" + hex(p.header.parts[FW_PART_KERNEL].crc) + "]\n";
         },
         concat(feeds(4), {"write 0", "feed"})},
    };
    return table;
}

TEST_P(Extraction, EveryRejectionWithItsMessage) {
    for (const Rejection &r : rejections()) {
        SCOPED_TRACE(std::string(r.name) + " in " + modeName(GetParam()) + " mode");
        Package pkg = basePackage();
        if (r.change) {
            r.change(pkg);
        }
        Bytes bytes = pkg.bytes();
        if (r.tamper) {
            r.tamper(bytes, pkg);
        }
        Recorder rec;
        const Outcome o = run(GetParam(), bytes, rec);
        EXPECT_EQ(o.result, -1);
        const bool headerPassed = r.events.size() > 1;
        const std::string expected =
            (byParts(GetParam()) && headerPassed ? bufferLine(pkg.header) : "") +
            r.message(pkg);
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(rec.events, r.events);
        if (rec.images.count(FW_PART_UBOOT)) {
            EXPECT_EQ(rec.images[FW_PART_UBOOT], pkg.plain[FW_PART_UBOOT]);
        }
    }
}

TEST_P(Extraction, WriterRefusalStopsTheExtraction) {
    Package pkg = basePackage();
    Bytes bytes = pkg.bytes();
    Recorder rec;
    rec.refuseIndex = FW_PART_KERNEL;
    const Outcome o = run(GetParam(), bytes, rec);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, byParts(GetParam()) ? bufferLine(pkg.header) : "");
    EXPECT_EQ(rec.events, concat(feeds(4), {"write 0", "feed", "write 1"}));
}

// A header enciphered under another key deciphers to noise: a silent rejection.
TEST_P(Extraction, OtherKeysAreTheCallersChoice) {
    Package pkg = basePackage();
    Bytes bytes = pkg.bytes();
    FwKeys other = *Fw_BuildKeys();
    other.header[0] ^= 0x02;
    Recorder rec;
    FwHooks hooks = rec.hooks();
    testing::internal::CaptureStdout();
    int result;
    if (GetParam() == Mode::Memory) {
        result = Fw_ExtractMemory(bytes.data(), static_cast<uint32_t>(bytes.size()), &other, &hooks);
    } else if (GetParam() == Mode::FileImage) {
        result = Fw_ExtractFileImage(bytes.data(), bytes.size(), &other, &hooks, SIZE_MAX);
    } else {
        TempFile f(bytes);
        result = Fw_ExtractFile(f.fd(), &other, &hooks);
    }
    fflush(stdout);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rec.events, feeds(1));
}

INSTANTIATE_TEST_SUITE_P(AllModes, Extraction,
                         testing::Values(Mode::Memory, Mode::File, Mode::FileImage),
                         [](const testing::TestParamInfo<Mode> &i) { return modeName(i.param); });

// File mode sizes its buffer by all five descriptors, present or not; a huge size in an absent
// part makes the allocation fail, and the extraction ends there.
TEST(ExtractFile, HugeSizeInAnAbsentPartFailsTheAllocationCleanly) {
    Package pkg = basePackage();
    pkg.header.parts[FW_PART_EXTEND].size = 0x7FFFFFFF;
    Bytes bytes = pkg.bytes();
    Recorder rec;
    CountingAllocator alloc;
    alloc.limit = 1 << 20;
    const Outcome o = run(Mode::File, bytes, rec, &alloc);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "Firmware maxLenght = 2147483647Bytes\n");
    EXPECT_EQ(alloc.requests, std::vector<size_t>{0x7FFFFFFFU});
    EXPECT_EQ(rec.events, feeds(2));
}

TEST(ExtractFile, OneBufferAsLongAsTheLargestSize) {
    Package pkg = basePackage();
    pkg.header.parts[FW_PART_ROOTFS].size = 9000; // absent, still counts
    Bytes bytes = pkg.bytes();
    Recorder rec;
    CountingAllocator alloc;
    const Outcome o = run(Mode::File, bytes, rec, &alloc);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "Firmware maxLenght = 9000Bytes\n");
    EXPECT_EQ(alloc.requests, std::vector<size_t>{9000});
}

// The header is read from where the descriptor stands, which the MTD source leaves at the start.
TEST(ExtractFile, ReadsTheHeaderFromTheCurrentPosition) {
    Package pkg = basePackage();
    Bytes bytes = pkg.bytes();
    TempFile f(bytes);
    lseek(f.fd(), 8, SEEK_SET);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Fw_ExtractFile(f.fd(), nullptr, nullptr), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Memory mode deciphers in place: the image handed over is the package buffer at the offset.
TEST(ExtractMemory, PartsAreDecipheredInPlace) {
    Package pkg = basePackage();
    Bytes bytes = pkg.bytes();
    Recorder rec;
    ASSERT_EQ(run(Mode::Memory, bytes, rec).result, 0);
    for (const auto &[index, plain] : pkg.plain) {
        const uint32_t offset = pkg.header.parts[index].offset;
        EXPECT_EQ(rec.where[index], bytes.data() + offset) << "part " << index << " was copied";
        EXPECT_EQ(Bytes(bytes.begin() + offset, bytes.begin() + offset + plain.size()), plain);
    }
}

TEST(ExtractMemory, NullOrShortBufferIsRejectedSilently) {
    Bytes small(FW_HEADER_SIZE - 1, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Fw_ExtractMemory(nullptr, 100000, nullptr, nullptr), -1);
    EXPECT_EQ(Fw_ExtractMemory(small.data(), static_cast<uint32_t>(small.size()), nullptr, nullptr),
              -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(small, Bytes(FW_HEADER_SIZE - 1, 0)) << "a short header must not be deciphered";
}

// A part laid over the end of the header is deciphered in place there; the descriptors after it
// are still the verified ones, not the bytes the deciphering left behind.
TEST(ExtractMemory, PartOverTheHeaderLeavesLaterDescriptorsIntact) {
    const uint32_t overlap = offsetof(FirmwareHeader, parts) + 3 * sizeof(PartInfo); // APP's entry
    Package pkg;
    pkg.file.resize(16384);
    pkg.addPart(FW_PART_APP, 9000, pattern(4096, 9));
    pkg.header.partMask |= 1U << FW_PART_KERNEL;
    PartInfo &k = pkg.header.parts[FW_PART_KERNEL];
    k.offset = overlap;
    k.size = 4096;
    // What memory mode sees at KERNEL's offset: the deciphered header (its CRC field is outside
    // this range) followed by the stored bytes, then deciphered under KERNEL's key.
    Bytes seen(pkg.file.begin() + overlap, pkg.file.begin() + overlap + 4096);
    memcpy(seen.data(), reinterpret_cast<const uint8_t *>(&pkg.header) + overlap,
           FW_HEADER_SIZE - overlap);
    DES_Decrypt(seen.data(), Fw_BuildKeys()->part[FW_PART_KERNEL], 4096);
    k.crc = CRC32_Calc(seen.data(), 4096);
    Bytes bytes = pkg.bytes();
    Recorder rec;
    const Outcome o = run(Mode::Memory, bytes, rec);
    EXPECT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(rec.images[FW_PART_KERNEL], seen);
    EXPECT_EQ(rec.images[FW_PART_APP], pkg.plain[FW_PART_APP]);
}

// The watchdog is fed after a part's bytes are obtained and before they are deciphered: at the
// last feed before each image is handed over, memory mode's buffer still holds the stored head.
TEST(ExtractMemory, FeedsBeforeEachPartIsDeciphered) {
    Package pkg = basePackage();
    Bytes bytes = pkg.bytes();
    const Bytes stored = bytes;
    struct Watch {
        const Bytes *buffer;
        const Package *pkg;
        std::vector<std::map<int, bool>> storedAtFeed; // per feed: part -> head still stored
        std::vector<size_t> feedsBeforeWrite;
        const Bytes *original;
    } watch{&bytes, &pkg, {}, {}, &stored};
    FwHooks hooks = {
        [](void *ctx) {
            auto *w = static_cast<Watch *>(ctx);
            std::map<int, bool> seen;
            for (const auto &entry : w->pkg->plain) {
                const uint32_t at = w->pkg->header.parts[entry.first].offset;
                seen[entry.first] = memcmp(w->buffer->data() + at, w->original->data() + at,
                                           FW_PART_ENC_SIZE) == 0;
            }
            w->storedAtFeed.push_back(seen);
        },
        [](void *ctx, int index, const uint8_t *, int32_t) {
            auto *w = static_cast<Watch *>(ctx);
            EXPECT_FALSE(w->storedAtFeed.empty());
            EXPECT_TRUE(w->storedAtFeed.back()[index])
                << "part " << index << " was deciphered before the feed that precedes it";
            w->feedsBeforeWrite.push_back(w->storedAtFeed.size());
            return 0;
        },
        &watch, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Fw_ExtractMemory(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, &hooks), 0);
    testing::internal::GetCapturedStdout();
    // Three feeds for the header and the buffer sizing, then one per part.
    EXPECT_EQ(watch.feedsBeforeWrite, (std::vector<size_t>{4, 5, 6}));
}

// File mode over a mapping takes the limit of the device's allocation as the file mode's
// allocator would fail it, and hands over images that lie inside the package's bytes.
TEST(ExtractFileImage, BufferLimitAndImagesInPlace) {
    Package pkg = basePackage();
    pkg.header.parts[FW_PART_EXTEND].size = 0x7FFFFFFF; // absent, still sizes the buffer
    Bytes bytes = pkg.bytes();
    Recorder rec;
    CountingAllocator alloc;
    alloc.limit = 1 << 20;
    Outcome o = run(Mode::FileImage, bytes, rec, &alloc);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "Firmware maxLenght = 2147483647Bytes\n");
    EXPECT_EQ(rec.events, feeds(2));

    alloc.limit = 0x7FFFFFFF;
    Recorder accepted;
    o = run(Mode::FileImage, bytes, accepted, &alloc);
    EXPECT_EQ(o.result, 0) << o.out;
    for (const auto &[index, plain] : pkg.plain) {
        EXPECT_EQ(accepted.where[index], bytes.data() + pkg.header.parts[index].offset);
        EXPECT_EQ(accepted.images[index], plain);
    }
}

// Two parts over the same bytes: file mode reads the stored bytes for each, so the second sees
// them enciphered as stored, not as the first part left them; the file image does the same.
TEST(ExtractFileImage, OverlappingPartsSeeTheStoredBytesAsFileModeDoes) {
    Package pkg;
    pkg.addPart(FW_PART_KERNEL, FW_HEADER_SIZE, pattern(8192, 4));
    pkg.header.partMask |= 1U << FW_PART_APP;
    PartInfo &app = pkg.header.parts[FW_PART_APP];
    app.offset = FW_HEADER_SIZE + 1024;
    app.size = 4096;
    Bytes seen(pkg.file.begin() + app.offset, pkg.file.begin() + app.offset + 4096);
    DES_Decrypt(seen.data(), Fw_BuildKeys()->part[FW_PART_APP], 4096);
    app.crc = CRC32_Calc(seen.data(), 4096);
    for (Mode mode : {Mode::File, Mode::FileImage}) {
        Bytes bytes = pkg.bytes();
        Recorder rec;
        const Outcome o = run(mode, bytes, rec);
        EXPECT_EQ(o.result, 0) << modeName(mode) << o.out;
        EXPECT_EQ(rec.images[FW_PART_APP], seen) << modeName(mode);
        EXPECT_EQ(rec.images[FW_PART_KERNEL], pkg.plain[FW_PART_KERNEL]) << modeName(mode);
    }
}

TEST(PartTable, NamesKeysAndImageFiles) {
    const char *names[] = {"UBOOT", "KERNEL", "ROOTFS", "APP", "EXTEND"};
    const char *files[] = {"uboot.bin", "kernel.bin", "rootfs.bin", "app.bin", "extend.bin"};
    const char *defaultKeys[] = {"3rPeYwzn", "b2m63017", "QbrtuwsQ", "fo471K6e", "7x516vel"};
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        EXPECT_STREQ(g_fwPartName[i], names[i]);
        EXPECT_EQ(std::string(g_fwPartImageTmp[i]), std::string("/tmp/") + files[i]);
        EXPECT_EQ(std::string(g_fwPartImageMmc[i]), std::string("/mnt/mmc/upgrade/") + files[i]);
        EXPECT_EQ(strlen(g_fwPartKey[i]), 8U);
        EXPECT_EQ(memcmp(Fw_BuildKeys()->part[i], g_fwPartKey[i], 8), 0);
        // The build's keys are settings; with the defaults they are these.
        if (strcmp(g_fwHeaderKey, "tw306215") == 0) {
            EXPECT_STREQ(g_fwPartKey[i], defaultKeys[i]);
        }
    }
    EXPECT_EQ(memcmp(Fw_BuildKeys()->header, g_fwHeaderKey, 8), 0);
}

} // namespace
