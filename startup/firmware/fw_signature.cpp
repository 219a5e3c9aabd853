// Finding the signature block at the end of a package, from a buffer of its last bytes.
//
// An unsigned package ends in part data, whose last four bytes are any number: only a magic in
// the tail tells a damaged block from no block, so without one every length is "none".
#include "fw_signature.h"

#include <cstdio>
#include <cstring>

namespace {

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Where the last magic in the tail starts, or length when there is none.
size_t lastMagic(const uint8_t *tail, size_t length) {
    for (size_t i = length; i >= FW_SIG_MAGIC_LEN; --i) {
        if (memcmp(tail + i - FW_SIG_MAGIC_LEN, FW_SIG_MAGIC, FW_SIG_MAGIC_LEN) == 0) {
            return i - FW_SIG_MAGIC_LEN;
        }
    }
    return length;
}

constexpr uint32_t kFormatEnd = offsetof(FwSignatureBlock, format) + sizeof(uint32_t);

} // namespace

extern "C" {

FwSigStatus Fw_SignatureParse(const uint8_t *tail, size_t tailLength, uint64_t fileLength,
                              FwSignatureFound *out) {
    memset(out, 0, sizeof *out);
    if (tail == nullptr || tailLength < sizeof(uint32_t)) {
        return FW_SIG_NONE;
    }
    if (fileLength < tailLength) {
        fileLength = tailLength;
    }
    const uint32_t length = le32(tail + tailLength - sizeof(uint32_t));
    out->length = length;
    const bool reachable = length >= kFormatEnd && length <= tailLength;
    const uint8_t *start = reachable ? tail + tailLength - length : nullptr;
    if (start == nullptr || memcmp(start, FW_SIG_MAGIC, FW_SIG_MAGIC_LEN) != 0) {
        const size_t magic = lastMagic(tail, tailLength);
        if (magic == tailLength) {
            return FW_SIG_NONE;
        }
        // A block whose end is gone reads its length from other bytes: say what it is, not
        // where that number points.
        if (tailLength - magic < sizeof(FwSignatureBlock)) {
            return FW_SIG_CUT;
        }
        return length > fileLength ? FW_SIG_OUTSIDE : FW_SIG_CUT;
    }
    out->format = le32(start + offsetof(FwSignatureBlock, format));
    if (out->format != FW_SIG_FORMAT) {
        return FW_SIG_FORMAT_UNKNOWN;
    }
    if (length != sizeof(FwSignatureBlock)) {
        return FW_SIG_CUT;
    }
    memcpy(&out->block, start, sizeof out->block);
    if (out->block.algorithm != FW_SIG_ALG_ED25519) {
        return FW_SIG_ALGORITHM;
    }
    if ((out->block.partMask & ~((1U << FW_PART_COUNT) - 1)) != 0) {
        return FW_SIG_MASK;
    }
    out->offset = fileLength - length;
    return FW_SIG_OK;
}

void Fw_SignatureProblem(FwSigStatus status, const FwSignatureFound *found, char *text,
                         size_t textLength) {
    switch (status) {
    case FW_SIG_OK:
        snprintf(text, textLength, "block present");
        break;
    case FW_SIG_NONE:
        snprintf(text, textLength, "none");
        break;
    case FW_SIG_CUT:
        snprintf(text, textLength, "block cut short or damaged (its length reads %u)",
                 found->length);
        break;
    case FW_SIG_OUTSIDE:
        snprintf(text, textLength, "block length %u reaches before the start of the file",
                 found->length);
        break;
    case FW_SIG_FORMAT_UNKNOWN:
        snprintf(text, textLength, "block of format version %u; this device reads version %d",
                 found->format, FW_SIG_FORMAT);
        break;
    case FW_SIG_ALGORITHM:
        snprintf(text, textLength, "algorithm %u is not Ed25519 (%d)", found->block.algorithm,
                 FW_SIG_ALG_ED25519);
        break;
    case FW_SIG_MASK:
        snprintf(text, textLength, "part mask 0x%X names parts beyond the five",
                 found->block.partMask);
        break;
    }
}

void Fw_KeyIdText(const uint8_t id[FW_SIG_KEY_ID_LEN], char text[FW_KEY_ID_TEXT_LEN]) {
    for (int i = 0; i < FW_SIG_KEY_ID_LEN; ++i) {
        snprintf(text + 2 * i, 3, "%02x", id[i]);
    }
}

} // extern "C"
