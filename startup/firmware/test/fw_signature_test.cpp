// The signature block reader: found from the end of a file, and every form of a damaged block
// told apart from no block, from the bytes alone.
#include "fw_signature.h"

#include <gtest/gtest.h>

#include "testsupport/bytes.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::Bytes;
using testsupport::pattern;
using testsupport::put32;

FwSignatureBlock Block() {
    FwSignatureBlock b{};
    memcpy(b.magic, FW_SIG_MAGIC, FW_SIG_MAGIC_LEN);
    b.format = FW_SIG_FORMAT;
    b.algorithm = FW_SIG_ALG_ED25519;
    b.partMask = 0x1d;
    b.securityVersion = 7;
    for (int i = 0; i < FW_SIG_KEY_ID_LEN; ++i) b.keyId[i] = static_cast<uint8_t>(0xa0 + i);
    b.length = sizeof b;
    return b;
}

Bytes With(Bytes file, const FwSignatureBlock &b) {
    const auto *p = reinterpret_cast<const uint8_t *>(&b);
    file.insert(file.end(), p, p + sizeof b);
    return file;
}

std::string Problem(FwSigStatus status, const FwSignatureFound &found) {
    char text[160];
    Fw_SignatureProblem(status, &found, text, sizeof text);
    return text;
}

TEST(SignatureBlock, FoundFromTheEndOfTheFile) {
    const Bytes file = With(pattern(5000, 1), Block());
    // The device hands over the file's last FW_SIG_TAIL_MAX bytes; the whole file works too.
    for (size_t tail : {file.size(), size_t{FW_SIG_TAIL_MAX}, sizeof(FwSignatureBlock)}) {
        SCOPED_TRACE(tail);
        FwSignatureFound found;
        ASSERT_EQ(FW_SIG_OK,
                  Fw_SignatureParse(file.data() + file.size() - tail, tail, file.size(), &found));
        EXPECT_EQ(5000u, found.offset);
        EXPECT_EQ(0x1du, found.block.partMask);
        EXPECT_EQ(7u, found.block.securityVersion);
        EXPECT_EQ(0, memcmp(&found.block, file.data() + 5000, sizeof found.block));
    }
    char id[FW_KEY_ID_TEXT_LEN];
    Fw_KeyIdText(Block().keyId, id);
    EXPECT_STREQ("a0a1a2a3a4a5a6a7", id);
}

TEST(SignatureBlock, DamagedBlocksAreNamedAndNoBlockIsNone) {
    const Bytes plain = pattern(5000, 2);
    const Bytes good = With(plain, Block());
    const size_t at = plain.size();  // where the block starts
    struct Case {
        const char *name;
        Bytes file;
        FwSigStatus status;
        const char *problem;
    };
    auto changed = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    FwSignatureBlock otherAlg = Block(), wideMask = Block(), later = Block();
    otherAlg.algorithm = 2;
    wideMask.partMask = 0x3f;
    later.format = 2;
    const Case cases[] = {
        {"no block", plain, FW_SIG_NONE, "none"},
        {"a file of three bytes", Bytes{1, 2, 3}, FW_SIG_NONE, "none"},
        {"an empty file", Bytes{}, FW_SIG_NONE, "none"},
        {"cut short at its end", Bytes(good.begin(), good.end() - 10), FW_SIG_CUT,
         "block cut short or damaged"},
        {"a byte lost inside", changed([&](Bytes &b) { b.erase(b.begin() + at + 100); }),
         FW_SIG_CUT, "block cut short or damaged (its length reads 292)"},
        {"length one too many", changed([&](Bytes &b) { put32(b, b.size() - 4, 293); }),
         FW_SIG_CUT, "block cut short or damaged (its length reads 293)"},
        {"length before the file start",
         changed([&](Bytes &b) { put32(b, b.size() - 4, static_cast<uint32_t>(b.size() + 1)); }),
         FW_SIG_OUTSIDE, "block length 5293 reaches before the start of the file"},
        {"length of all ones", changed([&](Bytes &b) { put32(b, b.size() - 4, 0xffffffffu); }),
         FW_SIG_OUTSIDE, "block length 4294967295 reaches before the start of the file"},
        {"length zero", changed([&](Bytes &b) { put32(b, b.size() - 4, 0); }), FW_SIG_CUT,
         "block cut short or damaged (its length reads 0)"},
        {"another format version", With(plain, later), FW_SIG_FORMAT_UNKNOWN,
         "block of format version 2; this device reads version 1"},
        {"another algorithm", With(plain, otherAlg), FW_SIG_ALGORITHM,
         "algorithm 2 is not Ed25519 (1)"},
        {"a sixth part", With(plain, wideMask), FW_SIG_MASK,
         "part mask 0x3F names parts beyond the five"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t tail = std::min<size_t>(c.file.size(), FW_SIG_TAIL_MAX);
        FwSignatureFound found;
        const FwSigStatus status =
            Fw_SignatureParse(c.file.data() + c.file.size() - tail, tail, c.file.size(), &found);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(0u, found.offset);
        EXPECT_EQ(0, Problem(status, found).rfind(c.problem, 0)) << Problem(status, found);
    }
}

TEST(SignatureBlock, AnyBufferIsReadWithinItsBounds) {
    // Every cut of a signed file's tail, as a fuzzer would hand them: never a read outside.
    const Bytes file = With(pattern(300, 3), Block());
    for (size_t n = 0; n <= file.size(); ++n) {
        Bytes tail(file.end() - static_cast<long>(n), file.end());  // exact-size heap copy
        FwSignatureFound found;
        const FwSigStatus status = Fw_SignatureParse(tail.data(), tail.size(), n, &found);
        // Short of the block's start the magic is gone too: as good as no block.
        EXPECT_EQ(n >= sizeof(FwSignatureBlock) ? FW_SIG_OK : FW_SIG_NONE, status) << n;
        // The same cut as a window into the whole file: a read before the window would find the
        // block's first bytes there and take them for a block.
        EXPECT_EQ(status, Fw_SignatureParse(file.data() + file.size() - n, n, n, &found)) << n;
    }
    FwSignatureFound found;
    EXPECT_EQ(FW_SIG_NONE, Fw_SignatureParse(nullptr, 0, 0, &found));
}

}  // namespace
