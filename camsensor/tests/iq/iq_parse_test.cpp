// libquorel's IQ parse and dump against a recording platform: libquorel.so is loaded as the ISP
// service loads it (dlopen, every symbol bound now) and its platform calls land in
// rec_platform.cpp, whose item table and parameter block each test sets up.

#include "rec_platform.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Holds the library handle and its entry points, found by name. If loading fails, the pointers
// stay null, which SetUp catches before a test can call one. The library is not closed again, so
// the pointers stay valid until the process ends.
struct Quorel {
    void *lib = nullptr;
    CfgHandle *(*open)(const char *, const char *) = nullptr;
    int (*close)(CfgHandle *) = nullptr;
    int (*parse)(CfgHandle *) = nullptr;
    int (*versionCheck)(int32_t) = nullptr;
    void (*dump)(CfgHandle *) = nullptr;
    int32_t *iqErr = nullptr;
    int32_t *zelIqErr = nullptr;

    Quorel()
    {
        lib = dlopen(QUOREL_PATH, RTLD_NOW);
        if (!lib)
            return;
        open = reinterpret_cast<decltype(open)>(dlsym(lib, "ispcfg_open"));
        close = reinterpret_cast<decltype(close)>(dlsym(lib, "ispcfg_close"));
        parse = reinterpret_cast<decltype(parse)>(dlsym(lib, "ispcfg_parse"));
        versionCheck = reinterpret_cast<decltype(versionCheck)>(dlsym(lib, "xml_iqfile_VersionCheck"));
        dump = reinterpret_cast<decltype(dump)>(dlsym(lib, "ispcfg_DumpDBGBuffer"));
        iqErr = static_cast<int32_t *>(dlsym(lib, "IQ_ERR_CODE"));
        zelIqErr = static_cast<int32_t *>(dlsym(lib, "ZEL_IQ_ERR_CODE"));
    }
};

// The static is built on the first call and then shared, so the library's own global variables
// carry over from one test to the next within a process.
Quorel &quorel()
{
    static Quorel q;
    return q;
}

void item(int k, const char *name, int32_t id, uint32_t type, uint32_t count = 0, uint32_t off = 0)
{
    // Clears the whole slot first, so that fields set by an earlier case do not survive in it.
    Dbg_Items[k] = Dbg_Item{};
    Dbg_Items[k].name = name;
    Dbg_Items[k].cfg_id = id;
    Dbg_Items[k].type = type;
    Dbg_Items[k].count = count;
    Dbg_Items[k].value_off = off;
}

// Gives each test a reset recorder, an empty temporary file and a fresh handle that points at it.
// Tests that loop over cases repeat the reset themselves.
class IqRec : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(quorel().lib, nullptr) << dlerror();
        rec::reset();
        stream_ = std::tmpfile();
        ASSERT_NE(stream_, nullptr);
        handle_ = rec::Handle{};
        handle_.stream = stream_;
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when the stream may not have been
        // created.
        if (stream_)
            std::fclose(stream_);
    }

    // Leaves the file offset behind the text and the handle's counter at an arbitrary nonzero
    // value. A library call that forgets to rewind or to reset the counter therefore shows up in
    // the checks.
    void setText(const std::string &text)
    {
        std::fwrite(text.data(), 1, text.size(), stream_);
        std::fflush(stream_);
        handle_.pos = 55;
    }

    std::string written()
    {
        std::fflush(stream_);
        std::rewind(stream_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stream_)) > 0)
            out.append(buf, n);
        return out;
    }

    // The library gets the recorder's handle under its own opaque type, so rec::Handle must keep
    // the layout that the library reads.
    CfgHandle *h() { return reinterpret_cast<CfgHandle *>(&handle_); }

    FILE *stream_ = nullptr;
    rec::Handle handle_{};
};


