// Fuzz target: finding and reading the signature block at the end of a package
// (Fw_SignatureParse), and the words for what it found (Fw_SignatureProblem, Fw_KeyIdText).
//   input: 1 byte, the size of the problem text's buffer; 4 bytes (little-endian), how much of
//          the file lies before the tail; then the tail, the file's last bytes
//
// Beyond the sanitizers it checks what the upgrade relies on: a block is taken only whole, as
// the tail's last bytes, with its own length, a known format and algorithm and a mask of the
// five parts, at an offset inside the file; and the problem text stays inside its buffer, ended.
#include "fw_signature.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "signature_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    const size_t textLength = data[0];
    uint32_t before;
    std::memcpy(&before, data + 1, sizeof before);
    // The tail on the heap at exactly its size, so that a read past it is caught.
    const std::vector<uint8_t> tail(data + 5, data + size);
    const uint64_t fileLength = static_cast<uint64_t>(before) + tail.size();

    FwSignatureFound found;
    const FwSigStatus status = Fw_SignatureParse(tail.data(), tail.size(), fileLength, &found);
    if (status == FW_SIG_OK) {
        Check(found.length == sizeof(FwSignatureBlock), "a block of another length was taken");
        Check(tail.size() >= sizeof(FwSignatureBlock), "a block longer than the tail was taken");
        Check(std::memcmp(&found.block, tail.data() + tail.size() - sizeof(FwSignatureBlock),
                          sizeof(FwSignatureBlock)) == 0,
              "the block is not the tail's last bytes");
        Check(std::memcmp(found.block.magic, FW_SIG_MAGIC, FW_SIG_MAGIC_LEN) == 0, "magic");
        Check(found.block.format == FW_SIG_FORMAT, "format");
        Check(found.block.algorithm == FW_SIG_ALG_ED25519, "algorithm");
        Check((found.block.partMask & ~0x1fu) == 0, "part mask");
        Check(found.offset + sizeof(FwSignatureBlock) == fileLength, "offset");
        char id[FW_KEY_ID_TEXT_LEN];
        std::memset(id, 'x', sizeof id);
        Fw_KeyIdText(found.block.keyId, id);
        Check(std::strlen(id) == FW_KEY_ID_TEXT_LEN - 1, "key ID text");
    }
    if (textLength > 0) {
        std::vector<char> text(textLength, '\x7f');
        Fw_SignatureProblem(status, &found, text.data(), text.size());
        Check(std::memchr(text.data(), '\0', text.size()) != nullptr, "a problem without its NUL");
        Check(textLength == 1 || text[0] != '\0', "an empty problem");
    }
    return 0;
}
