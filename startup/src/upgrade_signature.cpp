#include "upgrade_signature.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace startup {
namespace {

// A PEM public key is about 113 bytes; a file much larger than this is no key.
constexpr size_t kKeyFileMax = 4096;

bool EndsWith(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The whole of a small file through the board; false when it cannot be read or is too large.
bool ReadSmallFile(Board &board, const char *path, size_t limit, std::string &text) {
    const int fd = board.Open(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return false;
    text.assign(limit + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = board.Read(fd, &text[got], text.size() - got);
        if (n < 0) {
            board.Close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    board.Close(fd);
    if (got > limit) return false;
    text.resize(got);
    return true;
}

// A decimal number of 0 to 2^32 - 1, with white space around it.
bool ParseVersion(const std::string &text, uint32_t *out) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return false;
    const size_t end = text.find_last_not_of(" \t\r\n") + 1;
    const std::string digits = text.substr(begin, end - begin);
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long v = strtoull(digits.c_str(), nullptr, 10);
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

std::string KeyIdText(const uint8_t id[FW_SIG_KEY_ID_LEN]) {
    char text[FW_KEY_ID_TEXT_LEN];
    Fw_KeyIdText(id, text);
    return text;
}

}  // namespace

bool PackageSignature::LoadKeys(Board &board, std::vector<FwPublicKey> &keys) {
    std::vector<std::string> names;
    if (board.ListDir(kFirmwareKeyDir, names) != 0) {
        // No folder: no keys. A folder that is there but cannot be read (a file, a link that
        // leads nowhere) cannot say whether the device is keyed, and that refuses.
        if (errno == ENOENT) return true;
        printf("package signature: %s cannot be read\n", kFirmwareKeyDir);
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (!EndsWith(name, ".pub")) continue;
        const std::string path = std::string(kFirmwareKeyDir) + "/" + name;
        std::string text;
        FwPublicKey key{};
        const char *why = "cannot be read";
        if (!ReadSmallFile(board, path.c_str(), kKeyFileMax, text) ||
            Fw_PublicKeyRead(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &key,
                             &why) != 0) {
            // A key that cannot be read may be the one the package needs: no guessing.
            printf("package signature: key %s: %s\n", path.c_str(), why);
            return false;
        }
        keys.push_back(key);
    }
    return true;
}

bool PackageSignature::ReadTail(Board &board, const uint8_t *package, uint32_t length, int fd,
                                std::vector<uint8_t> &tail, uint64_t &fileLength) {
    if (package != nullptr) {
        fileLength = length;
        const size_t n = std::min<size_t>(length, FW_SIG_TAIL_MAX);
        tail.assign(package + length - n, package + length);
        return true;
    }
    // The header is read from the file's current position afterwards: put it back.
    const off_t at = board.Seek(fd, 0, SEEK_CUR);
    const off_t end = board.Seek(fd, 0, SEEK_END);
    bool ok = at >= 0 && end >= 0;
    if (ok) {
        fileLength = static_cast<uint64_t>(end);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(fileLength, FW_SIG_TAIL_MAX));
        tail.assign(n, 0);
        ok = board.Seek(fd, end - static_cast<off_t>(n), SEEK_SET) >= 0;
        size_t got = 0;
        while (ok && got < n) {
            const ssize_t r = board.Read(fd, tail.data() + got, n - got);
            if (r <= 0) ok = false;
            else got += static_cast<size_t>(r);
        }
    }
    if (at >= 0) board.Seek(fd, at, SEEK_SET);
    return ok;
}

bool PackageSignature::Check(Board &board, const uint8_t *package, uint32_t length, int fd) {
    std::vector<FwPublicKey> keys;
    const bool loaded = LoadKeys(board, keys);
    if (loaded && keys.empty()) return true;
    keyed_ = true;
    if (!loaded) return false;

    std::vector<uint8_t> tail;
    uint64_t fileLength = 0;
    if (!ReadTail(board, package, length, fd, tail, fileLength)) {
        puts("package signature: the package's end cannot be read");
        return false;
    }
    FwSignatureFound found;
    const FwSigStatus status = Fw_SignatureParse(tail.data(), tail.size(), fileLength, &found);
    if (status != FW_SIG_OK) {
        char text[160];
        Fw_SignatureProblem(status, &found, text, sizeof text);
        printf("package signature: %s\n", text);
        return false;
    }
    const std::string id = KeyIdText(found.block.keyId);
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const FwPublicKey &k) {
        return memcmp(k.id, found.block.keyId, FW_SIG_KEY_ID_LEN) == 0;
    });
    if (key == keys.end()) {
        printf("package signature: signed with key ID %s, which this device does not hold\n",
               id.c_str());
        return false;
    }
    if (Fw_SignatureVerify(&found.block, &*key) != 0) {
        printf("package signature: does not verify with key ID %s\n", id.c_str());
        return false;
    }
    printf("package signature: verified with key ID %s\n", id.c_str());
    block_ = found.block;
    return CheckVersion(board);
}

bool PackageSignature::CheckVersion(Board &board) {
    // The floor comes from the running firmware, never from the package.
    uint32_t floor = 0;
    if (board.Access(kFirmwareFloorFile, F_OK) == 0) {
        std::string text;
        if (!ReadSmallFile(board, kFirmwareFloorFile, 64, text) || !ParseVersion(text, &floor)) {
            printf("package version: %s holds no version number: refused\n", kFirmwareFloorFile);
            return false;
        }
    }
    const uint32_t version = block_.securityVersion;
    const bool override = board.Access(kDowngradeOverride, F_OK) == 0;
    // One-shot: the override goes with the first upgrade that gets this far, whatever it needs.
    const bool removed = override && board.Unlink(kDowngradeOverride) == 0;
    if (version >= floor) {
        printf("package version %u, floor %u%s\n", version, floor,
               removed ? " (the unused downgrade override was removed)" : "");
        return true;
    }
    if (!override) {
        printf("package version %u is below this device's floor %u: refused\n", version, floor);
        return false;
    }
    if (!removed) {
        // An override that stays would let every later older package in too.
        printf("package version %u is below this device's floor %u: refused; the downgrade "
               "override %s cannot be removed, so it is not taken\n",
               version, floor, kDowngradeOverride);
        return false;
    }
    printf("package version %u is below this device's floor %u: taken by the one-time downgrade "
           "override %s, now removed\n",
           version, floor, kDowngradeOverride);
    return true;
}

int PackageSignature::CompareStored(int index, const uint8_t *bytes, uint32_t size) const {
    const char *name = index == FW_STORED_HEADER ? "HEAD" : g_fwPartName[index];
    if (index != FW_STORED_HEADER && (block_.partMask & (1u << index)) == 0) {
        printf("%s is not signed: the signature covers part mask 0x%X\n", name, block_.partMask);
        return -1;
    }
    const uint8_t *want =
        index == FW_STORED_HEADER ? block_.headerDigest : block_.partDigest[index];
    uint8_t digest[FW_SIG_DIGEST_LEN];
    if (Fw_Sha256(bytes, size, digest) != 0 || memcmp(digest, want, sizeof digest) != 0) {
        printf("%s SHA-256 differs from the signed digest\n", name);
        return -1;
    }
    return 0;
}

}  // namespace startup
