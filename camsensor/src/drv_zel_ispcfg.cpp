// IQ text: parse with version check, and the debug dump.
//
// The platform reads the text and owns the item table, the store and the parameter block; this
// module drives the reader over the table item by item, publishes the scratch table the reader
// fills, enforces the major-version rule, and is the writer of the text format.

#include "quorel/ispcfg.h"

#include "isp_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int32_t IQ_ERR_CODE = 0;
int32_t ZEL_IQ_ERR_CODE = 0;
}

namespace {

// The parameter table this library was built against; only its major number is checked.
constexpr char kTableVersion[] = "4.6";

constexpr int kVersionItem = 2;   // the third item of the table holds the text's major version
constexpr int kVersionCfgId = 2;  // ... under this configuration identifier
constexpr uint32_t kTypeSectionMarker = 19;
constexpr uint32_t kParseInfoBytes = DBG_ITEM_COUNT * sizeof(Dbg_Parse_Entry);
static_assert(kParseInfoBytes == 9584, "parse-information table");

// The platform's records are opaque here: libquorel reads the fields it needs by byte offset.
FILE *handleStream(CfgHandle *h)
{
    FILE *f;
    std::memcpy(&f, reinterpret_cast<unsigned char *>(h) + CFG_HANDLE_STREAM_OFFSET, sizeof f);
    return f;
}

void rewindHandle(CfgHandle *h, FILE *f)
{
    std::fseek(f, 0, SEEK_SET);
    const int32_t zero = 0;
    std::memcpy(reinterpret_cast<unsigned char *>(h) + CFG_HANDLE_POS_OFFSET, &zero, sizeof zero);
}

const unsigned char *parameterBlock()
{
    CameraInfo *info = libcamera_GetCameraInfo(nullptr);
    if (!info)
        return nullptr;
    const unsigned char *block;
    std::memcpy(&block, reinterpret_cast<unsigned char *>(info) + CAMERA_INFO_PARAMS_OFFSET,
                sizeof block);
    return block;
}

void logError(const char *func, const char *text)
{
    __android_log_print(6, nullptr, "[%s] %s\n", func, text);
}

} // namespace

extern "C" CfgHandle *ispcfg_open(const char *path, const char *mode)
{
    return cfg_open(path, mode);
}

extern "C" int ispcfg_close(CfgHandle *h)
{
    cfg_close(h);
    return 0;
}

extern "C" int xml_iqfile_VersionCheck(int32_t major)
{
    char text[sizeof kTableVersion];
    std::memcpy(text, kTableVersion, sizeof text);
    // strtok_r: the host may be in the middle of its own strtok walk.
    char *save = nullptr;
    const char *piece = strtok_r(text, ".", &save);
    if (!piece) {
        std::printf("[XML version format error] xml version is %s, should be x.x\n", text);
        return 0;
    }
    return std::strtol(piece, nullptr, 10) == major ? 1 : 0;
}

extern "C" int ispcfg_parse(CfgHandle *h)
{
    // A handle from a failed open (or one without a stream) would be dereferenced below.
    FILE *f = h ? handleStream(h) : nullptr;
    if (!f) {
        logError(__func__, "no open IQ text");
        return ISPCFG_PARSE_FAILED;
    }

    uint32_t valueSize = 0;
    libcamera_GetCameraInfo(&valueSize);
    void *value = IspSysMalloc(valueSize);
    if (!value) {
        logError(__func__, "cannot allocate the value buffer");
        return ISPCFG_PARSE_FAILED;
    }
    auto *info = static_cast<Dbg_Parse_Entry *>(IspSysMalloc(kParseInfoBytes));
    if (!info) {
        logError(__func__, "cannot allocate the parse-information table");
        IspSysFree(value);
        return ISPCFG_PARSE_FAILED;
    }
    std::memset(info, 0, kParseInfoBytes);
    Dbg_Parse_Info = info;

    rewindHandle(h, f);
    preparsing(h);
    rewindHandle(h, f);

    int result = 0;
    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        const Dbg_Item &item = Dbg_Items[k];
        const uint32_t type = item.type & ~DBG_TYPE_HEX_FLAG;
        if (type >= kTypeSectionMarker || info[k].present != 1 || !item.name)
            continue; // not in the text, or nothing the reader reads
        if (strnlen(item.name, 4) < 4)
            continue; // no text name behind a prefix: name + 4 would lie past its end
        if (cfg_getfieldstr(0, item.name + 4, value, item.count, type, h) > 0)
            cfg_setcfgbyenum(item.cfg_id, value);
        // The version is checked once the version item has been through the reader, whatever it
        // delivered: a refused value leaves the one already stored to be checked.
        if (k == kVersionItem) {
            int32_t major = 0;
            cfg_getcfgbyenum(kVersionCfgId, &major);
            if (!xml_iqfile_VersionCheck(major)) {
                std::printf("[error!!!] Version not match!! IQ file major version=%d  XML version=%s\n",
                            major, kTableVersion);
                result = ISPCFG_PARSE_FAILED;
                break;
            }
        }
    }

    Dbg_Parse_Info = nullptr;
    IspSysFree(info);
    IspSysFree(value);
    return result;
}

