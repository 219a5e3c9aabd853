// The three calls of the property service.
#include "kr/property.h"

#include "store_file.h"
#include "store_format.h"

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define KR_EXPORT extern "C" __attribute__((visibility("default")))

static_assert(kr::kValueLenMax == KR_PROPERTY_VALUE_LEN_MAX, "value limit of the header");
static_assert(kr::kKeyLenMax == KR_PROPERTY_KEY_LEN_MAX, "key limit of the header");

namespace {

std::string StorePath() {
    const char *path = std::getenv("KR_PROPERTY_STORE");
    return path != nullptr && path[0] != '\0' ? path : KR_PROPERTY_STORE_DEFAULT;
}

// A bad store is worth one line on standard error per process, not one per call.
std::atomic<bool> g_reported{false};

__attribute__((format(printf, 1, 2))) void ReportOnce(const char *fmt, ...) {
    if (g_reported.exchange(true)) return;
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

enum class StoreState { kReadable, kUnreadable, kDamaged };

// The store as it is now, parsed. Unreadable and damaged stores come back with no entries.
struct Snapshot {
    std::string text;
    std::vector<kr::Entry> entries;
};

StoreState ReadStore(const std::string &path, Snapshot *snap) {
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
    kr::ParseError err{};
    if (!kr::ParseStore(snap->text, &snap->entries, &err)) {
        snap->entries.clear();
        char where[32] = "";
        if (err.line != 0) std::snprintf(where, sizeof where, " at line %u", err.line);
        ReportOnce("libkr: property store %s does not parse: %s%s; it reads as empty and is kept "
                   "as %s.damaged when a property is set\n",
                   path.c_str(), err.what, where, path.c_str());
        return StoreState::kDamaged;
    }
    return StoreState::kReadable;
}

// Copies at most limit bytes of text and its NUL into out.
int CopyCut(char *out, std::string_view text, std::size_t limit) {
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
    ReadStore(StorePath(), &snap);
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
    const std::string path = StorePath();
    kr::StoreLock lock;
    if (!lock.Acquire(path)) return -1;

    Snapshot snap;
    const StoreState state = ReadStore(path, &snap);
    if (state == StoreState::kUnreadable) {
        // What cannot be read cannot be carried over; replacing it would lose it.
        errno = EIO;
        return -1;
    }
    if (state == StoreState::kReadable) {
        const std::size_t i = kr::LowerBound(snap.entries, key);
        // Unchanged values cost no flash write.
        const bool present = i < snap.entries.size() && snap.entries[i].key == key;
        if (present && snap.entries[i].value == value) {
            return 0;
        }
    } else {
        snap.text.clear();
    }
    const std::string next = kr::WithProperty(snap.text, snap.entries, key, value);
    return kr::ReplaceStore(path, next, state == StoreState::kDamaged) ? 0 : -1;
}

KR_EXPORT int property_list(kr_property_fn fn, void *cookie) {
    if (fn == nullptr) return -1;
    Snapshot snap;
    if (ReadStore(StorePath(), &snap) != StoreState::kReadable) return -1;
    char key[kr::kKeyLenMax + 1];
    char value[kr::kValueLenMax + 1];
    for (const kr::Entry &e : snap.entries) {
        CopyCut(key, e.key, kr::kKeyLenMax);
        CopyCut(value, e.value, kr::kValueLenMax);
        fn(key, value, cookie);
    }
    return 0;
}
