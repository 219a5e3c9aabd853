// fwpack: signed packages: keygen, sign, and the signature parts of pack, info and verify.
//
// The digests are taken by the device's own extraction over the package's bytes: its stored hook
// sees exactly the ranges the device will obtain, in the order it obtains them, so what is signed
// is what the device compares with.
#include "fwpack.h"

#include "des.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwpack {
namespace {

// These deleters let unique_ptr release the OpenSSL objects, so the many early returns below need
// no cleanup of their own.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Key files are a few hundred bytes; anything much larger is not one.
constexpr off_t kKeyFileMax = 64 * 1024;

std::string keyIdText(const uint8_t id[FW_SIG_KEY_ID_LEN]) {
    char text[FW_KEY_ID_TEXT_LEN];
    Fw_KeyIdText(id, text);
    return text;
}

// The whole of a small regular file; false (said) otherwise.
bool readKeyFile(const std::string &path, std::string &text) {
    Fd fd;
    struct stat st {};
    std::string reason;
    switch (openInput(path, fd, st, reason)) {
    case InputOpen::OpenFailed:
        error("%s: cannot read the key: %s", path.c_str(), reason.c_str());
        return false;
    case InputOpen::NotRegular:
        error("%s: the key is not a regular file (%s)", path.c_str(), reason.c_str());
        return false;
    case InputOpen::Ok:
        break;
    }
    // Checked before the buffer is sized, so a large file is never loaded. It also keeps the
    // length within the int that BIO_new_mem_buf takes in readPrivateKey.
    if (st.st_size > kKeyFileMax) {
        error("%s: %jd bytes: not a key file", path.c_str(), static_cast<intmax_t>(st.st_size));
        return false;
    }
    text.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = Fw_ReadFull(fd.get(), reinterpret_cast<uint8_t *>(&text[0]), text.size());
    if (n < 0) {
        error("%s: cannot read the key: %s", path.c_str(), strerror(errno));
        return false;
    }
    // The file may have shrunk since its size was taken; the text is cut to what was really read,
    // so no zero bytes trail it.
    text.resize(static_cast<size_t>(n));
    return true;
}

// The private key of `fwpack keygen`: Ed25519 in PKCS #8 PEM.
Pkey readPrivateKey(const std::string &path) {
    std::string text;
    if (!readKeyFile(path, text)) {
        return nullptr;
    }
    // The BIO reads from text without copying it, so text must outlive it. It does, being declared
    // first and so destroyed last.
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The PEM reader accepts other kinds of private key too, such as RSA, so the type is checked
    // separately. The hint in the message covers the likely mix-up of the two files of a pair.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        error("%s: not an Ed25519 private key%s", path.c_str(),
              text.find("PUBLIC KEY") != std::string::npos ? " (a public key: sign with the "
                                                             "private one)"
                                                           : "");
        return nullptr;
    }
    return key;
}

// Fills key, including the key.id that checkSignature compares with the block. On failure the
// parser's own reason is printed, with a hint if the file holds a private key.
bool readPublicKey(const std::string &path, FwPublicKey &key) {
    std::string text;
    if (!readKeyFile(path, text)) {
        return false;
    }
    const char *why = nullptr;
    if (Fw_PublicKeyRead(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &key,
                         &why) != 0) {
        error("%s: %s%s", path.c_str(), why,
              text.find("PRIVATE KEY") != std::string::npos ? " (a private key: verify with the "
                                                              ".pub file)"
                                                            : "");
        return false;
    }
    return true;
}

// The stored hook of signing: each range's digest, as the extraction obtains it.
struct Digester {
    // Not owned: the block belongs to the caller of signatureBlock and must outlive the
    // extraction.
    FwSignatureBlock *block;
    bool failed = false;
    // Static with a void pointer so that it fits FwHooks. ctx must be the Digester set in
    // hooks.ctx, and index is either FW_STORED_HEADER or a part's index, used unchecked. Digests
    // go straight into the block that will be signed.
    static int take(void *ctx, int index, const uint8_t *bytes, uint32_t size) {
        auto *self = static_cast<Digester *>(ctx);
        uint8_t *digest = index == FW_STORED_HEADER ? self->block->headerDigest
                                                    : self->block->partDigest[index];
        if (Fw_Sha256(bytes, size, digest) != 0) {
            // Remembered here as well as returned, so that signatureBlock refuses to sign without
            // depending on how the extraction passes on a hook's failure.
            self->failed = true;
            return -1;
        }
        return 0;
    }
};

