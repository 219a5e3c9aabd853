// The IQ text end to end: libquorel.so (loaded with dlopen, as the ISP service does) over the ISP
// platform stand-in's full tuning table, store and reader; and the reader's rules on their own.

#include "isp_iq_control.h"
#include "quorel/ispcfg.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Members initialise in declaration order, so lib is set before the two lookups test it; if dlopen
// fails, both function pointers stay null instead of being looked up. RTLD_NOW makes the load
// itself fail when a function the library needs can't be bound, rather than a later call.
struct Quorel {
    void *lib = dlopen(QUOREL_PATH, RTLD_NOW);
    int (*parse)(CfgHandle *) = lib ? reinterpret_cast<int (*)(CfgHandle *)>(dlsym(lib, "ispcfg_parse")) : nullptr;
    void (*dump)(CfgHandle *) = lib ? reinterpret_cast<void (*)(CfgHandle *)>(dlsym(lib, "ispcfg_DumpDBGBuffer")) : nullptr;
};

Quorel &quorel()
{
    static Quorel q;
    return q;
}

std::string readAll(FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

// Dumps the current store into a temporary file and returns it as a string. cfg_close comes before
// readAll, which still uses f: closing the handle leaves the stream to its opener.
std::string dumpText()
{
    FILE *f = std::tmpfile();
    CfgHandle *h = cfg_open_stream(f);
    quorel().dump(h);
    cfg_close(h);
    std::string text = readAll(f);
    std::fclose(f);
    return text;
}

// Parses a text into the store; returns the parse's result.
int parseText(const std::string &text)
{
    FILE *f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    CfgHandle *h = cfg_open_stream(f);
    testing::internal::CaptureStdout();
    const int rc = quorel().parse(h);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    cfg_close(h);
    std::fclose(f);
    return rc;
}

std::vector<unsigned char> params()
{
    return std::vector<unsigned char>(iq_params(), iq_params() + iq_params_size());
}

int majorItem() { return iq_item_index("IQ_VERSION_MAJOR"); }

class IqText : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test calls through a null
    // pointer. The store is shared by the whole process, hence the reset to defaults before each
    // test.
    void SetUp() override
    {
        ASSERT_NE(quorel().lib, nullptr) << dlerror();
        ASSERT_NE(quorel().parse, nullptr);
        ASSERT_NE(quorel().dump, nullptr);
        iq_store_defaults();
    }
};

