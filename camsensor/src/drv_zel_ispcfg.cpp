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

// One physical line of the text, built in a fixed buffer and written with one fwrite.
class LineBuffer {
public:
    explicit LineBuffer(FILE *f) : f_(f) {}

    void add(const char *s, size_t n)
    {
        if (n > sizeof buf_ - len_) { // cannot happen with names of kMaxNameChars at most
            overflow_ = true;
            return;
        }
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    void add(char c)
    {
        if (len_ < sizeof buf_)
            buf_[len_++] = c;
        else
            overflow_ = true;
    }
    // Room for n more characters at the end, to format into; null (and the line dropped) when
    // the buffer cannot take them.
    char *room(size_t n)
    {
        if (n > sizeof buf_ - len_) {
            overflow_ = true;
            return nullptr;
        }
        return buf_ + len_;
    }
    void grow(size_t n) { len_ += n; }
    size_t size() const { return len_; }

    // Writes what is built and starts the next physical line empty.
    void flush()
    {
        if (!overflow_)
            std::fwrite(buf_, 1, len_, f_);
        len_ = 0;
    }

    // Ends the line with a backslash when it already holds more than kBreakAfter characters.
    void breakIfLong()
    {
        if (len_ > kBreakAfter) {
            add("\\\r\n");
            flush();
        }
    }

private:
    static constexpr size_t kBreakAfter = 200;
    FILE *f_;
    char buf_[260];
    size_t len_ = 0;
    bool overflow_ = false;
};

// Longest text name written: "NAME=", an 11-character value and CR LF stay within the buffer.
constexpr size_t kMaxNameChars = 240;

enum class Shape { None, Single, List, Table, Section };
enum class Fmt { Dec, Hex };

struct TypeInfo {
    Shape shape;
    unsigned width;  // bytes of one element
    bool isSigned;
    Fmt fmt;
};

TypeInfo typeInfo(uint32_t type)
{
    switch (type) {
    case 0: return {Shape::Single, 1, false, Fmt::Dec};
    case 1: return {Shape::Single, 2, false, Fmt::Dec};
    case 2: return {Shape::Single, 2, true, Fmt::Dec};
    case 3: return {Shape::Single, 4, true, Fmt::Dec};
    case 4: return {Shape::Single, 4, true, Fmt::Dec};
    case 5: return {Shape::Single, 4, true, Fmt::Dec}; // first word of the 8-byte field
    case 7: return {Shape::List, 1, false, Fmt::Dec};
    case 8: return {Shape::List, 2, false, Fmt::Hex};
    case 9: return {Shape::List, 2, true, Fmt::Dec};
    case 10: return {Shape::List, 4, false, Fmt::Hex};
    case 11: return {Shape::List, 4, false, Fmt::Hex};
    case 13: return {Shape::Table, 1, false, Fmt::Dec};
    case 15: return {Shape::Table, 2, false, Fmt::Hex};
    case 17: return {Shape::Table, 4, false, Fmt::Hex};
    case 19: return {Shape::Section, 0, false, Fmt::Dec};
    default: return {Shape::None, 0, false, Fmt::Dec};
    }
}

// Element i of a value in the parameter block, widened to 32 bits as the type reads it.
uint32_t element(const unsigned char *v, const TypeInfo &t, uint32_t i)
{
    const unsigned char *p = v + static_cast<size_t>(i) * t.width;
    switch (t.width) {
    case 1: return p[0];
    case 2: {
        uint16_t x;
        std::memcpy(&x, p, 2);
        return t.isSigned ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(x))) : x;
    }
    default: {
        uint32_t x;
        std::memcpy(&x, p, 4);
        return x;
    }
    }
}

// The value texts "%d", "0x%X" and "0x%x", formatted by hand straight into the line: a dump
// formats every element of the table, and this keeps it close to the cost of writing the bytes.
constexpr size_t kMaxValueChars = 11; // "-2147483648", "0xFFFFFFFF"

