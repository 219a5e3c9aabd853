/* Signature block of a firmware package: what it holds, and the reading of it.
 *
 * A signed package carries one block after everything its header points at, with the block's own
 * length in the last four bytes of the file, so that a reader finds it from the end. The package
 * checks read only the header and the ranges its descriptors name, so a device that knows nothing
 * of the block upgrades from a signed package as from any other.
 *
 * The block names, by SHA-256, the bytes the device uses in the order it uses them: the 2368
 * stored (enciphered) header bytes, then the stored bytes of each present part in index order.
 * Ed25519 signs every byte of the block before `signature`; the trailing length is not signed and
 * must equal the size of the block of its format version. Bytes that no descriptor names are not
 * covered, and the device does not use them.
 *
 * Fw_SignatureParse is a pure function of a byte buffer (no I/O, no crypto, fw_signature.cpp): the
 * device, fwpack and a fuzz target call it alike. Digests, keys and the signature check use
 * libsodium (fw_signature_crypto.cpp).
 */
#ifndef FW_SIGNATURE_H
#define FW_SIGNATURE_H

#include <stddef.h>
#include <stdint.h>

#include "fw_package.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FW_SIG_MAGIC          "FWSIGBLK"
#define FW_SIG_MAGIC_LEN      8
#define FW_SIG_FORMAT         1    /* the format version this build reads and writes */
#define FW_SIG_ALG_ED25519    1
#define FW_SIG_KEY_ID_LEN     8    /* first bytes of the SHA-256 of the raw public key */
#define FW_SIG_DIGEST_LEN     32   /* SHA-256 */
#define FW_SIG_PUBLIC_KEY_LEN 32   /* raw Ed25519 public key */
#define FW_SIG_SIGNATURE_LEN  64   /* Ed25519 */
/* A reader hands the parser the last min(file length, FW_SIG_TAIL_MAX) bytes of the file: room for
 * a block of a later, longer format, so that it can be named rather than taken for no block. */
#define FW_SIG_TAIL_MAX       4096

typedef struct FwSignatureBlock {
    char magic[FW_SIG_MAGIC_LEN];  /* "FWSIGBLK", no terminator */
    uint32_t format;               /* FW_SIG_FORMAT */
    uint32_t algorithm;            /* FW_SIG_ALG_ED25519 */
    uint8_t keyId[FW_SIG_KEY_ID_LEN];
    uint32_t partMask;             /* the header's partMask, bits 0 to 4 */
    uint32_t securityVersion;      /* 0 when the signer gave none */
    uint8_t headerDigest[FW_SIG_DIGEST_LEN];              /* of the 2368 stored header bytes */
    uint8_t partDigest[FW_PART_COUNT][FW_SIG_DIGEST_LEN]; /* of each present part's stored bytes;
                                                             zero for an absent part */
    uint8_t signature[FW_SIG_SIGNATURE_LEN];  /* over every byte before this field */
    uint32_t length;               /* sizeof(FwSignatureBlock); the last 4 bytes of the file */
} FwSignatureBlock;

#define FW_SIG_SIGNED_LEN  offsetof(FwSignatureBlock, signature)

#ifdef __cplusplus
static_assert(sizeof(FwSignatureBlock) == 292, "FwSignatureBlock is 292 bytes");
static_assert(offsetof(FwSignatureBlock, format) == 8, "format at 8");
static_assert(offsetof(FwSignatureBlock, algorithm) == 12, "algorithm at 12");
static_assert(offsetof(FwSignatureBlock, keyId) == 16, "keyId at 16");
static_assert(offsetof(FwSignatureBlock, partMask) == 24, "partMask at 24");
static_assert(offsetof(FwSignatureBlock, securityVersion) == 28, "securityVersion at 28");
static_assert(offsetof(FwSignatureBlock, headerDigest) == 32, "headerDigest at 32");
static_assert(offsetof(FwSignatureBlock, partDigest) == 64, "partDigest at 64");
static_assert(offsetof(FwSignatureBlock, signature) == 224, "signature at 224");
static_assert(offsetof(FwSignatureBlock, length) == 288, "length at 288, the block's last bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "block integers are little-endian");
#endif

typedef enum FwSigStatus {
    FW_SIG_OK = 0,
    FW_SIG_NONE,           /* no block: its magic is nowhere in the tail */
    FW_SIG_CUT,            /* a magic in the tail, but the length does not lead to a whole block */
    FW_SIG_OUTSIDE,        /* the length reaches before the start of the file */
    FW_SIG_FORMAT_UNKNOWN, /* a block of another format version */
    FW_SIG_ALGORITHM,      /* an algorithm this build does not know */
    FW_SIG_MASK,           /* a part mask with bits beyond the five parts */
} FwSigStatus;

/* What the parser found, as far as it got. */
typedef struct FwSignatureFound {
    FwSignatureBlock block; /* the whole block on FW_SIG_OK */
    uint64_t offset;        /* where the block starts in the file (FW_SIG_OK) */
    uint32_t length;        /* the last 4 bytes of the file, when there are 4 */
    uint32_t format;        /* as read at the block's start, when it was reached */
} FwSignatureFound;

/* Finds and checks the form of the block at the end of a file. tail holds the last tailLength
 * bytes of a file of fileLength bytes; a reader passes min(fileLength, FW_SIG_TAIL_MAX) of them,
 * but any buffer is safe. The signature itself is not checked here. */
FwSigStatus Fw_SignatureParse(const uint8_t *tail, size_t tailLength, uint64_t fileLength,
                              FwSignatureFound *out);

/* The problem a status other than FW_SIG_OK stands for, in words after "package signature: ",
 * e.g. "none" or "block of format version 7; this device reads version 1", written to text. */
void Fw_SignatureProblem(FwSigStatus status, const FwSignatureFound *found, char *text,
                         size_t textLength);

/* The key ID as 16 lower-case hex digits. */
#define FW_KEY_ID_TEXT_LEN (2 * FW_SIG_KEY_ID_LEN + 1)
void Fw_KeyIdText(const uint8_t id[FW_SIG_KEY_ID_LEN], char text[FW_KEY_ID_TEXT_LEN]);

/* ---- with libsodium (fw_signature_crypto.cpp) ---- */

typedef struct FwPublicKey {
    uint8_t raw[FW_SIG_PUBLIC_KEY_LEN];
    uint8_t id[FW_SIG_KEY_ID_LEN];
} FwPublicKey;

/* SHA-256; 0, or -1 when the library cannot start. */
int Fw_Sha256(const uint8_t *data, size_t length, uint8_t digest[FW_SIG_DIGEST_LEN]);

/* The key ID of a raw public key: the first 8 bytes of its SHA-256. */
int Fw_KeyId(const uint8_t raw[FW_SIG_PUBLIC_KEY_LEN], uint8_t id[FW_SIG_KEY_ID_LEN]);

/* Reads an Ed25519 public key in PEM (SubjectPublicKeyInfo, "BEGIN PUBLIC KEY"). Returns 0, or -1
 * with *why saying what the text is instead ("not a PEM public key", "not an Ed25519 key"). */
int Fw_PublicKeyRead(const uint8_t *text, size_t length, FwPublicKey *out, const char **why);

/* 0 when the block's signature verifies under key; -1 otherwise. */
int Fw_SignatureVerify(const FwSignatureBlock *block, const FwPublicKey *key);

#ifdef __cplusplus
}
#endif

#endif
