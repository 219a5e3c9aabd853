// libFuzzer target for the firmware package checks: the header check and the part checks, in
// memory mode, in file mode and in file mode over the bytes in memory (fwpack's), on the same
// package. Everything stays in memory: file mode reads from one memory file made at start.
//
// Input: one control byte, then the package.
//   control & 0x01  the header and the heads of the present parts are given in plain; the target
//                   enciphers them under the build's keys, after these repairs:
//   control & 0x02    write the magic
//   control & 0x04    set the CRC of every present part that lies inside the package
//   control & 0x08    set the header CRC
// Without 0x01 the package is taken as stored, as fwpack pack writes it.
//
// Beyond the sanitizers, the target checks that the modes agree whenever they must: file mode and
// its image over the bytes in memory always (same result, images, feeds, and the stored bytes left
// as they were), memory mode and file mode unless parts overlap (memory mode deciphers in place,
// so overlapping parts see each other's deciphered bytes) or file mode's buffer exceeds the cap.
//
// FWFUZZ_PLAIN_SEEDS=IN:OUT turns every stored package in IN (made by fwpack, with the real DES)
// into a plain input (control 0x0F) and a stored one sealed with the cipher this target runs
// (control 0) in OUT, and exits; the run script uses it to seed both kinds of input. The target
// normally runs with a fast stand-in of the cipher (cipher_standin.cpp), so the real DES is linked
// in a second time under other names, FwFuzz_RealDecrypt here, for reading fwpack's packages.
#include "crc32.h"
#include "des.h"
#include "fw_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int FwFuzz_RealDecrypt(uint8_t *data, const uint8_t *key, uint32_t length);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kBufferCap = 64u << 20;

enum : uint8_t { kPlain = 0x01, kFixMagic = 0x02, kFixPartCrc = 0x04, kFixHeaderCrc = 0x08 };

struct Image {
    int index;
    int32_t size;
    uint32_t crc;
    bool operator==(const Image &o) const {
        return index == o.index && size == o.size && crc == o.crc;
    }
};

int g_packageFile = -1; // the memory file that file mode reads

struct Recorder {
    std::vector<Image> images;
    int feeds = 0;
    static void feed(void *ctx) { ++static_cast<Recorder *>(ctx)->feeds; }
    static int write(void *ctx, int index, const uint8_t *image, int32_t size) {
        static_cast<Recorder *>(ctx)->images.push_back(
            {index, size, CRC32_Calc(image, static_cast<uint32_t>(size))});
        return 0;
    }
};

void *cappedAllocate(void *, size_t size) { return size > kBufferCap ? nullptr : malloc(size); }
void cappedRelease(void *, void *block) { free(block); }

bool inside(const PartInfo &p, size_t length) {
    return p.size >= FW_PART_ENC_SIZE &&
           static_cast<uint64_t>(p.offset) + static_cast<uint32_t>(p.size) <= length;
}

FirmwareHeader readHeader(const Bytes &pkg) {
    FirmwareHeader h;
    memcpy(&h, pkg.data(), sizeof h);
    return h;
}

// Encipher a plain input into a stored package, repairing what the control byte asks for.
void seal(Bytes &pkg, uint8_t control) {
    const FwKeys *keys = Fw_BuildKeys();
    FirmwareHeader h = readHeader(pkg);
    if (control & kFixMagic) {
        memcpy(h.magic, FW_MAGIC, FW_MAGIC_LEN);
    }
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        PartInfo &p = h.parts[i];
        if ((h.partMask & (1U << i)) == 0 || !inside(p, pkg.size())) {
            continue;
        }
        uint8_t *part = pkg.data() + p.offset;
        if (control & kFixPartCrc) {
            p.crc = CRC32_Calc(part, static_cast<uint32_t>(p.size));
        }
        DES_Encrypt(part, keys->part[i], FW_PART_ENC_SIZE);
    }
    if (control & kFixHeaderCrc) {
        h.headerCrc = Fw_HeaderCrc(&h);
    }
    memcpy(pkg.data(), &h, sizeof h);
    DES_Encrypt(pkg.data(), keys->header, FW_HEADER_SIZE);
}

// Whether the two modes must agree on this stored package.
bool modesMustAgree(const Bytes &pkg) {
    if (pkg.size() < FW_HEADER_SIZE) {
        return true;
    }
    Bytes head(pkg.begin(), pkg.begin() + FW_HEADER_SIZE);
    DES_Decrypt(head.data(), Fw_BuildKeys()->header, FW_HEADER_SIZE);
    const FirmwareHeader h = readHeader(head);
    if (memcmp(h.magic, FW_MAGIC, FW_MAGIC_LEN) != 0 || Fw_HeaderCrc(&h) != h.headerCrc) {
        return true;
    }
    if (static_cast<uint32_t>(Fw_PartBufferLength(&h)) > kBufferCap) {
        return false;
    }
    std::vector<std::pair<uint64_t, uint64_t>> regions = {{0, FW_HEADER_SIZE}};
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        const PartInfo &p = h.parts[i];
        if ((h.partMask & (1U << i)) && p.size > 0) {
            regions.push_back({p.offset, static_cast<uint64_t>(p.offset) + static_cast<uint32_t>(p.size)});
        }
    }
    for (size_t a = 1; a < regions.size(); ++a) {
        for (size_t b = 0; b < a; ++b) {
            if (regions[a].first < regions[b].second && regions[b].first < regions[a].second) {
                return false;
            }
        }
    }
    return true;
}

