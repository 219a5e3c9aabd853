// fwpack: reading the package header, and the info and verify commands.
#include "fwpack.h"

#include "crc32.h"
#include "des.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwpack {

// Reads and deciphers a copy of the header from the start of the file.
bool inspectHeader(int fd, const FwKeys &keys, HeaderView &view) {
    uint8_t raw[FW_HEADER_SIZE];
    // Reading at offset 0 leaves the descriptor's file position alone. A short count is not a
    // failure here; only a negative one is, with errno left for the caller's message.
    view.got = pread(fd, raw, sizeof raw, 0);
    if (view.got < 0) {
        return false;
    }
    // For a file shorter than a header the view keeps the values it came in with, yet the function
    // still returns true. A caller must compare view.got with FW_HEADER_SIZE before it uses the
    // fields, as cmdInfo does.
    if (view.got == static_cast<ssize_t>(sizeof raw)) {
        DES_Decrypt(raw, keys.header, FW_HEADER_SIZE);
        memcpy(&view.header, raw, sizeof raw);
        view.magicOk = memcmp(view.header.magic, FW_MAGIC, FW_MAGIC_LEN) == 0;
        // The CRC is only recorded, not compared, so cmdInfo can show the stored and the computed
        // value side by side.
        view.computedCrc = Fw_HeaderCrc(&view.header);
    }
    return true;
}

// Quote and backslash are escaped along with unprintable bytes because the result is shown between
// quotes: a newline becomes \x0a and a quote \x22.
std::string printable(const char *data, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // Without the unsigned conversion a byte such as 0x9C would be sign-extended where char is
        // signed, and would no longer format as two hex digits.
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        }
    }
    return s;
}

// Bit i stands for part i, so 0x0B gives "UBOOT KERNEL APP". Bits at or above FW_PART_COUNT are
// ignored, and a mask holding only such bits reads "no parts".
std::string partList(uint32_t mask) {
    std::string s;
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if (mask & (1U << i)) {
            s += s.empty() ? "" : " ";
            s += g_fwPartName[i];
        }
    }
    return s.empty() ? "no parts" : s;
}

bool openPackage(const std::string &path, Fd &fd, off_t &length) {
    struct stat st {};
    std::string reason;
    switch (openInput(path, fd, st, reason)) {
    case InputOpen::OpenFailed:
        error("%s: cannot open: %s", path.c_str(), reason.c_str());
        return false;
    case InputOpen::NotRegular:
        error("%s: not a regular file (%s)", path.c_str(), reason.c_str());
        return false;
    case InputOpen::Ok:
        break;
    }
    // This is the size at the time of opening; length is left untouched when the open fails.
    length = st.st_size;
    return true;
}

