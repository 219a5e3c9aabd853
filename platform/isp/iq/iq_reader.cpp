// The stand-in's IQ text reader: cfg_open, cfg_close, preparsing and cfg_getfieldstr.
//
// preparsing takes the whole text in one pass: it joins continued lines, notes every item line
// (name, value text, the physical line it starts on) and marks the table's items present in the
// parse-information table. cfg_getfieldstr then converts one item's noted value text; nothing is
// read from the stream again, so a whole parse is linear in the size of the text.
//
// Accepted: what the dump writes (CR LF line ends, a backslash before the line end continuing the
// line, table rows in braces, "0x" hexadecimal, negative decimals) and LF line ends. A value that
// does not fit its item's type, count or shape is refused for that item alone.

#include "iq_internal.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct IqText {
    struct Line {
        std::string_view name;
        uint32_t valueOff;  // into `logical` when joined, else into `raw`
        uint32_t valueLen;
        uint32_t line;
        int state;
        const char *reason;
        bool replaced;      // a later line of the same name took its place
        bool joined;        // continued over several physical lines: the text is in `logical`
    };
    std::string raw;
    std::string logical;  // continued lines joined; never reallocated once filled

    std::string_view value(const Line &l) const
    {
        return std::string_view((l.joined ? logical : raw).data() + l.valueOff, l.valueLen);
    }
    std::vector<Line> lines;                                  // item lines in text order
    std::vector<int32_t> lineOfItem;                          // table index -> line, or -1
    std::unordered_map<std::string_view, uint32_t> otherLines; // names not in the table -> line
    std::vector<uint32_t> unknown;                            // lines of names not in the table
    uint32_t cursor = 0;  // reads usually follow the text's order: the next line to try first
};

namespace {

constexpr uint32_t kHandleMagic = 0x49514346; // "FCQI"

using iq::ElementType;
using iq::Shape;

bool readAll(FILE *f, std::string &out)
{
    constexpr size_t kChunk = 64 * 1024;
    out.clear();
    for (;;) {
        const size_t have = out.size();
        if (have >= IQ_TEXT_MAX_BYTES + 1)
            return false;
        out.resize(have + kChunk);
        const size_t n = std::fread(&out[have], 1, kChunk, f);
        out.resize(have + n);
        if (n < kChunk)
            return !std::ferror(f) && out.size() <= IQ_TEXT_MAX_BYTES;
    }
}

// Item names of the table as they appear in the text, to mark presence. Built again only when
// the table's name pointers have changed since the last pre-pass.
struct TableNames {
    std::unordered_map<std::string_view, int> index;
    std::vector<std::string_view> byItem; // text name of each item ("" when it has none)
    std::vector<const char *> pointers;

    // The item of this text name, trying `guess` first (texts follow the table's order).
    int find(std::string_view name, int guess) const
    {
        if (guess >= 0 && guess < DBG_ITEM_COUNT && byItem[static_cast<size_t>(guess)] == name)
            return guess;
        const auto it = index.find(name);
        return it == index.end() ? -1 : it->second;
    }
};

const TableNames &tableNames()
{
    static TableNames t;
    bool same = t.pointers.size() == DBG_ITEM_COUNT;
    for (int k = 0; same && k < DBG_ITEM_COUNT; ++k)
        same = t.pointers[static_cast<size_t>(k)] == Dbg_Items[k].name;
    if (same)
        return t;
    t.index.clear();
    t.index.reserve(DBG_ITEM_COUNT * 2);
    t.pointers.assign(DBG_ITEM_COUNT, nullptr);
    t.byItem.assign(DBG_ITEM_COUNT, std::string_view());
    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        const char *n = Dbg_Items[k].name;
        t.pointers[static_cast<size_t>(k)] = n;
        if (!n)
            continue;
        const size_t len = std::strlen(n);
        if (len > 4) {
            t.byItem[static_cast<size_t>(k)] = std::string_view(n + 4, len - 4);
            t.index.emplace(t.byItem[static_cast<size_t>(k)], k);
        }
    }
    return t;
}

// Value of each character as a hexadecimal digit, or 0xff.
struct HexDigits {
    unsigned char v[256];
    constexpr HexDigits() : v()
    {
        for (int c = 0; c < 256; ++c)
            v[c] = c >= '0' && c <= '9' ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0xff;
    }
};
constexpr HexDigits kHex;

