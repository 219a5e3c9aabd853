// System helpers. Nothing here opens or maps /dev/mem: the mapping is checked on a temporary file
// through the same code, and the fixed load-average file lives in a private /tmp.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "pub_internal.h"
#include "pub_sys.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Checks the page arithmetic behind memory mappings, then mapping and unmapping themselves, and
// after that the hex, checksum and text helpers, signal set-up and the load averages. Most tests
// walk a table of cases, with outputs preset to a marker so that an unwritten one is noticed. The
// mapping test goes through FakeMemory, whose known bytes show which file offset an address really
// reaches. Load averages are first parsed from literal lines and then read from FakeUptime, a
// script that takes the place of the real command on PATH.
TEST(PubSys, PageRangeCoversWholePages)
{
    // The base is the address rounded down to a page, the offset is what was cut off, and mapLen
    // is offset plus length rounded up to whole pages. For 0x201FF0 and 32 bytes with 4096-byte
    // pages, the offset is 0xFF0, and 0xFF0 + 0x20 = 0x1010 needs two pages, 8192.
    struct Case {
        uintptr_t addr;
        uint32_t length, page;
        uintptr_t base;
        uint32_t mapLen, offset;
    };
    const Case cases[] = {
        {0x201234, 16, 4096, 0x201000, 4096, 0x234},
        {0x201FF0, 32, 4096, 0x201000, 8192, 0xFF0},
        {0x201000, 4096, 4096, 0x201000, 4096, 0},
        {0x201000, 4097, 4096, 0x201000, 8192, 0},
        {0x201000, 0, 4096, 0x201000, 0, 0},
        {0xFFFFF000u, 4096, 4096, 0xFFFFF000u, 4096, 0},
        {0x12345, 1, 65536, 0x10000, 65536, 0x2345},
        {0x1000, 0xFFFFF000u, 4096, 0x1000, 0xFFFFF000u, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " +" << c.length);
        // No case expects a 1, so an output the call leaves unwritten fails the comparison.
        uintptr_t base = 1;
        uint32_t mapLen = 1, offset = 1;
        ASSERT_EQ(0, Pub_memPageRange(c.addr, c.length, c.page, &base, &mapLen, &offset));
        EXPECT_EQ(c.base, base);
        EXPECT_EQ(c.mapLen, mapLen);
        EXPECT_EQ(c.offset, offset);
    }
}

TEST(PubSys, PageRangeRefusesWhatNoMappingCanHold)
{
    // The second case sits exactly on the limit: offset 0xFF0 plus 0xFFFFF010 is 0x100000000, one
    // more than 32 bits hold, and would wrap to a length of 0.
    struct Case {
        uintptr_t addr;
        uint32_t length, page;
    };
    // Lengths whose whole pages pass 4 GiB would wrap to a short mapping; pages must be powers
    // of two.
    const Case cases[] = {
        {0x201234, 0xFFFFFFFFu, 4096}, {0x201FF0, 0xFFFFF010u, 4096}, {0x1000, 16, 0},
        {0x1000, 16, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.addr << " +" << c.length << " /" << c.page);
        uintptr_t base = 1;
        uint32_t mapLen = 1, offset = 1;
        EXPECT_EQ(-1, Pub_memPageRange(c.addr, c.length, c.page, &base, &mapLen, &offset));
        // A refused call must leave the caller's base and length as they were.
        EXPECT_EQ(1u, base);
        EXPECT_EQ(1u, mapLen);
    }
}

namespace {

// A file that stands in for physical memory: three pages, byte i holding i mod 251.
class FakeMemory {
public:
    // A constructor cannot use the ASSERT macros, so failures are only noted in ok_, and a test
    // has to check ok() before it relies on the file.
    FakeMemory()
    {
        int fd = mkstemp(path_);
        page_ = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
        // Three pages leave room for a range that starts in the second page and runs into the
        // third.
        std::vector<unsigned char> bytes(3 * page_);
        // 251 does not divide the page size, so the same offset in neighbouring pages holds
        // different bytes and a mapping that is off by one page is noticed. With 4096-byte pages,
        // byte 0 holds 0 and byte 4096 holds 80.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i % 251);
        // A short write counts as a failure too, since the tests rely on all three pages.
        ok_ = fd >= 0 &&
              write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0)
            close(fd);
    }
    ~FakeMemory() { unlink(path_); }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // file under the other.
    FakeMemory(const FakeMemory &) = delete;
    FakeMemory &operator=(const FakeMemory &) = delete;

