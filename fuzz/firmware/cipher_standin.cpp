// A stand-in of the DES block routines for fuzzing the package checks: the same contract (null
// and empty arguments refused, whole 8-byte blocks in place, trailing bytes untouched), with each
// block XORed with the key instead of enciphered. The cipher is tested on its own against the
// published vectors and OpenSSL; here it would only take most of each execution, and the checks
// around it treat its output as opaque bytes either way. run.sh links the real one with
// FUZZ_REAL_DES=1.
#include "des.h"

#include <cstdint>
#include <cstring>

namespace {

int xorBlocks(uint8_t *data, const uint8_t *key, uint32_t length) {
    if (data == nullptr || key == nullptr || length == 0) {
        return -1;
    }
    uint64_t k;
    memcpy(&k, key, sizeof k);
    for (uint32_t at = 0; at + 8 <= length; at += 8) {
        uint64_t block;
        memcpy(&block, data + at, sizeof block);
        block ^= k;
        memcpy(data + at, &block, sizeof block);
    }
    return 0;
}

} // namespace

extern "C" int DES_Encrypt(uint8_t *data, const uint8_t *key, uint32_t length) {
    return xorBlocks(data, key, length);
}

extern "C" int DES_Decrypt(uint8_t *data, const uint8_t *key, uint32_t length) {
    return xorBlocks(data, key, length);
}
