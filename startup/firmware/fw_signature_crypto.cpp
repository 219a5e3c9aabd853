// Digests, public keys and the signature check of signed packages, with libsodium.
//
// libsodium rather than OpenSSL's libcrypto on the device: OpenSSL 3 sets up its provider
// machinery on the first digest, about 2 MiB of heap that the upgrade then holds beside the
// package (1.4 MiB even without its configuration file), where libsodium's one-shot calls take
// none. The host tool makes keys and signs with OpenSSL; the two meet in the PEM and Ed25519
// formats, which the tests cross-check.
#include "fw_signature.h"

#include <sodium.h>

#include <cstring>
#include <string>

namespace {

// The DER of an Ed25519 SubjectPublicKeyInfo up to the raw key: SEQUENCE { SEQUENCE { OID
// 1.3.101.112 }, BIT STRING of 33 bytes, no unused bits }.
constexpr uint8_t kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                          0x65, 0x70, 0x03, 0x21, 0x00};
constexpr size_t kEd25519SpkiLength = sizeof kEd25519SpkiPrefix + FW_SIG_PUBLIC_KEY_LEN;
constexpr char kBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr char kEnd[] = "-----END PUBLIC KEY-----";

bool ready() { return sodium_init() >= 0; }

} // namespace

extern "C" {

int Fw_Sha256(const uint8_t *data, size_t length, uint8_t digest[FW_SIG_DIGEST_LEN]) {
    static_assert(crypto_hash_sha256_BYTES == FW_SIG_DIGEST_LEN, "SHA-256 is 32 bytes");
    if (!ready()) {
        return -1;
    }
    // One call per range: the device's ranges are each in one buffer, up to 2 GiB.
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, data, length);
    crypto_hash_sha256_final(&state, digest);
    return 0;
}

int Fw_KeyId(const uint8_t raw[FW_SIG_PUBLIC_KEY_LEN], uint8_t id[FW_SIG_KEY_ID_LEN]) {
    uint8_t digest[FW_SIG_DIGEST_LEN];
    if (Fw_Sha256(raw, FW_SIG_PUBLIC_KEY_LEN, digest) != 0) {
        return -1;
    }
    memcpy(id, digest, FW_SIG_KEY_ID_LEN);
    return 0;
}

int Fw_PublicKeyRead(const uint8_t *text, size_t length, FwPublicKey *out, const char **why) {
    *why = "not a PEM public key";
    if (text == nullptr || !ready()) {
        return -1;
    }
    const std::string pem(reinterpret_cast<const char *>(text), length);
    const size_t begin = pem.find(kBegin);
    const size_t end = begin == std::string::npos ? begin : pem.find(kEnd, begin);
    if (end == std::string::npos) {
        return -1;
    }
    const size_t body = begin + sizeof kBegin - 1;
    // Room for a longer key than Ed25519's, so that one of another kind is named as such.
    uint8_t der[512];
    size_t derLength = 0;
    const char *stop = nullptr;
    if (sodium_base642bin(der, sizeof der, pem.data() + body, end - body, " \t\r\n", &derLength,
                          &stop, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        stop != pem.data() + end || derLength == 0 || der[0] != 0x30) {
        return -1;
    }
    if (derLength != kEd25519SpkiLength ||
        memcmp(der, kEd25519SpkiPrefix, sizeof kEd25519SpkiPrefix) != 0) {
        *why = "not an Ed25519 key";
        return -1;
    }
    memcpy(out->raw, der + sizeof kEd25519SpkiPrefix, FW_SIG_PUBLIC_KEY_LEN);
    return Fw_KeyId(out->raw, out->id);
}

int Fw_SignatureVerify(const FwSignatureBlock *block, const FwPublicKey *key) {
    static_assert(crypto_sign_ed25519_BYTES == FW_SIG_SIGNATURE_LEN, "Ed25519 signatures");
    static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == FW_SIG_PUBLIC_KEY_LEN, "Ed25519 keys");
    if (!ready()) {
        return -1;
    }
    return crypto_sign_ed25519_verify_detached(block->signature,
                                               reinterpret_cast<const uint8_t *>(block),
                                               FW_SIG_SIGNED_LEN, key->raw) == 0
               ? 0
               : -1;
}

} // extern "C"