// Reads one element at p: a decimal with an optional "-", or "0x"/"0X" and hexadecimal digits.
// It ends at `end`, ',' or '}'.
const char *parseElement(const char *p, const char *end, const ElementType &t, int64_t &v,
                         const char *&reason)
{
    constexpr int64_t kCap = int64_t(1) << 40; // far beyond any 32-bit value; stops overflow
    bool neg = false;
    if (p < end && *p == '-') {
        neg = true;
        ++p;
    }
    int64_t x = 0;
    const char *digits;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        if (neg) {
            reason = "negative hexadecimal value";
            return nullptr;
        }
        p += 2;
        digits = p;
        for (; p < end; ++p) {
            const unsigned d = kHex.v[static_cast<unsigned char>(*p)];
            if (d > 15)
                break;
            x = x * 16 + d;
            if (x > kCap) {
                reason = "value out of range for its type";
                return nullptr;
            }
        }
    } else {
        digits = p;
        for (; p < end; ++p) {
            const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
            if (d > 9)
                break;
            x = x * 10 + d;
            if (x > kCap) {
                reason = "value out of range for its type";
                return nullptr;
            }
        }
    }
    if (p == digits || (p < end && *p != ',' && *p != '}')) {
        reason = "not a number";
        return nullptr;
    }
    if (neg)
        x = -x;
    if (x < t.min || x > t.max) {
        reason = "value out of range for its type";
        return nullptr;
    }
    v = x;
    return p;
}

void putElement(unsigned char *out, unsigned width, int64_t v)
{
    // little-endian on every target of this tree
    const uint32_t x = static_cast<uint32_t>(v);
    switch (width) {
    case 1: out[0] = static_cast<unsigned char>(x); break;
    case 2: { const uint16_t h = static_cast<uint16_t>(x); std::memcpy(out, &h, 2); break; }
    default: std::memcpy(out, &x, 4); break;
    }
}

// `n` elements separated by ",", from p; stops after the last one.
const char *parseRun(const char *p, const char *end, const ElementType &t, uint64_t n,
                     unsigned char *out, const char *&reason)
{
    for (uint64_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (p == end || *p != ',') {
                reason = "too few elements";
                return nullptr;
            }
            ++p;
        }
        int64_t v;
        p = parseElement(p, end, t, v, reason);
        if (!p)
            return nullptr;
        putElement(out + i * t.width, t.width, v);
    }
    return p;
}

// Converts a value text into the value buffer. Returns false with a reason when it does not fit.
bool decode(std::string_view text, uint32_t type, uint32_t count, unsigned char *out,
            const char *&reason)
{
    const ElementType t = iq::elementType(type);
    if (t.shape != Shape::Single && t.shape != Shape::List && t.shape != Shape::Table) {
        reason = "type not readable";
        return false;
    }
    if (iq::valueBytes(type, count) > IQ_VALUE_BUFFER_SIZE) {
        reason = "value larger than the value buffer";
        return false;
    }
    const char *p = text.data();
    const char *end = p + text.size();
    const uint64_t n = iq::elementCount(type, count);

    if (t.shape == Shape::Single) {
        std::memset(out, 0, t.fieldBytes);
        p = parseRun(p, end, t, 1, out, reason);
    } else if (t.shape == Shape::List) {
        if (n > 0)
            p = parseRun(p, end, t, n, out, reason);
    } else {
        uint32_t rows, cols;
        iq::tableShape(count, rows, cols);
        if (n == 0) {
            // A table without elements is written as its closing brace alone.
            if (text != "}") {
                reason = "table of no element must be \"}\"";
                return false;
            }
            return true;
        }
        for (uint32_t r = 0; r < rows && p; ++r) {
            if (r > 0) {
                if (p == end || *p != ',') {
                    reason = "too few rows";
                    return false;
                }
                ++p;
            }
            if (p == end || *p != '{') {
                reason = "row does not start with \"{\"";
                return false;
            }
            ++p;
            p = parseRun(p, end, t, cols, out + static_cast<uint64_t>(r) * cols * t.width, reason);
            if (!p)
                return false;
            if (p == end || *p != '}') {
                reason = "row does not end with \"}\" after its columns";
                return false;
            }
            ++p;
        }
    }
    if (!p)
        return false;
    if (p != end) {
        reason = t.shape == Shape::Table ? "more rows than the table has" : "too many elements";
        return false;
    }
    return true;
}

