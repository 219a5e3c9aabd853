#include "store_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// From pos on, the first place where the text may hold a control character or '=', a word at
// a time: a store is mostly plain text between them. A byte below n (n <= 128) sets its high bit
// in below(), through its borrow, and no byte does when none is below n, so no such byte is ever
// skipped; the caller looks at the bytes from there one by one.
std::size_t SkipPlainWords(std::string_view text, std::size_t pos) {
    using Word = unsigned long;
    constexpr Word kOnes = ~Word(0) / 255;  // 0x01 in every byte
    constexpr Word kHigh = kOnes * 0x80;
    constexpr auto below = [](Word x, unsigned n) { return (x - kOnes * n) & ~x & kHigh; };
    while (text.size() - pos >= sizeof(Word)) {
        Word w;
        std::memcpy(&w, text.data() + pos, sizeof w);
        if ((below(w, 0x20) | below(w ^ (kOnes * 0x7f), 1) | below(w ^ (kOnes * '='), 1)) != 0) break;
        pos += sizeof w;
    }
    return pos;
}

// A line of a store as one pass over it finds it: where it ends (its '\n', or the text's end),
// where its first '=' is and where its first control character other than the '\n' is, all as
// positions in the text, npos for none.
struct LineScan {
    std::size_t end;
    std::size_t eq = std::string_view::npos;
    std::size_t control = std::string_view::npos;
};

// Byte by byte from pos, skipping plain words.
LineScan ScanLineFrom(std::string_view text, std::size_t pos, LineScan scan) {
    while (pos < text.size()) {
        pos = SkipPlainWords(text, pos);
        if (pos == text.size()) break;
        const char c = text[pos];
        if (!IsControl(c)) {
            if (c == '=' && scan.eq == std::string_view::npos) scan.eq = pos;
        } else if (c == '\n') {
            scan.end = pos;
            return scan;
        } else if (scan.control == std::string_view::npos) {
            scan.control = pos;
        }
        ++pos;
    }
    scan.end = text.size();
    return scan;
}

// Inlined, as LineFault below: both run once for every line of every store read.
__attribute__((always_inline)) inline LineScan ScanLine(std::string_view text, std::size_t pos) {
    LineScan scan;
#if defined(__SSE2__)
    // 16 bytes at a time where the build may use SSE2 (x86; the host build of this file asks for
    // it): the block's control characters and '=' signs as bit masks, looked at bit by bit only
    // where there are any.
    const __m128i last_control = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i equals = _mm_set1_epi8('=');
    for (; text.size() - pos >= 16; pos += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + pos));
        unsigned controls = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x), _mm_cmpeq_epi8(x, del))));
        unsigned before_end = 0xffffu;  // the bits of this line
        bool ends = false;
        for (; controls != 0; controls &= controls - 1) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(controls));
            if (text[pos + bit] == '\n') {
                before_end = (1u << bit) - 1;
                scan.end = pos + bit;
                ends = true;
                break;
            }
            if (scan.control == std::string_view::npos) scan.control = pos + bit;
        }
        if (scan.eq == std::string_view::npos) {
            const unsigned eqs =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, equals))) & before_end;
            if (eqs != 0) scan.eq = pos + static_cast<unsigned>(__builtin_ctz(eqs));
        }
        if (ends) return scan;
    }
#endif
    return ScanLineFrom(text, pos, scan);
}

// Why a line cannot be taken, or null when it can; eq is where its first '=' is (npos for none)
// and control whether it holds a control character.
__attribute__((always_inline)) inline const char *LineFault(std::string_view body, std::size_t eq,
                                                            bool control, std::string_view *key,
                                                            std::string_view *value) {
    if (eq == std::string_view::npos) return "no '=' after the key";
    *key = body.substr(0, eq);
    *value = body.substr(eq + 1);
    if (key->empty()) return "empty key";
    if (key->size() > kKeyLenMax) return "key too long";
    if (value->size() > kValueLenMax) return "value too long";
    if (control) return "control character";
    return nullptr;
}