TEST_F(IqText, TableIsATuningTable)
{
    // Every type code, both count encodings of tables and more, the version item, markers in
    // pairs, offsets apart.
    bool types[32] = {};
    bool hex3 = false, hex4 = false, list0 = false, longList = false;
    bool tableSmall = false, tableMid = false, tableBig = false, longRow = false;
    int open = -1;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        const Dbg_Item &it = Dbg_Items[k];
        ASSERT_NE(it.name, nullptr) << k;
        ASSERT_EQ(std::strncmp(it.name, "DBG_", 4), 0) << it.name;
        ASSERT_EQ(std::strstr(it.name + 4, "DBG_"), nullptr) << it.name;
        EXPECT_EQ(iq_item_index(it.name + 4), k) << "names are unique";
        // The hex flag is a bit on top of the type code, so it comes off before the code is
        // compared; types 3 and 4 are then tested for it separately.
        const uint32_t t = it.type & ~DBG_TYPE_HEX_FLAG;
        ASSERT_LE(t, 19u);
        types[t & 31] = true;
        hex3 |= t == 3 && (it.type & DBG_TYPE_HEX_FLAG);
        hex4 |= t == 4 && (it.type & DBG_TYPE_HEX_FLAG);
        list0 |= t >= 7 && t <= 12 && it.count == 0;
        longList |= t >= 7 && t <= 12 && it.count > 100;
        // A table packs rows and columns into one count, with a base that depends on its size: 23
        // is 2 rows of 3 (base 10), 203 is 2 rows of 3 (base 100) and 10002 is 1 row of 2 (base
        // 10000).
        tableSmall |= t >= 13 && t <= 18 && it.count < 100;
        tableMid |= t >= 13 && t <= 18 && it.count >= 100 && it.count < 10000;
        tableBig |= t >= 13 && t <= 18 && it.count >= 10000;
        longRow |= t == 17 && it.count >= 100 && it.count < 10000 && it.count % 100 >= 20;
        // Markers carry no value and must alternate: open holds the index of the start marker
        // waiting for its end, or -1. Sections can't nest, since a second start while one is open
        // fails.
        if (t == 19) {
            const std::string n = it.name;
            if (n.size() > 6 && n.compare(n.size() - 6, 6, "_START") == 0) {
                EXPECT_EQ(open, -1) << n;
                open = k;
            } else {
                ASSERT_NE(open, -1) << n;
                const std::string s = Dbg_Items[open].name;
                // Both names must share a stem: DBG_AE_START loses its last 6 characters, and the
                // next marker has to be DBG_AE_END.
                EXPECT_EQ(n, s.substr(0, s.size() - 6) + "_END");
                open = -1;
            }
        } else if (iq_item_size(k)) {
            spans.emplace_back(it.value_off, it.value_off + iq_item_size(k));
            EXPECT_LE(iq_item_size(k), IQ_VALUE_BUFFER_SIZE);
        }
    }
    for (int t = 0; t < 20; ++t)
        EXPECT_TRUE(types[t]) << "type " << t;
    EXPECT_TRUE(hex3 && hex4 && list0 && longList);
    EXPECT_TRUE(tableSmall && tableMid && tableBig && longRow);
    EXPECT_EQ(majorItem(), 2);
    EXPECT_EQ(Dbg_Items[2].cfg_id, 2);
    // Once sorted by start, comparing neighbours is enough to rule out any overlap; an end equal
    // to the next start is allowed.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        EXPECT_LE(spans[i - 1].second, spans[i].first) << "values overlap";
    EXPECT_LE(spans.back().second, iq_params_size());
    uint32_t size = 0;
    // The size the platform reports must be the constant that the largest item was checked against
    // above, or a value buffer sized from it could be too small.
    libcamera_GetCameraInfo(&size);
    EXPECT_EQ(size, IQ_VALUE_BUFFER_SIZE);
}

TEST_F(IqText, DefaultTextRedumpsUnchanged)
{
    const std::vector<unsigned char> defaults = params();
    const std::string text = dumpText();
    // Clearing between the dump and the parse makes an item that the parse skips show up as a
    // difference, instead of passing on its old value.
    iq_store_clear();
    ASSERT_EQ(parseText(text), 0);
    EXPECT_EQ(dumpText(), text);
    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        const uint32_t off = Dbg_Items[k].value_off, n = iq_item_text_bytes(k);
        EXPECT_EQ(std::memcmp(iq_params() + off, defaults.data() + off, n), 0) << Dbg_Items[k].name;
    }
}

TEST_F(IqText, RandomValuesRoundTrip)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        for (uint32_t i = 0; i < iq_params_size(); ++i)
            iq_params()[i] = static_cast<unsigned char>(rng());
        // Random bytes would almost surely give a major version that the parse rejects, so the
        // expected 4 is put back, through the store's identifier 2.
        const int32_t major = 4;
        cfg_setcfgbyenum(2, &major);
        const std::vector<unsigned char> written = params();
        const std::string text = dumpText();

        iq_store_clear();
        ASSERT_EQ(parseText(text), 0);
        int bad = 0;
        for (int k = 0; k < DBG_ITEM_COUNT && bad < 5; ++k) {
            const uint32_t off = Dbg_Items[k].value_off, n = iq_item_text_bytes(k);
            if (std::memcmp(iq_params() + off, written.data() + off, n) != 0) {
                ADD_FAILURE() << Dbg_Items[k].name << " differs after the round trip";
                ++bad;
            }
        }
        EXPECT_EQ(dumpText(), text);
    }
}