// A short write stops before the commit, so a package with a partial block is not put in place.
bool writeBlockAndCommit(PendingFile &out, const FwSignatureBlock &block) {
    return writeAll(out.fd(), reinterpret_cast<const uint8_t *>(&block), sizeof block) &&
           out.commit();
}

// Where the bytes that the header names end, or 0 when the header does not read. A block comes
// after them: a magic inside a part is the part's data (the device's own programs hold one).
uint64_t namedEnd(int fd, const FwKeys &keys, uint64_t length) {
    // The header's offsets are used only if it was read whole and its magic and CRC agree.
    // Otherwise, as with a wrong header key, the 0 returned lets findBlock search the full tail.
    HeaderView view;
    if (!inspectHeader(fd, keys, view) || view.got != static_cast<ssize_t>(FW_HEADER_SIZE) ||
        !view.magicOk || view.computedCrc != view.header.headerCrc) {
        return 0;
    }
    uint64_t end = FW_HEADER_SIZE;
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        const PartInfo &p = view.header.parts[i];
        if ((view.header.partMask & (1U << i)) != 0) {
            // The sum is made in 64 bits: offset 0xFFFFFFF0 with size 0x20 ends at 0x100000010,
            // not at 0x10. A negative size turns into a large one rather than moving the end
            // backwards, and the min below then brings it down to the file's length.
            end = std::max<uint64_t>(end, uint64_t{p.offset} + static_cast<uint32_t>(p.size));
        }
    }
    return std::min(end, length);
}

// The block at the end of the file, as the device reads it: from its last bytes, none of them
// before from.
bool findBlock(const std::string &path, int fd, uint64_t length, FwSignatureFound &found,
               FwSigStatus &status, uint64_t from = 0) {
    // The inner min keeps the subtraction from wrapping when from lies beyond the end. With length
    // 1000 and from 900 at most 100 bytes are read, fewer if FW_SIG_TAIL_MAX is smaller.
    const size_t tailLength =
        static_cast<size_t>(std::min<uint64_t>(length - std::min(from, length), FW_SIG_TAIL_MAX));
    std::vector<uint8_t> tail(tailLength);
    // pread leaves the file position where it was, so the caller's other reads are not disturbed.
    // A short read counts as a failure.
    if (tailLength > 0 &&
        pread(fd, tail.data(), tailLength, static_cast<off_t>(length - tailLength)) !=
            static_cast<ssize_t>(tailLength)) {
        error("%s: cannot read: %s", path.c_str(), strerror(errno));
        return false;
    }
    // Returning true says only that the tail could be read; whether there is a block, and a sound
    // one, is in status. The file's length is passed along so that found.offset counts from the
    // start of the file.
    status = Fw_SignatureParse(tail.data(), tailLength, length, &found);
    return true;
}

} // namespace

// Fills block in a fixed order: constant fields and key ID, digests through the hook, part mask,
// and the signature last. package must be writable and is left with its stored bytes. The block is
// fit for use only when this returns true.
bool signatureBlock(const std::string &path, uint8_t *package, size_t length, const Args &args,
                    FwSignatureBlock &block) {
    Pkey key = readPrivateKey(args.signKey);
    if (!key) {
        return false;
    }
    // The block is signed and written as raw bytes, so whatever is not set below, such as the
    // digest of an absent part, must be zero and not leftover stack contents.
    memset(&block, 0, sizeof block);
    memcpy(block.magic, FW_SIG_MAGIC, FW_SIG_MAGIC_LEN);
    block.format = FW_SIG_FORMAT;
    block.algorithm = FW_SIG_ALG_ED25519;
    block.securityVersion = args.securityVersion;
    block.length = sizeof block;
    uint8_t raw[FW_SIG_PUBLIC_KEY_LEN];
    size_t rawLength = sizeof raw;
    // The public half comes out of the private key itself, so signing needs no .pub file and the
    // key ID cannot belong to another pair.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &rawLength) != 1 ||
        rawLength != sizeof raw || Fw_KeyId(raw, block.keyId) != 0) {
        error("%s: cannot take the public half of the key", args.signKey.c_str());
        return false;
    }

    // The device's checks over the bytes, in file mode (the header deciphered in a copy, each
    // part's stored bytes put back), with its messages: a package it would refuse is not signed.
    Digester digester{&block};
    FwHooks hooks{};
    hooks.ctx = &digester;
    hooks.stored = Digester::take;
    // cmdSign passes a null pointer for an empty file; the extraction is given a real address with
    // length 0 instead.
    uint8_t empty[1] = {0};
    const int rc = Fw_ExtractFileImage(length > 0 ? package : empty, length, &args.keys, &hooks,
                                       SIZE_MAX);
    // Pushes out what the checks have printed, so that it comes before the error below.
    fflush(stdout);
    if (rc != 0 || digester.failed) {
        error("%s: not signed: the device's checks refuse the package", path.c_str());
        return false;
    }
    // The package still holds the enciphered header, so it is deciphered again in a local copy,
    // which leaves the mapped bytes as they were.
    FirmwareHeader header;
    memcpy(&header, package, sizeof header);
    DES_Decrypt(reinterpret_cast<uint8_t *>(&header), args.keys.header, sizeof header);
    // Keeps only the bits that stand for parts: with five parts the mask is (1 << 5) - 1 = 0x1F.
    block.partMask = header.partMask & ((1U << FW_PART_COUNT) - 1);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t signatureLength = sizeof block.signature;
    // Ed25519 does its own hashing, so no digest is named and the message must be passed in a
    // single EVP_DigestSign call. It covers the first FW_SIG_SIGNED_LEN bytes of the block, whose
    // fields must therefore be final by now.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), block.signature, &signatureLength,
                       reinterpret_cast<const uint8_t *>(&block), FW_SIG_SIGNED_LEN) != 1 ||
        signatureLength != sizeof block.signature) {
        error("%s: signing failed", args.signKey.c_str());
        return false;
    }
    return true;
}

