// DES against the published known-answer tests of NIST SP 800-17 (variable plaintext, variable key,
// permutation operation, substitution table), in both directions, and the buffer contract.
#include "des.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Runs fixed triples of key, plaintext and ciphertext through DES in both directions, then checks
// how the calls treat a caller's buffer. Table rows are 64-bit numbers with the first cipher byte
// in the highest bits; small helpers convert them to byte arrays and back, and a shared check
// takes each row through both directions. The parity and buffer tests call the DES functions
// directly, because they need several blocks, partial blocks or refused arguments. The DES calls
// work in place, so tests keep a copy of whatever they compare with later.
struct Vector {
    uint64_t key;
    uint64_t plain;
    uint64_t cipher;
};

// Fills from the last index down, so the highest byte lands first whatever the byte order of the
// host: 0x0123456789ABCDEF gives b[0] = 0x01 and b[7] = 0xEF.
std::array<uint8_t, 8> bytes(uint64_t v) {
    std::array<uint8_t, 8> b{};
    for (int i = 7; i >= 0; --i) {
        b[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
    return b;
}

// Inverse of bytes(): each step moves the earlier bytes up by eight bits, so 0x01 followed by 0x23
// makes 0x0123.
uint64_t value(const std::array<uint8_t, 8> &b) {
    uint64_t v = 0;
    for (uint8_t x : b) {
        v = (v << 8) | x;
    }
    return v;
}

// Works on a local array, since DES_Encrypt overwrites its input. The check is an EXPECT because
// the fatal ASSERT form can only be used in functions returning void.
uint64_t encipher(uint64_t key, uint64_t plain) {
    auto k = bytes(key);
    auto b = bytes(plain);
    EXPECT_EQ(DES_Encrypt(b.data(), k.data(), 8), 0);
    return value(b);
}

uint64_t decipher(uint64_t key, uint64_t cipher) {
    auto k = bytes(key);
    auto b = bytes(cipher);
    EXPECT_EQ(DES_Decrypt(b.data(), k.data(), 8), 0);
    return value(b);
}

// Deciphering starts from the ciphertext of the table and not from the output of encipher(), so an
// error that cancels out between the two directions still shows. The row is printed before
// std::hex takes effect and so stays decimal, while the key and data appear in hexadecimal.
void expectBothWays(const Vector &v, const char *table, size_t row) {
    EXPECT_EQ(encipher(v.key, v.plain), v.cipher) << table << " row " << row << std::hex
                                                 << " key " << v.key << " plain " << v.plain;
    EXPECT_EQ(decipher(v.key, v.cipher), v.plain) << table << " row " << row << std::hex
                                                 << " key " << v.key << " cipher " << v.cipher;
}

// Only the lowest bit of each byte is set, and DES leaves that bit out of the key. The 56 bits
// that count are therefore all 0, which makes this the neutral base for the two tests that vary a
// single bit.
constexpr uint64_t kOddParityOnes = 0x0101010101010101ULL;

// Variable plaintext: key 01 01 01 01 01 01 01 01, plaintext bit i + 1 set; ciphertexts by i.
constexpr std::array<uint64_t, 64> kVariablePlaintext = {
    0x95F8A5E5DD31D900ULL, 0xDD7F121CA5015619ULL, 0x2E8653104F3834EAULL, 0x4BD388FF6CD81D4FULL,
    0x20B9E767B2FB1456ULL, 0x55579380D77138EFULL, 0x6CC5DEFAAF04512FULL, 0x0D9F279BA5D87260ULL,
    0xD9031B0271BD5A0AULL, 0x424250B37C3DD951ULL, 0xB8061B7ECD9A21E5ULL, 0xF15D0F286B65BD28ULL,
    0xADD0CC8D6E5DEBA1ULL, 0xE6D5F82752AD63D1ULL, 0xECBFE3BD3F591A5EULL, 0xF356834379D165CDULL,
    0x2B9F982F20037FA9ULL, 0x889DE068A16F0BE6ULL, 0xE19E275D846A1298ULL, 0x329A8ED523D71AECULL,
    0xE7FCE22557D23C97ULL, 0x12A9F5817FF2D65DULL, 0xA484C3AD38DC9C19ULL, 0xFBE00A8A1EF8AD72ULL,
    0x750D079407521363ULL, 0x64FEED9C724C2FAFULL, 0xF02B263B328E2B60ULL, 0x9D64555A9A10B852ULL,
    0xD106FF0BED5255D7ULL, 0xE1652C6B138C64A5ULL, 0xE428581186EC8F46ULL, 0xAEB5F5EDE22D1A36ULL,
    0xE943D7568AEC0C5CULL, 0xDF98C8276F54B04BULL, 0xB160E4680F6C696FULL, 0xFA0752B07D9C4AB8ULL,
    0xCA3A2B036DBC8502ULL, 0x5E0905517BB59BCFULL, 0x814EEB3B91D90726ULL, 0x4D49DB1532919C9FULL,
    0x25EB5FC3F8CF0621ULL, 0xAB6A20C0620D1C6FULL, 0x79E90DBC98F92CCAULL, 0x866ECEDD8072BB0EULL,
    0x8B54536F2F3E64A8ULL, 0xEA51D3975595B86BULL, 0xCAFFC6AC4542DE31ULL, 0x8DD45A2DDF90796CULL,
    0x1029D55E880EC2D0ULL, 0x5D86CB23639DBEA9ULL, 0x1D1CA853AE7C0C5FULL, 0xCE332329248F3228ULL,
    0x8405D1ABE24FB942ULL, 0xE643D78090CA4207ULL, 0x48221B9937748A23ULL, 0xDD7C0BBD61FAFD54ULL,
    0x2FBC291A570DB5C4ULL, 0xE07C30D7E4E26E12ULL, 0x0953E2258E8E90A1ULL, 0x5B711BC4CEEBF2EEULL,
    0xCC083F1E6D9E85F6ULL, 0xD2FD8867D50D2DFEULL, 0x06E7EA22CE92708FULL, 0x166B40B44ABA4BD6ULL,
};

// Variable key: key 01 01 ... 01 with bit i + 1 also set (parity bits skipped), plaintext 0.
constexpr std::array<uint64_t, 56> kVariableKey = {
    0x95A8D72813DAA94DULL, 0x0EEC1487DD8C26D5ULL, 0x7AD16FFB79C45926ULL, 0xD3746294CA6A6CF3ULL,
    0x809F5F873C1FD761ULL, 0xC02FAFFEC989D1FCULL, 0x4615AA1D33E72F10ULL, 0x2055123350C00858ULL,
    0xDF3B99D6577397C8ULL, 0x31FE17369B5288C9ULL, 0xDFDD3CC64DAE1642ULL, 0x178C83CE2B399D94ULL,
    0x50F636324A9B7F80ULL, 0xA8468EE3BC18F06DULL, 0xA2DC9E92FD3CDE92ULL, 0xCAC09F797D031287ULL,
    0x90BA680B22AEB525ULL, 0xCE7A24F350E280B6ULL, 0x882BFF0AA01A0B87ULL, 0x25610288924511C2ULL,
    0xC71516C29C75D170ULL, 0x5199C29A52C9F059ULL, 0xC22F0A294A71F29FULL, 0xEE371483714C02EAULL,
    0xA81FBD448F9E522FULL, 0x4F644C92E192DFEDULL, 0x1AFA9A66A6DF92AEULL, 0xB3C1CC715CB879D8ULL,
    0x19D032E64AB0BD8BULL, 0x3CFAA7A7DC8720DCULL, 0xB7265F7F447AC6F3ULL, 0x9DB73B3C0D163F54ULL,
    0x8181B65BABF4A975ULL, 0x93C9B64042EAA240ULL, 0x5570530829705592ULL, 0x8638809E878787A0ULL,
    0x41B9A79AF79AC208ULL, 0x7A9BE42F2009A892ULL, 0x29038D56BA6D2745ULL, 0x5495C6ABF1E5DF51ULL,
    0xAE13DBD561488933ULL, 0x024D1FFA8904E389ULL, 0xD1399712F99BF02EULL, 0x14C1D7C1CFFEC79EULL,
    0x1DE5279DAE3BED6FULL, 0xE941A33F85501303ULL, 0xDA99DBBC9A03F379ULL, 0xB7FC92F91D8E92E9ULL,
    0xAE8E5CAA3CA04E85ULL, 0x9CC62DF43B6EED74ULL, 0xD863DBB5C59A91A0ULL, 0xA1AB2190545B91D7ULL,
    0x0875041E64C570F7ULL, 0x5A594528BEBEF1CCULL, 0xFCDB3291DE21F0C0ULL, 0x869EFD7F9F265A09ULL,
};

// Permutation operation test: plaintext 0 under each key.
constexpr std::array<Vector, 32> kPermutationOperation = {{
    {0x1046913489980131ULL, 0x0000000000000000ULL, 0x88D55E54F54C97B4ULL},
    {0x1007103489988020ULL, 0x0000000000000000ULL, 0x0C0CC00C83EA48FDULL},
    {0x10071034C8980120ULL, 0x0000000000000000ULL, 0x83BC8EF3A6570183ULL},
    {0x1046103489988020ULL, 0x0000000000000000ULL, 0xDF725DCAD94EA2E9ULL},
    {0x1086911519190101ULL, 0x0000000000000000ULL, 0xE652B53B550BE8B0ULL},
    {0x1086911519580101ULL, 0x0000000000000000ULL, 0xAF527120C485CBB0ULL},
    {0x5107B01519580101ULL, 0x0000000000000000ULL, 0x0F04CE393DB926D5ULL},
    {0x1007B01519190101ULL, 0x0000000000000000ULL, 0xC9F00FFC74079067ULL},
    {0x3107915498080101ULL, 0x0000000000000000ULL, 0x7CFD82A593252B4EULL},
    {0x3107919498080101ULL, 0x0000000000000000ULL, 0xCB49A2F9E91363E3ULL},
    {0x10079115B9080140ULL, 0x0000000000000000ULL, 0x00B588BE70D23F56ULL},
    {0x3107911598090140ULL, 0x0000000000000000ULL, 0x406A9A6AB43399AEULL},
    {0x1007D01589980101ULL, 0x0000000000000000ULL, 0x6CB773611DCA9ADAULL},
    {0x9107911589980101ULL, 0x0000000000000000ULL, 0x67FD21C17DBB5D70ULL},
    {0x9107D01589190101ULL, 0x0000000000000000ULL, 0x9592CB4110430787ULL},
    {0x1007D01598980120ULL, 0x0000000000000000ULL, 0xA6B7FF68A318DDD3ULL},
    {0x1007940498190101ULL, 0x0000000000000000ULL, 0x4D102196C914CA16ULL},
    {0x0107910491190401ULL, 0x0000000000000000ULL, 0x2DFA9F4573594965ULL},
    {0x0107910491190101ULL, 0x0000000000000000ULL, 0xB46604816C0E0774ULL},
    {0x0107940491190401ULL, 0x0000000000000000ULL, 0x6E7E6221A4F34E87ULL},
    {0x19079210981A0101ULL, 0x0000000000000000ULL, 0xAA85E74643233199ULL},
    {0x1007911998190801ULL, 0x0000000000000000ULL, 0x2E5A19DB4D1962D6ULL},
    {0x10079119981A0801ULL, 0x0000000000000000ULL, 0x23A866A809D30894ULL},
    {0x1007921098190101ULL, 0x0000000000000000ULL, 0xD812D961F017D320ULL},
    {0x100791159819010BULL, 0x0000000000000000ULL, 0x055605816E58608FULL},
    {0x1004801598190101ULL, 0x0000000000000000ULL, 0xABD88E8B1B7716F1ULL},
    {0x1004801598190102ULL, 0x0000000000000000ULL, 0x537AC95BE69DA1E1ULL},
    {0x1004801598190108ULL, 0x0000000000000000ULL, 0xAED0F6AE3C25CDD8ULL},
    {0x1002911598100104ULL, 0x0000000000000000ULL, 0xB3E35A5EE53E7B8DULL},
    {0x1002911598190104ULL, 0x0000000000000000ULL, 0x61C79C71921A2EF8ULL},
    {0x1002911598100201ULL, 0x0000000000000000ULL, 0xE2F5728F0995013CULL},
    {0x1002911698100101ULL, 0x0000000000000000ULL, 0x1AEAC39A61F0A464ULL},
}};

// Substitution table test.
constexpr std::array<Vector, 19> kSubstitutionTable = {{
    {0x7CA110454A1A6E57ULL, 0x01A1D6D039776742ULL, 0x690F5B0D9A26939BULL},
    {0x0131D9619DC1376EULL, 0x5CD54CA83DEF57DAULL, 0x7A389D10354BD271ULL},
    {0x07A1133E4A0B2686ULL, 0x0248D43806F67172ULL, 0x868EBB51CAB4599AULL},
    {0x3849674C2602319EULL, 0x51454B582DDF440AULL, 0x7178876E01F19B2AULL},
    {0x04B915BA43FEB5B6ULL, 0x42FD443059577FA2ULL, 0xAF37FB421F8C4095ULL},
    {0x0113B970FD34F2CEULL, 0x059B5E0851CF143AULL, 0x86A560F10EC6D85BULL},
    {0x0170F175468FB5E6ULL, 0x0756D8E0774761D2ULL, 0x0CD3DA020021DC09ULL},
    {0x43297FAD38E373FEULL, 0x762514B829BF486AULL, 0xEA676B2CB7DB2B7AULL},
    {0x07A7137045DA2A16ULL, 0x3BDD119049372802ULL, 0xDFD64A815CAF1A0FULL},
    {0x04689104C2FD3B2FULL, 0x26955F6835AF609AULL, 0x5C513C9C4886C088ULL},
    {0x37D06BB516CB7546ULL, 0x164D5E404F275232ULL, 0x0A2AEEAE3FF4AB77ULL},
    {0x1F08260D1AC2465EULL, 0x6B056E18759F5CCAULL, 0xEF1BF03E5DFA575AULL},
    {0x584023641ABA6176ULL, 0x004BD6EF09176062ULL, 0x88BF0DB6D70DEE56ULL},
    {0x025816164629B007ULL, 0x480D39006EE762F2ULL, 0xA1F9915541020B56ULL},
    {0x49793EBC79B3258FULL, 0x437540C8698F3CFAULL, 0x6FBF1CAFCFFD0556ULL},
    {0x4FB05E1515AB73A7ULL, 0x072D43A077075292ULL, 0x2F22E49BAB7CA1ACULL},
    {0x49E95D6D4CA229BFULL, 0x02FE55778117F12AULL, 0x5A6B612CC26CCE4AULL},
    {0x018310DC409B26D6ULL, 0x1D9D5C5018F728C2ULL, 0x5F4C038ED12B2E41ULL},
    {0x1C587F1C13924FEFULL, 0x305532286D6F295AULL, 0x63FAC0D034D9F793ULL},
}};

TEST(DesKnownAnswer, VariablePlaintext) {
    for (size_t i = 0; i < kVariablePlaintext.size(); ++i) {
        // DES numbers bits from the most significant end, hence 63 - i: row 0 has the plaintext
        // 0x8000000000000000 and row 63 has 0x0000000000000001.
        expectBothWays({kOddParityOnes, 1ULL << (63 - i), kVariablePlaintext[i]},
                       "variable plaintext", i);
    }
}

TEST(DesKnownAnswer, VariableKey) {
    // Counts table rows apart from key bits, because the table has no entries for parity bits: bit
    // 8 uses row 7.
    size_t row = 0;
    for (int bit = 0; bit < 64; ++bit) {
        // Skips bits 7, 15 and so on up to 63, the lowest bit of each key byte, which leaves 64 -
        // 8 = 56 keys.
        if (bit % 8 == 7) {
            continue; // parity bit
        }
        // Bit 0 gives the key 0x8101010101010101. The changed byte 0x81 has two bits set and so
        // even parity, which means these rows also rely on parity not being checked.
        expectBothWays({kOddParityOnes | (1ULL << (63 - bit)), 0, kVariableKey[row]},
                       "variable key", row);
        ++row;
    }
    // Shows that the loop used up the table, so no row was left untested.
    EXPECT_EQ(row, kVariableKey.size());
}

TEST(DesKnownAnswer, PermutationOperation) {
    for (size_t i = 0; i < kPermutationOperation.size(); ++i) {
        // The index counts from 0, so the row in a failure message can be looked up directly in
        // the table.
        expectBothWays(kPermutationOperation[i], "permutation operation", i);
    }
}

TEST(DesKnownAnswer, SubstitutionTable) {
    for (size_t i = 0; i < kSubstitutionTable.size(); ++i) {
        // Key and plaintext both change from row to row here, unlike in the tests above, which
        // hold one of them fixed.
        expectBothWays(kSubstitutionTable[i], "substitution table", i);
    }
}

TEST(DesKnownAnswer, WorkedExampleOfTheStandard) {
    // All eight plaintext bytes differ, as do all eight key bytes, so a mix-up in byte order
    // cannot go unnoticed.
    expectBothWays({0x133457799BBCDFF1ULL, 0x0123456789ABCDEFULL, 0x85E813540F0AB405ULL},
                   "worked example", 0);
}

// The lowest bit of each key byte is parity: it takes no part in the key, and it is not checked.
TEST(DesKey, ParityBitsDoNotMatter) {
    const uint8_t key[8] = {'t', 'w', '3', '0', '6', '2', '1', '5'};
    // The three masks flip the parity bit of the first and last key byte, of all eight, and of
    // every second byte starting with the second.
    for (uint64_t flips : {0x0100000000000001ULL, 0x0101010101010101ULL, 0x0001000100010001ULL}) {
        const auto flipMask = bytes(flips);
        uint8_t other[8];
        for (int i = 0; i < 8; ++i) {
            // Flips only the lowest bit where the mask has one: 't' is 0x74 and becomes 0x75.
            other[i] = key[i] ^ flipMask[i];
        }
        // Fifteen characters and the terminator fill the array exactly, which makes two blocks.
        uint8_t a[16] = "firmware-block!";
        uint8_t b[16];
        // Copied before the first call, because that call overwrites a with its ciphertext.
        memcpy(b, a, sizeof a);
        ASSERT_EQ(DES_Encrypt(a, key, 16), 0);
        ASSERT_EQ(DES_Encrypt(b, other, 16), 0);
        EXPECT_EQ(memcmp(a, b, 16), 0) << std::hex << "parity flips " << flips;
    }
    // A flip of the next bit up does change the result.
    uint8_t changed[8];
    memcpy(changed, key, 8);
    // Byte 3 goes from 0x30 to 0x32. Without this counterpart the test would also pass if the key
    // had no influence at all.
    changed[3] ^= 0x02;
    // Both blocks start as zeros, so a difference in the results can only come from the key.
    uint8_t a[8] = {0};
    uint8_t b[8] = {0};
    DES_Encrypt(a, key, 8);
    DES_Encrypt(b, changed, 8);
    EXPECT_NE(memcmp(a, b, 8), 0);
}

// 29 bytes: three independent blocks, five trailing bytes that neither direction touches.
TEST(DesBuffer, WholeBlocksOnlyAndEachByItself) {
    const uint8_t key[8] = {'b', '2', 'm', '6', '3', '0', '1', '7'};
    uint8_t plain[29];
    for (size_t i = 0; i < sizeof plain; ++i) {
        // Gives 0xA0 to 0xBC, so every byte is distinct until the copy below.
        plain[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // Bytes 8 to 15 now repeat 0xA0 to 0xA7; block 2 keeps 0xB0 to 0xB7 and the tail keeps 0xB8 to
    // 0xBC.
    memcpy(plain + 8, plain, 8); // blocks 0 and 1 equal
    uint8_t buf[29];
    memcpy(buf, plain, sizeof buf);
    ASSERT_EQ(DES_Encrypt(buf, key, sizeof buf), 0);
    EXPECT_EQ(memcmp(buf, buf + 8, 8), 0) << "ECB: equal blocks give equal ciphertext";
    // Makes sure the third block was enciphered at all, since the comparison of equal blocks would
    // hold for an untouched buffer too.
    EXPECT_NE(memcmp(buf + 16, plain + 16, 8), 0);
    EXPECT_EQ(memcmp(buf + 24, plain + 24, 5), 0) << "trailing bytes changed";
    // Enciphers block 2 alone and compares it with its place in the longer run. If a block
    // depended on the ones before it, the two would differ.
    uint8_t single[8];
    memcpy(single, plain + 16, 8);
    DES_Encrypt(single, key, 8);
    EXPECT_EQ(memcmp(single, buf + 16, 8), 0) << "block 2 not enciphered by itself";

    // The tail is still plain after enciphering, and deciphering must leave it so; that is why all
    // 29 bytes can be compared with the original.
    ASSERT_EQ(DES_Decrypt(buf, key, sizeof buf), 0);
    EXPECT_EQ(memcmp(buf, plain, sizeof buf), 0);
}

TEST(DesBuffer, RoundTripOfRandomBuffers) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        // Lengths run from 1 to 300. Adding 1 keeps out length 0, which both functions refuse with
        // -1 and which would fail the assertions below.
        std::vector<uint8_t> plain(1 + rng() % 300);
        uint8_t key[8];
        for (auto &b : plain) {
            b = static_cast<uint8_t>(rng());
        }
        // Random key bytes have the wrong parity about half the time, which is fine because parity
        // is not checked.
        for (auto &b : key) {
            b = static_cast<uint8_t>(rng());
        }
        std::vector<uint8_t> buf = plain;
        ASSERT_EQ(DES_Encrypt(buf.data(), key, static_cast<uint32_t>(buf.size())), 0);
        ASSERT_EQ(DES_Decrypt(buf.data(), key, static_cast<uint32_t>(buf.size())), 0);
        // A round trip shows that the two directions undo each other and that odd tails survive,
        // not that the cipher is DES; the known answers above settle that.
        EXPECT_EQ(buf, plain) << "length " << plain.size();
    }
}

// Null data, null key and length 0 are refused with nothing changed; 1 to 7 bytes are accepted and
// left alone.
TEST(DesBuffer, RefusedAndEmptyCalls) {
    using Fn = int (*)(uint8_t *, const uint8_t *, uint32_t);
    const uint8_t key[8] = {'Q', 'b', 'r', 't', 'u', 'w', 's', 'Q'};
    // Both directions share one signature and one contract, so the same calls are made through a
    // pointer to each.
    for (Fn fn : {DES_Encrypt, DES_Decrypt}) {
        uint8_t buf[16] = "untouched bytes";
        // One snapshot serves all five calls: the comparison at the end fails if any of them wrote
        // to the buffer.
        const std::vector<uint8_t> before(buf, buf + sizeof buf);
        // The length is valid here and in the next call, so the null pointer alone is the reason
        // for the refusal.
        EXPECT_EQ(fn(nullptr, key, 16), -1);
        EXPECT_EQ(fn(buf, nullptr, 16), -1);
        EXPECT_EQ(fn(buf, key, 0), -1);
        // Less than one block counts as success with nothing to do, unlike length 0. A result of 0
        // therefore does not tell a caller that any byte was changed.
        EXPECT_EQ(fn(buf, key, 5), 0);
        EXPECT_EQ(fn(buf, key, 7), 0);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof buf), before);
    }
}

} // namespace