// Opens the package and deciphers its header, with the error said for the caller.
bool openAndInspect(const std::string &path, const FwKeys &keys, Fd &fd, off_t &length,
                    HeaderView &view) {
    if (!openPackage(path, fd, length)) {
        return false;
    }
    // True from here means only that the read did not fail. The header may still be short, or have
    // a wrong magic or CRC.
    if (!inspectHeader(fd.get(), keys, view)) {
        error("%s: cannot read: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Regions of two present parts, or of a part and the header, that overlap: the device's two
// reading modes see different bytes there (memory mode deciphers in place).
std::string overlapNote(const FirmwareHeader &h) {
    struct Region {
        uint64_t begin, end;
        const char *name;
    };
    // The header is region 0, so the pair loop can start at 1 and compare each part with the
    // header and the parts before it.
    std::vector<Region> regions = {{0, FW_HEADER_SIZE, "the header"}};
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        const PartInfo &p = h.parts[i];
        // Requiring a positive size also keeps negative sizes away from the unsigned cast below.
        if ((h.partMask & (1U << i)) && p.size > 0) {
            // The end is summed in 64 bits: offset 0xFFFFFFFF plus size 0x7FFFFFFF would wrap to
            // 0x7FFFFFFE in 32 bits, an end before its begin.
            regions.push_back({p.offset, static_cast<uint64_t>(p.offset) + static_cast<uint32_t>(p.size),
                               g_fwPartName[i]});
        }
    }
    for (size_t a = 1; a < regions.size(); ++a) {
        for (size_t b = 0; b < a; ++b) {
            // Ranges are half-open, so parts that merely touch do not overlap. KERNEL at [2368,
            // 11368) and APP at [5368, 11368) do, and only the first such pair is named.
            if (regions[a].begin < regions[b].end && regions[b].begin < regions[a].end) {
                return std::string(regions[a].name) + " overlaps " + regions[b].name;
            }
        }
    }
    return "";
}

std::string sizeText(uint64_t bytes) {
    char text[64];
    snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
}

// ---- info ----

int cmdInfo(const Args &args) {
    if (args.positional.size() != 1) {
        return usageError("info", "info: give one package");
    }
    const std::string &path = args.positional[0];
    Fd fd;
    off_t length = 0;
    HeaderView view;
    if (!openAndInspect(path, args.keys, fd, length, view)) {
        return kExitFailed;
    }
    if (view.got < FW_HEADER_SIZE) {
        error("%s: %jd bytes, shorter than a package header (%d bytes)", path.c_str(),
              static_cast<intmax_t>(length), FW_HEADER_SIZE);
        return kExitFailed;
    }
    const FirmwareHeader &h = view.header;
    const bool crcOk = view.computedCrc == h.headerCrc;
    printf("package:    %s (%jd bytes)\n", path.c_str(), static_cast<intmax_t>(length));
    printf("magic:      \"%s\"%s\n", printable(h.magic, FW_MAGIC_LEN).c_str(),
           view.magicOk ? "" : " (wrong: not \"FIRMWARE88\"; another header key, or not a package)");
    printf("header CRC: stored 0x%08" PRIX32 ", computed 0x%08" PRIX32 " (%s)\n", h.headerCrc,
           view.computedCrc, crcOk ? "match" : "MISMATCH");
    printf("part mask:  0x%08" PRIX32 " (%s)\n", h.partMask, partList(h.partMask).c_str());
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if ((h.partMask & (1U << i)) == 0) {
            continue;
        }
        const PartInfo &p = h.parts[i];
        std::string note;
        if (p.size < FW_PART_ENC_SIZE) {
            note = "  (size below 4096)";
        } else if (static_cast<uint64_t>(p.offset) + static_cast<uint32_t>(p.size) >
                   static_cast<uint64_t>(length)) {
            note = "  (passes the end of the file)";
        }
        printf("  %-6s  offset %10" PRIu32 "  size %10" PRId32 "  crc 0x%08" PRIX32 "%s\n",
               g_fwPartName[i], p.offset, p.size, p.crc, note.c_str());
    }
    const bool signatureOk = signatureInfo(path, fd.get(), static_cast<uint64_t>(length), args.keys);
    return view.magicOk && crcOk && signatureOk ? kExitOk : kExitFailed;
}

int cmdVerify(const Args &args) {
    if (args.positional.size() != 1) {
        return usageError("verify", "verify: give one package");
    }
    const std::string &path = args.positional[0];
    int parts = 0;
    if (args.signKey.empty()) {
        const int rc = extract(args, path, nullptr, parts);
        if (rc == kExitOk) {
            printf("%s: accepted, %d part%s\n", path.c_str(), parts, parts == 1 ? "" : "s");
        }
        return rc;
    }
    // As a keyed device does: the block and its signature first, then the checks, each range
    // compared with its digest as it is obtained.
    SignedDigests digests;
    {
        Fd fd;
        off_t length = 0;
        if (!openPackage(path, fd, length) ||
            !checkSignature(args, path, fd.get(), static_cast<uint64_t>(length), digests)) {
            printf("%s: rejected\n", path.c_str());
            return kExitFailed;
        }
    }
    printf("package signature: verified with key ID %s, security version %" PRIu32 "\n",
           digests.keyId.c_str(), digests.block.securityVersion);
    const int rc = extract(args, path, nullptr, parts, &digests);
    if (rc == kExitOk) {
        printf("%s: accepted, %d part%s, signed with key ID %s\n", path.c_str(), parts,
               parts == 1 ? "" : "s", digests.keyId.c_str());
    }
    return rc;
}

} // namespace fwpack