TEST_F(IqText, VersionMismatchStopsAfterTheVersionItem)
{
    std::string text = dumpText();
    // Changes the first occurrence only. A failed ASSERT leaves just this lambda, with the text
    // unchanged, and the test goes on.
    auto replace = [&](const std::string &from, const std::string &to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("IQ_TABLE_ID=0x2335", "IQ_TABLE_ID=0x9999");
    replace("IQ_VERSION_MAJOR=4", "IQ_VERSION_MAJOR=5");
    replace("IQ_VERSION_MINOR=6", "IQ_VERSION_MINOR=7");
    int32_t v;
    // Items are stored as they are read, and the check comes after item 2 is stored: 0x9999 and 5
    // stay in the store though the parse fails, while minor keeps the default 6 and not the text's
    // 7.
    EXPECT_EQ(parseText(text), ISPCFG_PARSE_FAILED);
    cfg_getcfgbyenum(1, &v);
    EXPECT_EQ(v, 0x9999) << "item 1 stored";
    cfg_getcfgbyenum(2, &v);
    EXPECT_EQ(v, 5) << "item 2 stored";
    cfg_getcfgbyenum(3, &v);
    EXPECT_EQ(v, 6) << "item 3 not read";
    // The parse must take its presence array out of the global on the failing path too, or the
    // pointer would outlive the parse.
    EXPECT_EQ(Dbg_Parse_Info, nullptr);
}

// ---- the reader on its own ----

struct Reader {
    FILE *f = nullptr;
    CfgHandle *h = nullptr;
    Dbg_Parse_Entry info[DBG_ITEM_COUNT] = {};

    explicit Reader(const std::string &text)
    {
        f = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
        h = cfg_open_stream(f);
        // preparsing reports through the global, so the array is installed just for this call;
        // taken out again at once, it can't be left pointing into a destroyed Reader.
        Dbg_Parse_Info = info;
        preparsing(h);
        Dbg_Parse_Info = nullptr;
    }
    ~Reader()
    {
        cfg_close(h);
        std::fclose(f);
    }
    IqTextItem item(const char *name)
    {
        IqTextItem it;
        iq_text_item(h, name, &it);
        return it;
    }
};

// Lays the numbers out low byte first, as the value buffer holds them: 4096 at width 2 gives 0x00,
// 0x10, and -32768 gives 0x00, 0x80. The cast to unsigned makes the shift work on the two's
// complement bits of negative numbers.
std::vector<unsigned char> bytes(std::initializer_list<int> v, unsigned width)
{
    std::vector<unsigned char> out;
    for (int x : v)
        for (unsigned i = 0; i < width; ++i)
            out.push_back(static_cast<unsigned char>(static_cast<uint32_t>(x) >> (8 * i)));
    return out;
}

struct ReadCase {
    const char *text;  // the value text of item N
    uint32_t type;
    uint32_t count;
    int result;        // 1 delivered, -1 refused
    std::vector<unsigned char> value;
};

// Many cases sit on both sides of a limit, such as 65535 and 65536. Type 4 takes signed and
// unsigned spellings: -2147483648 loads, and 4294967295 delivers the bytes of -1. A lone closing
// brace stands for a table without elements: it loads for 5 (0 rows of 5) and 20 (2 rows of 0),
// and is refused for 23, which needs six numbers.
const ReadCase kReadCases[] = {
    {"200", 0, 0, 1, {200}},
    {"256", 0, 0, -1, {}},
    {"-1", 0, 0, -1, {}},
    {"0x00ff", 0, 0, 1, {255}},
    {"65535", 1, 0, 1, bytes({65535}, 2)},
    {"65536", 1, 0, -1, {}},
    {"-32768", 2, 0, 1, bytes({-32768}, 2)},
    {"32768", 2, 0, -1, {}},
    {"0xff", 3, 0, 1, bytes({255}, 4)},
    {"0xffffffff", 3, 0, 1, bytes({-1}, 4)},
    {"0x100000000", 3, 0, -1, {}},
    {"-2147483648", 4, 0, 1, bytes({INT32_MIN}, 4)},
    {"-2147483649", 4, 0, -1, {}},
    {"4294967295", 4, 0, 1, bytes({-1}, 4)},
    {"99999999999999999999999", 4, 0, -1, {}},
    {"-0x1", 4, 0, -1, {}},
    {"0x", 4, 0, -1, {}},
    {"", 4, 0, -1, {}},
    {"-", 4, 0, -1, {}},
    {"12a", 4, 0, -1, {}},
    {" 12", 4, 0, -1, {}},
    {"1,2", 4, 0, -1, {}},
    {"7", 5, 0, 1, bytes({7, 0}, 4)},
    {"-3", 6, 0, 1, {0xfd}},
    {"128", 6, 0, -1, {}},
    {"0x1,0x10,0x1000", 8, 3, 1, bytes({1, 16, 4096}, 2)},
    {"-32768,5", 9, 2, 1, bytes({-32768, 5}, 2)},
    {"0xFFFFFFFF,0x0", 10, 2, 1, bytes({-1, 0}, 4)},
    {"", 8, 0, 1, {}},
    {"1", 8, 0, -1, {}},
    {"1,2", 7, 3, -1, {}},
    {"1,2,3,4", 7, 3, -1, {}},
    {"1,,3", 7, 3, -1, {}},
    {"1,2,3,", 7, 3, -1, {}},
    {"1,2,300", 7, 3, -1, {}},
    {"-1,2", 12, 2, 1, {0xff, 2}},
    {"{1,2,3},{4,5,6}", 13, 23, 1, {1, 2, 3, 4, 5, 6}},
    {"{1,2,3},{4,5,6}", 15, 203, 1, bytes({1, 2, 3, 4, 5, 6}, 2)},
    {"{0x80000000,0x1}", 17, 10002, 1, bytes({INT32_MIN, 1}, 4)},
    {"{-1,2},{3,-4}", 16, 22, 1, bytes({-1, 2, 3, -4}, 2)},
    {"{1,2,3}", 13, 23, -1, {}},
    {"{1,2},{3,4}", 13, 23, -1, {}},
    {"{1,2,3,4},{5,6,7,8}", 13, 23, -1, {}},
    {"{1,2,3}{4,5,6}", 13, 23, -1, {}},
    {"{1,2,3},{4,5,6},{7,8,9}", 13, 23, -1, {}},
    {"1,2,3,4,5,6", 13, 23, -1, {}},
    {"{1,2,3},{4,5,6", 13, 23, -1, {}},
    {"}", 13, 5, 1, {}},
    {"}", 17, 20, 1, {}},
    {"", 13, 5, -1, {}},
    {"}", 13, 23, -1, {}},
    {"1", 19, 0, -1, {}},
    {"1", 25, 0, -1, {}},
    {"1", 7, 5000, -1, {}},           // more than the value buffer holds
    {"1", 17, 0xffffffffu, -1, {}},   // a shape far beyond the value buffer
};

TEST(IqReader, AcceptsWhatFitsAndRefusesTheRest)
{
    for (const ReadCase &c : kReadCases) {
        SCOPED_TRACE(std::string("N=") + c.text + " type " + std::to_string(c.type) + " count " +
                     std::to_string(c.count));
        Reader r(std::string("N=") + c.text + "\r\n");
        // Exactly the platform's value size on the heap, so that any overrun is caught.
        std::vector<unsigned char> value(IQ_VALUE_BUFFER_SIZE, 0xEE);
        // The buffer starts as 0xEE, so a byte the reader fails to write can't pass for an
        // expected 0.
        EXPECT_EQ(cfg_getfieldstr(0, "N", value.data(), c.count, c.type, r.h), c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::vector<unsigned char>(value.begin(), value.begin() + c.value.size()), c.value);
            EXPECT_EQ(r.item("N").state, IQ_ITEM_LOADED);
        } else {
            EXPECT_EQ(r.item("N").state, IQ_ITEM_REFUSED);
            EXPECT_NE(r.item("N").reason, nullptr);
        }
    }
}

