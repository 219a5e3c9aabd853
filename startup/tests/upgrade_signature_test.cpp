// The upgrade on a device that holds public keys: what it flashes and what it refuses, in memory
// mode and in file mode. Packages are signed here with OpenSSL, from the block's layout alone.
#include "upgrade_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crc32.h"
#include "des.h"
#include "fake_board.h"
#include "fw_package.h"
#include "upgrade.h"

namespace startup::test {
namespace {

using Strings = std::vector<std::string>;

// Fills a string from a linear congruential generator, taking the top byte of each state. Unsigned
// arithmetic wraps by definition, so a seed gives the same bytes on every run and host.
std::string Noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char &c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// A package of the given plain parts, in index order after the header, with the build's keys.
std::string Package(const std::vector<std::pair<int, std::string>> &parts) {
    const FwKeys *keys = Fw_BuildKeys();
    FirmwareHeader h{};
    memcpy(h.magic, FW_MAGIC, FW_MAGIC_LEN);
    std::string body;
    for (const auto &[index, plain] : parts) {
        h.partMask |= 1u << index;
        // Offsets count from the start of the package. With kParts and a header of 2368 bytes,
        // UBOOT lies at 2368, ROOTFS at 2368 + 5000 = 7368 and APP at 7368 + 4096 = 11464, which
        // ends the package at 19241. The CRC is taken over the plain bytes, before the part is
        // enciphered.
        h.parts[index] = PartInfo{static_cast<uint32_t>(FW_HEADER_SIZE + body.size()),
                                  static_cast<int32_t>(plain.size()),
                                  CRC32_Calc(U8(plain), static_cast<uint32_t>(plain.size())), {}};
        std::string stored = plain;
        // Enciphers the head of the part in place, so the stored length equals the plain one. The
        // length passed is fixed, so a part given to Package must hold at least FW_PART_ENC_SIZE
        // bytes.
        DES_Encrypt(reinterpret_cast<uint8_t *>(&stored[0]), keys->part[index], FW_PART_ENC_SIZE);
        body += stored;
    }
    // The CRC is computed on the finished plain header, so it has to come after the last
    // descriptor and before the header is enciphered.
    h.headerCrc = Fw_HeaderCrc(&h);
    DES_Encrypt(reinterpret_cast<uint8_t *>(&h), keys->header, sizeof h);
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
}

// The tests below depend on these sizes: the literal offsets 2368, 7368 and 11464 follow from
// them, and the expected count of 3 images is the number of parts here.
const std::vector<std::pair<int, std::string>> kParts = {
    {FW_PART_UBOOT, Noise(5000, 1)}, {FW_PART_ROOTFS, Noise(4096, 2)}, {FW_PART_APP, Noise(7777, 3)}};

// Returns the 32 raw digest bytes, not hex text, so the result can be placed in the signature
// block as it is.
std::string Sha256(const std::string &data) {
    std::string d(32, '\0');
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<uint8_t *>(&d[0]), &n, EVP_sha256(),
               nullptr);
    return d;
}

// Little-endian whatever the host: 292 is 0x124 and is stored as 24 01 00 00. It overwrites bytes
// in place, so `b` must already reach at + 4.
void Put32(std::string &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// An Ed25519 key made for the run, its public PEM and its key ID.
struct TestKey {
    // Must start as null: EVP_PKEY_keygen then allocates the key itself, and the destructor frees
    // it.
    EVP_PKEY *key = nullptr;
    std::string pem;
    std::string id;  // 8 bytes
    std::string idText;
    TestKey() {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char *data = nullptr;
        // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
        const long n = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
        std::string raw(32, '\0');
        size_t rawLength = raw.size();
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<uint8_t *>(&raw[0]), &rawLength);
        // The key ID is the first 8 bytes of the SHA-256 of the raw 32-byte public key, not of its
        // PEM text.
        id = Sha256(raw).substr(0, 8);
        char text[17];
        // Each step writes two digits and a terminator that the next step overwrites; the last one
        // lands in text[16]. The cast to uint8_t keeps a byte such as 0xab from being
        // sign-extended and printed as ffffffab.
        for (int i = 0; i < 8; ++i) snprintf(text + 2 * i, 3, "%02x", static_cast<uint8_t>(id[i]));
        idText = text;
    }
    ~TestKey() { EVP_PKEY_free(key); }
    // The class owns `key`; a copy would free the same EVP_PKEY a second time.
    TestKey(const TestKey &) = delete;
    TestKey &operator=(const TestKey &) = delete;
};

// A P-256 public key in the PEM form of the device's keys.
std::string EcPublicKeyPem() {
    // The PEM is well formed and carries the same "PUBLIC KEY" label as an Ed25519 key, so such a
    // file parses and can be turned down for its key type alone.
    EVP_PKEY *ec = EVP_EC_gen("P-256");
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ec);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(ec);
    return pem;
}

