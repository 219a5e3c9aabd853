// CRC-32 check values of the package checksum.
#include "crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace
