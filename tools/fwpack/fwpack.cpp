// fwpack: makes and inspects firmware packages of the camera device, with the device's own DES,
// CRC-32 and package checks.
//
//   fwpack pack -o OUT [--uboot F] [--kernel F] [--rootfs F] [--app F] [--extend F]
//   fwpack info PKG
//   fwpack verify PKG [--memory] [--device-memory SIZE]
//   fwpack unpack PKG -d DIR [--memory] [--device-memory SIZE]
//
// Every command takes --header-key KEY and --key NAME=KEY for packages made with other keys than
// the build's. Outputs are written beside their final name and renamed into place only when
// complete, so a failed run leaves nothing behind. verify and unpack read the package through a
// private mapping: each part is deciphered in place and written out from there, in one pass.
#include "crc32.h"
#include "des.h"
#include "fw_package.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 3;

// What one allocation of the device can get: the part read buffer of file mode, or the whole
// package in memory mode (which the device takes only when the package is smaller than its free
// RAM). The camera's RAM is a few hundred MiB at most, of which the running system keeps part.
constexpr uint64_t kDefaultDeviceMemory = 128ULL << 20;

const char *const kImageFile[FW_PART_COUNT] = {"uboot.bin", "kernel.bin", "rootfs.bin", "app.bin",
                                               "extend.bin"};
const char *const kPartOption[FW_PART_COUNT] = {"--uboot", "--kernel", "--rootfs", "--app",
                                                "--extend"};

const char kMainHelp[] =
    "Usage: fwpack COMMAND [OPTIONS]\n"
    "Make and inspect firmware packages of the camera device.\n"
    "\n"
    "Commands:\n"
    "  pack -o OUT [--uboot F] [--kernel F] [--rootfs F] [--app F] [--extend F]\n"
    "                      make a package from plain part images\n"
    "  info PKG            show the deciphered header\n"
    "  verify PKG          apply the device's checks, with the device's messages\n"
    "  unpack PKG -d DIR   verify, then write each plain part to DIR/<part>.bin\n"
    "\n"
    "Keys (every command; the defaults are the build's):\n"
    "  --header-key KEY    key of the package header\n"
    "  --key NAME=KEY      key of part NAME: UBOOT, KERNEL, ROOTFS, APP or EXTEND\n"
    "A key is exactly 8 printable ASCII characters.\n"
    "\n"
    "'fwpack COMMAND --help' shows the options of one command.\n"
    "Exit status: 0 success, 1 failure or package rejected, 2 wrong usage,\n"
    "3 the images of an accepted package could not be written (unpack).\n";

const char kKeyHelp[] =
    "  --header-key KEY    key of the package header (default: the build's)\n"
    "  --key NAME=KEY      key of part NAME, one of UBOOT, KERNEL, ROOTFS, APP, EXTEND\n"
    "                      (default: the build's); a key is 8 printable ASCII characters\n";

const char kPackHelp[] =
    "Usage: fwpack pack -o OUT [--uboot F] [--kernel F] [--rootfs F] [--app F] [--extend F]\n"
    "                   [KEY OPTIONS]\n"
    "Writes a package that the device accepts: the header enciphered under the header key, the\n"
    "given parts after it in part order, each with its first 4096 bytes enciphered under its key\n"
    "and its CRC-32 taken over the plain part. Every part must be at least 4096 bytes long.\n"
    "OUT is written only when complete.\n"
    "\n"
    "  -o, --output OUT    the package to write\n"
    "  --uboot F, --kernel F, --rootfs F, --app F, --extend F\n"
    "                      plain image of that part\n";

const char kInfoHelp[] =
    "Usage: fwpack info PKG [KEY OPTIONS]\n"
    "Shows the deciphered header of PKG: magic, stored and computed header CRC, part mask, and\n"
    "the offset, size and CRC of every present part. Exits 1 when the magic or the header CRC is\n"
    "wrong.\n";

#define FWPACK_MEMORY_HELP \
    "  --memory            read the package whole into memory, as the device does for a package\n" \
    "                      in /tmp that fits in its free RAM (default: part by part from the\n" \
    "                      file, as for the SD card and USB sources); a package as large as\n" \
    "                      the device memory is read part by part, as the device does\n" \
    "  --device-memory SIZE\n" \
    "                      the most the device can allocate at once, in bytes or with K, M or G\n" \
    "                      (default 128M); a part read buffer larger than that fails as it does\n" \
    "                      on the device\n"