size_t formatDecimal(char *out, int32_t v)
{
    uint32_t x = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    size_t digits = 1;
    for (uint32_t y = x; y >= 10; y /= 10)
        ++digits;
    const size_t len = digits + (v < 0 ? 1 : 0);
    if (v < 0)
        out[0] = '-';
    char *p = out + len;
    do {
        *--p = static_cast<char>('0' + x % 10);
        x /= 10;
    } while (x);
    return len;
}

size_t formatHex(char *out, uint32_t x, bool upper)
{
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t digits = 1;
    for (uint32_t y = x; y >= 16; y >>= 4)
        ++digits;
    out[0] = '0';
    out[1] = 'x';
    char *p = out + 2 + digits;
    do {
        *--p = set[x & 15];
        x >>= 4;
    } while (x);
    return 2 + digits;
}

void addElement(LineBuffer &line, const unsigned char *v, const TypeInfo &t, uint32_t i, bool lowerHex)
{
    char *out = line.room(kMaxValueChars);
    if (!out)
        return;
    const uint32_t x = element(v, t, i);
    if (lowerHex)
        line.grow(formatHex(out, x, false));
    else if (t.fmt == Fmt::Hex)
        line.grow(formatHex(out, x, true));
    else
        line.grow(formatDecimal(out, static_cast<int32_t>(x)));
}

// A table's count encodes rows and columns in decimal, in one of three widths.
void tableShape(uint32_t count, uint32_t &rows, uint32_t &cols)
{
    const uint32_t split = count < 100 ? 10 : count < 10000 ? 100 : 10000;
    rows = count / split;
    cols = count % split;
}

void writeItem(FILE *f, const Dbg_Item &item, const unsigned char *v, const TypeInfo &t,
               uint32_t type)
{
    const size_t nameLen = std::strlen(item.name);
    if (nameLen < 4 || nameLen - 4 > kMaxNameChars) {
        logError("ispcfg_DumpDBGBuffer", "item name does not fit a line; item skipped");
        return;
    }
    LineBuffer line(f);

    if (t.shape == Shape::Section) {
        // "[" + the name between its prefix and its "_START" suffix + "]"
        if (!std::strstr(item.name, "_START") || nameLen < 10)
            return;
        line.add("[");
        line.add(item.name + 4, nameLen - 10);
        line.add("]\r\n");
        line.flush();
        return;
    }

    line.add(item.name + 4, nameLen - 4);
    line.add("=");

    if (t.shape == Shape::Single) {
        addElement(line, v, t, 0, type == 3 && (item.type & DBG_TYPE_HEX_FLAG));
        line.add("\r\n");
        line.flush();
        return;
    }

    if (t.shape == Shape::List) {
        if (item.count == 0) {
            line.add("\r\n");
            line.flush();
            return;
        }
        for (uint32_t j = 0; j < item.count; ++j) {
            line.breakIfLong();
            addElement(line, v, t, j, false);
            if (j + 1 == item.count) {
                line.add("\r\n");
                line.flush();
            } else {
                line.add(',');
            }
        }
        return;
    }

    // Table: rows in braces, one physical line per row at least.
    uint32_t rows, cols;
    tableShape(item.count, rows, cols);
    const uint64_t total = static_cast<uint64_t>(rows) * cols;
    if (total == 0) {
        // No element to open a row for: the table only gets its closing brace.
        line.add("}\r\n");
        line.flush();
        return;
    }
    uint32_t n = 0;
    for (uint64_t j = 0; j < total;) {
        if (n == 0)
            line.add('{');
        line.breakIfLong();
        addElement(line, v, t, static_cast<uint32_t>(j), false);
        ++j;
        ++n;
        if (n == cols) {
            if (j == total) {
                line.add("}\r\n");
                line.flush();
            } else {
                line.add("},\\\r\n");
                line.flush();
                n = 0;
            }
        } else {
            line.add(',');
        }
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
        const TypeInfo t = typeInfo(type);
        if (t.shape == Shape::None || !item.name || !block)
            continue;
        writeItem(f, item, block + 4 + item.value_off, t, type);
    }
}