// pkg with a block appended: the digests of the stored header and of the ranges its descriptors
// name, signed with key.
std::string Signed(const std::string &pkg, const TestKey &key, uint32_t version = 0) {
    // The header is deciphered into a copy just to learn the mask and the descriptors. The digests
    // below are taken over the bytes as stored in pkg, still enciphered.
    FirmwareHeader h;
    memcpy(&h, pkg.data(), sizeof h);
    DES_Decrypt(reinterpret_cast<uint8_t *>(&h), Fw_BuildKeys()->header, sizeof h);
    // Layout by byte offset: magic 0, two words 8 and 12, key ID 16, part mask 24, version 28,
    // header digest 32, five part digests 64 to 223, signature 224 to 287, block length 288. That
    // adds up to 292.
    std::string block(292, '\0');
    block.replace(0, 8, "FWSIGBLK");
    Put32(block, 8, 1);
    Put32(block, 12, 1);
    block.replace(16, 8, key.id);
    Put32(block, 24, h.partMask & 0x1f);
    Put32(block, 28, version);
    block.replace(32, 32, Sha256(pkg.substr(0, FW_HEADER_SIZE)));
    // A digest's slot follows the part's index and not its order in the package: index 3 goes to
    // 64 + 32 * 3 = 160. The slots of absent parts stay zero, and these zeros are signed too.
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if ((h.partMask & (1u << i)) == 0) continue;
        block.replace(64 + 32 * i, 32,
                      Sha256(pkg.substr(h.parts[i].offset, static_cast<size_t>(h.parts[i].size))));
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t n = 64;
    // Ed25519 hashes internally, so the digest type must be null and the message has to be passed
    // in a single EVP_DigestSign call; there is no update step.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.key);
    // Covers bytes 0 to 223, which is everything before the signature itself. The length word at
    // 288 is therefore outside the signed range.
    EVP_DigestSign(ctx, reinterpret_cast<uint8_t *>(&block[224]), &n, U8(block), 224);
    EVP_MD_CTX_free(ctx);
    // The length closes the block, so a reader can start from the last four bytes of the file and
    // step back 292 to find the block.
    Put32(block, 288, 292);
    return pkg + block;
}

// How the package is read: whole into memory, or from its file part by part.
struct Mode {
    const char *name;
    const char *text;
    const char *file;
    bool whole;
};
// The two MTD entries differ in `whole` alone, which decides how much free RAM Upgrade leaves.
// Later code tells MTD from MMC by the second letter of `text`, so a new entry has to keep that
// letter meaningful.
const Mode kModes[] = {
    {"MTD, read whole", "MTD", "/tmp/tmpfile", true},
    {"MTD, part by part", "MTD", "/tmp/tmpfile", false},
    {"MMC", "MMC", "/mnt/mmc/upgrade/tmpfile", false},
};

struct Outcome {
    std::string out;
    Strings events;
    bool flashed;
    int images;  // image files written
};

// One upgrade on a fresh board holding the given public keys (PEM texts by file name).
Outcome Upgrade(const Mode &mode, const std::string &pkg,
                const std::vector<std::pair<std::string, std::string>> &keyFiles,
                const std::function<void(FakeBoard &)> &setUp = {}) {
    FakeBoard b;
    // The constructor of FakeBoard has created this node, so the open succeeds; its destructor
    // closes the descriptor.
    WtdHandle h{b.Open("/dev/watchdog", O_WRONLY, 0)};
    StartupCtx ctx{};
    ctx.pWtdHandle = &h;
    UpgradeState state;
    b.PutFile(mode.file, pkg);
    // One byte too little to hold the package: 19241 bytes get 19240 bytes of free RAM, as
    // mem_unit is 1. Otherwise the board's default of 32 MiB stays.
    if (!mode.whole) b.info.freeram = static_cast<unsigned long>(pkg.size()) - 1;
    for (const auto &[name, pem] : keyFiles) b.PutFile(std::string(kFirmwareKeyDir) + "/" + name, pem);
    // Runs after the defaults and the key files are in place, so a test can override them, the
    // free RAM included.
    if (setUp) setUp(b);
    Outcome o;
    o.out = CaptureOutput([&] { EXPECT_EQ(0, Update(mode.text, ctx, b, state)); });
    o.events = b.events;
    // No command really runs, so flashing is judged from the recorded command lines. Any one of
    // the three tools counts, even if the upgrade failed later.
    o.flashed = !b.Filter("sh:flash_eraseall").empty() || !b.Filter("sh:nandwrite").empty() ||
                !b.Filter("pipe:ubiupdatevol").empty();
    // "MMC" has 'M' as its second letter and "MTD" has 'T'; each kind of request has its own list
    // of image paths.
    const char(*images)[128] = mode.text[1] == 'M' ? g_fwPartImageMmc : g_fwPartImageTmp;
    o.images = 0;
    for (int i = 0; i < FW_PART_COUNT; ++i) o.images += b.HasFile(images[i]);
    // Whatever the outcome, the upgrade ends in the reboot.
    EXPECT_EQ("pipe:busybox reboot -f", b.events.empty() ? "" : b.events.back());
    return o;
}

bool Contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

class SignedUpgrade : public ::testing::Test {
protected:
    // The flag is a global that outlives a test, and an upgrade sets it, so it is cleared both
    // before and after each test.
    void SetUp() override { g_bStopCheck = 0; }
    void TearDown() override { g_bStopCheck = 0; }
    // Generated anew for every test, so expected messages must take the key ID from idText and
    // cannot hold it as a literal.
    TestKey key, other;
};

TEST_F(SignedUpgrade, KeyedDeviceFlashesWhatItsKeySigned) {
    const std::string pkg = Signed(Package(kParts), key);
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.name);
        // The key the package needs among others, in any file name.
        const Outcome o = Upgrade(m, pkg, {{"a-other.pub", other.pem}, {"vendor.pub", key.pem}});
        EXPECT_TRUE(o.flashed) << o.out;
        EXPECT_EQ(3, o.images);
        EXPECT_TRUE(Contains(o.out, "package signature: verified with key ID " + key.idText + "\n"))
            << o.out;
        // A digest is mentioned in the output when it differs, so a sound package must leave the
        // word out.
        EXPECT_FALSE(Contains(o.out, "SHA-256"));
    }
}

TEST_F(SignedUpgrade, AnyChangedBitIsRefusedBeforeAnythingIsFlashed) {
    const std::string good = Signed(Package(kParts), key);
    // The block is the last 292 bytes, which puts its start at 19533 - 292 = 19241, right behind
    // APP's last byte at 11464 + 7776 = 19240.
    const size_t block = good.size() - 292;
    // Offsets: header 0..2367, UBOOT 2368 (5000), ROOTFS 7368 (4096), APP 11464 (7777).
    struct Case {
        const char *name;
        size_t at;
        const char *message;
        int written;  // images already written when the rejection comes (file mode)
    };
    // Parts are handled in package order, so `written` counts those before the damaged one: 1 for
    // ROOTFS, 2 for APP. Damage to the header or the block shows before any part is written. A
    // changed key ID lies within the signed bytes as well, yet it is reported as a key not held,
    // because the key is looked up before the signature can be checked.
    const Case cases[] = {
        {"header", 20, "HEAD SHA-256 differs from the signed digest\n", 0},
        {"header's last byte", FW_HEADER_SIZE - 1, "HEAD SHA-256 differs", 0},
        {"UBOOT's enciphered head", 2368 + 4095, "UBOOT SHA-256 differs from the signed digest\n", 0},
        {"UBOOT's last byte", 2368 + 4999, "UBOOT SHA-256 differs", 0},
        {"ROOTFS", 7368, "ROOTFS SHA-256 differs", 1},
        {"APP's last byte", 11464 + 7776, "APP SHA-256 differs", 2},
        {"the block's digest of APP", block + 64 + 32 * 3 + 5, "does not verify with key ID", 0},
        {"the block's part mask", block + 24, "does not verify with key ID", 0},
        {"the block's security version", block + 28, "does not verify with key ID", 0},
        {"the signature", block + 224 + 63, "does not verify with key ID", 0},
        {"the block's key ID", block + 16, "which this device does not hold", 0},
        {"the key ID's last byte", block + 16 + 7, "which this device does not hold", 0},
    };
    for (const Mode &m : kModes) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            std::string pkg = good;
            // Flips a single bit and keeps the length, so the block is still found at the end and
            // the refusal comes from content alone.
            pkg[c.at] ^= 0x02;
            const Outcome o = Upgrade(m, pkg, {{"vendor.pub", key.pem}});
            EXPECT_TRUE(Contains(o.out, c.message)) << o.out;
            EXPECT_FALSE(Contains(o.out, "CRCERR"));  // the digest came first
            EXPECT_FALSE(o.flashed);
            // The parts before the refused one are written, as before a CRC error; nothing is
            // flashed.
            EXPECT_EQ(c.written, o.images);
        }
    }
}

TEST_F(SignedUpgrade, PackageWithoutAGoodSignatureIsRefusedWithOneLine) {
    const std::string plain = Package(kParts);
    const std::string good = Signed(plain, key);
    std::string before = good;
    // Overwrites the closing length word with one more than the file's size, 19534 for 19533
    // bytes, so the block would have to start at offset -1.
    Put32(before, before.size() - 4, static_cast<uint32_t>(before.size() + 1));
    std::string remade = plain;  // another package under the first one's block: CRCs all fine
    // Offset 4096 + 7 within UBOOT lies in its plain tail, so the byte can be changed without
    // deciphering anything.
    remade[2368 + 4096 + 7] ^= 1;
    {
        FirmwareHeader h;
        memcpy(&h, remade.data(), sizeof h);
        DES_Decrypt(reinterpret_cast<uint8_t *>(&h), Fw_BuildKeys()->header, sizeof h);
        h.parts[FW_PART_UBOOT].crc = CRC32_Calc(U8(remade) + 2368, 5000);  // plain past 4096
        // Recomputed after the descriptor has changed and before the header is enciphered again,
        // the same order as in Package.
        h.headerCrc = Fw_HeaderCrc(&h);
        DES_Encrypt(reinterpret_cast<uint8_t *>(&h), Fw_BuildKeys()->header, sizeof h);
        remade.replace(0, sizeof h, reinterpret_cast<const char *>(&h), sizeof h);
    }
    // Appends the first package's 292-byte block alone. It is unchanged, so its signature still
    // verifies, and the refusal has to come from the header digest.
    remade += good.substr(plain.size());
    struct Case {
        const char *name;
        std::string package;
        std::vector<std::pair<std::string, std::string>> keys;
        std::string message;
        bool verifies = false;  // the block is sound, the package is not what it signed
    };
    // For the block cut short, the last four bytes now begin with a signature byte, so the length
    // read varies with the key; the expected text stops before that number. The last two cases
    // hold the right key in k.pub and a sound package: one unusable .pub file beside it is enough
    // to refuse.
    const Case cases[] = {
        {"unsigned", plain, {{"k.pub", key.pem}}, "package signature: none\n"},
        {"cut short", good.substr(0, good.size() - 1), {{"k.pub", key.pem}},
         "package signature: block cut short or damaged (its length reads "},
        {"length before the file start", before, {{"k.pub", key.pem}},
         "package signature: block length " + std::to_string(good.size() + 1) +
             " reaches before the start of the file\n"},
        {"signed with another key", Signed(plain, other), {{"k.pub", key.pem}},
         "package signature: signed with key ID " + other.idText +
             ", which this device does not hold\n"},
        {"re-made under the old block", remade, {{"k.pub", key.pem}},
         "HEAD SHA-256 differs from the signed digest\n", true},
        {"a key file that is no key", good, {{"k.pub", key.pem}, {"z.pub", "not a key\n"}},
         std::string("package signature: key ") + kFirmwareKeyDir + "/z.pub: not a PEM public key\n"},
        {"a key of another kind", good, {{"k.pub", key.pem}, {"ec.pub", EcPublicKeyPem()}},
         std::string("package signature: key ") + kFirmwareKeyDir + "/ec.pub: not an Ed25519 key\n"},
    };
    for (const Mode &m : kModes) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            const Outcome o = Upgrade(m, c.package, c.keys);
            EXPECT_TRUE(Contains(o.out, c.message)) << o.out;
            // "verified" must appear exactly when the block itself is sound, which sets apart a
            // bad signature from a good one over other content.
            EXPECT_EQ(c.verifies, Contains(o.out, "verified"));
            EXPECT_FALSE(o.flashed);
            EXPECT_EQ(0, o.images);
        }
    }
}