    bool ok() const { return ok_; }
    const char *path() const { return path_; }
    uint32_t page() const { return page_; }
    // Reads the file itself and not the mapping under test. It is opened anew for each call, so no
    // old stdio buffer can hide a write made in between.
    int byteAt(uint32_t offset) const
    {
        FILE *f = std::fopen(path_, "rb");
        if (f == nullptr || std::fseek(f, offset, SEEK_SET) != 0)
            return -1;
        int c = std::fgetc(f);
        std::fclose(f);
        return c;
    }

private:
    // mkstemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path_[32] = "/tmp/pub_mem_XXXXXX";
    uint32_t page_ = 0;
    bool ok_ = false;
};

} // namespace

TEST(PubSys, MapReturnsTheAddressOfTheByteAsked)
{
    FakeMemory mem;
    ASSERT_TRUE(mem.ok());
    const uint32_t page = mem.page();
    struct Case {
        uint32_t phys, length;
        uint32_t base, mapLen;
    };
    // With 4096-byte pages the second case starts at 8176, so its base is 4096 and its offset
    // 4080; 4080 + 32 = 4112 bytes take two pages.
    const Case cases[] = {
        {page + 0x123, 16, page, page},
        {2 * page - 16, 32, page, 2 * page}, // crosses into the next page
        {0, page, 0, page},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.phys << " +" << c.length);
        void *virt = nullptr;
        CaptureStdout();
        int ret = Pub_memMapFile(mem.path(), c.phys, c.length, &virt);
        std::string out = GetCapturedStdout();
        ASSERT_EQ(0, ret);
        char head[64];
        std::snprintf(head, sizeof head, "mmap of [0x%x:%d]\n", c.base, static_cast<int>(c.mapLen));
        // Finding the text at position 0 is a prefix test, so further output after this line is
        // accepted.
        EXPECT_EQ(0u, out.rfind(head, 0)) << out;
        const auto *bytes = static_cast<unsigned char *>(virt);
        for (uint32_t i = 0; i < c.length; ++i)
            ASSERT_EQ((c.phys + i) % 251, bytes[i]) << "byte " << i;
        // The mapping is shared: a write reaches what is mapped.
        static_cast<unsigned char *>(virt)[c.length - 1] = 0xEE;
        CaptureStdout();
        // Unmapping gets the address and length the caller knows, not the page base and mapped
        // length, and has to widen them again in the same way.
        EXPECT_EQ(0, Pub_memUnmap(virt, c.length));
        GetCapturedStdout();
        // The 0xEE stays in the file for the cases that follow. A new case must not cover the last
        // byte of an earlier one, or its pattern check would meet the changed byte.
        EXPECT_EQ(0xEE, mem.byteAt(c.phys + c.length - 1));
    }

    // Starts non-null, so the last check proves that the failed call cleared it.
    void *virt = &mem;
    CaptureStdout();
    EXPECT_EQ(-1, Pub_memMapFile("/nonexistent/pub-mem", 0, 16, &virt));
    // The message names /dev/mem whatever path was passed in.
    EXPECT_EQ(" ERROR: /dev/mem open failed !!!\n", GetCapturedStdout());
    EXPECT_EQ(nullptr, virt);
}

TEST(PubSys, UnmapRemovesExactlyThePagesOfTheRange)
{
    const long page = sysconf(_SC_PAGESIZE);
    // The first two pages must go and the third must stay, which shows that the unmapping does not
    // reach too far.
    char *area = static_cast<char *>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, area);
    // A range that starts inside the first page and ends inside the second.
    char *virt = area + page - 16;
    CaptureStdout();
    EXPECT_EQ(0, Pub_memUnmap(virt, 32));
    char expected[64];
    // The line names the widened range: with 4096-byte pages, offset 4080 plus 32 bytes makes 8192
    // bytes from the start of the area.
    std::snprintf(expected, sizeof expected, "munmap of [0x%x:%d]\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(area)),
                  static_cast<int>(2 * page));
    EXPECT_EQ(expected, GetCapturedStdout());

    unsigned char resident = 0;
    // mincore fails for an address range that is not mapped, so it tells whether a page is gone
    // without touching it, which would crash the test.
    EXPECT_NE(0, mincore(area, page, &resident));
    EXPECT_NE(0, mincore(area + page, page, &resident));
    EXPECT_EQ(0, mincore(area + 2 * page, page, &resident));
    munmap(area + 2 * page, page);
}