const char kVerifyHelp[] =
    "Usage: fwpack verify PKG [--memory] [--device-memory SIZE] [KEY OPTIONS]\n"
    "Applies the device's checks to PKG in the device's order and prints the device's messages.\n"
    "Exits 0 only for a package that the device would flash.\n"
    "\n" FWPACK_MEMORY_HELP;

const char kUnpackHelp[] =
    "Usage: fwpack unpack PKG -d DIR [--memory] [--device-memory SIZE] [KEY OPTIONS]\n"
    "Verifies PKG as 'fwpack verify' does and writes each plain part to DIR under its image file\n"
    "name (uboot.bin, kernel.bin, rootfs.bin, app.bin, extend.bin). DIR is made if missing.\n"
    "Nothing is written unless the whole package is accepted, and nothing is left when the\n"
    "images cannot all be written (exit status 3).\n"
    "\n"
    "  -d, --dir DIR       where to write the images\n" FWPACK_MEMORY_HELP;

void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void error(const char *format, ...) {
    fflush(stdout);
    fputs("fwpack: ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

int usageError(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));
int usageError(const char *command, const char *format, ...) {
    fputs("fwpack: ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, "\nTry 'fwpack %s--help'.\n", command ? (std::string(command) + " ").c_str() : "");
    return kExitUsage;
}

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

bool writeAll(int fd, const uint8_t *data, size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// A file being written under a temporary name beside its final one; removed unless committed.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { discard(); }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    PendingFile(PendingFile &&o) noexcept
        : fd_(std::move(o.fd_)), temp_(std::move(o.temp_)), final_(std::move(o.final_)) {
        o.temp_.clear();
    }

    bool open(const std::string &finalPath) {
        final_ = finalPath;
        const size_t slash = finalPath.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : finalPath.substr(0, slash);
        const std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
        std::string pattern = dir + "/." + base + ".XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const int fd = mkostemp(buf.data(), O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        fd_ = Fd(fd);
        temp_ = buf.data();
        // mkstemp makes the file private; give it the permissions an ordinary new file gets.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        return true;
    }
    int fd() const { return fd_.get(); }
    const std::string &path() const { return final_; }

    // Closes the file and writes it to its final name.
    bool commit() {
        if (fd_.closeChecked() != 0 || rename(temp_.c_str(), final_.c_str()) != 0) {
            return false;
        }
        temp_.clear();
        return true;
    }
    void discard() {
        fd_.reset();
        if (!temp_.empty()) {
            unlink(temp_.c_str());
            temp_.clear();
        }
    }

private:
    Fd fd_;
    std::string temp_;
    std::string final_;
};

// ---- options ----

struct Args {
    FwKeys keys = *Fw_BuildKeys();
    std::vector<std::string> positional;
    std::string output;              // pack -o, unpack -d
    std::string input[FW_PART_COUNT]; // pack
    bool memory = false;
    uint64_t deviceMemory = kDefaultDeviceMemory;
    bool help = false;
};

// A byte count, optionally with K, M or G (powers of 1024).
bool parseSize(const std::string &text, uint64_t &out) {
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0) {
        return false;
    }
    unsigned shift = 0;
    const std::string unit = end;
    if (unit == "K" || unit == "k") {
        shift = 10;
    } else if (unit == "M" || unit == "m") {
        shift = 20;
    } else if (unit == "G" || unit == "g") {
        shift = 30;
    } else if (!unit.empty()) {
        return false;
    }
    if (v > (UINT64_MAX >> shift)) {
        return false;
    }
    out = static_cast<uint64_t>(v) << shift;
    return true;
}

bool parseKey(const std::string &text, uint8_t out[FW_KEY_LEN]) {
    if (text.size() != FW_KEY_LEN) {
        return false;
    }
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    memcpy(out, text.data(), FW_KEY_LEN);
    return true;
}

int partIndexByName(std::string name) {
    for (char &c : name) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if (name == g_fwPartName[i]) {
            return i;
        }
    }
    return -1;
}

enum class Command { Pack, Info, Verify, Unpack };

