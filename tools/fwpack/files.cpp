// fwpack: error reports and the files it writes.
#include "fwpack.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwpack {

const char *const kImageFile[FW_PART_COUNT] = {"uboot.bin", "kernel.bin", "rootfs.bin", "app.bin",
                                               "extend.bin"};
const char *const kPartOption[FW_PART_COUNT] = {"--uboot", "--kernel", "--rootfs", "--app",
                                                "--extend"};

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

bool PendingFile::open(const std::string &finalPath) {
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

bool PendingFile::commit() {
    if (fd_.closeChecked() != 0 || rename(temp_.c_str(), final_.c_str()) != 0) {
        return false;
    }
    temp_.clear();
    return true;
}

void PendingFile::discard() {
    fd_.reset();
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
}

} // namespace fwpack
