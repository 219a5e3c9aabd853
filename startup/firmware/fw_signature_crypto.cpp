// Digests, public keys and the signature check of signed packages, with OpenSSL's libcrypto.
#include "fw_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

} // namespace

extern "C" {

int Fw_Sha256(const uint8_t *data, size_t length, uint8_t digest[FW_SIG_DIGEST_LEN]) {
    unsigned int n = 0;
    return EVP_Digest(data, length, digest, &n, EVP_sha256(), nullptr) == 1 &&
                   n == FW_SIG_DIGEST_LEN
               ? 0
               : -1;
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
    if (text == nullptr || length == 0 || length > INT_MAX) {
        return -1;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text, static_cast<int>(length)));
    if (!bio) {
        *why = "out of memory";
        return -1;
    }
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return -1;
    }
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        *why = "not an Ed25519 key";
        return -1;
    }
    size_t rawLength = sizeof out->raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), out->raw, &rawLength) != 1 ||
        rawLength != sizeof out->raw || Fw_KeyId(out->raw, out->id) != 0) {
        *why = "not an Ed25519 key";
        return -1;
    }
    return 0;
}

int Fw_SignatureVerify(const FwSignatureBlock *block, const FwPublicKey *key) {
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->raw, sizeof key->raw));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return -1;
    }
    const int rc = EVP_DigestVerify(ctx.get(), block->signature, sizeof block->signature,
                                    reinterpret_cast<const uint8_t *>(block), FW_SIG_SIGNED_LEN);
    return rc == 1 ? 0 : -1;
}

} // extern "C"