TEST(IqReader, ValuesFillTheValueBufferAndNoMore)
{
    // A list of exactly the buffer's size loads; one element more is refused before anything
    // is written past the buffer.
    for (uint32_t n : {IQ_VALUE_BUFFER_SIZE, IQ_VALUE_BUFFER_SIZE + 1}) {
        std::string text = "N=1";
        for (uint32_t i = 1; i < n; ++i)
            text += ",1";
        Reader r(text + "\r\n");
        std::vector<unsigned char> value(IQ_VALUE_BUFFER_SIZE);
        EXPECT_EQ(cfg_getfieldstr(0, "N", value.data(), n, 7, r.h), n == IQ_VALUE_BUFFER_SIZE ? 1 : -1) << n;
    }
}

TEST(IqReader, LinesContinuationsAndPresence)
{
    const std::string text =
        "[AE]\r\n"
        "AE_TARGET=0x300\r\n"                   // refused: too large for 8 bits
        "AE_SPEED=9\n"                          // LF alone
        "AE_EV_CURVE=1,\\\r\n2,\\\n" + std::string("3\r\n") +
        "\r\n"
        "junk line without equals\r\n"
        "NOT_AN_ITEM=5\r\n"
        "AE_TOLERANCE=1\r\n"
        "AE_TOLERANCE=2\r\n"                     // a later line replaces an earlier one
        "AE_FLICKER_HZ=60";                      // no line end at the end of the text
    Reader r(text);
    auto idx = [](const char *n) { return iq_item_index(n); };
    for (const char *n : {"AE_TARGET", "AE_SPEED", "AE_EV_CURVE", "AE_TOLERANCE", "AE_FLICKER_HZ"}) {
        EXPECT_EQ(r.info[idx(n)].present, 1u) << n;
    }
    EXPECT_EQ(r.info[idx("AE_ENABLE")].present, 0u);
    EXPECT_EQ(r.info[idx("AE_START")].present, 0u) << "a section header is not an item line";

    unsigned char v[IQ_VALUE_BUFFER_SIZE];
    EXPECT_EQ(cfg_getfieldstr(0, "AE_TARGET", v, 0, 0, r.h), -1);
    EXPECT_EQ(r.item("AE_TARGET").line, 2u);
    EXPECT_EQ(cfg_getfieldstr(0, "AE_SPEED", v, 0, 0, r.h), 1);
    EXPECT_EQ(v[0], 9);
    int16_t curve[3];
    EXPECT_EQ(cfg_getfieldstr(0, "AE_EV_CURVE", curve, 3, 9, r.h), 1);
    EXPECT_EQ(curve[0], 1);
    EXPECT_EQ(curve[2], 3);
    EXPECT_EQ(r.item("AE_EV_CURVE").line, 4u);
    EXPECT_EQ(cfg_getfieldstr(0, "AE_TOLERANCE", v, 0, 0, r.h), 1);
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(r.item("AE_TOLERANCE").line, 11u);
    EXPECT_EQ(cfg_getfieldstr(0, "AE_FLICKER_HZ", v, 0, 0, r.h), 1);
    EXPECT_EQ(v[0], 60);
    EXPECT_EQ(cfg_getfieldstr(0, "AE_ENABLE", v, 0, 0, r.h), 0) << "absent";
    // Only a line of the form name=value with an unlisted name counts, so neither the section
    // header nor the junk line is included.
    ASSERT_EQ(iq_text_unknown_count(r.h), 1u);
    const char *name;
    uint32_t len, line;
    ASSERT_EQ(iq_text_unknown(r.h, 0, &name, &len, &line), 0);
    EXPECT_EQ(std::string(name, len), "NOT_AN_ITEM");
    EXPECT_EQ(line, 9u);
}

