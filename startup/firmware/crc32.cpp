// CRC-32 of the package checks, fast enough to run over whole firmware parts at the speed they are
// copied.
//
// Every target uses slicing by 16: sixteen constant tables, derived from the standard 256-entry
// table of the reflected polynomial, let one step take 16 bytes with one look-up per byte and no
// dependency between the look-ups of a step. On x86 processors with carry-less multiplication the
// bulk of a long buffer is folded 64 bytes at a time instead; the two paths give the same result
// for every input (the tests compare both with an independent CRC-32), and the choice is made from
// the processor's feature bits, which do not change while the program runs. The tables are built
// by the compiler and placed in read-only data; nothing is kept between calls.
#include "crc32.h"
#include "crc32_paths.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define FW_CRC32_FOLDING 1
#endif

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320U;
constexpr int kSlices = 16;

using Tables = std::array<std::array<uint32_t, 256>, kSlices>;

// tables[0] is the standard table. tables[k][n] is the register contribution of byte n followed by
// k zero bytes, so a step over 16 bytes XORs one entry per byte: byte j of the step uses
// tables[15 - j].
constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1U) ? (kPolynomial ^ (c >> 1)) : (c >> 1);
        }
        t[0][n] = c;
    }
    for (int k = 1; k < kSlices; ++k) {
        for (uint32_t n = 0; n < 256; ++n) {
            const uint32_t prev = t[k - 1][n];
            t[k][n] = (prev >> 8) ^ t[0][prev & 0xFFU];
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();
static_assert(kTables[0][0] == 0x00000000U && kTables[0][1] == 0x77073096U &&
                  kTables[0][255] == 0x2D02EF8DU,
              "not the standard CRC-32 table");

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v); // little-endian on both targets, as the package integers
    return v;
}

// One step over 16 bytes: the register is folded into the first four of them.
inline uint32_t step16(uint32_t reg, const uint8_t *p) {
    const uint32_t w0 = load32(p) ^ reg;
    const uint32_t w1 = load32(p + 4);
    const uint32_t w2 = load32(p + 8);
    const uint32_t w3 = load32(p + 12);
    return kTables[15][w0 & 0xFFU] ^ kTables[14][(w0 >> 8) & 0xFFU] ^
           kTables[13][(w0 >> 16) & 0xFFU] ^ kTables[12][w0 >> 24] ^
           kTables[11][w1 & 0xFFU] ^ kTables[10][(w1 >> 8) & 0xFFU] ^
           kTables[9][(w1 >> 16) & 0xFFU] ^ kTables[8][w1 >> 24] ^
           kTables[7][w2 & 0xFFU] ^ kTables[6][(w2 >> 8) & 0xFFU] ^
           kTables[5][(w2 >> 16) & 0xFFU] ^ kTables[4][w2 >> 24] ^
           kTables[3][w3 & 0xFFU] ^ kTables[2][(w3 >> 8) & 0xFFU] ^
           kTables[1][(w3 >> 16) & 0xFFU] ^ kTables[0][w3 >> 24];
}

// The register after the bytes [p, p + n), starting from reg (not complemented).
uint32_t updateTables(uint32_t reg, const uint8_t *p, size_t n) {
    for (; n >= 16; n -= 16, p += 16) {
        reg = step16(reg, p);
    }
    for (; n > 0; --n, ++p) {
        reg = kTables[0][(reg ^ *p) & 0xFFU] ^ (reg >> 8);
    }
    return reg;
}

#ifdef FW_CRC32_FOLDING

// x^e mod P(x), with bit d of the result the coefficient of x^d (P unreflected: 0x04C11DB7).
constexpr uint32_t xPowMod(unsigned e) {
    uint64_t r = 1;
    for (unsigned i = 0; i < e; ++i) {
        r <<= 1;
        if (r & 0x100000000ULL) {
            r ^= 0x104C11DB7ULL;
        }
    }
    return static_cast<uint32_t>(r);
}

constexpr uint64_t reverse64(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
        r |= ((v >> i) & 1U) << (63 - i);
    }
    return r;
}

