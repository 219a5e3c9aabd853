#include "store_file.h"

#include "store_format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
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

// As the kernel resolves a path: more links than this in a row is a loop.
constexpr int kLinksMax = 40;
// Copies of replaced stores: "<store>.damaged" and ".damaged.1" up to this number.
constexpr unsigned kKeptCopiesMax = 9999;

std::int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

bool ResolveStorePath(const std::string &path, std::string *real) {
    std::string current = path;
    for (int links = 0; links <= kLinksMax; ++links) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            *real = current;  // a store to be made, or a link to one
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            *real = current;
            return true;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(current.c_str(), &target[0], target.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        target.resize(static_cast<std::size_t>(n));
        current = target[0] == '/' ? target : DirectoryOf(current) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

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

bool StoreLock::Acquire(const std::string &store_path, unsigned wait_ms) {
    const std::string lock_path = store_path + ".lock";
    // Read-only is all flock needs, so a lock file made by one user serves every user who may
    // write the folder.
    UniqueFd fd(
        open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
    if (fd.get() < 0) return false;
    const std::int64_t deadline = MonotonicMs() + wait_ms;
    unsigned pause_ms = 1;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        const std::int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // Short pauses at first, as most updates take a few milliseconds.
        SleepMs(std::min<unsigned>(pause_ms, static_cast<unsigned>(left)));
        pause_ms = std::min(pause_ms * 2, 16u);
    }
    fd_.Reset(fd.Release());
    return true;
}

namespace {

// A second name for the store under the first free copy name; link never replaces a file.
bool KeepCopy(const std::string &path, std::string *kept) {
    for (unsigned n = 0; n <= kKeptCopiesMax; ++n) {
        std::string name = path + ".damaged";
        if (n > 0) name += "." + std::to_string(n);
        if (link(path.c_str(), name.c_str()) == 0) {
            *kept = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

}  // namespace

bool ReplaceStore(const std::string &path, const std::string &text, std::string *kept) {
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
    if (kept != nullptr && !KeepCopy(path, kept)) {
        SavedErrno keep;
        unlink(tmp.c_str());
        return false;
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
