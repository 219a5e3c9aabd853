// Fuzz target: the property store's text form, as libkr reads and rewrites it.
//   input: a "key=value" line, a NUL, then a store text (no NUL: the whole input is the store)
//
// Beyond the sanitizers it checks what property_set and the readers rely on: the parse is sorted
// and unique, holds only valid properties and agrees with a plain reader, line for line and fault
// for fault; the service's form of it reads back clean and the same; a clean text is exactly that
// form, and the one-key reader finds in it what the whole parse finds; and setting the line's
// property on it (as property_set does) gives a clean store with that value and every other
// property unchanged.
#include "store_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "store_fuzz: %s\n", what);
    std::abort();
}

// The reader as plainly as it can be written, a line at a time and a byte at a time, for the
// real one, which goes many bytes at a time, to agree with.
void ReferenceParse(std::string_view text, std::vector<kr::Entry> *out, kr::ParseReport *report) {
    out->clear();
    *report = kr::ParseReport{};
    auto note = [report](unsigned *count, unsigned line, const char *what) {
        ++*count;
        if (report->what == nullptr) {
            report->line = line;
            report->what = what;
        }
    };
    if (text.size() > kr::kStoreSizeMax) return;  // not made by this target: inputs are small
    bool in_order = true;
    unsigned line = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        ++line;
        std::size_t nl = text.find('\n', pos);
        const bool complete = nl != std::string_view::npos;
        if (!complete) nl = text.size();
        std::string_view body = text.substr(pos, nl - pos);
        const std::size_t begin = pos;
        pos = complete ? nl + 1 : nl;
        const bool crlf = !body.empty() && body.back() == '\r';
        if (crlf) body.remove_suffix(1);
        if (body.empty()) {
            note(&report->irregular, line, "blank line");
            continue;
        }
        const std::size_t eq = body.find('=');
        const char *fault = nullptr;
        if (eq == std::string_view::npos) {
            fault = "no '=' after the key";
        } else if (eq == 0) {
            fault = "empty key";
        } else if (eq > kr::kKeyLenMax) {
            fault = "key too long";
        } else if (body.size() - eq - 1 > kr::kValueLenMax) {
            fault = "value too long";
        } else {
            for (const char c : body) {
                const auto u = static_cast<unsigned char>(c);
                if (u < 0x20 || u == 0x7f) fault = "control character";
            }
        }
        if (fault != nullptr) {
            note(&report->skipped, line, fault);
            continue;
        }
        const std::string_view key = body.substr(0, eq), value = body.substr(eq + 1);
        if (crlf) note(&report->irregular, line, "CR LF line end");
        if (!complete) note(&report->irregular, line, "no line feed at the end");
        if (!out->empty() && !(out->back().key < key)) {
            in_order = false;
            note(&report->irregular, line, out->back().key == key ? "duplicate key" : "keys out of order");
        }
        out->push_back({key, value, begin, pos});
    }
    if (in_order) return;
    std::stable_sort(out->begin(), out->end(),
                     [](const kr::Entry &a, const kr::Entry &b) { return a.key < b.key; });
    std::vector<kr::Entry> unique;
    for (const kr::Entry &e : *out) {
        if (!unique.empty() && unique.back().key == e.key) {
            unique.back() = e;
        } else {
            unique.push_back(e);
        }
    }
    out->swap(unique);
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
    std::vector<kr::Entry> expected;
    kr::ParseReport expected_report;
    ReferenceParse(text, &expected, &expected_report);
    Check(Same(entries, expected), "the reader disagrees with the plain one");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Check(entries[i].begin == expected[i].begin && entries[i].end == expected[i].end,
              "the reader puts a line elsewhere than the plain one");
    }
    Check(report.skipped == expected_report.skipped && report.irregular == expected_report.irregular &&
              report.line == expected_report.line &&
              (report.what == expected_report.what ||
               std::strcmp(report.what, expected_report.what) == 0),
          "the reader reports other faults than the plain one");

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
    // A call about one key reads only its part of a store in the service's form.
    std::vector<kr::Entry> near;
    kr::ParseReport near_report;
    Check(kr::FindInStore(text, key, &near, &near_report) == report.Clean(),
          "the one-key reader takes another store for the service's form");
    if (report.Clean()) {
        const std::size_t i = kr::LowerBound(entries, key);
        Check(near.size() == (i < entries.size() ? 1u : 0u) &&
                  (near.empty() || (near[0].key == entries[i].key && near[0].begin == entries[i].begin &&
                                    near[0].end == entries[i].end)),
              "the one-key reader finds another entry");
    }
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