TEST_F(SignedUpgrade, DeviceWithoutKeysUpgradesAsBeforeSignedOrNot) {
    // Files in the key folder that are not keys make no device keyed.
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string plain = Package(kParts);
        // The same free RAM for both, so that both read the same way and print the same figure.
        const auto ram = [&](FakeBoard &b) {
            // Replaces the figure Upgrade has set from its own package, which would be 292 bytes
            // higher in the signed run and could show up as a difference in the output.
            if (!m.whole) b.info.freeram = static_cast<unsigned long>(plain.size()) - 1;
        };
        const Outcome unsignedRun = Upgrade(m, plain, {}, ram);
        const Outcome signedRun =
            Upgrade(m, Signed(plain, key), {{"README", "keys go here\n"}}, ram);
        EXPECT_TRUE(signedRun.flashed);
        EXPECT_EQ(3, signedRun.images);
        // Compares the whole record in order, so commands, sleeps and watchdog feeds must be the
        // same with and without a block.
        EXPECT_EQ(unsignedRun.events, signedRun.events);
        // The same output but for the package's length.
        std::string out = signedRun.out;
        const std::string longer = "filelen = " + std::to_string(plain.size() + 292) + "\n";
        // Just the MTD output is expected to state the length. Its signed figure is 292 higher,
        // 19533 against 19241, and is put back before the two outputs are compared.
        if (m.text[1] == 'T') {
            ASSERT_TRUE(Contains(out, longer));
            out.replace(out.find(longer), longer.size(),
                        "filelen = " + std::to_string(plain.size()) + "\n");
        }
        EXPECT_EQ(unsignedRun.out, out);
        EXPECT_FALSE(Contains(out, "signature"));
    }
}