namespace {

// The writer. Each physical line is built in one fixed buffer on the stack and written with one
// fwrite. The dump formats every element of the table, so the inner loops are specialised per
// element kind and do no per-element bounds checks: the limits below guarantee the fit.
constexpr size_t kLineBytes = 260;
constexpr size_t kBreakAfter = 200;     // a list or table line is broken once it holds more
constexpr size_t kMaxValueChars = 11;   // "-2147483648", "0xFFFFFFFF"
constexpr size_t kMaxNameChars = 240;   // longest text name written; longer items are skipped
// A single value: NAME, "=", the value, CR LF.
static_assert(kMaxNameChars + 1 + kMaxValueChars + 2 <= kLineBytes, "single-value line");
// Before an element a list or table line holds at most kBreakAfter characters (else it is broken
// first); then come the element, "}" "," backslash CR LF at most.
static_assert(kBreakAfter + kMaxValueChars + 5 <= kLineBytes, "list or table line");
// A section header: "[", the name without prefix and suffix, "]", CR LF.
static_assert(kMaxNameChars + 3 <= kLineBytes, "section header");

class Line {
public:
    explicit Line(FILE *f) : f_(f) {}

    char *begin() { return buf_; }

    // Writes buf_ up to end; the next physical line starts at begin().
    void write(const char *end) { std::fwrite(buf_, 1, static_cast<size_t>(end - buf_), f_); }

    // The continuation rule, applied just before an element is added at p.
    char *breakIfLong(char *p)
    {
        if (static_cast<size_t>(p - buf_) > kBreakAfter) {
            p[0] = '\\';
            p[1] = '\r';
            p[2] = '\n';
            write(p + 3);
            return buf_;
        }
        return p;
    }

private:
    FILE *f_;
    char buf_[kLineBytes];
};

// "00" to "99": two decimal digits per division.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline unsigned decimalDigits(uint32_t x)
{
    if (x < 100)
        return x < 10 ? 1 : 2;
    if (x < 10000)
        return x < 1000 ? 3 : 4;
    if (x < 1000000)
        return x < 100000 ? 5 : 6;
    if (x < 100000000)
        return x < 10000000 ? 7 : 8;
    return x < 1000000000 ? 9 : 10;
}

// Writes x in decimal at out; returns the end. The digits are written from the right, two at a
// time.
inline char *putUnsigned(char *out, uint32_t x)
{
    char *end = out + decimalDigits(x);
    char *p = end;
    while (x >= 100) {
        const uint32_t pair = x % 100;
        x /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * pair, 2);
    }
    if (x >= 10)
        std::memcpy(p - 2, kDigitPairs + 2 * x, 2);
    else
        p[-1] = static_cast<char>('0' + x);
    return end;
}

// "%d"
inline char *putSigned(char *out, int32_t v)
{
    if (v >= 0)
        return putUnsigned(out, static_cast<uint32_t>(v));
    *out = '-';
    return putUnsigned(out + 1, 0u - static_cast<uint32_t>(v));
}

// An unsigned byte: at most three digits.
inline char *putByte(char *out, uint32_t x)
{
    if (x < 10) {
        *out = static_cast<char>('0' + x);
        return out + 1;
    }
    if (x < 100) {
        std::memcpy(out, kDigitPairs + 2 * x, 2);
        return out + 2;
    }
    *out = static_cast<char>('0' + x / 100);
    std::memcpy(out + 1, kDigitPairs + 2 * (x % 100), 2);
    return out + 3;
}