// Returns 0, or the exit status of a usage error (already reported).
int parseArgs(Command command, const char *name, int argc, char **argv, Args &args) {
    bool optionsDone = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            args.help = true;
            return 0;
        }
        std::string value;
        bool inlineValue = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (inlineValue) {
                return true;
            }
            if (i + 1 >= argc) {
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "--memory" && !inlineValue &&
            (command == Command::Verify || command == Command::Unpack)) {
            args.memory = true;
            continue;
        }
        bool known = true;
        int partOption = -1;
        for (int p = 0; p < FW_PART_COUNT; ++p) {
            if (command == Command::Pack && arg == kPartOption[p]) {
                partOption = p;
            }
        }
        const bool isOutput = (command == Command::Pack && (arg == "-o" || arg == "--output")) ||
                              (command == Command::Unpack && (arg == "-d" || arg == "--dir"));
        const bool isDeviceMemory =
            arg == "--device-memory" && (command == Command::Verify || command == Command::Unpack);
        if (arg != "--header-key" && arg != "--key" && partOption < 0 && !isOutput &&
            !isDeviceMemory) {
            known = false;
        }
        if (!known) {
            return usageError(name, "%s: unknown option '%s'", name, arg.c_str());
        }
        if (!takeValue()) {
            return usageError(name, "%s: option '%s' needs a value", name, arg.c_str());
        }
        if (isDeviceMemory) {
            if (!parseSize(value, args.deviceMemory)) {
                return usageError(name, "--device-memory takes a byte count, optionally with K, M or G");
            }
        } else if (arg == "--header-key") {
            if (!parseKey(value, args.keys.header)) {
                return usageError(name, "--header-key: a key is exactly 8 printable ASCII characters");
            }
        } else if (arg == "--key") {
            const size_t sep = value.find('=');
            const int index = sep == std::string::npos ? -1 : partIndexByName(value.substr(0, sep));
            if (index < 0) {
                return usageError(name,
                                  "--key takes NAME=KEY with NAME one of UBOOT, KERNEL, ROOTFS, APP, EXTEND");
            }
            if (!parseKey(value.substr(sep + 1), args.keys.part[index])) {
                return usageError(name, "--key %s: a key is exactly 8 printable ASCII characters",
                                  g_fwPartName[index]);
            }
        } else if (partOption >= 0) {
            if (!args.input[partOption].empty()) {
                return usageError(name, "%s given twice", arg.c_str());
            }
            if (value.empty()) {
                return usageError(name, "%s needs a file name", arg.c_str());
            }
            args.input[partOption] = value;
        } else {
            if (!args.output.empty()) {
                return usageError(name, "%s given twice", arg.c_str());
            }
            if (value.empty()) {
                return usageError(name, "%s needs a path", arg.c_str());
            }
            args.output = value;
        }
    }
    return 0;
}

// ---- header inspection ----

struct HeaderView {
    ssize_t got = 0; // bytes of header read
    FirmwareHeader header{};
    bool magicOk = false;
    uint32_t computedCrc = 0;
};

// Reads and deciphers a copy of the header from the start of the file.
bool inspectHeader(int fd, const FwKeys &keys, HeaderView &view) {
    uint8_t raw[FW_HEADER_SIZE];
    view.got = pread(fd, raw, sizeof raw, 0);
    if (view.got < 0) {
        return false;
    }
    if (view.got == static_cast<ssize_t>(sizeof raw)) {
        DES_Decrypt(raw, keys.header, FW_HEADER_SIZE);
        memcpy(&view.header, raw, sizeof raw);
        view.magicOk = memcmp(view.header.magic, FW_MAGIC, FW_MAGIC_LEN) == 0;
        view.computedCrc = Fw_HeaderCrc(&view.header);
    }
    return true;
}

std::string printable(const char *data, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        }
    }
    return s;
}

std::string partList(uint32_t mask) {
    std::string s;
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if (mask & (1U << i)) {
            s += s.empty() ? "" : " ";
            s += g_fwPartName[i];
        }
    }
    return s.empty() ? "no parts" : s;
}

bool openPackage(const std::string &path, Fd &fd, off_t &length) {
    fd = Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        error("%s: cannot open: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error("%s: not a regular file", path.c_str());
        return false;
    }
    length = st.st_size;
    return true;
}