// Expected before the first item is read: block1 is the value buffer and block2 the
// parse-information table, which has to be zeroed when the pre-pass receives it.
const Strings kHead = {
    "libcamera_GetCameraInfo(in=0)",
    "IspSysMalloc(64)",
    "IspSysMalloc(9584)",
    "preparsing(info=block2 zeroed,pos=0,at=0)",
};
// The frees run in reverse order of the allocations, and they are expected after a version
// mismatch too.
const Strings kTail = {"IspSysFree(block2)", "IspSysFree(block1)"};

struct ParseCase {
    const char *what;
    std::string text;
    std::map<int, int32_t> storeBefore;
    int result;
    Strings body;                        // calls between the pre-pass and the frees
    std::map<int, int32_t> storeAfter;   // what the store holds afterwards
    bool mismatchMessage;
};

// The last two arguments of cfg_getfieldstr are the item's count and its type code without the hex
// flag: B has count 5 and code 7, giving "5,7". Names lose their "DBG_" prefix, and values are
// stored under the item's identifier, not its index. The version is checked right after its item,
// even if the reader refused it, and a mismatch does not undo what was stored before: with version
// 5, A's 7 stays.
const ParseCase kParseCases[] = {
    {"no version item: loaded completely, no check",
     "A=7\nB=9\nLAST=1\n", {}, 0,
     {"cfg_getfieldstr(0,A,block1,0,3)", "cfg_setcfgbyenum(11,block1=7)",
      "cfg_getfieldstr(0,B,block1,5,7)", "cfg_setcfgbyenum(33,block1=9)",
      "cfg_getfieldstr(0,LAST,block1,0,4)", "cfg_setcfgbyenum(1197,block1=1)"},
     {{11, 7}, {33, 9}, {1197, 1}}, false},
    {"version 4 loads completely",
     "A=7\nIQ_MAJOR=4\nB=9\n", {}, 0,
     {"cfg_getfieldstr(0,A,block1,0,3)", "cfg_setcfgbyenum(11,block1=7)",
      "cfg_getfieldstr(0,IQ_MAJOR,block1,0,3)", "cfg_setcfgbyenum(2,block1=4)",
      "cfg_getcfgbyenum(2,in=0)",
      "cfg_getfieldstr(0,B,block1,5,7)", "cfg_setcfgbyenum(33,block1=9)"},
     {{11, 7}, {2, 4}, {33, 9}}, false},
    {"version 5: mismatch after items 0 to 2, nothing after",
     "A=7\nIQ_MAJOR=5\nB=9\nLAST=1\n", {}, -1,
     {"cfg_getfieldstr(0,A,block1,0,3)", "cfg_setcfgbyenum(11,block1=7)",
      "cfg_getfieldstr(0,IQ_MAJOR,block1,0,3)", "cfg_setcfgbyenum(2,block1=5)",
      "cfg_getcfgbyenum(2,in=0)"},
     {{11, 7}, {2, 5}}, true},
    {"version refused by the reader: the stored 4 is checked",
     "IQ_MAJOR=!\nB=9\n", {{2, 4}}, 0,
     {"cfg_getfieldstr(0,IQ_MAJOR,block1,0,3)", "cfg_getcfgbyenum(2,in=0)",
      "cfg_getfieldstr(0,B,block1,5,7)", "cfg_setcfgbyenum(33,block1=9)"},
     {{2, 4}, {33, 9}}, false},
    {"version refused (-1): the stored 9 fails the check",
     "IQ_MAJOR=-\nB=9\n", {{2, 9}}, -1,
     {"cfg_getfieldstr(0,IQ_MAJOR,block1,0,3)", "cfg_getcfgbyenum(2,in=0)"},
     {{2, 9}}, true},
    {"refused items are not stored",
     "A=!\nB=-\nLAST=3\n", {}, 0,
     {"cfg_getfieldstr(0,A,block1,0,3)", "cfg_getfieldstr(0,B,block1,5,7)",
      "cfg_getfieldstr(0,LAST,block1,0,4)", "cfg_setcfgbyenum(1197,block1=3)"},
     {{1197, 3}}, false},
    {"markers, codes above 18, null names and names without a text name are never read, "
     "even when present",
     "#0\n#4\n#5\n#6\n#8\nSEC_START=1\nBIG=2\n", {}, 0, {}, {}, false},
    {"empty text", "", {}, 0, {}, {}, false},
};

