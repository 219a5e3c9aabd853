// fwpack: error reports and the files it writes.
#include "fwpack.h"

#include "fault.h"
#include "pending_files.h"
#include "tool_files.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwpack {

// Indexed by part, in the same order as kPartOption: entry 1 is "kernel.bin" here and "--kernel"
// there. A new part needs its entry at the same place in both.
const char *const kImageFile[FW_PART_COUNT] = {"uboot.bin", "kernel.bin", "rootfs.bin", "app.bin",
                                               "extend.bin"};
const char *const kPartOption[FW_PART_COUNT] = {"--uboot", "--kernel", "--rootfs", "--app",
                                                "--extend"};

// stdout is flushed first so that, when both streams go to one place, the message follows the
// output printed before it.
void error(const char *format, ...) {
    fflush(stdout);
    fputs("fwpack: ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments from the third on against the format in the second.
int usageError(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));
// With the command "unpack" the hint reads "Try 'fwpack unpack --help'."; with null it reads "Try
// 'fwpack --help'.". The exit code is returned so that a caller can report and return in one
// statement.
int usageError(const char *command, const char *format, ...) {
    fputs("fwpack: ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, "\nTry 'fwpack %s--help'.\n", command ? (std::string(command) + " ").c_str() : "");
    return kExitUsage;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. On false errno
// holds the cause, and part of the data may already be written.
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

// Creates the temporary file beside the resolved target. On false the cause is in errno, which may
// be one of the program's own codes; reasonOf has words for those.
bool PendingFile::open(const std::string &name, mode_t mode) {
    name_ = name;
    mode_t there = 0;
    const int err = toolfiles::output_place(name.c_str(), final_, there);
    if (err != 0) {
        errno = err == toolfiles::kNotRegular ? (S_ISDIR(there) ? EISDIR : kNotRegularFile)
                : err == toolfiles::kDanglingLink ? kDanglingLink
                                                  : err;
        return false;
    }
    const size_t slash = final_.rfind('/');
    // "out.bin" gives "./.out.bin.XXXXXX". For "/out.bin" the folder part is empty and the pattern
    // becomes "/.out.bin.XXXXXX", still in the root.
    const std::string dir = slash == std::string::npos ? "." : final_.substr(0, slash);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    std::string pattern = dir + "/." + base + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd;
    {
        // Entered before a signal can come between the file's creation and its entry.
        toolfiles::HoldSignals hold;
        fd = mkostemp(buf.data(), O_CLOEXEC);
        if (fd >= 0) {
            slot_ = trackPending(buf.data());
        }
    }
    if (fd < 0) {
        return false;
    }
    fd_ = Fd(fd);
    temp_ = buf.data();
    // mkstemp makes the file private; give it the permissions an ordinary new file gets.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, mode & ~mask);
    return true;
}

// Syncs and closes the data but leaves the temporary name, so place comes after this has
// succeeded. EINVAL means that the file does not support syncing and is not counted as a failure.
bool PendingFile::finish() {
    if (fsync(fd_.get()) != 0 && errno != EINVAL) {
        const int err = errno;
        fd_.reset();
        errno = err;
        return false;
    }
    return fd_.closeChecked() == 0;
}

// On failure the temporary name and its slot are kept, so discard can still remove the file. On
// success both are cleared, and a later discard does not touch the placed file.
bool PendingFile::place() {
    toolfiles::HoldSignals hold; // renamed and left in one step
    if (rename(temp_.c_str(), final_.c_str()) != 0) {
        return false;
    }
    untrackPending(slot_);
    slot_ = -1;
    temp_.clear();
    return true;
}

void PendingFile::discard() {
    fd_.reset();
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    untrackPending(slot_);
    slot_ = -1;
}

Mapped::~Mapped() {
    if (addr != MAP_FAILED) {
        // The guard goes before the mapping: once unmapped, the addresses may be reused, and a
        // fault there would be blamed on this file.
        unguardMapping(addr);
        munmap(addr, size);
    }
}

bool Mapped::map(int fd, size_t length, int prot, const std::string &changedLine) {
    addr = mmap(nullptr, length, prot, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
        return false;
    }
    size = length;
    // The line is completed now because the SIGBUS handler only writes out prepared text. With a
    // full guard table the mapping is still used, unguarded.
    guardMapping(addr, size, "fwpack: " + changedLine);
    return true;
}

namespace {

const char *kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "not a file";
}

} // namespace

// Judges the file by its open descriptor, so the st handed back describes the very file that will
// be read. O_NONBLOCK keeps a FIFO without a writer from blocking the open.
InputOpen openInput(const std::string &path, Fd &fd, struct stat &st, std::string &reason) {
    fd = Fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // Saved first, since the stat below may overwrite errno.
        const int err = errno;
        // A socket cannot be opened at all (ENXIO): say what it is rather than the errno.
        if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            reason = kindOf(st.st_mode);
            return InputOpen::NotRegular;
        }
        reason = strerror(err);
        return InputOpen::OpenFailed;
    }
    if (fstat(fd.get(), &st) != 0) {
        reason = strerror(errno);
        return InputOpen::OpenFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = kindOf(st.st_mode);
        fd.reset();
        return InputOpen::NotRegular;
    }
    // Reads of a regular file never block; the flag is dropped all the same.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return InputOpen::Ok;
}

// The program's own codes are handled before strerror, which has no words for them.
const char *reasonOf(int err) {
    switch (err) {
    case kNotRegularFile:
        return "not a regular file";
    case kDanglingLink:
        return "a symbolic link to a missing file";
    case kIsThePackage:
        return "it is the package being unpacked";
    default:
        return strerror(err);
    }
}

} // namespace fwpack