IqText *textOf(CfgHandle *h)
{
    return h && h->magic == kHandleMagic ? h->text : nullptr;
}

CfgHandle *newHandle(FILE *f, bool owns)
{
    auto *h = static_cast<CfgHandle *>(std::calloc(1, sizeof(CfgHandle)));
    if (!h)
        return nullptr;
    h->magic = kHandleMagic;
    h->stream = f;
    h->ownsStream = owns;
    h->text = new IqText;
    return h;
}

} // namespace

extern "C" {

CfgHandle *cfg_open(const char *path, const char *mode)
{
    if (!path || !mode)
        return nullptr;
    // A text is a regular file: a FIFO or a device would block the open, or never end.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    FILE *f = std::fopen(path, mode);
    if (!f)
        return nullptr;
    CfgHandle *h = newHandle(f, true);
    if (!h) {
        std::fclose(f);
        return nullptr;
    }
    // A text is read whole and written line by line: one large buffer saves most system calls.
    // (stdio takes the size only together with a buffer of the caller's.)
    constexpr size_t kStreamBuffer = 64 * 1024;
    h->buffer = static_cast<char *>(std::malloc(kStreamBuffer));
    if (h->buffer)
        std::setvbuf(f, h->buffer, _IOFBF, kStreamBuffer);
    return h;
}

CfgHandle *cfg_open_stream(FILE *f)
{
    return f ? newHandle(f, false) : nullptr;
}

int cfg_close(CfgHandle *h)
{
    if (!h || h->magic != kHandleMagic)
        return -1;
    int rc = 0;
    if (h->ownsStream && h->stream && std::fclose(h->stream) != 0)
        rc = -1;
    std::free(h->buffer); // only after the stream that used it is closed
    delete h->text;
    h->magic = 0;
    std::free(h);
    return rc;
}

int preparsing(CfgHandle *h)
{
    IqText *t = textOf(h);
    if (!t || !h->stream)
        return -1;
    t->lines.clear();
    t->lineOfItem.assign(DBG_ITEM_COUNT, -1);
    t->otherLines.clear();
    t->unknown.clear();
    t->logical.clear();
    t->cursor = 0;
    if (!readAll(h->stream, t->raw)) {
        t->raw.clear();
        return -1;
    }
    h->pos = static_cast<int32_t>(t->raw.size());

    const TableNames &names = tableNames();
    int guess = 0;
    const std::string &raw = t->raw;
    t->logical.reserve(raw.size()); // joined lines are never longer than the text
    t->lines.reserve(raw.size() / 32 + 16);
    const size_t size = raw.size();
    size_t i = 0;
    uint32_t physical = 1;
    while (i < size) {
        const uint32_t startLine = physical;
        // One physical line is used where it lies; continued lines are joined into `logical`.
        const char *lineStart = raw.data() + i;
        size_t begin = t->logical.size();
        bool joined = false;
        size_t lineLen = 0;
        for (;;) {
            const void *nl = std::memchr(raw.data() + i, '\n', size - i);
            const size_t lineEnd = nl ? static_cast<const char *>(nl) - raw.data() : size;
            size_t contentEnd = lineEnd;
            if (contentEnd > i && raw[contentEnd - 1] == '\r')
                --contentEnd;
            const bool continued = contentEnd > i && raw[contentEnd - 1] == '\\';
            if (continued)
                --contentEnd;
            const size_t from = i;
            i = nl ? lineEnd + 1 : size;
            if (nl)
                ++physical;
            if (!joined && (!continued || i >= size)) {
                lineLen = contentEnd - from; // the common case: a line of its own
                break;
            }
            joined = true;
            t->logical.append(raw, from, contentEnd - from);
            if (!continued || i >= size)
                break;
        }
        if (joined) {
            lineStart = t->logical.data() + begin;
            lineLen = t->logical.size() - begin;
        } else {
            begin = static_cast<size_t>(lineStart - raw.data());
        }
        const std::string_view line(lineStart, lineLen);
        if (line.empty() || line[0] == '[') {
            if (joined)
                t->logical.resize(begin);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == 0 || eq == std::string_view::npos) {
            if (joined)
                t->logical.resize(begin);
            continue;
        }
        const std::string_view name = line.substr(0, eq);
        const uint32_t at = static_cast<uint32_t>(t->lines.size());
        t->lines.push_back(IqText::Line{name, static_cast<uint32_t>(begin + eq + 1),
                                        static_cast<uint32_t>(line.size() - eq - 1), startLine,
                                        IQ_ITEM_UNREAD, nullptr, false, joined});
        // Every item line can be read by name; a later line of the same name replaces the
        // earlier one.
        int32_t *slot;
        const int k = names.find(name, guess);
        if (k >= 0) {
            guess = k + 1;
            slot = &t->lineOfItem[static_cast<size_t>(k)];
            if (Dbg_Parse_Info) {
                Dbg_Parse_Info[k].reader = startLine;
                Dbg_Parse_Info[k].present = 1;
            }
        } else {
            auto ins = t->otherLines.emplace(name, at);
            if (ins.second)
                t->unknown.push_back(at);
            slot = nullptr;
            if (!ins.second) {
                t->lines[ins.first->second].replaced = true;
                ins.first->second = at;
            }
        }
        if (slot) {
            if (*slot >= 0)
                t->lines[static_cast<uint32_t>(*slot)].replaced = true;
            *slot = static_cast<int32_t>(at);
        }
    }
    return 0;
}

namespace {

// The line that holds an item of this name, or null.
IqText::Line *findLine(IqText *t, std::string_view name)
{
    if (t->cursor < t->lines.size()) {
        IqText::Line &next = t->lines[t->cursor];
        if (!next.replaced && next.name == name) {
            ++t->cursor;
            return &next;
        }
    }
    int32_t at = -1;
    const int k = tableNames().find(name, -1);
    if (k >= 0 && !t->lineOfItem.empty()) {
        at = t->lineOfItem[static_cast<size_t>(k)];
    } else {
        const auto other = t->otherLines.find(name);
        if (other != t->otherLines.end())
            at = static_cast<int32_t>(other->second);
    }
    if (at < 0)
        return nullptr;
    t->cursor = static_cast<uint32_t>(at) + 1;
    return &t->lines[static_cast<uint32_t>(at)];
}

} // namespace

int cfg_getfieldstr(int zero, const char *name, void *value, uint32_t count, uint32_t type,
                    CfgHandle *h)
{
    (void)zero;
    IqText *t = textOf(h);
    if (!t || !name || !value)
        return 0;
    IqText::Line *line = findLine(t, std::string_view(name));
    if (!line)
        return 0;
    const char *reason = nullptr;
    const std::string_view text = t->value(*line);
    if (!decode(text, type, count, static_cast<unsigned char *>(value), reason)) {
        line->state = IQ_ITEM_REFUSED;
        line->reason = reason;
        return -1;
    }
    line->state = IQ_ITEM_LOADED;
    line->reason = nullptr;
    return 1;
}

int iq_text_item(CfgHandle *h, const char *textName, IqTextItem *out)
{
    IqText *t = textOf(h);
    if (!t || !textName || !out)
        return -1;
    *out = IqTextItem{};
    const uint32_t cursor = t->cursor;
    const IqText::Line *line = findLine(t, std::string_view(textName));
    t->cursor = cursor;
    if (!line)
        return 0;
    out->state = line->state;
    out->line = line->line;
    out->reason = line->reason;
    out->value = t->value(*line).data();
    out->valueLen = line->valueLen;
    return 0;
}

uint32_t iq_text_unknown_count(CfgHandle *h)
{
    IqText *t = textOf(h);
    return t ? static_cast<uint32_t>(t->unknown.size()) : 0;
}

int iq_text_unknown(CfgHandle *h, uint32_t i, const char **name, uint32_t *nameLen, uint32_t *line)
{
    IqText *t = textOf(h);
    if (!t || i >= t->unknown.size() || !name || !nameLen || !line)
        return -1;
    const IqText::Line &l = t->lines[t->unknown[i]];
    *name = l.name.data();
    *nameLen = static_cast<uint32_t>(l.name.size());
    *line = l.line;
    return 0;
}

} // extern "C"