// a < b in unsigned byte order, as string_view's operator< but a word at a time and without a
// call of memcmp for each line: neighbouring keys of a store share most of their bytes.
__attribute__((always_inline)) inline bool KeyBefore(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    using Word = std::uint32_t;
    for (; n - i >= sizeof(Word); i += sizeof(Word)) {
        Word x, y;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        // The first byte that differs decides; in memory order it is the lowest one.
        if (x != y) return __builtin_bswap32(x) < __builtin_bswap32(y);
    }
#endif
    for (; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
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

namespace {

// Reads the lines of a store: take(entry) for each line that holds a property, in file order,
// with the faults noted in report. Returns whether the keys were strictly ascending.
template <typename Take>
bool ReadLines(std::string_view text, ParseReport *report, Take take) {
    *report = ParseReport{};
    if (text.size() > kStoreSizeMax) {
        // What lies past the last whole line within the limit is not read; a line cut in two
        // must not pass for a shorter value.
        const std::size_t nl = text.rfind('\n', kStoreSizeMax - 1);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
        Note(report, &report->skipped, 0, "larger than the service ever writes");
    }
    bool in_order = true;
    std::string_view last;  // the key of the line taken last
    bool any = false;
    std::size_t pos = 0;
    unsigned line = 0;
    while (pos < text.size()) {
        ++line;
        // Every byte of a store passes here once: the line's end, its first '=' and its first
        // control character in one pass.
        const LineScan scan = ScanLine(text, pos);
        const std::size_t nl = scan.end;
        const std::size_t eq = scan.eq == std::string_view::npos ? scan.eq : scan.eq - pos;
        const std::size_t control =
            scan.control == std::string_view::npos ? scan.control : scan.control - pos;
        const bool complete = nl < text.size();
        std::string_view body = text.substr(pos, nl - pos);
        const std::size_t begin = pos;
        pos = complete ? nl + 1 : nl;

        const bool crlf = !body.empty() && body.back() == '\r';
        if (crlf) body.remove_suffix(1);
        if (body.empty()) {
            Note(report, &report->irregular, line, "blank line");
            continue;
        }
        std::string_view key, value;
        // The CR of a CR LF end is the one control character a line may have.
        if (const char *fault = LineFault(body, eq, control < body.size(), &key, &value)) {
            Note(report, &report->skipped, line, fault);
            continue;
        }
        if (crlf) Note(report, &report->irregular, line, "CR LF line end");
        if (!complete) Note(report, &report->irregular, line, "no line feed at the end");
        if (any && !KeyBefore(last, key)) {
            in_order = false;
            Note(report, &report->irregular, line, last == key ? "duplicate key" : "keys out of order");
        }
        any = true;
        last = key;
        take(Entry{key, value, begin, pos});
    }
    return in_order;
}

}  // namespace

bool FindInStore(std::string_view text, std::string_view key, std::vector<Entry> *out,
                 ParseReport *report) {
    out->clear();
    bool found = false;
    Entry near{};
    // In a store of the service's form the keys ascend: the first one not below key is the one.
    ReadLines(text, report, [&](const Entry &e) {
        if (!found && !KeyBefore(e.key, key)) {
            near = e;
            found = true;
        }
    });
    if (!report->Clean()) return false;
    if (found) out->push_back(near);
    return true;
}

void ParseStore(std::string_view text, std::vector<Entry> *out, ParseReport *report) {
    out->clear();
    // Room for lines of 32 bytes or more: a store of the service's is read without the vector
    // moving, and the pages of what is not used are never touched.
    out->reserve(std::min(text.size(), kStoreSizeMax) / 32 + 16);
    const bool in_order = ReadLines(text, report, [out](const Entry &e) { out->push_back(e); });
    if (in_order) return;
    // Sorted by key, each key's lines in file order; of a duplicate key the last line wins,
    // as the line added last is the one meant.
    std::stable_sort(out->begin(), out->end(),
                     [](const Entry &a, const Entry &b) { return a.key < b.key; });
    std::vector<Entry> unique;
    unique.reserve(out->size());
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

Update UpdateFor(std::string_view text, const std::vector<Entry> &entries, std::string_view key,
                 std::string_view value) {
    const std::size_t i = LowerBound(entries, key);
    const bool replace = i < entries.size() && entries[i].key == key;
    const std::size_t cut = i < entries.size() ? entries[i].begin : text.size();
    const std::size_t resume = replace ? entries[i].end : cut;

    Update update;
    update.before = text.substr(0, cut);
    update.line.reserve(key.size() + value.size() + 2);
    update.line.append(key);
    update.line.push_back('=');
    update.line.append(value);
    update.line.push_back('\n');
    update.after = text.substr(resume);
    return update;
}

std::string WithProperty(std::string_view text, const std::vector<Entry> &entries,
                         std::string_view key, std::string_view value) {
    const Update update = UpdateFor(text, entries, key, value);
    std::string next;
    next.reserve(update.size());
    next.append(update.before);
    next.append(update.line);
    next.append(update.after);
    return next;
}

}  // namespace kr
