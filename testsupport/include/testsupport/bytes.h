// Byte buffers for the tests of file formats: reproducible filler, and little-endian 32-bit fields
// read and written at a byte offset, as the package and signature block store them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// n bytes that differ from seed to seed and are the same on every run.
inline Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto &v : b) {
        seed = seed * 1664525U + 1013904223U;
        v = static_cast<uint8_t>(seed >> 24);
    }
    return b;
}

inline uint32_t get32(const Bytes &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace testsupport