// Finds where the package proper ends: the start of a valid signature block, or the end of the
// file if there is none. A damaged block is an error, because counting it as content would put it
// under the new signature.
bool contentLength(const std::string &path, int fd, uint64_t length, const FwKeys &keys,
                   uint64_t &content) {
    FwSignatureFound found;
    FwSigStatus status;
    if (!findBlock(path, fd, length, found, status, namedEnd(fd, keys, length))) {
        return false;
    }
    if (status == FW_SIG_NONE) {
        content = length;
        return true;
    }
    if (status == FW_SIG_OK) {
        content = found.offset;
        return true;
    }
    char text[160];
    Fw_SignatureProblem(status, &found, text, sizeof text);
    error("%s: package signature: %s", path.c_str(), text);
    return false;
}

// The signature line of a report. An unsigned package is a normal result and returns true; a
// damaged block is shown in the report and then also raised as an error. The signature itself is
// not verified here, since no public key is at hand.
bool signatureInfo(const std::string &path, int fd, uint64_t length, const FwKeys &keys) {
    FwSignatureFound found;
    FwSigStatus status;
    if (!findBlock(path, fd, length, found, status, namedEnd(fd, keys, length))) {
        return false;
    }
    if (status == FW_SIG_OK) {
        printf("signature:  Ed25519, key ID %s, security version %" PRIu32 ", %" PRIu32
               " bytes at offset %" PRIu64 "\n",
               keyIdText(found.block.keyId).c_str(), found.block.securityVersion,
               found.block.length, found.offset);
        return true;
    }
    char text[160];
    Fw_SignatureProblem(status, &found, text, sizeof text);
    printf("signature:  %s\n", text);
    if (status == FW_SIG_NONE) {
        return true;
    }
    error("%s: package signature: %s", path.c_str(), text);
    return false;
}

// Reads the public key, finds the block, compares key IDs and then verifies the signature.
// out.block and out.content are set only after that last step, so the digests handed on come from
// a block whose signature has been verified.
bool checkSignature(const Args &args, const std::string &path, int fd, uint64_t length,
                    SignedDigests &out) {
    FwPublicKey key;
    if (!readPublicKey(args.signKey, key)) {
        return false;
    }
    FwSignatureFound found;
    FwSigStatus status;
    if (!findBlock(path, fd, length, found, status)) {
        return false;
    }
    // Unlike in signatureInfo, a package without a block fails here as well.
    if (status != FW_SIG_OK) {
        char text[160];
        Fw_SignatureProblem(status, &found, text, sizeof text);
        error("%s: package signature: %s", path.c_str(), text);
        return false;
    }
    const std::string signer = keyIdText(found.block.keyId);
    out.keyId = keyIdText(key.id);
    // The ID only picks out a wrong key early, with a message naming both IDs. It proves nothing
    // about the block, which is what the verification after it is for.
    if (memcmp(found.block.keyId, key.id, FW_SIG_KEY_ID_LEN) != 0) {
        error("%s: package signature: signed with key ID %s, not with %s (key ID %s)",
              path.c_str(), signer.c_str(), args.signKey.c_str(), out.keyId.c_str());
        return false;
    }
    if (Fw_SignatureVerify(&found.block, &key) != 0) {
        error("%s: package signature: does not verify with key ID %s", path.c_str(),
              out.keyId.c_str());
        return false;
    }
    out.block = found.block;
    out.content = found.offset;
    return true;
}

