#include "store_file.h"

#include "store_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {
namespace {

bool WriteAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Keeps errno of the failure across the clean-up calls that follow it.
class SavedErrno {
public:
    SavedErrno() : saved_(errno) {}
    ~SavedErrno() { errno = saved_; }
    SavedErrno(const SavedErrno &) = delete;
    SavedErrno &operator=(const SavedErrno &) = delete;

private:
    int saved_;
};

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) close(fd_);
}

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

bool UniqueFd::Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
}

LoadStatus LoadStore(const std::string &path, std::string *text, std::string *why) {
    text->clear();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return LoadStatus::kMissing;
        *why = std::strerror(errno);
        return LoadStatus::kUnreadable;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *why = std::strerror(errno);
        return LoadStatus::kUnreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return LoadStatus::kUnreadable;
    }
    // One byte past the limit is enough for the parser to refuse an oversized store.
    const std::size_t limit = kStoreSizeMax + 1;
    const auto expected = static_cast<unsigned long long>(st.st_size);
    text->resize(expected < limit ? static_cast<std::size_t>(expected) + 1 : limit);
    std::size_t used = 0;
    while (used < text->size()) {
        const ssize_t n = read(fd.get(), &(*text)[used], text->size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            *why = std::strerror(errno);
            text->clear();
            return LoadStatus::kUnreadable;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used == text->size() && text->size() < limit) {
            text->resize(std::min(limit, text->size() * 2));
        }
    }
    text->resize(used);
    return LoadStatus::kOk;
}

bool StoreLock::Acquire(const std::string &store_path) {
    const std::string lock_path = store_path + ".lock";
    UniqueFd fd(
        open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
    if (fd.get() < 0) return false;
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    fd_.Reset(fd.Release());
    return true;
}

bool ReplaceStore(const std::string &path, const std::string &text, bool keep_damaged) {
    const std::string tmp = path + ".tmp";
    // A writer killed earlier may have left its temporary file; only the lock holder gets here.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644));
    if (fd.get() < 0) return false;
    if (!WriteAll(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0 || !fd.Close()) {
        SavedErrno keep;
        unlink(tmp.c_str());
        return false;
    }
    if (keep_damaged) {
        const std::string damaged = path + ".damaged";
        if (rename(path.c_str(), damaged.c_str()) != 0 && errno != ENOENT) {
            SavedErrno keep;
            unlink(tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        SavedErrno keep;
        unlink(tmp.c_str());
        return false;
    }
    // The new store is in place; a directory that cannot be flushed only weakens durability.
    UniqueFd dir(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
    return true;
}

}  // namespace kr
