// CRC-32 check values of the package checksum.
#include "crc32.h"
#include "crc32_paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Case {
    const char *what;
    std::vector<uint8_t> data;
    uint32_t crc;
};

TEST(Crc32, CheckValues) {
    const std::vector<Case> cases = {
        {"digits 1 to 9", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xCBF43926U},
        {"one zero byte", {0x00}, 0xD202EF8DU},
        {"a header of zeros", std::vector<uint8_t>(2368, 0), 0x27BF47F9U},
        {"one 0xFF byte", {0xFF}, 0xFF000000U},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CRC32_Calc(c.data.data(), static_cast<uint32_t>(c.data.size())), c.crc)
            << c.what;
    }
}

TEST(Crc32, EmptyInputIsZeroAndNotRead) {
    EXPECT_EQ(CRC32_Calc(nullptr, 0), 0U);
    const uint8_t byte = 0x5A;
    EXPECT_EQ(CRC32_Calc(&byte, 0), 0U);
}

// The CRC of the data followed by its own CRC (little-endian) is the fixed residue of CRC-32; a
// table entry off by a bit would break it for some byte value.
TEST(Crc32, ResidueOverEveryByteValue) {
    std::vector<uint8_t> data(256);
    for (int i = 0; i < 256; ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    const uint32_t crc = CRC32_Calc(data.data(), 256);
    for (int i = 0; i < 4; ++i) {
        data.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    EXPECT_EQ(CRC32_Calc(data.data(), static_cast<uint32_t>(data.size())), 0x2144DF1CU);
}

// Each way of computing against the bit-by-bit definition, for every length up to a few thousand
// bytes at every alignment: the folding path takes 64 bytes and more, the table steps 16, and the
// tails and the hand-over between them differ for each length modulo 64 and each alignment.
TEST(Crc32, EveryPathMatchesTheDefinitionAtEveryLengthAndAlignment) {
    constexpr size_t kMax = 3000;
    std::mt19937 rng(8802);
    std::vector<uint8_t> data(kMax);
    for (auto &b : data) {
        b = static_cast<uint8_t>(rng());
    }
    // The register of the definition after each prefix.
    std::vector<uint32_t> expected(kMax + 1, 0);
    uint32_t reg = 0xFFFFFFFFU;
    for (size_t n = 1; n <= kMax; ++n) {
        reg ^= data[n - 1];
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 1U) ? (0xEDB88320U ^ (reg >> 1)) : (reg >> 1);
        }
        expected[n] = reg ^ 0xFFFFFFFFU;
    }
    struct Path {
        const char *name;
        uint32_t (*crc)(const uint8_t *, uint32_t);
    };
    const Path paths[] = {{"CRC32_Calc", CRC32_Calc},
                          {"tables", Fw_Crc32Tables},
                          {"folding", Fw_Crc32Folding}};
    std::vector<uint8_t> shifted(kMax + 64);
    for (size_t align = 0; align < 16; ++align) {
        uint8_t *at = shifted.data() + (16 - reinterpret_cast<uintptr_t>(shifted.data()) % 16) + align;
        std::copy(data.begin(), data.end(), at);
        for (const Path &path : paths) {
            for (size_t n = 0; n <= kMax; ++n) {
                const uint32_t got = path.crc(at, static_cast<uint32_t>(n));
                if (got != expected[n]) {
                    ADD_FAILURE() << path.name << ": length " << n << " at alignment " << align
                                  << ": got 0x" << std::hex << got << ", expected 0x"
                                  << expected[n];
                    return;
                }
            }
        }
    }
    RecordProperty("folding", Fw_Crc32FoldingAvailable());
}

// A buffer of several MiB at an odd offset, against one table look-up per byte with a table made
// here from the definition.
TEST(Crc32, LargeBufferMatchesTheBytewiseDefinition) {
    uint32_t table[256];
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1U) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
        }
        table[n] = c;
    }
    std::mt19937 rng(31337);
    std::vector<uint8_t> data((8u << 20) + 21);
    for (auto &b : data) {
        b = static_cast<uint8_t>(rng());
    }
    const uint8_t *at = data.data() + 3;
    const uint32_t length = static_cast<uint32_t>(data.size() - 3);
    uint32_t reg = 0xFFFFFFFFU;
    for (uint32_t i = 0; i < length; ++i) {
        reg = table[(reg ^ at[i]) & 0xFFU] ^ (reg >> 8);
    }
    EXPECT_EQ(CRC32_Calc(at, length), reg ^ 0xFFFFFFFFU);
    EXPECT_EQ(Fw_Crc32Tables(at, length), reg ^ 0xFFFFFFFFU);
    EXPECT_EQ(Fw_Crc32Folding(at, length), reg ^ 0xFFFFFFFFU);
}

} // namespace
