// DES as FIPS 46-3 defines it, one 64-bit block at a time.
//
// The tables below are the standard's, in its numbering: bit 1 is the most significant bit of the
// first byte. Blocks and keys are held as 64-bit integers with bit 1 at the top. All working state
// lives on the stack: the upgrade only ever runs one cipher at a time, but nothing here depends on
// that.
#include "des.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::array<uint8_t, 64> kInitialPermutation = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr std::array<uint8_t, 64> kFinalPermutation = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

constexpr std::array<uint8_t, 48> kExpansion = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};

constexpr std::array<uint8_t, 32> kPermutation = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

// PC-1 drops the eight parity bits (8, 16, ..., 64): they never reach the key schedule.
constexpr std::array<uint8_t, 56> kPermutedChoice1 = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

constexpr std::array<uint8_t, 48> kPermutedChoice2 = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

constexpr std::array<uint8_t, 16> kLeftShifts = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S1 to S8, each four rows of sixteen columns.
constexpr std::array<std::array<uint8_t, 64>, 8> kSBoxes = {{
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
}};

constexpr int kRounds = 16;
using Subkeys = std::array<uint64_t, kRounds>; // 48 bits each

// Output bit j takes input bit table[j]; both numbered from 1 at the most significant end of a
// value that is inputBits wide.
template <size_t N>
constexpr uint64_t permute(uint64_t in, unsigned inputBits, const std::array<uint8_t, N> &table) {
    uint64_t out = 0;
    for (uint8_t from : table) {
        out = (out << 1) | ((in >> (inputBits - from)) & 1U);
    }
    return out;
}

// The per-block permutations, unrolled at compile time from the tables above into one look-up
// per input byte: the permutation of a value is the OR of the permutations of its bytes taken one
// by one. This keeps a package header (296 blocks) and the fuzzing of the checks fast.
template <size_t N>
using ByteTables = std::array<std::array<uint64_t, 256>, N>;

template <size_t Bytes, size_t N>
constexpr ByteTables<Bytes> byteTables(const std::array<uint8_t, N> &table) {
    ByteTables<Bytes> out{};
    for (size_t position = 0; position < Bytes; ++position) {
        for (unsigned value = 0; value < 256; ++value) {
            const uint64_t in = static_cast<uint64_t>(value) << (8 * (Bytes - 1 - position));
            out[position][value] = permute(in, 8 * Bytes, table);
        }
    }
    return out;
}

constexpr ByteTables<8> kInitialTables = byteTables<8>(kInitialPermutation);
constexpr ByteTables<8> kFinalTables = byteTables<8>(kFinalPermutation);
constexpr ByteTables<4> kExpansionTables = byteTables<4>(kExpansion);

// S-box j followed by P, for each 6-bit input of box j.
constexpr std::array<std::array<uint32_t, 64>, 8> makeSpTables() {
    std::array<std::array<uint32_t, 64>, 8> out{};
    for (int box = 0; box < 8; ++box) {
        for (unsigned six = 0; six < 64; ++six) {
            const unsigned row = ((six >> 4) & 0x2U) | (six & 0x1U);
            const unsigned column = (six >> 1) & 0xFU;
            const uint32_t s = static_cast<uint32_t>(kSBoxes[box][row * 16 + column]) << (28 - 4 * box);
            out[box][six] = static_cast<uint32_t>(permute(s, 32, kPermutation));
        }
    }
    return out;
}

constexpr std::array<std::array<uint32_t, 64>, 8> kSpTables = makeSpTables();

template <size_t Bytes>
uint64_t permuteBytes(uint64_t in, const ByteTables<Bytes> &tables) {
    uint64_t out = 0;
    for (size_t position = 0; position < Bytes; ++position) {
        out |= tables[position][(in >> (8 * (Bytes - 1 - position))) & 0xFFU];
    }
    return out;
}

constexpr uint32_t rotateLeft28(uint32_t half, unsigned count) {
    return ((half << count) | (half >> (28 - count))) & 0x0FFFFFFFU;
}

Subkeys makeSubkeys(const uint8_t *key) {
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i) {
        k = (k << 8) | key[i];
    }
    const uint64_t cd = permute(k, 64, kPermutedChoice1);
    uint32_t c = static_cast<uint32_t>(cd >> 28);
    uint32_t d = static_cast<uint32_t>(cd & 0x0FFFFFFFU);
    Subkeys subkeys{};
    for (int round = 0; round < kRounds; ++round) {
        c = rotateLeft28(c, kLeftShifts[round]);
        d = rotateLeft28(d, kLeftShifts[round]);
        subkeys[round] = permute((static_cast<uint64_t>(c) << 28) | d, 56, kPermutedChoice2);
    }
    return subkeys;
}

// The cipher function f(R, K): expand, mix in the subkey, substitute and permute.
uint32_t feistel(uint32_t r, uint64_t subkey) {
    const uint64_t x = permuteBytes(r, kExpansionTables) ^ subkey;
    uint32_t f = 0;
    for (int box = 0; box < 8; ++box) {
        f |= kSpTables[box][(x >> (42 - 6 * box)) & 0x3FU];
    }
    return f;
}

enum class Direction { Encipher, Decipher };

void cryptBlock(uint8_t *block, const Subkeys &subkeys, Direction direction) {
    uint64_t b = 0;
    for (int i = 0; i < 8; ++i) {
        b = (b << 8) | block[i];
    }
    b = permuteBytes(b, kInitialTables);
    uint32_t l = static_cast<uint32_t>(b >> 32);
    uint32_t r = static_cast<uint32_t>(b);
    for (int round = 0; round < kRounds; ++round) {
        const int k = direction == Direction::Encipher ? round : kRounds - 1 - round;
        const uint32_t next = l ^ feistel(r, subkeys[k]);
        l = r;
        r = next;
    }
    // The halves are swapped once more before the final permutation (R16 L16).
    b = permuteBytes((static_cast<uint64_t>(r) << 32) | l, kFinalTables);
    for (int i = 7; i >= 0; --i) {
        block[i] = static_cast<uint8_t>(b);
        b >>= 8;
    }
}

int cryptBuffer(uint8_t *data, const uint8_t *key, uint32_t length, Direction direction) {
    if (data == nullptr || key == nullptr || length == 0) {
        return -1;
    }
    // Deriving the schedule once per call gives the same result as once per block.
    const Subkeys subkeys = makeSubkeys(key);
    const uint32_t blocks = length / 8;
    for (uint32_t i = 0; i < blocks; ++i) {
        cryptBlock(data + static_cast<size_t>(i) * 8, subkeys, direction);
    }
    return 0;
}

} // namespace

extern "C" int DES_Encrypt(uint8_t *data, const uint8_t *key, uint32_t length) {
    return cryptBuffer(data, key, length, Direction::Encipher);
}

extern "C" int DES_Decrypt(uint8_t *data, const uint8_t *key, uint32_t length) {
    return cryptBuffer(data, key, length, Direction::Decipher);
}