// The table every parse case walks: identifiers differ from indexes except the version's (2).
void parseTable()
{
    // Codes 19 and 20, the null name and "AB", which is shorter than the "DBG_" prefix, must all
    // be skipped. The item at 1197 shows that the walk continues past them and past the gaps in
    // the table.
    item(0, "DBG_SEC_START", 100, 19);
    item(1, "DBG_A", 11, 3 | DBG_TYPE_HEX_FLAG);
    item(2, "DBG_IQ_MAJOR", 2, 3);
    item(3, "DBG_B", 33, 7, 5);
    item(4, "DBG_BIG", 44, 20);
    item(5, nullptr, 55, 3);
    item(6, "DBG_HEXMARK", 66, 19 | DBG_TYPE_HEX_FLAG);
    item(8, "AB", 88, 3);
    item(1197, "DBG_LAST", 1197, 4);
}

TEST_F(IqRec, ParseCallsThePlatformInOrder)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.what);
        rec::reset();
        parseTable();
        // The cases share one stream. Without the truncation a short text would keep the tail of a
        // longer one, and without the seek the new text would start at the old offset, behind a
        // gap of zero bytes.
        ASSERT_EQ(std::fseek(stream_, 0, SEEK_SET), 0);
        ASSERT_EQ(ftruncate(fileno(stream_), 0), 0);
        setText(c.text);
        rec::state().store = c.storeBefore;

        testing::internal::CaptureStdout();
        const int rc = quorel().parse(h());
        // Captured stdout goes to a file and is buffered, so the library's message has to be
        // flushed before the capture is read.
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(rc, c.result);
        Strings expected = kHead;
        expected.insert(expected.end(), c.body.begin(), c.body.end());
        expected.insert(expected.end(), kTail.begin(), kTail.end());
        EXPECT_EQ(rec::state().calls, expected);
        EXPECT_EQ(rec::state().store, c.storeAfter);
        // A case with an empty body reads no item, so it has no first read whose position could be
        // checked.
        if (!c.body.empty()) {
            EXPECT_EQ(rec::state().firstReadPos, 0) << "position counter not reset after the pre-pass";
            EXPECT_EQ(rec::state().firstReadTell, 0) << "stream not rewound after the pre-pass";
        }
        // The global must not keep pointing at the table once block2 has been freed.
        EXPECT_EQ(Dbg_Parse_Info, nullptr);
        EXPECT_TRUE(rec::state().live.empty()) << "blocks left allocated";
        // The major version in the message comes from the store, not from the text: the refused
        // "-" with a stored 9 must print 9. The count() test keeps at() from throwing in cases
        // that store no version; the string is not used there.
        const std::string mismatch =
            "[error!!!] Version not match!! IQ file major version=" +
            std::to_string(c.storeAfter.count(2) ? c.storeAfter.at(2) : 0) + "  XML version=4.6\n";
        EXPECT_EQ(out, c.mismatchMessage ? mismatch : "");
    }
}