void makePlainSeeds(const std::string &in, const std::string &out) {
    DIR *d = opendir(in.c_str());
    if (d == nullptr) {
        perror(in.c_str());
        exit(1);
    }
    const FwKeys *keys = Fw_BuildKeys();
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        FILE *f = fopen((in + "/" + e->d_name).c_str(), "rb");
        if (f == nullptr) {
            continue;
        }
        Bytes pkg;
        int c;
        while ((c = fgetc(f)) != EOF) {
            pkg.push_back(static_cast<uint8_t>(c));
        }
        fclose(f);
        if (pkg.size() < FW_HEADER_SIZE) {
            continue;
        }
        FwFuzz_RealDecrypt(pkg.data(), keys->header, FW_HEADER_SIZE);
        const FirmwareHeader h = readHeader(pkg);
        for (int i = 0; i < FW_PART_COUNT; ++i) {
            if ((h.partMask & (1U << i)) && inside(h.parts[i], pkg.size())) {
                FwFuzz_RealDecrypt(pkg.data() + h.parts[i].offset, keys->part[i], FW_PART_ENC_SIZE);
            }
        }
        const uint8_t repair = kPlain | kFixMagic | kFixPartCrc | kFixHeaderCrc;
        Bytes sealed = pkg;
        seal(sealed, repair);
        const std::pair<std::string, std::pair<uint8_t, const Bytes *>> outputs[] = {
            {"plain-", {repair, &pkg}}, {"sealed-", {0, &sealed}}};
        for (const auto &output : outputs) {
            FILE *o = fopen((out + "/" + output.first + e->d_name).c_str(), "wb");
            if (o != nullptr) {
                fputc(output.second.first, o);
                fwrite(output.second.second->data(), 1, output.second.second->size(), o);
                fclose(o);
            }
        }
    }
    closedir(d);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *seeds = getenv("FWFUZZ_PLAIN_SEEDS")) {
        const std::string s = seeds;
        const size_t colon = s.find(':');
        makePlainSeeds(s.substr(0, colon), s.substr(colon + 1));
        exit(0);
    }
    g_packageFile = memfd_create("fwfuzz", MFD_CLOEXEC);
    if (g_packageFile < 0) {
        perror("memfd_create");
        exit(1);
    }
    // The checks print the device's messages; libFuzzer reports on standard error.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    Bytes pkg(data + 1, data + size);
    if ((control & kPlain) && pkg.size() >= FW_HEADER_SIZE) {
        seal(pkg, control);
    }

    Recorder inMemory;
    FwHooks memoryHooks = {Recorder::feed, Recorder::write, &inMemory};
    Bytes buffer = pkg;
    const int memoryResult =
        Fw_ExtractMemory(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr, &memoryHooks);

    Recorder fromFile;
    FwHooks fileHooks = {Recorder::feed, Recorder::write, &fromFile};
    const FwAllocator capped = {cappedAllocate, cappedRelease, nullptr};
    const int fd = g_packageFile;
    if (ftruncate(fd, 0) != 0 ||
        (!pkg.empty() && pwrite(fd, pkg.data(), pkg.size(), 0) != static_cast<ssize_t>(pkg.size())) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        abort();
    }
    const int fileResult = Fw_ExtractFileWith(fd, nullptr, &fileHooks, &capped);

    Recorder fromImage;
    FwHooks imageHooks = {Recorder::feed, Recorder::write, &fromImage};
    Bytes image = pkg;
    const int imageResult =
        Fw_ExtractFileImage(image.data(), image.size(), nullptr, &imageHooks, kBufferCap);
    if (imageResult != fileResult || !(fromImage.images == fromFile.images) ||
        fromImage.feeds != fromFile.feeds || image != pkg) {
        fprintf(stderr, "file mode and its image disagree: file %d (%zu images), image %d (%zu)\n",
                fileResult, fromFile.images.size(), imageResult, fromImage.images.size());
        abort();
    }

    if (modesMustAgree(pkg)) {
        if (memoryResult != fileResult || !(inMemory.images == fromFile.images) ||
            inMemory.feeds != fromFile.feeds) {
            fprintf(stderr, "modes disagree: memory %d (%zu images), file %d (%zu images)\n",
                    memoryResult, inMemory.images.size(), fileResult, fromFile.images.size());
            abort();
        }
    }
    return 0;
}