TEST_F(SignedUpgrade, VersionBelowTheDevicesFloorIsRefusedUnlessOverriddenOnce) {
    const std::string plain = Package(kParts);
    struct Case {
        const char *name;
        std::string package;
        const char *floor;  // the floor file's text; null: no file
        bool override;
        bool flashed;
        std::string message;
    };
    // The numbers sit on the edges of the 32-bit range: 4294967295 is the largest floor taken,
    // blanks around it included, and 4294967296 is refused as no number. The floor 2147483648
    // would turn negative in a signed comparison and let version 5 pass. Packages signed without a
    // version carry 0, so they pass a floor of 0 and fail a floor of 1.
    const Case cases[] = {
        {"below the floor", Signed(plain, key, 4), "5\n", false, false,
         "package version 4 is below this device's floor 5: refused\n"},
        {"equal to the floor", Signed(plain, key, 5), "5\n", false, true,
         "package version 5, floor 5\n"},
        {"above the floor", Signed(plain, key, 6), "5", false, true, "package version 6, floor 5\n"},
        {"the largest version over the largest floor", Signed(plain, key, 0xffffffffu),
         " 4294967295 \n", false, true, "package version 4294967295, floor 4294967295\n"},
        {"no version, floor 0", Signed(plain, key), "0\n", false, true,
         "package version 0, floor 0\n"},
        {"no version, floor 1", Signed(plain, key), "1\n", false, false,
         "package version 0 is below this device's floor 1: refused\n"},
        {"no floor file", Signed(plain, key), nullptr, false, true,
         "package version 0, floor 0\n"},
        {"a floor that is no number", Signed(plain, key, 9), "v2\n", false, false,
         "package version: /etc/firmware/min-version holds no version number: refused\n"},
        {"a floor beyond 32 bits", Signed(plain, key, 9), "4294967296\n", false, false,
         "holds no version number: refused\n"},
        // Past what the device reads of it: unread, the floor cannot be taken for 0.
        {"a floor file longer than any number", Signed(plain, key, 9),
         "                                                                 5\n", false, false,
         "holds no version number: refused\n"},
        {"a floor with more after its number", Signed(plain, key, 9), "5x\n", false, false,
         "holds no version number: refused\n"},
        {"below a floor past 2^31", Signed(plain, key, 5), "2147483648\n", false, false,
         "package version 5 is below this device's floor 2147483648: refused\n"},
        {"an empty floor file", Signed(plain, key, 9), "", false, false,
         "holds no version number: refused\n"},
        {"below the floor, overridden", Signed(plain, key, 1), "2\n", true, true,
         "package version 1 is below this device's floor 2: taken by the one-time downgrade "
         "override /data/firmware/allow-downgrade, now removed\n"},
        {"at the floor, an override unused", Signed(plain, key, 2), "2\n", true, true,
         "package version 2, floor 2 (the unused downgrade override was removed)\n"},
    };
    for (const Mode &m : kModes) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            bool overrideLeft = false;
            const Outcome o = Upgrade(m, c.package, {{"k.pub", key.pem}}, [&](FakeBoard &b) {
                if (c.floor != nullptr) b.PutFile(kFirmwareFloorFile, c.floor);
                if (c.override) b.PutFile(kDowngradeOverride, "");
                // The board is gone once Upgrade returns, so the hook looks for the override at
                // every sleep and the last look counts. Without any sleep the flag would stay
                // false; the unlink count below does not depend on it.
                b.onSleep = [&] { overrideLeft = b.HasFile(kDowngradeOverride); };
            });
            EXPECT_TRUE(Contains(o.out, c.message)) << o.out;
            EXPECT_EQ(c.flashed, o.flashed);
            EXPECT_EQ(c.flashed ? 3 : 0, o.images);
            EXPECT_FALSE(overrideLeft);
            // The override is used up even when the package did not need it, so one removal is
            // expected whenever the file was present.
            EXPECT_EQ(c.override ? 1 : 0,
                      std::count(o.events.begin(), o.events.end(),
                                 std::string("unlink:") + kDowngradeOverride));
        }
    }
}