TEST_F(IqText, ARepeatedItemTakesTheLaterLine)
{
    // The text's first item and one from its middle, each given again at the end with another
    // value: the later line is what loads and what is reported.
    std::string text = dumpText();
    // The dump ends each line with a newline, so this count is the number of its last line, and
    // the two added lines are lines + 1 and lines + 2.
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    text += "IQ_TABLE_ID=0x1234\r\nIQ_VERSION_MINOR=9\r\n";
    FILE *f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    CfgHandle *h = cfg_open_stream(f);
    testing::internal::CaptureStdout();
    // Not through parseText, which closes the handle: iq_text_item needs it open afterwards.
    ASSERT_EQ(quorel().parse(h), 0);
    testing::internal::GetCapturedStdout();
    struct Row {
        const char *name;
        uint32_t value;
        uint32_t line;
    };
    for (const Row &r : {Row{"IQ_TABLE_ID", 0x1234, static_cast<uint32_t>(lines + 1)},
                         Row{"IQ_VERSION_MINOR", 9, static_cast<uint32_t>(lines + 2)}}) {
        SCOPED_TRACE(r.name);
        const int k = iq_item_index(r.name);
        ASSERT_GE(k, 0);
        // Zeroed because the copy below fills only as many bytes as the item has.
        uint32_t v = 0;
        std::memcpy(&v, iq_params() + Dbg_Items[k].value_off, iq_item_size(k));
        EXPECT_EQ(v, r.value);
        IqTextItem it;
        ASSERT_EQ(iq_text_item(h, r.name, &it), 0);
        EXPECT_EQ(it.state, IQ_ITEM_LOADED);
        EXPECT_EQ(it.line, r.line);
        // The reader keeps the value as spelled in the text, with a length, so it is compared as
        // 0x1234 and not as a number.
        EXPECT_EQ(std::string(it.value, it.valueLen), r.value == 9 ? "9" : "0x1234");
    }
    cfg_close(h);
    std::fclose(f);
}