// The stored hook for checking, the counterpart of Digester::take: it hashes the same ranges and
// compares them with the signed digests. ctx must be a SignedDigests whose block is already
// filled. mismatch lets the caller tell a signature failure from another reason for stopping.
int compareStored(void *ctx, int index, const uint8_t *bytes, uint32_t size) {
    auto *d = static_cast<SignedDigests *>(ctx);
    uint8_t digest[FW_SIG_DIGEST_LEN];
    const uint8_t *want = nullptr;
    const char *name = "HEAD";
    if (index == FW_STORED_HEADER) {
        want = d->block.headerDigest;
    } else {
        name = g_fwPartName[index];
        // The signature does not cover this part. Its digest field is zero as signatureBlock
        // writes it, so the comparison would fail anyway; this test gives the true reason.
        if ((d->block.partMask & (1U << index)) == 0) {
            printf("%s is not signed: the signature names parts 0x%X\n", name, d->block.partMask);
            d->mismatch = true;
            return -1;
        }
        want = d->block.partDigest[index];
    }
    // A hash that cannot be computed is treated like one that differs, so an error never passes
    // for a match.
    if (Fw_Sha256(bytes, size, digest) != 0 || memcmp(digest, want, sizeof digest) != 0) {
        printf("%s SHA-256 differs from the signed digest\n", name);
        d->mismatch = true;
        return -1;
    }
    return 0;
}

// ---- keygen ----

int cmdKeygen(const Args &args) {
    if (!args.positional.empty()) {
        return usageError("keygen", "keygen: unexpected argument '%s'", args.positional[0].c_str());
    }
    if (args.output.empty()) {
        return usageError("keygen", "keygen: the key's name is missing (--out NAME)");
    }
    // "--out device" gives device.key and device.pub.
    const std::string privatePath = args.output + ".key";
    const std::string publicPath = args.output + ".pub";
    // A key pair is never replaced: the old private key may be the only copy.
    for (const std::string &p : {privatePath, publicPath}) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link whose target is missing also counts as
        // an existing file.
        if (lstat(p.c_str(), &st) == 0) {
            error("%s: exists; a key is never overwritten (remove it, or choose another name)",
                  p.c_str());
            return kExitFailed;
        }
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    // Null tells EVP_PKEY_keygen to allocate the key; Pkey takes ownership of it right after the
    // check.
    EVP_PKEY *made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
        error("cannot make an Ed25519 key");
        return kExitFailed;
    }
    Pkey key(made);
    // Both PEM texts are made in memory first, so a failure there leaves nothing on disk. The
    // private key is written without a cipher, so anyone who can read the file can use it.
    Bio priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
    if (!priv || !pub ||
        PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
        error("cannot write the key");
        return kExitFailed;
    }
    uint8_t raw[FW_SIG_PUBLIC_KEY_LEN], id[FW_SIG_KEY_ID_LEN];
    size_t rawLength = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &rawLength) != 1 || Fw_KeyId(raw, id) != 0) {
        error("cannot take the public half of the key");
        return kExitFailed;
    }
    // Both files are opened before either is written, so a folder that cannot be written to is
    // noticed before any key data goes out.
    PendingFile privateFile, publicFile;
    // The private key is its owner's alone from its first byte on, whatever the umask.
    if (!privateFile.open(privatePath, 0600)) {
        error("%s: cannot write the key: %s", privatePath.c_str(), reasonOf(errno));
        return kExitFailed;
    }
    if (!publicFile.open(publicPath, 0644)) {
        error("%s: cannot write the key: %s", publicPath.c_str(), reasonOf(errno));
        return kExitFailed;
    }
    // The pairs hold plain pointers; the BIOs and files stay owned by the variables above.
    // BIO_get_mem_data hands back the BIO's own buffer, which must not be freed and lasts as long
    // as the BIO.
    for (auto [bio, file] : {std::make_pair(priv.get(), &privateFile),
                             std::make_pair(pub.get(), &publicFile)}) {
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        if (n <= 0 || !writeAll(file->fd(), reinterpret_cast<const uint8_t *>(data),
                                static_cast<size_t>(n))) {
            error("%s: cannot write the key: %s", file->path().c_str(), strerror(errno));
            return kExitFailed;
        }
    }
    // The public file last: with a private key but no public one a retry is refused, so the pair
    // is either whole or visibly broken.
    if (!privateFile.commit()) {
        error("%s: cannot write the key: %s", privatePath.c_str(), strerror(errno));
        return kExitFailed;
    }
    if (!publicFile.commit()) {
        // Reported before the unlink, which could change errno.
        error("%s: cannot write the key: %s", publicPath.c_str(), strerror(errno));
        // Without this the private key left behind would make the lstat check refuse the next
        // attempt under the same name.
        unlink(privatePath.c_str());
        return kExitFailed;
    }
    printf("%s: private key (keep it to yourself)\n%s: public key, key ID %s\n",
           privatePath.c_str(), publicPath.c_str(), keyIdText(id).c_str());
    return kExitOk;
}

