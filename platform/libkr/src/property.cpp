// The three calls of the property service.
#include "kr/property.h"

#include "store_file.h"
#include "store_format.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Gives the calls C linkage and keeps them exported even when the library is built with hidden
// visibility.
#define KR_EXPORT extern "C" __attribute__((visibility("default")))

// property_get writes up to kValueLenMax bytes and a NUL into the caller's buffer, so a caller
// that sizes it from the header's macro relies on both numbers being equal.
static_assert(kr::kValueLenMax == KR_PROPERTY_VALUE_LEN_MAX, "value limit of the header");
static_assert(kr::kKeyLenMax == KR_PROPERTY_KEY_LEN_MAX, "key limit of the header");

namespace {

// How long a writer waits for another one before it gives up.
constexpr unsigned kLockWaitMsDefault = 10000;

std::string StorePath() {
    const char *path = std::getenv("KR_PROPERTY_STORE");
    // An empty variable counts as unset. Nothing is cached, so a change of the environment takes
    // effect at the next call.
    return path != nullptr && path[0] != '\0' ? path : KR_PROPERTY_STORE_DEFAULT;
}

unsigned LockWaitMs() {
    const char *text = std::getenv("KR_PROPERTY_LOCK_WAIT_MS");
    if (text == nullptr || text[0] == '\0') return kLockWaitMsDefault;
    char *end = nullptr;
    // strtoul tells overflow apart from a real result only through errno, which it does not clear
    // itself.
    errno = 0;
    const unsigned long ms = std::strtoul(text, &end, 10);
    // Takes a whole number up to 3600000: "250" gives 250 and "0" leaves no time to wait, while
    // "250x", "-5" and "3600001" fall back to the default. The sign has its own test because
    // strtoul accepts it and wraps the result.
    if (errno != 0 || *end != '\0' || text[0] == '-' || ms > 3600000ul) return kLockWaitMsDefault;
    return static_cast<unsigned>(ms);
}

__attribute__((format(printf, 1, 2))) void Report(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

// A bad store is worth one line on standard error per process, not one per call.
std::atomic<bool> g_reported{false};

__attribute__((format(printf, 1, 2))) void ReportOnce(const char *fmt, ...) {
    // The exchange sets the flag and reads its old value in one step, so of several threads
    // failing together one prints. All messages sent through here share the flag.
    if (g_reported.exchange(true)) return;
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

enum class StoreState {
    kReadable,    // in the service's form, or missing
    kIrregular,   // read, but not all of it as the service writes it
    kUnreadable,  // no entries; must never be replaced
};

// The store as it is now, parsed.
struct Snapshot {
    std::string text;
    std::vector<kr::Entry> entries;  // all of them, or those a call about one key needs
};

// The store as it is now; with key, only what a call about that key needs of its entries (see
// kr::FindInStore), as long as the store is in the service's form.
StoreState ReadStore(const std::string &path, Snapshot *snap, const char *key = nullptr) {
    std::string why;
    switch (kr::LoadStore(path, &snap->text, &why)) {
    case kr::LoadStatus::kMissing:
        return StoreState::kReadable;
    case kr::LoadStatus::kUnreadable:
        ReportOnce("libkr: cannot read property store %s: %s\n", path.c_str(), why.c_str());
        return StoreState::kUnreadable;
    case kr::LoadStatus::kOk:
        break;
    }
    kr::ParseReport report;
    if (key != nullptr && kr::FindInStore(snap->text, key, &snap->entries, &report)) {
        return StoreState::kReadable;
    }
    kr::ParseStore(snap->text, &snap->entries, &report);
    if (report.Clean()) return StoreState::kReadable;
    char where[32] = "";
    if (report.line != 0) std::snprintf(where, sizeof where, " at line %u", report.line);
    ReportOnce("libkr: property store %s is not as the service writes it (%u line(s) left out, "
               "%u irregular; first%s: %s); the rest reads as usual, and the whole file is kept "
               "beside it when a property is set\n",
               path.c_str(), report.skipped, report.irregular, where, report.what);
    return StoreState::kIrregular;
}

// Copies at most limit bytes of text and its NUL into out.
int CopyCut(char *out, std::string_view text, std::size_t limit) {
    // out must have room for limit + 1 bytes. With a limit of 91, a text of 120 bytes is cut to
    // 91, the NUL goes to out[91] and 91 is returned.
    const std::size_t n = text.size() < limit ? text.size() : limit;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace

KR_EXPORT int property_get(const char *key, char *value, const char *default_value) {
    if (value == nullptr) return -1;
    const std::string_view fallback = default_value != nullptr ? default_value : "";
    if (key == nullptr || !kr::IsValidKey(key)) {
        return CopyCut(value, fallback, kr::kValueLenMax);
    }
    Snapshot snap;
    ReadStore(StorePath(), &snap, key);
    const std::size_t i = kr::LowerBound(snap.entries, key);
    if (i < snap.entries.size() && snap.entries[i].key == key) {
        return CopyCut(value, snap.entries[i].value, kr::kValueLenMax);
    }
    return CopyCut(value, fallback, kr::kValueLenMax);
}

KR_EXPORT int property_set(const char *key, const char *value) {
    if (key == nullptr || value == nullptr || !kr::IsValidKey(key) || !kr::IsValidValue(value)) {
        errno = EINVAL;
        return -1;
    }
    const std::string named = StorePath();
    // Every name of the store writes, and locks, the file it finally names.
    std::string path, unusable;
    if (!kr::ResolveStorePath(named, &path, &unusable)) {
        const int err = errno;
        ReportOnce("libkr: cannot read property store %s: %s\n", named.c_str(),
                   std::strerror(err));
        errno = err;
        return -1;
    }
    // Refused before its lock file is made: nothing is left beside what cannot be a store.
    if (!unusable.empty()) {
        ReportOnce("libkr: cannot read property store %s: %s\n", path.c_str(), unusable.c_str());
        errno = EIO;
        return -1;
    }
    const unsigned wait_ms = LockWaitMs();
    kr::StoreLock lock;
    if (!lock.Acquire(path, wait_ms)) {
        const int err = errno;
        if (err == ETIMEDOUT) {
            Report("libkr: property store %s is locked by another writer; gave up after %u ms\n",
                   path.c_str(), wait_ms);
        } else if (err == kr::kErrLockNotRegular) {
            Report("libkr: cannot lock property store %s: %s.lock is not a regular file\n",
                   path.c_str(), path.c_str());
            errno = EIO;
            return -1;
        } else {
            Report("libkr: cannot lock property store %s: %s.lock: %s\n", path.c_str(),
                   path.c_str(), std::strerror(err));
        }
        errno = err;
        return -1;
    }

    Snapshot snap;
    const StoreState state = ReadStore(path, &snap, key);
    if (state == StoreState::kUnreadable) {
        // What cannot be read cannot be carried over; replacing it would lose it.
        errno = EIO;
        return -1;
    }
    const std::size_t i = kr::LowerBound(snap.entries, key);
    // Unchanged values cost no flash write.
    const bool present = i < snap.entries.size() && snap.entries[i].key == key;
    if (present && snap.entries[i].value == value) return 0;

    // Written out in the service's form when it is not; the original goes aside whole first.
    std::string regular;
    std::vector<kr::Entry> regular_entries;
    if (state == StoreState::kIrregular) {
        regular = kr::StoreText(snap.entries);
        kr::ParseReport report;
        kr::ParseStore(regular, &regular_entries, &report);
    }
    const bool irregular = state == StoreState::kIrregular;
    const kr::Update update = kr::UpdateFor(irregular ? std::string_view(regular) : snap.text,
                                            irregular ? regular_entries : snap.entries, key, value);
    if (update.size() > kr::kStoreSizeMax) {
        // The reader would refuse such a store as damaged.
        Report("libkr: property store %s would grow past %zu bytes; %s is not set\n",
               path.c_str(), kr::kStoreSizeMax, key);
        errno = EFBIG;
        return -1;
    }
    std::string kept, failed;
    if (!kr::ReplaceStore(path, {update.before, update.line, update.after},
                          irregular ? &kept : nullptr, &failed)) {
        const int err = errno;
        if (failed == path) {
            Report("libkr: cannot write property store %s: %s\n", path.c_str(), std::strerror(err));
        } else {
            Report("libkr: cannot write property store %s: %s: %s\n", path.c_str(), failed.c_str(),
                   std::strerror(err));
        }
        errno = err;
        return -1;
    }
    if (!kept.empty()) {
        Report("libkr: property store %s was kept as %s\n", path.c_str(), kept.c_str());
    }
    return 0;
}

KR_EXPORT int property_list(kr_property_fn fn, void *cookie) {
    if (fn == nullptr) return -1;
    Snapshot snap;
    if (ReadStore(StorePath(), &snap) == StoreState::kUnreadable) return -1;
    // The snapshot is this call's own: each key and value is ended in place, on the '=' and the
    // line end after it, and handed on without a copy. Entries never overlap, and the parse
    // holds only keys and values within the limits.
    char *text = &snap.text[0];
    for (const kr::Entry &e : snap.entries) {
        const auto key = static_cast<std::size_t>(e.key.data() - snap.text.data());
        const auto value = static_cast<std::size_t>(e.value.data() - snap.text.data());
        text[key + e.key.size()] = '\0';
        text[value + e.value.size()] = '\0';
    }
    for (const kr::Entry &e : snap.entries) fn(e.key.data(), e.value.data(), cookie);
    return 0;
}
