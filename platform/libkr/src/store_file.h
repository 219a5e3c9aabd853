// The store file on disk: reading it whole, the writers' lock, and the atomic replacement.
//
// Beside the store "<store>" the service keeps "<store>.lock" (held by every writer for its whole
// read-modify-write), "<store>.tmp" (the next store while it is being written; only the lock
// holder touches it) and, for every store not in the service's form that a write replaced, one
// copy of it: "<store>.damaged", then "<store>.damaged.1", "<store>.damaged.2" and so on.
//
// "<store>" here is the file the store path finally names: a store path that is a symbolic link
// is followed, so that every name of one store takes the same lock and updates the same file.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kr {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd);
    // Closes now and reports whether close succeeded (a write error can surface only here).
    bool Close();

private:
    int fd_;
};

enum class LoadStatus {
    kOk,          // text holds the whole file
    kMissing,     // no store yet: an empty one
    kUnreadable,  // why names the system error
};

// The file that path names once symbolic links in its last component are followed; it need not
// exist yet. False with errno set when a link cannot be read or there are too many (ELOOP).
// With unusable non-null, *unusable says why what stands there cannot be a store, or "" when it
// can (a regular file, or nothing yet), from the same look at it: a writer checks that before it
// makes anything beside the store.
bool ResolveStorePath(const std::string &path, std::string *real,
                      std::string *unusable = nullptr);

// Reads the whole store file into text. Never blocks on a special file put in its place.
LoadStatus LoadStore(const std::string &path, std::string *text, std::string *why);

// errno-like code of StoreLock::Acquire: no errno says "not a regular file".
constexpr int kErrLockNotRegular = -2;

// Exclusive lock of the store's writers, released when the object goes.
class StoreLock {
public:
    StoreLock() = default;
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

    // Waits at most wait_ms for the lock. False with errno set when the lock file cannot be
    // opened or locked; ETIMEDOUT when another writer held it all that time, kErrLockNotRegular
    // when something other than a regular file stands at its name.
    bool Acquire(const std::string &store_path, unsigned wait_ms);

private:
    UniqueFd fd_;
};

// Puts text (its pieces one after the other, so that an update need not be copied into one
// block first) in place as the new store: written to the temporary file, flushed, then renamed
// over the store, and the directory flushed so the rename survives a power cut. With kept
// non-null the current store is first kept, whole, under the first free name of its copies
// (a hard link, so the store never goes missing and no copy is ever overwritten), and *kept names
// it. Call with the lock held and path resolved. False with errno set on failure, and *failed
// naming the file the failing call was made on (the temporary file, the copy or the store);
// the store is then unchanged.
bool ReplaceStore(const std::string &path, std::initializer_list<std::string_view> text,
                  std::string *kept, std::string *failed);

}  // namespace kr