// The byte order of the data makes a 64-bit lane hold a polynomial with bit i the coefficient of
// x^(63 - i), and a 128-bit register one with bit k the coefficient of x^(127 - k): the first
// lane (the first 8 bytes) is the high half. The carry-less product of two lanes comes out one
// bit short of that frame, i.e. divided by x, so the constant for "multiply by x^n" is x^(n - 1)
// mod P in lane order.
constexpr uint64_t timesX(unsigned n) { return reverse64(xPowMod(n - 1)); }

// Moving a register forward over 512 bits (four registers in flight) and over 128 bits.
constexpr uint64_t kFold512Hi = timesX(512 + 64);
constexpr uint64_t kFold512Lo = timesX(512);
constexpr uint64_t kFold128Hi = timesX(128 + 64);
constexpr uint64_t kFold128Lo = timesX(128);

__attribute__((target("sse2"))) inline __m128i load(const uint8_t *p, size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
}

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x00); // first lane: x^(n+64) contribution
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x11); // second lane: x^n contribution
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// The register after n bytes, n a multiple of 16 and at least 64. The four registers take
// consecutive 16-byte blocks and move forward over 64 bytes a step; at the end they are folded into
// one, whose 16 bytes then stand for the data: their CRC from a zero register is the result.
__attribute__((target("pclmul,sse2"))) uint32_t updateFolding(uint32_t reg, const uint8_t *p,
                                                               size_t n) {
    __m128i x0 = _mm_xor_si128(load(p, 0), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load(p, 16);
    __m128i x2 = load(p, 32);
    __m128i x3 = load(p, 48);
    size_t at = 64;
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Lo),
                                        static_cast<long long>(kFold512Hi));
    for (; at + 64 <= n; at += 64) {
        x0 = fold(x0, k512, load(p, at));
        x1 = fold(x1, k512, load(p, at + 16));
        x2 = fold(x2, k512, load(p, at + 32));
        x3 = fold(x3, k512, load(p, at + 48));
    }
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Lo),
                                        static_cast<long long>(kFold128Hi));
    __m128i x = fold(x0, k128, x1);
    x = fold(x, k128, x2);
    x = fold(x, k128, x3);
    for (; at + 16 <= n; at += 16) {
        x = fold(x, k128, load(p, at));
    }
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), x);
    return step16(0, rest);
}

// Carry-less multiplication and SSE2, from the processor's feature bits (leaf 1, ECX bit 1; EDX
// bit 26).
bool haveFolding() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ecx & bit_PCLMUL) != 0 && (edx & bit_SSE2) != 0;
}

// Below this the table path is as fast and the fold's set-up is not worth it.
constexpr size_t kFoldingMin = 256;

#endif // FW_CRC32_FOLDING

} // namespace

extern "C" uint32_t CRC32_Calc(const uint8_t *data, uint32_t length) {
    if (length == 0) {
        return 0;
    }
    uint32_t reg = 0xFFFFFFFFU;
    size_t n = length;
#ifdef FW_CRC32_FOLDING
    static const bool folding = haveFolding();
    if (folding && n >= kFoldingMin) {
        const size_t bulk = n & ~static_cast<size_t>(15);
        reg = updateFolding(reg, data, bulk);
        data += bulk;
        n -= bulk;
    }
#endif
    reg = updateTables(reg, data, n);
    return reg ^ 0xFFFFFFFFU;
}

// Both paths for the tests (crc32_paths.h), so each is checked whatever this processor offers.
extern "C" uint32_t Fw_Crc32Tables(const uint8_t *data, uint32_t length) {
    if (length == 0) {
        return 0;
    }
    return updateTables(0xFFFFFFFFU, data, length) ^ 0xFFFFFFFFU;
}

extern "C" int Fw_Crc32FoldingAvailable(void) {
#ifdef FW_CRC32_FOLDING
    return haveFolding() ? 1 : 0;
#else
    return 0;
#endif
}

extern "C" uint32_t Fw_Crc32Folding(const uint8_t *data, uint32_t length) {
#ifdef FW_CRC32_FOLDING
    if (length >= 64 && haveFolding()) {
        const size_t bulk = length & ~static_cast<size_t>(15);
        const uint32_t reg = updateFolding(0xFFFFFFFFU, data, bulk);
        return updateTables(reg, data + bulk, length - bulk) ^ 0xFFFFFFFFU;
    }
#endif
    return Fw_Crc32Tables(data, length);
}
