// Fuzz target: the property store's text form, as libkr reads and rewrites it.
//   input: a "key=value" line, a NUL, then a store text (no NUL: the whole input is the store)
//
// Beyond the sanitizers it checks what property_set and the readers rely on: the parse is sorted
// and unique and holds only valid properties; the service's form of it reads back clean and the
// same; a clean text is exactly that form; and setting the line's property on it (as property_set
// does) gives a clean store with that value and every other property unchanged.
#include "store_format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "store_fuzz: %s\n", what);
    std::abort();
}

bool Same(const std::vector<kr::Entry> &a, const std::vector<kr::Entry> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view line = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
    const std::string text(nul == std::string_view::npos ? input : input.substr(nul + 1));

    std::vector<kr::Entry> entries;
    kr::ParseReport report;
    kr::ParseStore(text, &entries, &report);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Check(kr::IsValidKey(entries[i].key), "a key the store refuses was read");
        Check(kr::IsValidValue(entries[i].value), "a value the store refuses was read");
        Check(i == 0 || entries[i - 1].key < entries[i].key, "keys not strictly ascending");
    }
    Check(report.Clean() || report.what != nullptr, "a fault without its name");

    const std::string regular = kr::StoreText(entries);
    std::vector<kr::Entry> again;
    kr::ParseReport again_report;
    kr::ParseStore(regular, &again, &again_report);
    Check(again_report.Clean(), "the service's own form reads as irregular");
    Check(Same(entries, again), "the service's own form reads back different");
    if (report.Clean()) Check(regular == text, "a clean store is not in the service's form");

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return 0;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (!kr::IsValidKey(key) || !kr::IsValidValue(value)) return 0;
    const std::string next = kr::WithProperty(regular, again, key, value);
    std::vector<kr::Entry> after;
    kr::ParseStore(next, &after, &again_report);
    Check(again_report.Clean(), "an update leaves an irregular store");
    const std::size_t at = kr::LowerBound(after, key);
    Check(at < after.size() && after[at].key == key && after[at].value == value,
          "an update lost its value");
    std::vector<kr::Entry> others;
    for (const kr::Entry &e : again) {
        if (e.key != key) others.push_back(e);
    }
    after.erase(after.begin() + static_cast<std::ptrdiff_t>(at));
    Check(Same(others, after), "an update changed another property");
    return 0;
}
