// The store file on disk: reading it whole, the writers' lock, and the atomic replacement.
//
// Beside the store "<store>" the service keeps "<store>.lock" (held by every writer for its whole
// read-modify-write), "<store>.tmp" (the next store while it is being written; only the lock
// holder touches it) and, after a damaged store was replaced, "<store>.damaged".
#pragma once

#include <string>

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

// Reads the whole store file into text. Never blocks on a special file put in its place.
LoadStatus LoadStore(const std::string &path, std::string *text, std::string *why);

// Exclusive lock of the store's writers, released when the object goes.
class StoreLock {
public:
    // False with errno set when the lock file cannot be opened or locked.
    bool Acquire(const std::string &store_path);

private:
    UniqueFd fd_;
};

// Puts text in place as the new store: written to the temporary file, flushed, then renamed
// over the store, and the directory flushed so the rename survives a power cut. With
// keep_damaged the current store is first moved to "<store>.damaged". Call with the lock held.
// False with errno set on failure; the store is then unchanged.
bool ReplaceStore(const std::string &path, const std::string &text, bool keep_damaged);

}  // namespace kr
