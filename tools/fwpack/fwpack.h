// fwpack: the pieces its commands share: exit statuses, error reports, files written under a
// temporary name, the parsed command line and the package header as read from a file.
#pragma once

#include "fw_package.h"
#include "fw_signature.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fwpack {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 3;

// What one allocation of the device can get: the part read buffer of file mode, or the whole
// package in memory mode (which the device takes only when the package is smaller than its free
// RAM). The camera's RAM is a few hundred MiB at most, of which the running system keeps part.
constexpr uint64_t kDefaultDeviceMemory = 128ULL << 20;

extern const char *const kImageFile[FW_PART_COUNT];
extern const char *const kPartOption[FW_PART_COUNT];

void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
int usageError(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- files ----

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }
    // Closes and reports the result, so a write error that shows only at close is not lost.
    int closeChecked() {
        const int rc = close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_ = -1;
};

bool writeAll(int fd, const uint8_t *data, size_t count);

// A file being written under a temporary name beside its final one; removed unless committed.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { discard(); }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    PendingFile(PendingFile &&o) noexcept
        : fd_(std::move(o.fd_)), temp_(std::move(o.temp_)), name_(std::move(o.name_)),
          final_(std::move(o.final_)), slot_(o.slot_) {
        o.temp_.clear();
        o.slot_ = -1;
    }

    // False with errno set (kNotRegularFile: something other than a file stands at name, which
    // a rename would replace; kDanglingLink). A symbolic link at name is followed: the file it
    // names is replaced, the link stays.
    bool open(const std::string &name, mode_t mode = 0666);
    int fd() const { return fd_.get(); }
    // The name given, for messages, and the file that is replaced.
    const std::string &path() const { return name_; }
    const std::string &finalPath() const { return final_; }

    // Syncs and closes the file; false with errno set. A rename of a file whose blocks are not
    // on the disk yet can leave an empty file under the final name after a power cut.
    bool finish();
    // Renames the finished file to its final name.
    bool place();
    bool commit() { return finish() && place(); }
    void discard();

private:
    Fd fd_;
    std::string temp_;
    std::string name_;
    std::string final_;
    int slot_ = -1; // among the pending outputs that signals and faults remove
};

// A private mapping of an input file, guarded against the file being cut short (fault.h).
struct Mapped {
    void *addr = MAP_FAILED;
    size_t size = 0;
    Mapped() = default;
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    ~Mapped();
    // False with errno set; changedLine is what a fault on the mapping says (after "fwpack: ").
    bool map(int fd, size_t length, int prot, const std::string &changedLine);
    const uint8_t *data() const { return static_cast<const uint8_t *>(addr); }
};

// An input opened without blocking (a FIFO or a device would block an ordinary open) and known
// to be a regular file. Otherwise reason holds strerror's text (OpenFailed) or what the path is
// instead, e.g. "a FIFO" (NotRegular).
enum class InputOpen { Ok, OpenFailed, NotRegular };
InputOpen openInput(const std::string &path, Fd &fd, struct stat &st, std::string &reason);

// errno-like codes of an output path taken by something other than a regular file, of a
// symbolic link there that names no file, and of an output that is the package being read.
constexpr int kNotRegularFile = -2;
constexpr int kDanglingLink = -3;
constexpr int kIsThePackage = -4;
// strerror, and the words for the codes above.
const char *reasonOf(int err);

// ---- options ----

struct Args {
    FwKeys keys = *Fw_BuildKeys();
    std::vector<std::string> positional;
    std::string output;              // pack -o, unpack -d
    std::string input[FW_PART_COUNT]; // pack
    bool memory = false;
    uint64_t deviceMemory = kDefaultDeviceMemory;
    bool help = false;
    std::string signKey;          // sign --key, pack --sign: private; verify --key: public
    bool hasVersion = false;      // sign, pack: --version
    uint32_t securityVersion = 0;
};

enum class Command { Pack, Info, Verify, Unpack, Keygen, Sign };

// Returns 0, or the exit status of a usage error (already reported).
int parseArgs(Command command, const char *name, int argc, char **argv, Args &args);

// ---- header inspection ----

struct HeaderView {
    ssize_t got = 0; // bytes of header read
    FirmwareHeader header{};
    bool magicOk = false;
    uint32_t computedCrc = 0;
};

// Reads and deciphers a copy of the header from the start of the file.
bool inspectHeader(int fd, const FwKeys &keys, HeaderView &view);
std::string printable(const char *data, size_t n);
std::string partList(uint32_t mask);
bool openPackage(const std::string &path, Fd &fd, off_t &length);
// Opens the package and deciphers its header, with the error said for the caller.
bool openAndInspect(const std::string &path, const FwKeys &keys, Fd &fd, off_t &length,
                    HeaderView &view);
// Regions of two present parts, or of a part and the header, that overlap: the device's two
// reading modes see different bytes there (memory mode deciphers in place).
std::string overlapNote(const FirmwareHeader &h);
std::string sizeText(uint64_t bytes);

// ---- commands ----

struct Unpacker;
// Runs the device's extraction on the package; unpacker is null for verify.
// With digests (verify --key), each range is compared with its signed digest as it is obtained.
struct SignedDigests;
int extract(const Args &args, const std::string &path, Unpacker *unpacker, int &parts,
            SignedDigests *digests = nullptr);

// ---- signatures (sign.cpp) ----

// Signs the package bytes package[0, length) (a whole package without a block): the device's
// checks are run over them and the digests taken of the very ranges they read. false (said, with
// path) when the package is not one the device accepts or the key cannot sign.
bool signatureBlock(const std::string &path, uint8_t *package, size_t length, const Args &args,
                    FwSignatureBlock &block);
// Where the package's own bytes end: the start of its block, or its length when it has none.
// false (said) for a damaged block. Only bytes past the ranges the header names can be a block.
bool contentLength(const std::string &path, int fd, uint64_t length, const FwKeys &keys,
                   uint64_t &content);
// info's line about the block, looked for as contentLength does; false for a damaged one (said
// on stderr too).
bool signatureInfo(const std::string &path, int fd, uint64_t length, const FwKeys &keys);
// verify --key: the block checked against the key before the package's checks; on success the
// digests the extraction compares with, else false (said).
struct SignedDigests {
    FwSignatureBlock block{};
    uint64_t content = 0;  // bytes before the block
    std::string keyId;
    bool mismatch = false; // a range differed from its digest (said)
};
bool checkSignature(const Args &args, const std::string &path, int fd, uint64_t length,
                    SignedDigests &out);
// The FwHooks::stored of verify --key: compares each range with its digest.
int compareStored(void *digests, int index, const uint8_t *bytes, uint32_t size);

int cmdPack(const Args &args);
int cmdKeygen(const Args &args);
int cmdSign(const Args &args);
int cmdInfo(const Args &args);
int cmdVerify(const Args &args);
int cmdUnpack(const Args &args);

} // namespace fwpack