TEST(PubSys, HexTextToValue)
{
    struct Case {
        const char *text;
        uint32_t value;
    };
    // The expected values follow from taking each character as four bits of a 32-bit value, with 0
    // for anything that is not a hex digit. "1 2" goes 1, 0x10, 0x102, and a ninth digit pushes
    // the first one out at the top.
    const Case cases[] = {
        {"1F", 0x1F},
        {"1f", 0x1F},
        {"0x1f", 0x1F}, // the prefix counts as two zero digits
        {"", 0},
        {"1 2", 0x102}, // and so does any other character
        {"-1", 0x1},
        {"FFFFFFFF", 0xFFFFFFFFu},
        {"100000000", 0}, // only the last eight digits survive
        {"123456789", 0x23456789},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value, Pub_strHexToInt(c.text));
    }
}

TEST(PubSys, ByteSumIsModulo256)
{
    const uint8_t pair[] = {0xFF, 0x02};
    // 0xFF + 0x02 is 0x101, of which the low byte is 1.
    EXPECT_EQ(1, Pub_memSum(pair, sizeof pair));
    uint8_t ones[256];
    std::memset(ones, 1, sizeof ones);
    EXPECT_EQ(0, Pub_memSum(ones, sizeof ones));
    EXPECT_EQ(255, Pub_memSum(ones, 255));
    EXPECT_EQ(0, Pub_memSum(nullptr, 0));
}