// Opens the package and deciphers its header, with the error said for the caller.
bool openAndInspect(const std::string &path, const FwKeys &keys, Fd &fd, off_t &length,
                    HeaderView &view) {
    if (!openPackage(path, fd, length)) {
        return false;
    }
    if (!inspectHeader(fd.get(), keys, view)) {
        error("%s: cannot read: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Regions of two present parts, or of a part and the header, that overlap: the device's two
// reading modes see different bytes there (memory mode deciphers in place).
std::string overlapNote(const FirmwareHeader &h) {
    struct Region {
        uint64_t begin, end;
        const char *name;
    };
    std::vector<Region> regions = {{0, FW_HEADER_SIZE, "the header"}};
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        const PartInfo &p = h.parts[i];
        if ((h.partMask & (1U << i)) && p.size > 0) {
            regions.push_back({p.offset, static_cast<uint64_t>(p.offset) + static_cast<uint32_t>(p.size),
                               g_fwPartName[i]});
        }
    }
    for (size_t a = 1; a < regions.size(); ++a) {
        for (size_t b = 0; b < a; ++b) {
            if (regions[a].begin < regions[b].end && regions[b].begin < regions[a].end) {
                return std::string(regions[a].name) + " overlaps " + regions[b].name;
            }
        }
    }
    return "";
}

// ---- pack ----

struct Mapped {
    void *addr = MAP_FAILED;
    size_t size = 0;
    ~Mapped() {
        if (addr != MAP_FAILED) {
            munmap(addr, size);
        }
    }
    const uint8_t *data() const { return static_cast<const uint8_t *>(addr); }
};

int cmdPack(const Args &args) {
    if (!args.positional.empty()) {
        return usageError("pack", "pack: unexpected argument '%s'", args.positional[0].c_str());
    }
    if (args.output.empty()) {
        return usageError("pack", "pack: the output is missing (-o OUT)");
    }
    FirmwareHeader header{};
    memcpy(header.magic, FW_MAGIC, FW_MAGIC_LEN);
    Mapped maps[FW_PART_COUNT];
    uint64_t next = FW_HEADER_SIZE;
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        const std::string &path = args.input[i];
        if (path.empty()) {
            continue;
        }
        Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || fstat(fd.get(), &st) != 0) {
            error("%s: cannot read the %s part: %s", path.c_str(), g_fwPartName[i], strerror(errno));
            return kExitFailed;
        }
        if (!S_ISREG(st.st_mode)) {
            error("%s: the %s part is not a regular file", path.c_str(), g_fwPartName[i]);
            return kExitFailed;
        }
        if (st.st_size < FW_PART_ENC_SIZE) {
            error("%s: the %s part is %jd bytes long; a part needs at least %d", path.c_str(),
                  g_fwPartName[i], static_cast<intmax_t>(st.st_size), FW_PART_ENC_SIZE);
            return kExitFailed;
        }
        if (st.st_size > INT32_MAX) {
            error("%s: the %s part is %jd bytes long; a part holds at most %d", path.c_str(),
                  g_fwPartName[i], static_cast<intmax_t>(st.st_size), INT32_MAX);
            return kExitFailed;
        }
        if (next > INT32_MAX) {
            error("%s: the %s part would start beyond 2 GiB into the package", path.c_str(),
                  g_fwPartName[i]);
            return kExitFailed;
        }
        maps[i].size = static_cast<size_t>(st.st_size);
        maps[i].addr = mmap(nullptr, maps[i].size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (maps[i].addr == MAP_FAILED) {
            error("%s: cannot read the %s part: %s", path.c_str(), g_fwPartName[i], strerror(errno));
            return kExitFailed;
        }
        PartInfo &p = header.parts[i];
        p.offset = static_cast<uint32_t>(next);
        p.size = static_cast<int32_t>(st.st_size);
        p.crc = CRC32_Calc(maps[i].data(), static_cast<uint32_t>(maps[i].size));
        header.partMask |= 1U << i;
        next += maps[i].size;
    }
    header.headerCrc = Fw_HeaderCrc(&header);

    PendingFile out;
    if (!out.open(args.output)) {
        error("%s: cannot write the package: %s", args.output.c_str(), strerror(errno));
        return kExitFailed;
    }
    uint8_t stored[FW_HEADER_SIZE];
    memcpy(stored, &header, sizeof stored);
    DES_Encrypt(stored, args.keys.header, FW_HEADER_SIZE);
    bool ok = writeAll(out.fd(), stored, sizeof stored);
    for (int i = 0; ok && i < FW_PART_COUNT; ++i) {
        if (maps[i].addr == MAP_FAILED) {
            continue;
        }
        uint8_t head[FW_PART_ENC_SIZE];
        memcpy(head, maps[i].data(), sizeof head);
        DES_Encrypt(head, args.keys.part[i], FW_PART_ENC_SIZE);
        ok = writeAll(out.fd(), head, sizeof head) &&
             writeAll(out.fd(), maps[i].data() + FW_PART_ENC_SIZE, maps[i].size - FW_PART_ENC_SIZE);
    }
    if (!ok || !out.commit()) {
        error("%s: cannot write the package: %s", args.output.c_str(), strerror(errno));
        return kExitFailed;
    }
    printf("%s: %" PRIu64 " bytes, %s\n", args.output.c_str(), next, partList(header.partMask).c_str());
    return kExitOk;
}

// ---- info ----

int cmdInfo(const Args &args) {
    if (args.positional.size() != 1) {
        return usageError("info", "info: give one package");
    }
    const std::string &path = args.positional[0];
    Fd fd;
    off_t length = 0;
    HeaderView view;
    if (!openAndInspect(path, args.keys, fd, length, view)) {
        return kExitFailed;
    }
    if (view.got < FW_HEADER_SIZE) {
        error("%s: %jd bytes, shorter than a package header (%d bytes)", path.c_str(),
              static_cast<intmax_t>(length), FW_HEADER_SIZE);
        return kExitFailed;
    }
    const FirmwareHeader &h = view.header;
    const bool crcOk = view.computedCrc == h.headerCrc;
    printf("package:    %s (%jd bytes)\n", path.c_str(), static_cast<intmax_t>(length));
    printf("magic:      \"%s\"%s\n", printable(h.magic, FW_MAGIC_LEN).c_str(),
           view.magicOk ? "" : " (wrong: not \"FIRMWARE88\"; another header key, or not a package)");
    printf("header CRC: stored 0x%08" PRIX32 ", computed 0x%08" PRIX32 " (%s)\n", h.headerCrc,
           view.computedCrc, crcOk ? "match" : "MISMATCH");
    printf("part mask:  0x%08" PRIX32 " (%s)\n", h.partMask, partList(h.partMask).c_str());
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if ((h.partMask & (1U << i)) == 0) {
            continue;
        }
        const PartInfo &p = h.parts[i];
        std::string note;
        if (p.size < FW_PART_ENC_SIZE) {
            note = "  (size below 4096)";
        } else if (static_cast<uint64_t>(p.offset) + static_cast<uint32_t>(p.size) >
                   static_cast<uint64_t>(length)) {
            note = "  (passes the end of the file)";
        }
        printf("  %-6s  offset %10" PRIu32 "  size %10" PRId32 "  crc 0x%08" PRIX32 "%s\n",
               g_fwPartName[i], p.offset, p.size, p.crc, note.c_str());
    }
    return view.magicOk && crcOk ? kExitOk : kExitFailed;
}

