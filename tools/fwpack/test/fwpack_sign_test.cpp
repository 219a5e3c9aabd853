// fwpack's signed packages end to end: keys it makes, blocks it appends and what verify --key
// refuses. The block is checked here with OpenSSL alone, against digests taken here over the
// ranges the header names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fwpack_run.h"

namespace {

using namespace fwpack_test;
using testing::HasSubstr;
using testsupport::get32;
using testsupport::pattern;
using testsupport::put32;

// One-shot SHA-256 into a 32-byte buffer, the fixed length of that digest. With n of 0 it would
// give the digest of empty input, not zeros, so a caller that expects an absent part's zero digest
// has to build it itself.
Bytes sha256(const uint8_t *data, size_t n) {
    Bytes d(32);
    unsigned len = 0;
    EVP_Digest(data, n, d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

// Layout as these tests read it: magic at 0, format at 8, algorithm at 12, key ID at 16, part mask
// at 24, security version at 28, header digest at 32, five part digests from 64, signature at 224,
// length at 288. 224 + 64 + 4 = 292.
constexpr size_t kBlock = 292;  // the block of format 1
// What the signature covers: 64 bytes up to the end of the header digest plus 5 * 32 bytes of part
// digests. The signature itself and the length after it are outside.
constexpr size_t kSignedLength = 224;

// Gives each test a new key pair and three part files in its own folder. No cipher key options are
// passed here, so packing and verifying both use the keys fwpack was built with.
class FwpackSign : public FolderTest {
protected:
    FwpackSign() : FolderTest("fwpack_sign_test") {}

    void SetUp() override {
        // An ASSERT that fails in the base SetUp returns from that function alone, so this wrapper
        // is needed to stop here before files are written to a folder that was not made.
        ASSERT_NO_FATAL_FAILURE(FolderTest::SetUp());
        // keygen takes a base name and writes dev.key and dev.pub, which the helpers below name.
        ASSERT_EQ(0, run({"keygen", "--out", path("dev").string()}).status);
        spit(path("kernel"), pattern(9000, 1));
        spit(path("rootfs"), pattern(4096, 2));
        spit(path("extend"), pattern(6001, 3));
    }

    Result run(std::vector<std::string> args) const { return runFwpack(std::move(args)); }

    // A signed package of KERNEL, ROOTFS and EXTEND.
    fs::path signedPackage(const std::string &name, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"pack",     "-o",       path(name).string(),
                                          "--kernel", path("kernel").string(),
                                          "--rootfs", path("rootfs").string(),
                                          "--extend", path("extend").string(),
                                          "--sign",   path("dev.key").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run(args);
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(0, r.status) << r.err;
        return path(name);
    }

    // Checks against dev.pub in file mode, or with --memory in memory mode. A package signed by
    // another key therefore ends with status 1 here.
    Result verify(const fs::path &pkg, bool memory = false) {
        std::vector<std::string> args = {"verify", pkg.string(), "--key", path("dev.pub").string()};
        if (memory) args.push_back("--memory");
        return run(args);
    }
};

// Where pack puts a part: in index order, right after the header.
struct Range {
    // A size of 0 marks a part that is not in the package; its offset is then unused.
    size_t offset, size;
};

TEST_F(FwpackSign, SignedPackageCarriesTheDigestsOfWhatTheDeviceReads) {
    const fs::path pkg = signedPackage("p.pkg", {"--version", "5"});
    const Bytes file = slurpBytes(pkg);
    ASSERT_EQ(2368u + 9000 + 4096 + 6001 + kBlock, file.size());
    const Bytes block(file.end() - kBlock, file.end());
    EXPECT_EQ("FWSIGBLK", std::string(block.begin(), block.begin() + 8));
    EXPECT_EQ(1u, get32(block, 8));       // format
    EXPECT_EQ(1u, get32(block, 12));      // Ed25519
    // Bit i stands for part index i: KERNEL 1, ROOTFS 2, EXTEND 4, so 2 + 4 + 16 = 0x16.
    EXPECT_EQ(0x16u, get32(block, 24));   // KERNEL, ROOTFS, EXTEND
    EXPECT_EQ(5u, get32(block, 28));      // security version
    EXPECT_EQ(kBlock, get32(block, 288)); // its own length, last
    // Digests over the stored bytes: the header, then each present part (absent ones zero).
    const Range ranges[5] = {{0, 0}, {2368, 9000}, {11368, 4096}, {0, 0}, {15464, 6001}};
    EXPECT_EQ(sha256(file.data(), 2368), Bytes(block.begin() + 32, block.begin() + 64));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // An absent part's slot holds 32 zero bytes, not the SHA-256 of empty input, so the two
        // cases are told apart here instead of hashing zero bytes.
        const Bytes want = ranges[i].size ? sha256(file.data() + ranges[i].offset, ranges[i].size)
                                          : Bytes(32, 0);
        // Slot i starts at 64 + 32 * i: KERNEL's is 96 to 128, and EXTEND's is 192 to 224, ending
        // just where the signature starts.
        EXPECT_EQ(want, Bytes(block.begin() + 64 + 32 * i, block.begin() + 96 + 32 * i));
    }
    // The signature, with OpenSSL and the public key file alone; the key ID is the first 8
    // bytes of the raw key's SHA-256.
    FILE *f = fopen(path("dev.pub").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(nullptr, key);
    uint8_t raw[32];
    // Goes in as the room in raw and comes back as the key's length, which is 32 for Ed25519.
    size_t rawLength = sizeof raw;
    ASSERT_EQ(1, EVP_PKEY_get_raw_public_key(key, raw, &rawLength));
    const Bytes keyDigest = sha256(raw, 32);
    EXPECT_EQ(Bytes(keyDigest.begin(), keyDigest.begin() + 8),
              Bytes(block.begin() + 16, block.begin() + 24));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // The digest argument must be null for Ed25519, which hashes the message itself and takes it
    // in one call, not in pieces.
    ASSERT_EQ(1, EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key));
    // The result is compared with 1 because OpenSSL returns 0 for a signature that does not match
    // and may return a negative value for other errors.
    EXPECT_EQ(1, EVP_DigestVerify(ctx, block.data() + kSignedLength, 64, block.data(),
                                  kSignedLength));
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);

    // Keys: the private one its owner's alone, never overwritten.
    struct stat st {};
    ASSERT_EQ(0, stat(path("dev.key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string before = slurp(path("dev.key"));
    const Result again = run({"keygen", "--out", path("dev").string()});
    EXPECT_EQ(1, again.status);
    EXPECT_THAT(again.err, HasSubstr("dev.key: exists"));
    EXPECT_EQ(before, slurp(path("dev.key")));

    const Result info = run({"info", pkg.string()});
    EXPECT_EQ(0, info.status) << info.err;
    EXPECT_THAT(info.out, HasSubstr("signature:  Ed25519, key ID "));
    // The block follows the last part directly: 2368 + 9000 + 4096 + 6001 = 21465.
    EXPECT_THAT(info.out, HasSubstr("security version 5, 292 bytes at offset 21465\n"));
    for (bool memory : {false, true}) {
        const Result r = verify(pkg, memory);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("package signature: verified with key ID "));
        EXPECT_THAT(r.out, HasSubstr("accepted, 3 parts, signed with key ID"));
    }
}

TEST_F(FwpackSign, SignAppendsOrReplacesTheBlockAndRefusesWhatTheDeviceWould) {
    ASSERT_EQ(0, run({"pack", "-o", path("u.pkg").string(), "--kernel",
                      path("kernel").string()}).status);
    const Bytes unsigned_ = slurpBytes(path("u.pkg"));
    const Result first = run({"sign", "--key", path("dev.key").string(), path("u.pkg").string()});
    ASSERT_EQ(0, first.status) << first.err;
    const Bytes once = slurpBytes(path("u.pkg"));
    ASSERT_EQ(unsigned_.size() + kBlock, once.size());
    // Signing changes nothing before the block, so the unsigned package must be an exact prefix of
    // the signed one.
    EXPECT_TRUE(std::equal(unsigned_.begin(), unsigned_.end(), once.begin()));

    ASSERT_EQ(0, run({"keygen", "--out", path("other").string()}).status);
    // Group-writable, which a umask of 022 would take away from a new file.
    ASSERT_EQ(0, chmod(path("u.pkg").c_str(), 0664));
    // The child inherits this mask over fork and exec. It belongs to the whole test process, so it
    // is put back before the next ASSERT, which could leave the function early.
    const mode_t mask = umask(022);
    const Result second = run({"sign", "--key", path("other.key").string(), "--version", "9",
                               path("u.pkg").string()});
    umask(mask);
    ASSERT_EQ(0, second.status) << second.err;
    EXPECT_THAT(second.out, HasSubstr("its earlier block replaced"));
    struct stat st {};
    ASSERT_EQ(0, stat(path("u.pkg").c_str(), &st));
    EXPECT_EQ(0664u, st.st_mode & 07777) << "the signed package lost its permissions";
    const Bytes twice = slurpBytes(path("u.pkg"));
    // The same length shows that the second block took the first one's place; a block added after
    // it would make the file 292 bytes longer.
    ASSERT_EQ(once.size(), twice.size());
    EXPECT_TRUE(std::equal(unsigned_.begin(), unsigned_.end(), twice.begin()));
    // The security version sits 28 bytes into the block, and the block starts kBlock bytes before
    // the end of the file.
    EXPECT_EQ(9u, get32(twice, twice.size() - kBlock + 28));
    EXPECT_EQ(1, verify(path("u.pkg")).status);  // no longer dev's
    EXPECT_EQ(0, run({"verify", path("u.pkg").string(), "--key", path("other.pub").string()})
                     .status);

    // A package the device refuses is not signed, and stays as it was; so does one whose old
    // block is damaged.
    Bytes bad = unsigned_;
    // Byte 5000 of KERNEL lies past the enciphered first 4096 bytes, so the flip changes one plain
    // byte and the part's CRC no longer matches.
    bad[2368 + 5000] ^= 1;
    spit(path("bad.pkg"), bad);
    Bytes damaged = once;
    // The last four bytes hold the block's length. With 300 there instead of 292 the magic is
    // still in its place, but the length no longer leads to it.
    put32(damaged, damaged.size() - 4, 300);
    spit(path("damaged.pkg"), damaged);
    for (const auto &[name, message] :
         {std::pair<const char *, const char *>{"bad.pkg", "the device's checks refuse"},
          {"damaged.pkg", "block cut short or damaged"}}) {
        SCOPED_TRACE(name);
        const Bytes before = slurpBytes(path(name));
        const Result r = run({"sign", "--key", path("dev.key").string(), path(name).string()});
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr(message));
        EXPECT_EQ(before, slurpBytes(path(name)));
    }
    // The whole folder is compared so that a temporary file left by a successful or refused sign
    // would show up as an extra name.
    EXPECT_EQ((std::set<std::string>{"kernel", "rootfs", "extend", "dev.key", "dev.pub",
                                     "other.key", "other.pub", "u.pkg", "bad.pkg",
                                     "damaged.pkg"}),
              listing(dir_));
}

// Part data near the end that holds the block's magic, as an image with the device's own
// programs does, is no block: the package is signed, and shown as unsigned before.
TEST_F(FwpackSign, MagicInsideTheLastPartIsNoBlock) {
    Bytes kernel = pattern(9000, 1);
    const std::string magic = "FWSIGBLK";
    // KERNEL is the last part, so the magic lands 200 bytes before the end of the file, within the
    // 292 bytes a real block would fill. At 8800 into the part it is past the enciphered head and
    // is stored as it stands.
    std::copy(magic.begin(), magic.end(), kernel.end() - 200);
    spit(path("kernel"), kernel);
    ASSERT_EQ(0, run({"pack", "-o", path("p.pkg").string(), "--kernel",
                      path("kernel").string()}).status);
    const Bytes unsigned_ = slurpBytes(path("p.pkg"));

    const Result info = run({"info", path("p.pkg").string()});
    EXPECT_EQ(0, info.status) << info.err;
    EXPECT_THAT(info.out, HasSubstr("signature:  none\n"));
    const Result r = run({"sign", "--key", path("dev.key").string(), path("p.pkg").string()});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, testing::Not(HasSubstr("replaced")));
    const Bytes signed_ = slurpBytes(path("p.pkg"));
    ASSERT_EQ(unsigned_.size() + kBlock, signed_.size());
    EXPECT_TRUE(std::equal(unsigned_.begin(), unsigned_.end(), signed_.begin()));
    const Result v = verify(path("p.pkg"));
    EXPECT_EQ(0, v.status) << v.out << v.err;
}

TEST_F(FwpackSign, VerifyWithAKeyRefusesEveryChangedRange) {
    const fs::path pkg = signedPackage("p.pkg");
    const Bytes good = slurpBytes(pkg);
    const size_t block = good.size() - kBlock;
    struct Case {
        const char *name;
        size_t at;
        const char *message;
    };
    // A change in a part or the header is reported by its digest. A change in the block's signed
    // fields, even in the header digest at block + 40, is reported as a failed signature, and a
    // changed key ID as a package signed with another key.
    const Case cases[] = {
        {"header", 100, "HEAD SHA-256 differs from the signed digest"},
        {"KERNEL's enciphered head", 2368 + 10, "KERNEL SHA-256 differs"},
        {"KERNEL's last byte", 2368 + 8999, "KERNEL SHA-256 differs"},
        {"ROOTFS", 11368 + 4095, "ROOTFS SHA-256 differs"},
        {"EXTEND's last byte", 15464 + 6000, "EXTEND SHA-256 differs"},
        {"the block's header digest", block + 40, "does not verify with key ID"},
        {"the block's part mask", block + 24, "does not verify with key ID"},
        {"the block's security version", block + 28, "does not verify with key ID"},
        {"the signature", block + 230, "does not verify with key ID"},
        {"the block's key ID", block + 16, "signed with key ID"},
    };
    for (const Case &c : cases) {
        for (bool memory : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (memory ? ", memory" : ", file"));
            // Each run starts from the good package again, so just one bit differs and the message
            // can be tied to that one change.
            Bytes changed = good;
            changed[c.at] ^= 0x01;
            spit(path("t.pkg"), changed);
            const Result r = verify(path("t.pkg"), memory);
            EXPECT_EQ(1, r.status);
            EXPECT_THAT(r.out + r.err, HasSubstr(c.message));
            EXPECT_THAT(r.out, HasSubstr("t.pkg: rejected"));
            EXPECT_THAT(r.out, testing::Not(HasSubstr("CRCERR")));  // refused before the CRC
        }
    }
}