TEST_F(IqRec, AllocationFailureEndsTheParseCleanly)
{
    // If the first allocation fails there is nothing to free; if the second fails, block1 must be
    // released. In both cases the pre-pass and the item reads must not happen.
    struct Case {
        int failAt;
        Strings calls;
    } cases[] = {
        {1, {"libcamera_GetCameraInfo(in=0)", "IspSysMalloc(64) -> null",
             "log(6,[ispcfg_parse] cannot allocate the value buffer)"}},
        {2, {"libcamera_GetCameraInfo(in=0)", "IspSysMalloc(64)", "IspSysMalloc(9584) -> null",
             "log(6,[ispcfg_parse] cannot allocate the parse-information table)",
             "IspSysFree(block1)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failAt);
        rec::reset();
        parseTable();
        setText("A=1\n");
        rec::state().failMallocAt = c.failAt;
        EXPECT_EQ(quorel().parse(h()), -1);
        EXPECT_EQ(rec::state().calls, c.calls);
        EXPECT_EQ(Dbg_Parse_Info, nullptr);
        EXPECT_TRUE(rec::state().live.empty());
    }
}

TEST_F(IqRec, ParseWithoutAStreamFailsWithoutTouchingThePlatform)
{
    EXPECT_EQ(quorel().parse(nullptr), -1);
    handle_.stream = nullptr;
    EXPECT_EQ(quorel().parse(h()), -1);
    // Searching backwards from position 0 is a prefix test: error logs of priority 6 are allowed,
    // every other platform call fails the test.
    for (const std::string &c : rec::state().calls)
        EXPECT_EQ(c.rfind("log(6,", 0), 0u) << c;
}

TEST_F(IqRec, OpenAndClosePassThrough)
{
    // The address is a made-up marker that the test does not dereference; it shows that the
    // platform's handle is passed on unchanged.
    EXPECT_EQ(quorel().open("/some/iq.txt", "rb"), reinterpret_cast<CfgHandle *>(0x1234));
    EXPECT_EQ(quorel().close(reinterpret_cast<CfgHandle *>(0x1234)), 0) << "cfg_close's error dropped";
    EXPECT_EQ(rec::state().calls, (Strings{"cfg_open(/some/iq.txt,rb)", "cfg_close"}));
}

TEST_F(IqRec, VersionCheckAndExportedCodes)
{
    EXPECT_EQ(quorel().versionCheck(4), 1);
    // The neighbours 5 and 6, the negated 4 and the joined digits 46 are all refused, so the major
    // version has to equal 4 exactly.
    for (int32_t v : {-4, 46, 0, 6, 5})
        EXPECT_EQ(quorel().versionCheck(v), 0) << v;
    ASSERT_NE(quorel().iqErr, nullptr);
    ASSERT_NE(quorel().zelIqErr, nullptr);
    // Both codes must still be 0 even if parse tests with a version mismatch ran earlier in the
    // same process.
    EXPECT_EQ(*quorel().iqErr, 0);
    EXPECT_EQ(*quorel().zelIqErr, 0);
}

// ---- the writer ----

struct Values {
    // Values are packed back to back in the machine's byte order, without padding: a uint8_t
    // followed by a uint16_t takes 3 bytes. memcpy is used because such offsets may be unaligned.
    std::vector<unsigned char> bytes;
    template <typename T> Values &put(T v)
    {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof v);
        std::memcpy(bytes.data() + at, &v, sizeof v);
        return *this;
    }
    template <typename T> Values &fill(T v, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            put(v);
        return *this;
    }
};

std::string rep(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

struct DumpCase {
    const char *what;
    const char *name;
    uint32_t type;
    // For list codes this is the number of elements. For table codes the first decimal digit gives
    // the rows and the remaining digits the columns: 23 and 203 are both 2 rows of 3, and 10150 is
    // 1 row of 150.
    uint32_t count;
    Values values;
    std::string text;
};

// Without the prefix, 199 characters and "={" make 201, just over the limit of 200, so the line is
// broken before the first element. Both strings live at namespace scope because the cases keep
// pointers into them.
const std::string kLongName = "DBG_" + std::string(199, 'N');
const std::string kTooLongName = "DBG_" + std::string(300, 'Z');

std::vector<DumpCase> dumpCases()
{
    // Hex digits are lower case for a flagged code 3 (0xff) but upper case in lists and tables
    // (0xABCDEF). The length count restarts after a break: in the list broken twice, the second
    // line has no "L=", so 100 elements make exactly 200 characters and the break comes after the
    // 101st. An opening brace is written together with a row's first element, which is why a table
    // without elements gives "T=}".
    return {
        {"code 0", "DBG_U8", 0, 0, Values().put<uint8_t>(200), "U8=200\r\n"},
        {"code 1", "DBG_U16", 1, 0, Values().put<uint16_t>(65535), "U16=65535\r\n"},
        {"code 2", "DBG_S16", 2, 0, Values().put<int16_t>(-32768), "S16=-32768\r\n"},
        {"code 3 with the flag", "DBG_H", 3 | DBG_TYPE_HEX_FLAG, 0, Values().put<int32_t>(255), "H=0xff\r\n"},
        {"code 3 with the flag, all ones", "DBG_H", 3 | DBG_TYPE_HEX_FLAG, 0, Values().put<int32_t>(-1),
         "H=0xffffffff\r\n"},
        {"code 3", "DBG_D", 3, 0, Values().put<int32_t>(-7), "D=-7\r\n"},
        {"code 4 ignores the flag", "DBG_F", 4 | DBG_TYPE_HEX_FLAG, 0, Values().put<int32_t>(255), "F=255\r\n"},
        {"code 5 writes the first word", "DBG_W", 5, 0, Values().put<int32_t>(-9).put<int32_t>(77),
         "W=-9\r\n"},
        {"list of code 7", "DBG_L", 7, 3, Values().put<uint8_t>(0).put<uint8_t>(255).put<uint8_t>(9),
         "L=0,255,9\r\n"},
        {"list of code 8", "DBG_L", 8, 3, Values().put<uint16_t>(1).put<uint16_t>(16).put<uint16_t>(4096),
         "L=0x1,0x10,0x1000\r\n"},
        {"list of code 9", "DBG_L", 9, 2, Values().put<int16_t>(-32768).put<int16_t>(5), "L=-32768,5\r\n"},
        {"list of code 10 is unsigned", "DBG_L", 10, 2, Values().put<int32_t>(-1).put<int32_t>(0),
         "L=0xFFFFFFFF,0x0\r\n"},
        {"list of code 11", "DBG_L", 11, 1, Values().put<uint32_t>(0xabcdef), "L=0xABCDEF\r\n"},
        {"list of count 0", "DBG_L", 8, 0, Values(), "L=\r\n"},
        // "L=" and 100 elements with their "," make 202 characters: the line holds exactly 200
        // before element 99 (not broken) and 202 before element 100 (broken).
        {"long list broken after more than 200 characters", "DBG_L", 7, 150, Values().fill<uint8_t>(0, 150),
         "L=" + rep("0,", 100) + "\\\r\n" + rep("0,", 49) + "0\r\n"},
        {"list broken twice", "DBG_L", 7, 250, Values().fill<uint8_t>(0, 250),
         "L=" + rep("0,", 100) + "\\\r\n" + rep("0,", 101) + "\\\r\n" + rep("0,", 48) + "0\r\n"},
        {"table count 23", "DBG_T", 13, 23,
         Values().put<uint8_t>(1).put<uint8_t>(2).put<uint8_t>(3).put<uint8_t>(4).put<uint8_t>(5).put<uint8_t>(6),
         "T={1,2,3},\\\r\n{4,5,6}\r\n"},
        {"table count 203 (2 rows of 3)", "DBG_T", 15, 203, Values().fill<uint16_t>(255, 6),
         "T={0xFF,0xFF,0xFF},\\\r\n{0xFF,0xFF,0xFF}\r\n"},
        {"table count 10002 (1 row of 2)", "DBG_T", 17, 10002, Values().put<uint32_t>(0x80000000u).put<uint32_t>(1),
         "T={0x80000000,0x1}\r\n"},
        // "T={" and 99 elements with "," are 201 characters: broken before element 99, the
        // row's "}" on the later line.
        {"row longer than 200 characters is broken inside", "DBG_T", 13, 10150, Values().fill<uint8_t>(0, 150),
         "T={" + rep("0,", 99) + "\\\r\n" + rep("0,", 50) + "0}\r\n"},
        {"row just opened on a long line", kLongName.c_str(), 13, 13,
         Values().put<uint8_t>(1).put<uint8_t>(2).put<uint8_t>(3),
         std::string(199, 'N') + "={\\\r\n1,2,3}\r\n"},
        {"table of no element (count below 10)", "DBG_T", 13, 5, Values(), "T=}\r\n"},
        {"table of no element (0 columns)", "DBG_T", 17, 20, Values(), "T=}\r\n"},
        {"section start", "DBG_AWB_START", 19, 0, Values(), "[AWB]\r\n"},
        {"section start with the flag", "DBG_AWB_START", 19 | DBG_TYPE_HEX_FLAG, 0, Values(), "[AWB]\r\n"},
        {"section end", "DBG_AWB_END", 19, 0, Values(), ""},
        {"code 6", "DBG_X", 6, 0, Values().put<int32_t>(1), ""},
        {"code 12", "DBG_X", 12, 1, Values().put<int32_t>(1), ""},
        {"code 14", "DBG_X", 14, 11, Values().put<int32_t>(1), ""},
        {"code 16", "DBG_X", 16, 11, Values().put<int32_t>(1), ""},
        {"code 18", "DBG_X", 18, 11, Values().put<int32_t>(1), ""},
        {"code 20", "DBG_X", 20, 0, Values().put<int32_t>(1), ""},
        {"null name", nullptr, 3, 0, Values().put<int32_t>(1), ""},
        {"name too long for a line", kTooLongName.c_str(), 3, 0, Values().put<int32_t>(1), ""},
    };
}

TEST_F(IqRec, DumpWritesEachShapeByteForByte)
{
    for (const DumpCase &c : dumpCases()) {
        SCOPED_TRACE(c.what);
        rec::reset();
        // Truncating is enough here, although the last read left the offset at the end, because
        // the dump goes back to the start of the stream itself.
        ASSERT_EQ(ftruncate(fileno(stream_), 0), 0);
        // The value sits behind the block's 4-byte header, at its offset: garbage around it.
        std::memset(rec::state().params, 0xA5, sizeof rec::state().params);
        // A nonzero offset puts the value at byte 16 of params. Ignoring the header or the offset
        // would read the 0xA5 filler and change the text.
        const uint32_t off = 12;
        // An empty vector may return a null data pointer, which must not be passed to memcpy.
        if (!c.values.bytes.empty())
            std::memcpy(rec::state().params + 4 + off, c.values.bytes.data(), c.values.bytes.size());
        // This copy keeps the characters alive until the dump has used the pointer stored in the
        // table.
        const std::string name = c.name ? c.name : "";
        item(7, c.name ? name.c_str() : nullptr, 1, c.type, c.count, off);
        quorel().dump(h());
        EXPECT_EQ(written(), c.text);
        // The counter must reach the full table size, so items that produce no text count as well.
        EXPECT_EQ(rec::state().getCameraInfoNull, DBG_ITEM_COUNT);
    }
}

TEST_F(IqRec, DumpWritesInTableOrderFromTheStartOfTheStream)
{
    // An older, longer text: the dump overwrites from offset 0 and leaves its tail.
    const std::string old = std::string(60, '#');
    setText(old);
    // Past the 4-byte header, A reads offset 0 and B offset 1, so the adjacent bytes 3 and 4 show
    // that each item uses its own offset.
    rec::state().params[4 + 0] = 3;
    rec::state().params[4 + 1] = 4;
    item(0, "DBG_S_START", 1, 19);
    item(1, "DBG_A", 2, 0, 0, 0);
    item(2, "DBG_S_END", 3, 19);
    item(1197, "DBG_B", 4, 0, 0, 1);
    quorel().dump(h());
    EXPECT_EQ(handle_.pos, 0) << "position counter not reset";
    // Each of the three lines is 5 bytes long, so 15 of the 60 old characters are overwritten and
    // 45 remain.
    const std::string text = "[S]\r\nA=3\r\nB=4\r\n";
    EXPECT_EQ(written(), text + old.substr(text.size()));
}

TEST_F(IqRec, DumpWithoutAStreamWritesNothing)
{
    item(0, "DBG_A", 1, 0);
    quorel().dump(nullptr);
    handle_.stream = nullptr;
    quorel().dump(h());
    // With no handle or no stream, the dump must return before it asks for camera information even
    // once.
    EXPECT_EQ(rec::state().getCameraInfoNull, 0);
}

} // namespace