// ---- verify and unpack ----

// The images being written by unpack, and whether writing one of them failed (which is no fault
// of the package).
//
// The images are written by a thread of their own while the checks run. The checks feed the
// watchdog once a part's bytes are in place and before they are deciphered; from then on the
// part's bytes after its first 4096 do not change (with no two regions of the package overlapping,
// nothing else is deciphered over them), so the thread writes them into the part's pending file
// while the part is deciphered and its CRC taken. The first 4096 bytes follow once the part is
// verified and handed over, from a copy, since file mode puts the stored ones back. A rejected
// package leaves only pending files, which are removed. With overlapping regions every image is
// written whole, in the hand-over, before the next part is taken up.
class ImageWriter {
public:
    ImageWriter() = default;
    ~ImageWriter() { finish(); }
    ImageWriter(const ImageWriter &) = delete;
    ImageWriter &operator=(const ImageWriter &) = delete;

    struct Failure {
        int error = 0;
        int index = -1;
        std::string path;
    };

    // Queues size bytes for fd at offset at; the caller keeps fd open and data valid until
    // finish().
    void add(int fd, int index, const std::string &path, const uint8_t *data, size_t size,
             off_t at) {
        Job job{fd, index, path, {}, data, size, at};
        if (at == 0) {
            job.copy.assign(data, data + size); // the head, which may change after the hand-over
            job.data = job.copy.data();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
        jobs_.push_back(std::move(job));
        wake_.notify_one();
    }

    // The first write that failed, so far.
    Failure failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

    // Writes what is queued and ends the thread; returns the first failure (error 0: none).
    Failure finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = false; // a later add() starts the thread again
        return failure_;
    }

private:
    struct Job {
        int fd;
        int index;
        std::string path;
        std::vector<uint8_t> copy;
        const uint8_t *data;
        size_t size;
        off_t at;
    };