TEST(IqReader, NoHandleOrNoPrepassDeliversNothing)
{
    unsigned char v[IQ_VALUE_BUFFER_SIZE];
    EXPECT_EQ(cfg_getfieldstr(0, "AE_SPEED", v, 0, 0, nullptr), 0);
    FILE *f = std::tmpfile();
    std::fputs("AE_SPEED=1\r\n", f);
    CfgHandle *h = cfg_open_stream(f);
    // The text does hold the item, but lines are found by preparsing, so before it has run the
    // answer is 0, as for an absent item.
    EXPECT_EQ(cfg_getfieldstr(0, "AE_SPEED", v, 0, 0, h), 0);
    EXPECT_EQ(preparsing(nullptr), -1);
    EXPECT_EQ(cfg_close(h), 0);
    std::fclose(f);
    EXPECT_EQ(cfg_open("/nonexistent/iq.txt", "rb"), nullptr);
    // Not a regular file: refused before an open that could block (a FIFO) or never end.
    char dir[] = "/tmp/iq-reader.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm(10); // an open that blocks on the FIFO ends the test here, not at the suite's limit
    for (const std::string &path : {fifo, std::string(dir), std::string("/dev/zero")})
        for (const char *mode : {"rb", "wb"})
            EXPECT_EQ(cfg_open(path.c_str(), mode), nullptr) << path << " " << mode;
    alarm(0);
    // rmdir works only on an empty directory, so the FIFO is removed first.
    unlink(fifo.c_str());
    rmdir(dir);
}

} // namespace