TEST_F(FwpackSign, BadBlocksAndKeysAreOneLineErrors) {
    const fs::path pkg = signedPackage("p.pkg");
    const Bytes good = slurpBytes(pkg);
    ASSERT_EQ(0, run({"pack", "-o", path("u.pkg").string(), "--kernel",
                      path("kernel").string()}).status);
    // Writes a changed copy of the good package and returns its path. It works on a copy because
    // good is compared with the original file at the end.
    auto variant = [&](const char *name, auto change) {
        Bytes b = good;
        change(b);
        spit(path(name), b);
        return path(name).string();
    };
    // 192 bytes of the block remain, ending with the digest slot of the absent APP. The last four
    // bytes are thus zero where the length should be, yet the package must be reported as damaged
    // and not as unsigned.
    const std::string cut = variant("cut", [](Bytes &b) { b.resize(b.size() - 100); });
    // A length 8 more than the file's size would put the start of the block 8 bytes before the
    // file.
    const std::string before = variant("before", [](Bytes &b) {
        put32(b, b.size() - 4, static_cast<uint32_t>(b.size() + 8));
    });
    // The format number is itself signed, so this change also spoils the signature; the message
    // expected below shows that the format is what gets reported.
    const std::string format = variant("format", [](Bytes &b) { put32(b, b.size() - kBlock + 8, 2); });
    spit(path("text.pub"), Bytes{'h', 'i', '\n'});
    {
        // A public key of another kind, in the same PEM form.
        EVP_PKEY *ec = EVP_EC_gen("P-256");
        FILE *f = fopen(path("ec.pub").c_str(), "w");
        ASSERT_TRUE(ec != nullptr && f != nullptr);
        PEM_write_PUBKEY(f, ec);
        fclose(f);
        EVP_PKEY_free(ec);
    }
    ASSERT_EQ(0, run({"keygen", "--out", path("other").string()}).status);
    const std::string pub = path("dev.pub").string(), key = path("dev.key").string();
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"verify", cut, "--key", pub}, "package signature: block cut short or damaged"},
        {{"verify", before, "--key", pub}, "reaches before the start of the file"},
        {{"verify", format, "--key", pub}, "block of format version 2; this device reads version 1"},
        {{"verify", path("u.pkg").string(), "--key", pub}, "package signature: none"},
        {{"verify", pkg.string(), "--key", path("other.pub").string()}, "not with"},
        {{"verify", pkg.string(), "--key", key}, "not a PEM public key (a private key"},
        {{"verify", pkg.string(), "--key", path("text.pub").string()}, "not a PEM public key"},
        {{"verify", pkg.string(), "--key", path("ec.pub").string()}, "ec.pub: not an Ed25519 key"},
        {{"verify", pkg.string(), "--key", path("missing.pub").string()}, "cannot read the key"},
        {{"sign", "--key", pub, pkg.string()}, "not an Ed25519 private key (a public key"},
        {{"sign", "--key", dir_.string(), pkg.string()}, "the key is not a regular file"},
        {{"info", cut}, "package signature: block cut short or damaged"},
        {{"info", before}, "reaches before the start of the file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
        const Result r = run(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        // One newline means one message: a second complaint about the same cause would fail here.
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
    // Mistakes in the command line end with 2, where the refusals above end with 1: sign without a
    // key, a version of 2^32, which is one past what the 32-bit field holds, and pack with
    // --version but no --sign.
    for (const auto &bad : {std::vector<std::string>{"sign", pkg.string()},
                            {"sign", "--key", key, "--version", "4294967296", pkg.string()},
                            {"pack", "-o", path("x").string(), "--kernel",
                             path("kernel").string(), "--version", "1"}}) {
        EXPECT_EQ(2, run(bad).status) << bad.back();
    }
    // Several of the runs above tried to sign this package and were refused, so it must still be
    // byte for byte what pack wrote.
    EXPECT_EQ(good, slurpBytes(pkg));
}

}  // namespace