    static bool writeAt(const Job &job) {
        const uint8_t *data = job.data;
        size_t left = job.size;
        off_t at = job.at;
        while (left > 0) {
            const ssize_t n = pwrite(job.fd, data, left, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    errno = EIO;
                }
                return false;
            }
            data += n;
            left -= static_cast<size_t>(n);
            at += n;
        }
        return true;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            const bool skip = failure_.error != 0; // nothing is kept after a failure anyway
            lock.unlock();
            errno = 0;
            const bool ok = skip || writeAt(job);
            const int err = errno;
            lock.lock();
            if (!ok && failure_.error == 0) {
                failure_ = {err != 0 ? err : EIO, job.index, job.path};
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool closing_ = false;
    Failure failure_;
    std::thread thread_;
};

struct Unpacker {
    std::string dir;
    std::vector<PendingFile> files;
    bool outputFailed = false;

    // Set by extract() for writing in the background: the package's bytes as the checks see
    // them, and its present parts in the order the checks take them.
    const uint8_t *package = nullptr;
    FirmwareHeader header{};
    std::vector<int> order;
    int feeds = 0;
    // Pending files opened when their part's bytes were in place, by part; an open that failed
    // is said at the hand-over, as it would have been then.
    PendingFile pending[FW_PART_COUNT];
    int openError[FW_PART_COUNT] = {0, 0, 0, 0, 0};
    // Last, so that it has stopped writing before any file above is closed.
    ImageWriter writer;

    std::string imagePath(int index) const { return dir + "/" + kImageFile[index]; }

    static void report(const ImageWriter::Failure &f) {
        error("%s: cannot write the %s image: %s", f.path.c_str(), g_fwPartName[f.index],
              strerror(f.error));
    }

    // Three feeds come before the first part (header, then around the sizing of the part read
    // buffer), then one per part, before it is deciphered.
    static void feed(void *ctx) {
        auto *self = static_cast<Unpacker *>(ctx);
        const int j = self->feeds++ - 3;
        if (self->package == nullptr || j < 0 || j >= static_cast<int>(self->order.size())) {
            return;
        }
        const int index = self->order[static_cast<size_t>(j)];
        const PartInfo &part = self->header.parts[index];
        PendingFile &file = self->pending[index];
        if (!file.open(self->imagePath(index))) {
            self->openError[index] = errno;
            return;
        }
        self->writer.add(file.fd(), index, self->imagePath(index),
                         self->package + part.offset + FW_PART_ENC_SIZE,
                         static_cast<size_t>(part.size) - FW_PART_ENC_SIZE, FW_PART_ENC_SIZE);
    }

    static int write(void *ctx, int index, const uint8_t *image, int32_t size) {
        auto *self = static_cast<Unpacker *>(ctx);
        const ImageWriter::Failure earlier = self->writer.failure();
        if (earlier.error != 0) {
            report(earlier);
            self->outputFailed = true;
            return -1;
        }
        const std::string path = self->imagePath(index);
        const size_t length = static_cast<size_t>(size);
        PendingFile &file = self->pending[index];
        if (self->openError[index] != 0) {
            report({self->openError[index], index, path});
            self->outputFailed = true;
            return -1;
        }
        if (file.fd() >= 0 && image == self->package + self->header.parts[index].offset &&
            length == static_cast<size_t>(self->header.parts[index].size)) {
            self->writer.add(file.fd(), index, path, image, FW_PART_ENC_SIZE, 0);
        } else {
            // Not in the background (or not as foreseen): the whole image, here and now.
            if (file.fd() >= 0) {
                self->finish(); // its tail may still be on its way
                file.discard();
            }
            if (!file.open(path) || !writeAll(file.fd(), image, length)) {
                report({errno, index, path});
                self->outputFailed = true;
                return -1;
            }
        }
        self->files.push_back(std::move(file));
        return 0;
    }

