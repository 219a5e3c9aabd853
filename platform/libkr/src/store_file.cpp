#include "store_file.h"

#include "store_format.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

// The pieces one after the other, in one call where the kernel takes them all at once.
bool WritePieces(int fd, std::initializer_list<std::string_view> pieces) {
    constexpr std::size_t kMaxPieces = 8;
    if (pieces.size() <= kMaxPieces) {
        iovec iov[kMaxPieces];
        std::size_t total = 0, n = 0;
        for (const std::string_view piece : pieces) {
            iov[n].iov_base = const_cast<char *>(piece.data());
            iov[n++].iov_len = piece.size();
            total += piece.size();
        }
        ssize_t done;
        while ((done = writev(fd, iov, static_cast<int>(n))) < 0 && errno == EINTR) {
        }
        if (done < 0) return false;
        if (static_cast<std::size_t>(done) == total) return true;
        // A short write: the rest piece by piece, from where it stopped.
        auto skip = static_cast<std::size_t>(done);
        for (const std::string_view piece : pieces) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            if (!WriteAll(fd, piece.data() + skip, piece.size() - skip)) return false;
            skip = 0;
        }
        return true;
    }
    for (const std::string_view piece : pieces) {
        if (!WriteAll(fd, piece.data(), piece.size())) return false;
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

bool TryLock(int fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// A wait for the lock in the kernel, bounded from outside. flock has no timeout, and a signal to
// interrupt it would disturb the caller's own, so a helper thread blocks in flock while the
// caller waits on it with a deadline. Waiting in the kernel is what keeps writers fair: polling
// loses, time and again, to a writer that takes the lock back the moment it let it go.
struct LockWait {
    std::mutex mutex;
    std::condition_variable done_cv;
    int fd = -1;
    bool done = false;
    bool abandoned = false;  // the caller gave up: the helper lets go of the lock itself
    int error = 0;
};

void *WaitForLock(void *arg) {
    auto *handed = static_cast<std::shared_ptr<LockWait> *>(arg);
    const std::shared_ptr<LockWait> wait = std::move(*handed);
    delete handed;
    int rc;
    while ((rc = flock(wait->fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    const int error = rc == 0 ? 0 : errno;
    std::lock_guard<std::mutex> hold(wait->mutex);
    wait->done = true;
    wait->error = error;
    if (wait->abandoned) {
        // A lock that nobody waits for any more. Unlocked before the close: a child forked
        // meanwhile shares the open file, and the close alone would leave the lock to it.
        if (rc == 0) flock(wait->fd, LOCK_UN);
        close(wait->fd);
        wait->fd = -1;
    }
    wait->done_cv.notify_one();
    return nullptr;
}

// Starts the helper, detached and with every signal blocked, so that none of the caller's
// signals is handled on it. False with errno set when no thread can be made.
bool StartLockWait(const std::shared_ptr<LockWait> &wait) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    auto *handed = new std::shared_ptr<LockWait>(wait);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, WaitForLock, handed);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete handed;
        errno = rc;
        return false;
    }
    return true;
}

// A file of 2 GiB or more, which a 32-bit program cannot open without large-file offsets.
std::string TooLarge() {
    return "too large (2 GiB or more; a store holds at most " + std::to_string(kStoreSizeMax) +
           " bytes)";
}

}  // namespace

bool ResolveStorePath(const std::string &path, std::string *real, std::string *unusable) {
    std::string current = path;
    for (int links = 0; links <= kLinksMax; ++links) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) {
            // EOVERFLOW: a file too large for this program's offsets, so not a link.
            if (errno != ENOENT && errno != EOVERFLOW) return false;
            *real = current;  // a store to be made, or a link to one
            if (unusable != nullptr) *unusable = errno == EOVERFLOW ? TooLarge() : "";
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            *real = current;
            if (unusable != nullptr) *unusable = S_ISREG(st.st_mode) ? "" : "not a regular file";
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
        const int err = errno;
        if (err == EOVERFLOW) {
            *why = TooLarge();
            return LoadStatus::kUnreadable;
        }
        // A socket cannot be opened at all (ENXIO): say what is wrong with it.
        struct stat st {};
        *why = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)
                   ? "not a regular file"
                   : std::strerror(err);
        return LoadStatus::kUnreadable;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *why = errno == EOVERFLOW ? TooLarge() : std::strerror(errno);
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

StoreLock::~StoreLock() {
    // Explicitly, for the same reason as in WaitForLock: a child forked while the lock was held
    // keeps the open file, and with it the lock, for as long as it lives.
    if (fd_.get() >= 0) flock(fd_.get(), LOCK_UN);
}

bool StoreLock::Acquire(const std::string &store_path, unsigned wait_ms) {
    const std::string lock_path = store_path + ".lock";
    // Read-only is all flock needs, so a lock file made by one user serves every user who may
    // write the folder.
    // Without blocking: a FIFO put in its place would hold the open for ever, past any wait.
    UniqueFd fd(open(lock_path.c_str(),
                     O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644));
    if (fd.get() < 0) {
        // A device on a file system mounted nodev, or a socket, cannot be opened at all: say
        // what it is rather than why the open failed.
        const int err = errno;
        struct stat st {};
        errno = lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) &&
                        !S_ISDIR(st.st_mode)
                    ? kErrLockNotRegular
                    : err;
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = kErrLockNotRegular;
        return false;
    }
    if (TryLock(fd.get())) {
        fd_.Reset(fd.Release());
        return true;
    }
    if (errno != EWOULDBLOCK) return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    auto wait = std::make_shared<LockWait>();
    wait->fd = fd.get();
    if (!StartLockWait(wait)) return false;
    fd.Release();  // the helper's until it is done
    std::unique_lock<std::mutex> hold(wait->mutex);
    if (!wait->done_cv.wait_until(hold, deadline, [&] { return wait->done; })) {
        wait->abandoned = true;
        errno = ETIMEDOUT;
        return false;
    }
    if (wait->error != 0) {
        close(wait->fd);
        errno = wait->error;
        return false;
    }
    fd_.Reset(wait->fd);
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

bool ReplaceStore(const std::string &path, std::initializer_list<std::string_view> text,
                  std::string *kept, std::string *failed) {
    const std::string tmp = path + ".tmp";
    *failed = tmp;
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY;
    UniqueFd fd(open(tmp.c_str(), kFlags, 0644));
    if (fd.get() < 0) {
        // A writer killed earlier may have left its temporary file (or anything else under its
        // name, which O_EXCL never follows); only the lock holder gets here.
        if (errno != EEXIST || unlink(tmp.c_str()) != 0) return false;
        fd.Reset(open(tmp.c_str(), kFlags, 0644));
        if (fd.get() < 0) return false;
    }
    if (!WritePieces(fd.get(), text) || fsync(fd.get()) != 0 || !fd.Close()) {
        SavedErrno keep;
        unlink(tmp.c_str());
        return false;
    }
    if (kept != nullptr && !KeepCopy(path, kept)) {
        SavedErrno keep;
        *failed = path + ".damaged";
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        SavedErrno keep;
        *failed = path;
        unlink(tmp.c_str());
        return false;
    }
    failed->clear();
    // The new store is in place; a directory that cannot be flushed only weakens durability.
    UniqueFd dir(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
    return true;
}

}  // namespace kr