TEST(PubSys, ReplaceCharThroughoutTheText)
{
    struct Case {
        const char *text;
        char from, to;
        const char *want;
    };
    const Case cases[] = {
        {"a/b/c", '/', '_', "a_b_c"},
        {"abc", '/', '_', "abc"},
        {"//", '/', '/', "//"},
        {"abc", '\0', 'x', "abc"},
        {"", 'a', 'b', ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[16] = {};
        std::strcpy(buf, c.text);
        // The mark sits right behind the terminator. Replacing must stop at the end of the text;
        // with '\0' as the character to replace, a changed terminator would join the text to the
        // mark.
        buf[std::strlen(buf) + 1] = '#';
        Pub_strReplaceChar(buf, c.from, c.to);
        EXPECT_STREQ(c.want, buf);
        EXPECT_EQ('#', buf[std::strlen(c.text) + 1]);
    }
    Pub_strReplaceChar(nullptr, 'a', 'b');
}

namespace {
std::atomic<int> g_caught{0};
void onSignal(int sig) { g_caught = sig; }
} // namespace

TEST(PubSys, SigSetInstallsAHandlerThatDoesNotRestartCalls)
{
    // The old handling is kept and put back at the end, because signal handlers belong to the
    // whole process and other tests may run in it.
    struct sigaction before;
    ASSERT_EQ(0, sigaction(SIGUSR1, nullptr, &before));
    EXPECT_EQ(0, Pub_sigSet(SIGUSR1, onSignal));
    struct sigaction now;
    ASSERT_EQ(0, sigaction(SIGUSR1, nullptr, &now));
    // Without SA_RESTART, a blocking call such as read returns with EINTR when the signal arrives,
    // so a waiting loop gets the chance to stop.
    EXPECT_EQ(0, now.sa_flags & SA_RESTART);
    // raise returns only after the handler has run, so g_caught can be checked at once.
    raise(SIGUSR1);
    EXPECT_EQ(SIGUSR1, g_caught);
    sigaction(SIGUSR1, &before, nullptr);
}

TEST(PubSys, LoadAveragesAtTheirFixedPlaces)
{
    struct Case {
        const char *line;
        int ret;
        const char *one, *five, *fifteen;
    };
    // Each average is four characters, taken 0, 6 and 12 places after the start of the first. In
    // "12.50, 0.10, 0.05" these places give "12.5", " 0.1" and " 0.0".
    const Case cases[] = {
        {" 10:00:00 up 3 days,  2:01,  1 user,  load average: 0.15, 0.10, 0.05\n", 0, "0.15",
         "0.10", "0.05"},
        {"load average: 0.15, 0.10, 0.05", 0, "0.15", "0.10", "0.05"},
        // Fixed places: a two-digit average moves the others out of them.
        {"load average: 12.50, 0.10, 0.05\n", 0, "12.5", " 0.1", " 0.0"},
        // A line that ends early gives only the averages it holds in full.
        {"load average: 0.15, 0.10\n", 0, "0.15", "0.10", "old"},
        {"load average: 0.15, 0.10, 0.0\n", 0, "0.15", "0.10", "old"},
        {"load average: 0.1", 0, "old", "old", "old"},
        {"load average:", 0, "old", "old", "old"},
        {"no averages here\n", -1, "old", "old", "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Room for four characters and the terminator. An average the line does not hold must
        // leave its "old" in place.
        char one[5] = "old", five[5] = "old", fifteen[5] = "old";
        EXPECT_EQ(c.ret, Pub_sysParseLoadAvg(c.line, one, five, fifteen));
        EXPECT_STREQ(c.one, one);
        EXPECT_STREQ(c.five, five);
        EXPECT_STREQ(c.fifteen, fifteen);
    }
}

namespace {

// An uptime of the test's own, first on PATH, that prints a fixed text.
class FakeUptime {
public:
    FakeUptime()
    {
        mkdtemp(dir_);
        const char *path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
        // The new directory goes in front, so uptime resolves to the script, while the old PATH
        // behind it still finds other programs.
        setenv("PATH", (std::string(dir_) + ":" + oldPath_).c_str(), 1);
    }
    // The script has to go before its directory, because rmdir removes only an empty one.
    ~FakeUptime()
    {
        setenv("PATH", oldPath_.c_str(), 1);
        unlink(script().c_str());
        rmdir(dir_);
    }
    FakeUptime(const FakeUptime &) = delete;
    FakeUptime &operator=(const FakeUptime &) = delete;

    // Rewrites the script for the next run. The text ends up between single quotes in the shell
    // script, so it must not contain one; as an argument to '%s' its percent signs and backslashes
    // print unchanged.
    bool prints(const char *text)
    {
        FILE *f = std::fopen(script().c_str(), "w");
        if (f == nullptr)
            return false;
        std::fprintf(f, "#!/bin/sh\nprintf '%%s' '%s'\n", text);
        return std::fclose(f) == 0 && chmod(script().c_str(), 0755) == 0;
    }

private:
    std::string script() const { return std::string(dir_) + "/uptime"; }
    char dir_[32] = "/tmp/pub_uptime_XXXXXX";
    std::string oldPath_;
};

// What the machine's own file at path looks like, to see that a test left it alone.
std::string fileState(const char *path)
{
    struct stat st {};
    if (lstat(path, &st) != 0)
        return "absent";
    // A replaced file shows in the inode number, a rewritten one in the size or the modification
    // time.
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

} // namespace

// Pub_sysLoadAvg writes the fixed file /tmp/cpuLoadInfo: it runs in a private mount namespace
// with a /tmp of its own, and the machine's file is never touched.
TEST(PubSys, LoadAveragesFromUptime)
{
    const std::string machineFile = fileState("/tmp/cpuLoadInfo");
    int rc = inPrivateTmp(30, [] {
        // Created inside the lambda, so its directory lies in the private /tmp as well.
        FakeUptime uptime;
        struct Case {
            const char *printed;
            const char *one, *five, *fifteen;
        };
        // Only the first line of output counts. Output without averages still makes Pub_sysLoadAvg
        // return 0, unlike the -1 of Pub_sysParseLoadAvg for such a line, and leaves the three
        // texts alone.
        const Case cases[] = {
            {" 12:00:01 up 10 min,  0 users,  load average: 0.15, 0.10, 0.05\n", "0.15", "0.10",
             "0.05"},
            {"load average: 1.00, 2.00, 3.00\nload average: 9.99, 9.99, 9.99\n", "1.00", "2.00",
             "3.00"},
            {"uptime has nothing to say\n", "old", "old", "old"},
            {"", "old", "old", "old"},
        };
        bool ok = true;
        for (const Case &c : cases) {
            char one[5] = "old", five[5] = "old", fifteen[5] = "old";
            const bool good = uptime.prints(c.printed) && Pub_sysLoadAvg(one, five, fifteen) == 0 &&
                              std::strcmp(c.one, one) == 0 && std::strcmp(c.five, five) == 0 &&
                              std::strcmp(c.fifteen, fifteen) == 0;
            if (!good)
                std::fprintf(stderr, "uptime printing [%s] gave [%s] [%s] [%s]\n", c.printed, one,
                             five, fifteen);
            // One failure is kept to the end, but the loop goes on so that each failing case gets
            // its own message.
            ok = ok && good;
        }
        return ok;
    });
    if (rc == 77)
        GTEST_SKIP() << "no private mount namespace (needs root or user namespaces)";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(machineFile, fileState("/tmp/cpuLoadInfo")) << "the machine's file was touched";
}