    // Waits for the images being written; false (said) when one could not be.
    bool finish() {
        const ImageWriter::Failure f = writer.finish();
        if (f.error != 0 && !outputFailed) {
            report(f);
            outputFailed = true;
        }
        return f.error == 0;
    }
};

std::string sizeText(uint64_t bytes) {
    char text[64];
    snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
}

// Runs the device's extraction on the package, through a private mapping of it: the parts are
// deciphered in place (only the pages they change are copied) and handed to the writer from
// there. unpacker is null for verify.
int extract(const Args &args, const std::string &path, Unpacker *unpacker, int &parts) {
    Fd fd;
    off_t length = 0;
    HeaderView view;
    if (!openAndInspect(path, args.keys, fd, length, view)) {
        return kExitFailed;
    }
    const FwHooks hooks = {unpacker ? Unpacker::feed : nullptr,
                           unpacker ? Unpacker::write : nullptr, unpacker};
    const uint64_t size = static_cast<uint64_t>(length);
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(args.deviceMemory, SIZE_MAX));
    bool memory = args.memory;
    if (memory && (size >= args.deviceMemory || size > UINT32_MAX)) {
        error("%s: %s do not fit the device memory (%s): the device reads it part by part", path.c_str(),
              sizeText(size).c_str(), sizeText(args.deviceMemory).c_str());
        memory = false;
    }
    Mapped map;
    if (size > 0 && size <= SIZE_MAX) {
        map.size = static_cast<size_t>(size);
        // Pages are mapped as the checks reach them, while the writes of earlier parts run;
        // populating the whole mapping first would put that work before the first write.
        map.addr = mmap(nullptr, map.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
    }
    uint8_t *bytes = map.addr != MAP_FAILED ? static_cast<uint8_t *>(map.addr) : nullptr;
    const bool headerOk =
        view.got == FW_HEADER_SIZE && view.magicOk && view.computedCrc == view.header.headerCrc;
    if (unpacker != nullptr && bytes != nullptr && headerOk && overlapNote(view.header).empty()) {
        unpacker->package = bytes;
        unpacker->header = view.header;
        for (int i = 0; i < FW_PART_COUNT; ++i) {
            if (view.header.partMask & (1U << i)) {
                unpacker->order.push_back(i);
            }
        }
    }
    uint8_t empty[1] = {0};
    int result;
    if (memory) {
        // Smaller than the device memory, so it can be mapped.
        if (size > 0 && bytes == nullptr) {
            error("%s: cannot read: %s", path.c_str(), strerror(errno));
            return kExitFailed;
        }
        result = Fw_ExtractMemory(size > 0 ? bytes : empty, static_cast<uint32_t>(size), &args.keys,
                                  &hooks);
    } else if (bytes != nullptr || size == 0) {
        result = Fw_ExtractFileImage(size > 0 ? bytes : empty, static_cast<size_t>(size),
                                     &args.keys, &hooks, limit);
    } else {
        // Too large to map here (beyond the address space of a 32-bit build): read part by part.
        struct Capped {
            static void *allocate(void *ctx, size_t n) {
                return n > *static_cast<size_t *>(ctx) ? nullptr : malloc(n);
            }
            static void release(void *, void *block) { free(block); }
        };
        size_t cap = limit;
        const FwAllocator alloc = {Capped::allocate, Capped::release, &cap};
        lseek(fd.get(), 0, SEEK_SET);
        result = Fw_ExtractFileWith(fd.get(), &args.keys, &hooks, &alloc);
    }
    // The images still being written come from the mapping: wait for them before it goes.
    const bool written = unpacker == nullptr || unpacker->finish();
    fflush(stdout);
    if (headerOk) {
        const std::string overlap = overlapNote(view.header);
        if (!overlap.empty()) {
            error("%s: warning: %s; the device's two reading modes see different bytes there",
                  path.c_str(), overlap.c_str());
        }
        parts = __builtin_popcount(view.header.partMask & 0x1FU);
    }
    if (result == 0 && !written) {
        return kExitOutput;
    }
    if (result != 0) {
        if (unpacker != nullptr && unpacker->outputFailed) {
            return kExitOutput; // said by the writer; the package itself passed so far
        }
        // The device says nothing about these three; say it here.
        if (view.got < FW_HEADER_SIZE) {
            error("%s: shorter than a package header (%d bytes)", path.c_str(), FW_HEADER_SIZE);
        } else if (!view.magicOk) {
            error("%s: the magic is not \"FIRMWARE88\" (another header key, or not a package)",
                  path.c_str());
        } else if (headerOk && !memory &&
                   static_cast<uint64_t>(static_cast<uint32_t>(Fw_PartBufferLength(&view.header))) >
                       args.deviceMemory) {
            error("%s: the device cannot allocate its part read buffer of %s (device memory %s)",
                  path.c_str(), sizeText(static_cast<uint32_t>(Fw_PartBufferLength(&view.header))).c_str(),
                  sizeText(args.deviceMemory).c_str());
        }
        printf("%s: rejected\n", path.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

int cmdVerify(const Args &args) {
    if (args.positional.size() != 1) {
        return usageError("verify", "verify: give one package");
    }
    const std::string &path = args.positional[0];
    int parts = 0;
    const int rc = extract(args, path, nullptr, parts);
    if (rc == kExitOk) {
        printf("%s: accepted, %d part%s\n", path.c_str(), parts, parts == 1 ? "" : "s");
    }
    return rc;
}

int cmdUnpack(const Args &args) {
    if (args.positional.size() != 1) {
        return usageError("unpack", "unpack: give one package");
    }
    if (args.output.empty()) {
        return usageError("unpack", "unpack: the output folder is missing (-d DIR)");
    }
    const std::string &path = args.positional[0];
    Unpacker unpacker;
    unpacker.dir = args.output;
    const bool madeDir = mkdir(unpacker.dir.c_str(), 0777) == 0;
    if (!madeDir && errno != EEXIST) {
        error("%s: cannot make the folder: %s", unpacker.dir.c_str(), strerror(errno));
        return kExitOutput;
    }
    // Nothing is left of a run that fails: no pending image, no renamed one, no folder made for it.
    std::vector<std::string> renamed;
    const auto undo = [&]() {
        unpacker.files.clear();
        for (PendingFile &file : unpacker.pending) {
            file.discard();
        }
        for (const std::string &done : renamed) {
            unlink(done.c_str());
        }
        if (madeDir) {
            rmdir(unpacker.dir.c_str());
        }
    };
    int parts = 0;
    const int rc = extract(args, path, &unpacker, parts);
    if (rc != kExitOk) {
        undo();
        return rc;
    }
    for (PendingFile &file : unpacker.files) {
        if (!file.commit()) {
            error("%s: cannot write: %s", file.path().c_str(), strerror(errno));
            undo();
            return kExitOutput;
        }
        renamed.push_back(file.path());
    }
    for (const std::string &done : renamed) {
        printf("%s\n", done.c_str());
    }
    return kExitOk;
}

} // namespace

int main(int argc, char **argv) {
    // A file-size limit then shows as a failed write (EFBIG) that is reported, not as a signal.
    signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) {
        fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        fputs(kMainHelp, stdout);
        return kExitOk;
    }
    struct Entry {
        const char *name;
        Command command;
        const char *help;
        int (*run)(const Args &);
    };
    static const Entry entries[] = {
        {"pack", Command::Pack, kPackHelp, cmdPack},
        {"info", Command::Info, kInfoHelp, cmdInfo},
        {"verify", Command::Verify, kVerifyHelp, cmdVerify},
        {"unpack", Command::Unpack, kUnpackHelp, cmdUnpack},
    };
    for (const Entry &e : entries) {
        if (name != e.name) {
            continue;
        }
        Args args;
        const int rc = parseArgs(e.command, e.name, argc - 2, argv + 2, args);
        if (rc != 0) {
            return rc;
        }
        if (args.help) {
            printf("%s\nKey options:\n%s", e.help, kKeyHelp);
            return kExitOk;
        }
        return e.run(args);
    }
    return usageError(nullptr, "unknown command '%s'", name.c_str());
}
