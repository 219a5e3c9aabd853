// fwpack: the pack command.
#include "fwpack.h"

#include "tool_files.h"

#include "crc32.h"
#include "des.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwpack {

namespace {

// What a part file cut short while it is read says.
std::string changedLine(const std::string &path, int index) {
    return path + ": the " + g_fwPartName[index] + " part changed while it was read";
}

} // namespace

// Works in two passes. The first maps and checks the given parts and fills in the header; the
// second writes header, parts and, with --sign, the signature block. The output is not opened
// until the first pass has accepted all the inputs.
int cmdPack(const Args &args) {
    if (!args.positional.empty()) {
        return usageError("pack", "pack: unexpected argument '%s'", args.positional[0].c_str());
    }
    if (args.output.empty()) {
        return usageError("pack", "pack: the output is missing (-o OUT)");
    }
    // The security version is a field of the signature block, so an unsigned package has no place
    // for it.
    if (args.hasVersion && args.signKey.empty()) {
        return usageError("pack", "pack: --version goes with --sign");
    }
    if (std::all_of(std::begin(args.input), std::end(args.input),
                    [](const std::string &p) { return p.empty(); })) {
        return usageError("pack", "pack: no parts given (--uboot, --kernel, --rootfs, --app, --extend)");
    }
    // Zeroed so that a part not given leaves an empty entry and a clear bit in partMask.
    FirmwareHeader header{};
    memcpy(header.magic, FW_MAGIC, FW_MAGIC_LEN);
    // Kept outside the loop because the second pass writes from these mappings. A mapping stays
    // valid after its descriptor is closed, so each Fd can end with its turn of the loop.
    Mapped maps[FW_PART_COUNT];
    // Offset of the next part. Parts follow the header in index order without gaps: after a first
    // part of 1000 bytes the second starts at FW_HEADER_SIZE + 1000.
    uint64_t next = FW_HEADER_SIZE;
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        const std::string &path = args.input[i];
        if (path.empty()) {
            continue;
        }
        Fd fd;
        struct stat st {};
        std::string reason;
        switch (openInput(path, fd, st, reason)) {
        case InputOpen::OpenFailed:
            error("%s: cannot read the %s part: %s", path.c_str(), g_fwPartName[i], reason.c_str());
            return kExitFailed;
        case InputOpen::NotRegular:
            error("%s: the %s part is not a regular file (%s)", path.c_str(), g_fwPartName[i],
                  reason.c_str());
            return kExitFailed;
        case InputOpen::Ok:
            break;
        }
        // The second pass copies FW_PART_ENC_SIZE bytes from the start of each part. With a
        // shorter part that copy would run past its data and the length of the remainder would
        // wrap round.
        if (st.st_size < FW_PART_ENC_SIZE) {
            error("%s: the %s part is %jd bytes long; a part needs at least %d", path.c_str(),
                  g_fwPartName[i], static_cast<intmax_t>(st.st_size), FW_PART_ENC_SIZE);
            return kExitFailed;
        }
        // The header keeps the size in an int32_t, so this bound makes the narrowing below exact.
        if (st.st_size > INT32_MAX) {
            error("%s: the %s part is %jd bytes long; a part holds at most %d", path.c_str(),
                  g_fwPartName[i], static_cast<intmax_t>(st.st_size), INT32_MAX);
            return kExitFailed;
        }
        // Limits where a part starts. next is 64 bits wide, so adding up the sizes cannot wrap
        // before this test sees it.
        if (next > INT32_MAX) {
            error("%s: the %s part would start beyond 2 GiB into the package", path.c_str(),
                  g_fwPartName[i]);
            return kExitFailed;
        }
        if (!maps[i].map(fd.get(), static_cast<size_t>(st.st_size), PROT_READ,
                         changedLine(path, i))) {
            error("%s: cannot read the %s part: %s", path.c_str(), g_fwPartName[i], strerror(errno));
            return kExitFailed;
        }
        PartInfo &p = header.parts[i];
        p.offset = static_cast<uint32_t>(next);
        p.size = static_cast<int32_t>(st.st_size);
        // Taken over the plain bytes, before the start of the part is enciphered for writing.
        p.crc = CRC32_Calc(maps[i].data(), static_cast<uint32_t>(maps[i].size));
        header.partMask |= 1U << i;
        next += maps[i].size;
    }
    // Must come after the loop, when the entries and partMask are final, and before the header is
    // enciphered.
    header.headerCrc = Fw_HeaderCrc(&header);

    // Written over one of its inputs, the package would be read while it is being replaced and
    // the part would be lost: refused under any of its names.
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if (!args.input[i].empty() && toolfiles::same_file(args.output.c_str(), args.input[i].c_str())) {
            error("%s: cannot write the package: it is the %s part's input %s", args.output.c_str(),
                  g_fwPartName[i], args.input[i].c_str());
            return kExitFailed;
        }
    }
    // Here the loss would be the private key itself, replaced by the package.
    if (!args.signKey.empty() && toolfiles::same_file(args.output.c_str(), args.signKey.c_str())) {
        error("%s: cannot write the package: it is the signing key %s", args.output.c_str(),
              args.signKey.c_str());
        return kExitFailed;
    }
    PendingFile out;
    if (!out.open(args.output)) {
        error("%s: cannot write the package: %s", args.output.c_str(), reasonOf(errno));
        return kExitFailed;
    }
    // A copy is enciphered because the plain header is still needed for the closing message.
    uint8_t stored[FW_HEADER_SIZE];
    memcpy(stored, &header, sizeof stored);
    DES_Encrypt(stored, args.keys.header, FW_HEADER_SIZE);
    bool ok = writeAll(out.fd(), stored, sizeof stored);
    std::string signedWith;
    for (int i = 0; ok && i < FW_PART_COUNT; ++i) {
        // A mapping that failed has already ended the command, so an unmapped entry here means a
        // part that was not given.
        if (maps[i].addr == MAP_FAILED) {
            continue;
        }
        // Only the first FW_PART_ENC_SIZE bytes are enciphered, in a buffer because the mapping is
        // read-only. The rest goes out unchanged straight from the mapping.
        uint8_t head[FW_PART_ENC_SIZE];
        memcpy(head, maps[i].data(), sizeof head);
        DES_Encrypt(head, args.keys.part[i], FW_PART_ENC_SIZE);
        ok = writeAll(out.fd(), head, sizeof head);
        if (ok && !writeAll(out.fd(), maps[i].data() + FW_PART_ENC_SIZE,
                            maps[i].size - FW_PART_ENC_SIZE)) {
            // The kernel's copy from a mapping cut short fails rather than faulting.
            if (errno == EFAULT) {
                error("%s", changedLine(args.input[i], i).c_str());
                return kExitFailed;
            }
            ok = false;
        }
    }
    if (ok && !args.signKey.empty()) {
        // Signed from the bytes as written, by the checks the device makes of them.
        Mapped written;
        FwSignatureBlock block;
        // Maps the header and parts just written, next bytes in all. It has to be writable because
        // signatureBlock runs the extraction in place, which changes part bytes and puts them
        // back.
        if (!written.map(out.fd(), static_cast<size_t>(next), PROT_READ | PROT_WRITE,
                         args.output + ": the package changed while it was signed")) {
            error("%s: cannot read the package back: %s", args.output.c_str(), strerror(errno));
            return kExitFailed;
        }
        if (!signatureBlock(args.output, static_cast<uint8_t *>(written.addr),
                            static_cast<size_t>(next), args, block)) {
            return kExitFailed;
        }
        // Mapping the file did not move its write position, so the block lands right behind the
        // last part, at offset next.
        ok = writeAll(out.fd(), reinterpret_cast<const uint8_t *>(&block), sizeof block);
        if (ok) {
            char id[FW_KEY_ID_TEXT_LEN];
            Fw_KeyIdText(block.keyId, id);
            signedWith = std::string(", signed with key ID ") + id;
        }
    }
    // The commit is tried only when every write succeeded; otherwise errno still belongs to the
    // write that failed.
    if (!ok || !out.commit()) {
        error("%s: cannot write the package: %s", args.output.c_str(), strerror(errno));
        return kExitFailed;
    }
    printf("%s: %" PRIu64 " bytes, %s%s\n", args.output.c_str(), next,
           partList(header.partMask).c_str(), signedWith.c_str());
    return kExitOk;
}

} // namespace fwpack