TEST_F(SignedUpgrade, DowngradeOverrideServesOneUpgradeOnly) {
    // Upgrade builds a fresh board per call, which would bring the override back; both runs must
    // share this one so that the first run's removal is seen by the second.
    FakeBoard b;
    WtdHandle h{b.Open("/dev/watchdog", O_WRONLY, 0)};
    StartupCtx ctx{};
    ctx.pWtdHandle = &h;
    UpgradeState state;
    b.PutFile(std::string(kFirmwareKeyDir) + "/k.pub", key.pem);
    b.PutFile(kFirmwareFloorFile, "2\n");
    b.PutFile(kDowngradeOverride, "");
    const std::string old = Signed(Package(kParts), key, 1);
    std::string outs[2];
    for (std::string &out : outs) {
        // The package, the image files and the record are reset for each run, so the checks after
        // the loop see the second run's events alone. The override is deliberately not put back.
        b.events.clear();
        b.PutFile("/mnt/mmc/upgrade/tmpfile", old);
        for (const char *image : g_fwPartImageMmc) b.RemoveFile(image);
        out = CaptureOutput([&] { Update("MMC", ctx, b, state); });
    }
    EXPECT_TRUE(Contains(outs[0], "taken by the one-time downgrade override")) << outs[0];
    EXPECT_TRUE(Contains(outs[1], "package version 1 is below this device's floor 2: refused\n"))
        << outs[1];
    EXPECT_FALSE(b.HasFile(kDowngradeOverride));
    EXPECT_TRUE(b.Filter("sh:nandwrite").empty());  // the second upgrade flashed nothing

    // An override that cannot be removed would stay for every later package: not taken.
    b.PutFile(kDowngradeOverride, "");
    // Unlink now fails with EACCES and leaves the file where it is. The package is not written
    // again: this run reads the one still lying there after the refused upgrade.
    b.unlinkFails.insert(kDowngradeOverride);
    b.events.clear();
    const std::string out = CaptureOutput([&] { Update("MMC", ctx, b, state); });
    EXPECT_TRUE(Contains(out, "refused; the downgrade override /data/firmware/allow-downgrade "
                              "cannot be removed, so it is not taken\n"))
        << out;
    EXPECT_TRUE(b.Filter("sh:nandwrite").empty());
}

TEST_F(SignedUpgrade, FloorIsNotReadOnADeviceWithoutKeys) {
    // An old package with a floor and an override present: a keyless device takes it, and leaves
    // the override alone.
    const Outcome o = Upgrade(kModes[0], Signed(Package(kParts), key, 1), {}, [](FakeBoard &b) {
        b.PutFile(kFirmwareFloorFile, "7\n");
        b.PutFile(kDowngradeOverride, "");
    });
    EXPECT_TRUE(o.flashed);
    EXPECT_FALSE(Contains(o.out, "package version"));
    // rfind with position 0 can match at the start alone, so this is a prefix test: no removal of
    // any file was even attempted.
    EXPECT_TRUE(std::none_of(o.events.begin(), o.events.end(),
                             [](const std::string &e) { return e.rfind("unlink:", 0) == 0; }));
}

TEST_F(SignedUpgrade, KeyFolderThatCannotBeReadRefuses) {
    // Something where the folder should be, yet no folder to read: a file, a link to nothing, a
    // link loop.
    const std::vector<std::function<void(FakeBoard &)>> places = {
        [](FakeBoard &b) { b.PutFile("/etc/firmware/keys", ""); },
        [](FakeBoard &b) {
            // PutFile creates the missing parent folders; the file itself is then removed, leaving
            // an existing /etc/firmware in which the link can be made.
            b.PutFile("/etc/firmware/other", "");
            std::filesystem::remove(b.HostPath("/etc/firmware/other"));
            // The target is relative to the link's own folder and does not exist. The host reports
            // ENOENT for it, which FakeBoard::ListDir turns into ENOTDIR, so it does not pass for
            // a device without keys.
            std::filesystem::create_symlink("missing", b.HostPath("/etc/firmware/keys"));
        },
        [](FakeBoard &b) {
            b.PutFile("/etc/firmware/other", "");
            std::filesystem::remove(b.HostPath("/etc/firmware/other"));
            // The link names itself, so resolving it fails with ELOOP.
            std::filesystem::create_symlink("keys", b.HostPath("/etc/firmware/keys"));
        },
    };
    for (size_t i = 0; i < places.size(); ++i) {
        // No key files are passed, because writing one would create the keys folder as a real
        // directory before places[i] runs. The package is properly signed, so the refusal can come
        // from the folder alone.
        const Outcome o = Upgrade(kModes[2], Signed(Package(kParts), key), {}, places[i]);
        EXPECT_TRUE(Contains(o.out, "package signature: /etc/firmware/keys cannot be read\n"))
            << "place " << i << ":\n" << o.out;
        EXPECT_FALSE(o.flashed) << "place " << i;
    }
}

}  // namespace
}  // namespace startup::test