// "00" to "FF" (and "00" to "ff"): two hexadecimal digits per step.
struct HexPairs {
    char c[512];
    constexpr explicit HexPairs(const char *digits) : c()
    {
        for (unsigned i = 0; i < 256; ++i) {
            c[2 * i] = digits[i >> 4];
            c[2 * i + 1] = digits[i & 15];
        }
    }
};
constexpr HexPairs kHexUpper("0123456789ABCDEF");
constexpr HexPairs kHexLower("0123456789abcdef");

// "0x%X" / "0x%x": "0x" and the digits without leading zeros ("0x0" for zero).
inline char *putHex(char *out, uint32_t x, const HexPairs &pairs)
{
    out[0] = '0';
    out[1] = 'x';
    const unsigned digits = x ? (35u - static_cast<unsigned>(__builtin_clz(x))) / 4 : 1;
    char *end = out + 2 + digits;
    char *p = end;
    while (x >= 0x100) {
        p -= 2;
        std::memcpy(p, pairs.c + 2 * (x & 0xFF), 2);
        x >>= 8;
    }
    if (x >= 0x10)
        std::memcpy(p - 2, pairs.c + 2 * x, 2);
    else
        p[-1] = pairs.c[2 * x + 1];
    return end;
}

template <typename T> inline T load(const unsigned char *p)
{
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// The element kinds of the value texts; each formats element i of a value into out and returns
// the end of its text.
struct U8Dec {
    static constexpr size_t width = 1;
    static char *put(char *out, const unsigned char *v) { return putByte(out, *v); }
};
struct U16Dec {
    static constexpr size_t width = 2;
    static char *put(char *out, const unsigned char *v) { return putUnsigned(out, load<uint16_t>(v)); }
};
struct S16Dec {
    static constexpr size_t width = 2;
    static char *put(char *out, const unsigned char *v) { return putSigned(out, load<int16_t>(v)); }
};
struct S32Dec {
    static constexpr size_t width = 4;
    static char *put(char *out, const unsigned char *v) { return putSigned(out, load<int32_t>(v)); }
};
struct U32HexLower {
    static constexpr size_t width = 4;
    static char *put(char *out, const unsigned char *v) { return putHex(out, load<uint32_t>(v), kHexLower); }
};
struct U16Hex {
    static constexpr size_t width = 2;
    static char *put(char *out, const unsigned char *v) { return putHex(out, load<uint16_t>(v), kHexUpper); }
};
struct U32Hex {
    static constexpr size_t width = 4;
    static char *put(char *out, const unsigned char *v) { return putHex(out, load<uint32_t>(v), kHexUpper); }
};

// Single value: the value right after "=", then CR LF, in one line.
template <typename K> void writeSingle(Line &line, char *p, const unsigned char *v)
{
    p = K::put(p, v);
    p[0] = '\r';
    p[1] = '\n';
    line.write(p + 2);
}

// List: the elements separated by ",", broken where the line grows long. Every element is
// followed by ","; the last one's is replaced by CR LF.
template <typename K> void writeList(Line &line, char *p, const unsigned char *v, uint32_t count)
{
    if (count == 0) {
        p[0] = '\r';
        p[1] = '\n';
        line.write(p + 2);
        return;
    }
    for (const unsigned char *e = v, *last = v + (static_cast<size_t>(count) - 1) * K::width;;
         e += K::width) {
        p = K::put(line.breakIfLong(p), e);
        if (e == last)
            break;
        *p++ = ',';
    }
    p[0] = '\r';
    p[1] = '\n';
    line.write(p + 2);
}

// Table: each row in braces, rows separated by "," and a line break; long rows are broken like
// lists.
template <typename K>
void writeTable(Line &line, char *p, const unsigned char *v, uint32_t rows, uint32_t cols)
{
    if (rows == 0 || cols == 0) {
        // No element to open a row for: the table only gets its closing brace.
        std::memcpy(p, "}\r\n", 3);
        line.write(p + 3);
        return;
    }
    const unsigned char *e = v;
    for (uint32_t r = 0; r < rows; ++r) {
        *p++ = '{';
        for (const unsigned char *last = e + (static_cast<size_t>(cols) - 1) * K::width;; e += K::width) {
            p = K::put(line.breakIfLong(p), e);
            if (e == last)
                break;
            *p++ = ',';
        }
        e += K::width;
        if (r + 1 == rows) {
            std::memcpy(p, "}\r\n", 3);
            line.write(p + 3);
        } else {
            std::memcpy(p, "},\\\r\n", 5);
            line.write(p + 5);
            p = line.begin();
        }
    }
}

// A table's count encodes rows and columns in decimal, in one of three widths.
void tableShape(uint32_t count, uint32_t &rows, uint32_t &cols)
{
    const uint32_t split = count < 100 ? 10 : count < 10000 ? 100 : 10000;
    rows = count / split;
    cols = count % split;
}

// The type codes that write a line: 0-5, 7-11, 13, 15, 17 and the section marker 19. Codes 6,
// 12, 14, 16, 18 and every code above 19 write nothing.
constexpr uint32_t kWrittenTypes = 0x3Fu | 0xF80u | 1u << 13 | 1u << 15 | 1u << 17 | 1u << kTypeSectionMarker;

inline bool writesText(uint32_t type)
{
    return type <= kTypeSectionMarker && ((kWrittenTypes >> type) & 1u);
}

void writeItem(FILE *f, const Dbg_Item &item, const unsigned char *v, uint32_t type)
{
    const size_t nameLen = std::strlen(item.name);
    if (nameLen < 4 || nameLen - 4 > kMaxNameChars) {
        logError("ispcfg_DumpDBGBuffer", "item name does not fit a line; item skipped");
        return;
    }
    Line line(f);
    char *p = line.begin();

    if (type == kTypeSectionMarker) {
        // "[" + the name between its prefix and its "_START" suffix + "]"
        if (nameLen < 10 || !std::strstr(item.name, "_START"))
            return;
        *p++ = '[';
        std::memcpy(p, item.name + 4, nameLen - 10);
        p += nameLen - 10;
        std::memcpy(p, "]\r\n", 3);
        line.write(p + 3);
        return;
    }

    std::memcpy(p, item.name + 4, nameLen - 4);
    p += nameLen - 4;
    *p++ = '=';

    uint32_t rows, cols;
    switch (type) {
    case 0: return writeSingle<U8Dec>(line, p, v);
    case 1: return writeSingle<U16Dec>(line, p, v);
    case 2: return writeSingle<S16Dec>(line, p, v);
    case 3:
        if (item.type & DBG_TYPE_HEX_FLAG)
            return writeSingle<U32HexLower>(line, p, v);
        return writeSingle<S32Dec>(line, p, v);
    case 4: // the flag is ignored
    case 5: // the first word of the 8-byte field
        return writeSingle<S32Dec>(line, p, v);
    case 7: return writeList<U8Dec>(line, p, v, item.count);
    case 8: return writeList<U16Hex>(line, p, v, item.count);
    case 9: return writeList<S16Dec>(line, p, v, item.count);
    case 10:
    case 11: return writeList<U32Hex>(line, p, v, item.count);
    case 13: tableShape(item.count, rows, cols); return writeTable<U8Dec>(line, p, v, rows, cols);
    case 15: tableShape(item.count, rows, cols); return writeTable<U16Hex>(line, p, v, rows, cols);
    case 17: tableShape(item.count, rows, cols); return writeTable<U32Hex>(line, p, v, rows, cols);
    default: return;
    }
}

} // namespace

extern "C" void ispcfg_DumpDBGBuffer(CfgHandle *h)
{
    FILE *f = h ? handleStream(h) : nullptr;
    if (!f) {
        logError(__func__, "no open IQ text");
        return;
    }
    rewindHandle(h, f);

    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        const Dbg_Item &item = Dbg_Items[k];
        const unsigned char *block = parameterBlock();
        const uint32_t type = item.type & ~DBG_TYPE_HEX_FLAG;
        if (!writesText(type) || !item.name || !block)
            continue;
        writeItem(f, item, block + 4 + item.value_off, type);
    }
}
