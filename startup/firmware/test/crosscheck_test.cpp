// DES and CRC-32 against independent implementations on random input: OpenSSL's DES-ECB (through
// its legacy provider) and zlib's crc32.
#include "crc32.h"
#include "crc32_paths.h"
#include "des.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Compares the DES and CRC-32 routines with OpenSSL and zlib on generated data. The class owns the
// OpenSSL providers and the fetched cipher, and its run() gives the reference output for whole
// blocks; ready() has to be true before run() is used. Input comes from generators with fixed
// seeds, so a failing round comes back on the next run. The CRC tests go through tables of
// function pointers, so each path sees the same bytes, lengths and alignments.
class OpenSslDes {
public:
    OpenSslDes() {
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself,
        // so it is loaded here as well.
        default_ = OSSL_PROVIDER_load(nullptr, "default");
        cipher_ = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    }
    ~OpenSslDes() {
        // The cipher comes from a provider, so it is released before the providers are unloaded.
        // EVP_CIPHER_free accepts null, which covers a failed fetch.
        EVP_CIPHER_free(cipher_);
        if (default_) {
            OSSL_PROVIDER_unload(default_);
        }
        if (legacy_) {
            OSSL_PROVIDER_unload(legacy_);
        }
    }
    // A copy would release the same three handles a second time.
    OpenSslDes(const OpenSslDes &) = delete;
    OpenSslDes &operator=(const OpenSslDes &) = delete;

    bool ready() const { return legacy_ != nullptr && cipher_ != nullptr; }

    // Whole blocks only, no padding.
    Bytes run(const Bytes &in, const uint8_t *key, bool encipher) const {
        Bytes out(in.size());
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        // With padding off, whole blocks come out in full from the update call, so no final call
        // is needed and n must equal the input size. The chain stops at the first failing step,
        // which leaves n at 0.
        const bool ok = EVP_CipherInit_ex(ctx, cipher_, nullptr, key, nullptr, encipher ? 1 : 0) &&
                        EVP_CIPHER_CTX_set_padding(ctx, 0) &&
                        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_TRUE(ok);
        EXPECT_EQ(n, static_cast<int>(in.size()));
        return out;
    }

private:
    OSSL_PROVIDER *legacy_ = nullptr;
    OSSL_PROVIDER *default_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
};

Bytes randomBytes(std::mt19937 &rng, size_t n) {
    Bytes b(n);
    for (auto &v : b) {
        v = static_cast<uint8_t>(rng());
    }
    return b;
}

TEST(CrossCheck, DesMatchesOpenSslBothWays) {
    OpenSslDes ossl;
    ASSERT_TRUE(ossl.ready()) << "OpenSSL's legacy provider with DES-ECB is not available";
    std::mt19937 rng(20240601);
    for (int round = 0; round < 200; ++round) {
        const Bytes key = randomBytes(rng, 8);
        const size_t length = rng() % 4200;
        const Bytes plain = randomBytes(rng, length);
        // Rounds down to whole blocks: length 4199 gives 4192 bytes to compare with OpenSSL and a
        // tail of 7 that must stay as it was.
        const size_t whole = length / 8 * 8;
        const Bytes head(plain.begin(), plain.begin() + whole);
        const Bytes tail(plain.begin() + whole, plain.end());

        Bytes mine = plain;
        // A length of 0 is refused with -1, and the generator may draw it.
        ASSERT_EQ(DES_Encrypt(mine.data(), key.data(), static_cast<uint32_t>(length)),
                  length ? 0 : -1);
        const Bytes theirs = ossl.run(head, key.data(), true);
        EXPECT_EQ(Bytes(mine.begin(), mine.begin() + whole), theirs) << "round " << round;
        EXPECT_EQ(Bytes(mine.begin() + whole, mine.end()), tail) << "trailing bytes changed";

        // Decipher OpenSSL's ciphertext of random data too, not only our own.
        const Bytes other = randomBytes(rng, whole);
        Bytes back = other;
        // The result is not asserted because whole is 0 for lengths below 8, and that call returns
        // -1; both sides are then empty and still compare equal.
        DES_Decrypt(back.data(), key.data(), static_cast<uint32_t>(whole));
        EXPECT_EQ(back, ossl.run(other, key.data(), false)) << "round " << round;
    }
}

TEST(CrossCheck, Crc32MatchesZlib) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 200; ++round) {
        // Round 0 forces the empty input, which random lengths of 0 to 69999 would seldom give.
        const Bytes data = randomBytes(rng, round == 0 ? 0 : rng() % 70000);
        const uLong expected = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
        EXPECT_EQ(CRC32_Calc(data.data(), static_cast<uint32_t>(data.size())), expected)
            << "length " << data.size();
    }
}

// Every path against zlib: every length up to a few thousand at every alignment, and buffers of
// tens of MiB with odd lengths and offsets.
TEST(CrossCheck, Crc32PathsMatchZlibAtEveryLengthAndAlignment) {
    struct Path {
        const char *name;
        uint32_t (*crc)(const uint8_t *, uint32_t);
    };
    const Path paths[] = {{"CRC32_Calc", CRC32_Calc},
                          {"tables", Fw_Crc32Tables},
                          {"folding", Fw_Crc32Folding}};
    std::mt19937 rng(977);
    constexpr size_t kMax = 4100;
    // The 16 spare bytes keep the last read inside the buffer: alignment 15 with length 4100 ends
    // at byte 4114 of 4116.
    const Bytes data = randomBytes(rng, kMax + 16);
    for (size_t align = 0; align < 16; ++align) {
        const uint8_t *at = data.data() + align;
        uLong theirs = crc32(0L, Z_NULL, 0);
        for (size_t n = 0; n <= kMax; ++n) {
            if (n > 0) {
                // The reference is extended by one byte per length, while each path under test
                // starts afresh.
                theirs = crc32(theirs, at + n - 1, 1);
            }
            for (const Path &path : paths) {
                const uint32_t got = path.crc(at, static_cast<uint32_t>(n));
                if (got != theirs) {
                    ADD_FAILURE() << path.name << ": length " << n << " at alignment " << align;
                    return;
                }
            }
        }
    }
    const Bytes big = randomBytes(rng, (48u << 20) + 77);
    for (const size_t offset : {size_t{0}, size_t{1}, size_t{13}}) {
        // The first length reaches the end of the buffer. At offset 13 it is an exact multiple of
        // 64, while offsets 0 and 1 leave 13 and 12 bytes over.
        for (const size_t length : {big.size() - offset, (32u << 20) + 5 - offset, size_t{1} << 20}) {
            const uLong theirs = crc32(crc32(0L, Z_NULL, 0), big.data() + offset, static_cast<uInt>(length));
            for (const Path &path : paths) {
                EXPECT_EQ(path.crc(big.data() + offset, static_cast<uint32_t>(length)), theirs)
                    << path.name << ": " << length << " bytes at offset " << offset;
            }
        }
    }
    // Asked last, so the comparisons above have run whatever the processor offers.
    if (!Fw_Crc32FoldingAvailable()) {
        GTEST_SKIP() << "this processor has no carry-less multiplication: only the tables ran";
    }
}

} // namespace