// ---- sign ----

int cmdSign(const Args &args) {
    // The package is signed in place: the result is written under the same path, and an earlier
    // block is replaced, not added to.
    if (args.positional.size() != 1) {
        return usageError("sign", "sign: give one package");
    }
    if (args.signKey.empty()) {
        return usageError("sign", "sign: the private key is missing (--key PRIVATE)");
    }
    const std::string &path = args.positional[0];
    Fd fd;
    off_t length = 0;
    if (!openPackage(path, fd, length)) {
        return kExitFailed;
    }
    // The length without any earlier signature block. Mapping, signing and copying all stop there,
    // which is how the old block gets dropped.
    uint64_t content = 0;
    if (!contentLength(path, fd.get(), static_cast<uint64_t>(length), args.keys, content)) {
        return kExitFailed;
    }
    // This matters where size_t is narrower than 64 bits; without it the casts below would cut the
    // length and sign only part of the package.
    if (content > SIZE_MAX) {
        error("%s: too large to sign here", path.c_str());
        return kExitFailed;
    }
    Mapped map;
    // mmap refuses a length of zero, so an empty file is left unmapped and bytes becomes null.
    // Write access is for the extraction, which works on the parts in place.
    if (content > 0 && !map.map(fd.get(), static_cast<size_t>(content), PROT_READ | PROT_WRITE,
                                path + ": the package changed while it was read")) {
        error("%s: cannot read: %s", path.c_str(), strerror(errno));
        return kExitFailed;
    }
    uint8_t *bytes = static_cast<uint8_t *>(map.addr == MAP_FAILED ? nullptr : map.addr);
    FwSignatureBlock block;
    if (!signatureBlock(path, bytes, static_cast<size_t>(content), args, block)) {
        return kExitFailed;
    }
    // The package's bytes as they are in the file (the private mapping has none of the
    // extraction's changes left: the header was deciphered in a copy, the parts put back).
    PendingFile out;
    struct stat st {};
    fstat(fd.get(), &st);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type:
    // 0100644 becomes 0644. The fchmod further down is needed because a mode given at creation is
    // reduced by the umask, so 0664 under umask 022 would end as 0644.
    if (!out.open(path, st.st_mode & 07777)) {
        error("%s: cannot write the package: %s", path.c_str(), reasonOf(errno));
        return kExitFailed;
    }
    // The same package, signed: its permissions as they were, not those of a new file.
    fchmod(out.fd(), st.st_mode & 07777);
    // The content is copied first and the block goes directly behind it, where findBlock looks for
    // it. If the package is cut short meanwhile, the write from the mapping fails with EFAULT,
    // which is given a readable reason instead of "Bad address".
    if ((content > 0 && !writeAll(out.fd(), bytes, static_cast<size_t>(content))) ||
        !writeBlockAndCommit(out, block)) {
        error("%s: cannot write the package: %s", path.c_str(),
              errno == EFAULT ? "the package changed while it was read" : strerror(errno));
        return kExitFailed;
    }
    // content is smaller than the file's length only if contentLength found a valid block, so the
    // comparison tells a renewed signature from a first one.
    printf("%s: signed with key ID %s, security version %" PRIu32 "%s\n", path.c_str(),
           keyIdText(block.keyId).c_str(), block.securityVersion,
           content < static_cast<uint64_t>(length) ? " (its earlier block replaced)" : "");
    return kExitOk;
}

} // namespace fwpack
