/*
 * Turns store text into sorted entries and back, and builds the text for an update. ParseStore
 * cuts the text into lines, checks each through LineFault and records departures from the regular
 * form through Note. LowerBound and WithProperty rely on the order it establishes, and
 * WithProperty also on the byte offsets it stores. Entries own no bytes, so the text they were
 * parsed from must outlive them.
 */
#include "store_format.h"

#include <algorithm>

namespace kr {
namespace {

bool IsControl(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20, so UTF-8
    // text would be refused without the cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), IsControl);
}

// Why a line cannot be taken, or null when it can.
const char *LineFault(std::string_view body, std::string_view *key, std::string_view *value) {
    // The first '=' splits the line: "a=b=c" is key "a" with value "b=c". Hence a value may
    // contain '=' and a key may not.
    const std::size_t eq = body.find('=');
    if (eq == std::string_view::npos) return "no '=' after the key";
    *key = body.substr(0, eq);
    *value = body.substr(eq + 1);
    if (key->empty()) return "empty key";
    if (key->size() > kKeyLenMax) return "key too long";
    if (value->size() > kValueLenMax) return "value too long";
    if (HasControl(*key) || HasControl(*value)) return "control character";
    return nullptr;
}

// count points at one of the report's own counters. Every fault is counted, but only the first
// keeps its line and phrase.
void Note(ParseReport *report, unsigned *count, unsigned line, const char *what) {
    ++*count;
    if (report->what == nullptr) {
        report->line = line;
        report->what = what;
    }
}

}  // namespace

bool IsValidKey(std::string_view key) {
    return !key.empty() && key.size() <= kKeyLenMax && !HasControl(key) &&
           key.find('=') == std::string_view::npos;
}

bool IsValidValue(std::string_view value) {
    return value.size() <= kValueLenMax && !HasControl(value);
}

void ParseStore(std::string_view text, std::vector<Entry> *out, ParseReport *report) {
    out->clear();
    *report = ParseReport{};
    // The search starts at index kStoreSizeMax - 1, so the text kept, line feed included, never
    // exceeds the limit. Without a line feed there, nothing is kept.
    if (text.size() > kStoreSizeMax) {
        // What lies past the last whole line within the limit is not read; a line cut in two
        // must not pass for a shorter value.
        const std::size_t nl = text.rfind('\n', kStoreSizeMax - 1);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
        Note(report, &report->skipped, 0, "larger than the service ever writes");
    }
    bool in_order = true;
    std::size_t pos = 0;
    unsigned line = 0;
    while (pos < text.size()) {
        ++line;
        std::size_t nl = text.find('\n', pos);
        const bool complete = nl != std::string_view::npos;
        if (!complete) nl = text.size();
        std::string_view body = text.substr(pos, nl - pos);
        const std::size_t begin = pos;
        // Moved on before the checks, so that the continue paths below still advance.
        pos = complete ? nl + 1 : nl;

        // Stripped before LineFault, which would refuse the CR as a control character. A line of
        // CR LF alone thus counts as blank.
        const bool crlf = !body.empty() && body.back() == '\r';
        if (crlf) body.remove_suffix(1);
        if (body.empty()) {
            Note(report, &report->irregular, line, "blank line");
            continue;
        }
        std::string_view key, value;
        if (const char *fault = LineFault(body, &key, &value)) {
            Note(report, &report->skipped, line, fault);
            continue;
        }
        if (crlf) Note(report, &report->irregular, line, "CR LF line end");
        if (!complete) Note(report, &report->irregular, line, "no line feed at the end");
        // Comparing with the last taken entry is enough: if each key is greater than the one
        // before, the whole list is sorted and free of duplicates.
        if (!out->empty() && !(out->back().key < key)) {
            in_order = false;
            Note(report, &report->irregular, line,
                 out->back().key == key ? "duplicate key" : "keys out of order");
        }
        out->push_back({key, value, begin, pos});
    }
    if (in_order) return;
    // Sorted by key, each key's lines in file order; of a duplicate key the last line wins,
    // as the line added last is the one meant.
    std::stable_sort(out->begin(), out->end(),
                     [](const Entry &a, const Entry &b) { return a.key < b.key; });
    std::vector<Entry> unique;
    unique.reserve(out->size());
    // The stable sort leaves equal keys in file order, so overwriting keeps the last. Lines a=1,
    // b=2, a=3 sort to a=1, a=3, b=2 and end as a=3, b=2.
    for (const Entry &e : *out) {
        if (!unique.empty() && unique.back().key == e.key) {
            unique.back() = e;
        } else {
            unique.push_back(e);
        }
    }
    out->swap(unique);
}

std::string StoreText(const std::vector<Entry> &entries) {
    std::size_t size = 0;
    // The 2 covers '=' and the line feed.
    for (const Entry &e : entries) size += e.key.size() + e.value.size() + 2;
    std::string text;
    text.reserve(size);
    for (const Entry &e : entries) {
        text.append(e.key);
        text.push_back('=');
        text.append(e.value);
        text.push_back('\n');
    }
    return text;
}

std::size_t LowerBound(const std::vector<Entry> &entries, std::string_view key) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                     [](const Entry &e, std::string_view k) { return e.key < k; });
    return static_cast<std::size_t>(it - entries.begin());
}

std::string WithProperty(std::string_view text, const std::vector<Entry> &entries,
                         std::string_view key, std::string_view value) {
    const std::size_t i = LowerBound(entries, key);
    const bool replace = i < entries.size() && entries[i].key == key;
    // In "a=1\nc=3\n", setting b finds i = 1 and cut = resume = 4, so the line goes in before c.
    // Setting c gives cut = 4 and resume = 8, which drops the old line. A key above all others is
    // appended at the end.
    const std::size_t cut = i < entries.size() ? entries[i].begin : text.size();
    const std::size_t resume = replace ? entries[i].end : cut;

    std::string next;
    next.reserve(text.size() - (resume - cut) + key.size() + value.size() + 2);
    next.append(text.substr(0, cut));
    next.append(key);
    next.push_back('=');
    next.append(value);
    next.push_back('\n');
    next.append(text.substr(resume));
    return next;
}

}  // namespace kr
