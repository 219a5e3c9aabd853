// The platform stand-in itself: file-manager entries, the log line format, markers, the ISP
// device setting and allocation-failure injection.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "isp_platform.h"
#include "isp_platform_control.h"

#include <vector>

namespace {

class PlatformCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X letters, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/ispplatform-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        isp_platform_reset_files();
        unsetenv("ISP_SENSOR_CONFIG");
        unsetenv("ISP_PLUGIN_DIR");
        unsetenv("ISP_DEVICE_PATH");
        unsetenv("ISP_KMSG_LOG");
    }
    void TearDown() override
    {
        isp_platform_fail_calloc_at(0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Returns the whole file, or an empty string when it cannot be opened, so a missing file and
    // an empty one look the same to the caller.
    std::string read(const std::string &path)
    {
        std::string out;
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    std::string dir_;
};

TEST_F(PlatformCore, FileManagerEntries)
{
    char buf[FILEMGR_PATH_MAX];
    EXPECT_EQ(filemgr_get_file_path_name(&g_file_mgr, 0, buf), 0);
    EXPECT_STREQ(buf, "/etc/camera/sensor.ini"); // the device default
    setenv("ISP_SENSOR_CONFIG", "/cfg/cam/sensor.ini", 1);
    // The setting is looked up on each call: the same entry gives a new path with no reset in
    // between.
    EXPECT_EQ(filemgr_get_file_path_name(&g_file_mgr, 0, buf), 0);
    EXPECT_STREQ(buf, "/cfg/cam/sensor.ini");

    // Unset entries hold nothing; bare names are placed in their folder; paths stay as they are.
    EXPECT_EQ(filemgr_get_file_name_ref(&g_file_mgr, 6), nullptr);
    EXPECT_EQ(filemgr_get_file_path_name(&g_file_mgr, 1, buf), -1);
    // The buffer still held the sensor path from the call before, so this shows that a refusal
    // empties it.
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(filemgr_set_file(&g_file_mgr, 6, "libdrv.so"), 0);
    EXPECT_STREQ(filemgr_get_file_name_ref(&g_file_mgr, 6), "/usr/lib/libdrv.so");
    setenv("ISP_PLUGIN_DIR", "/opt/plugins", 1);
    // The entry keeps the bare name and the folder is joined at lookup, so a changed folder shows
    // without setting the name again.
    EXPECT_STREQ(filemgr_get_file_name_ref(&g_file_mgr, 6), "/opt/plugins/libdrv.so");
    ASSERT_EQ(filemgr_set_file(&g_file_mgr, 1, "iq.xml"), 0);
    EXPECT_EQ(filemgr_get_file_path_name(&g_file_mgr, 1, buf), 0);
    // Entry 1 takes its folder from the configuration file, here /cfg/cam out of
    // /cfg/cam/sensor.ini, not from the plug-in folder.
    EXPECT_STREQ(buf, "/cfg/cam/iq.xml");
    ASSERT_EQ(filemgr_set_file(&g_file_mgr, 2, "/abs/iq.bin"), 0);
    EXPECT_STREQ(filemgr_get_file_name_ref(&g_file_mgr, 2), "/abs/iq.bin");
    EXPECT_STREQ(isp_platform_file_name(1), "iq.xml");

    // Names that do not fit an entry, and entries that do not exist, are refused.
    std::string longname(FILEMGR_PATH_MAX, 'n');
    // 128 letters leave no room for the terminator in 128 bytes; the entry stays unset, as the
    // next check shows.
    EXPECT_EQ(filemgr_set_file(&g_file_mgr, 3, longname.c_str()), -1);
    EXPECT_EQ(isp_platform_file_name(3), nullptr);
    EXPECT_EQ(filemgr_set_file(&g_file_mgr, 8, "x"), -1);
    EXPECT_EQ(filemgr_set_file(&g_file_mgr, -1, "x"), -1);
    EXPECT_EQ(filemgr_get_file_name_ref(&g_file_mgr, 9), nullptr);
    // A resolved path longer than the caller's 128 bytes is refused, not cut.
    setenv("ISP_PLUGIN_DIR", ("/" + std::string(100, 'd')).c_str(), 1);
    ASSERT_EQ(filemgr_set_file(&g_file_mgr, 6, std::string(60, 'p').c_str()), 0);
    // The path is 1 + 100 + 1 + 60 = 162 bytes, while the buffer holds 127 and a terminator.
    EXPECT_EQ(filemgr_get_file_path_name(&g_file_mgr, 6, buf), -1);
    EXPECT_STREQ(buf, "");
}

// A path too long for what holds it is refused whole, and the event names its real length.
TEST_F(PlatformCore, PathsTooLongAreRefusedWithTheirLength)
{
    std::vector<std::string> events;
    isp_platform_set_hook(
        [](IspEventKind, int, const char *text, void *user) {
            static_cast<std::vector<std::string> *>(user)->push_back(text);
        },
        &events);
    char buf[FILEMGR_PATH_MAX];
    struct Row {
        size_t dir, name; // ISP_PLUGIN_DIR "/" + dir letters, then "/" and the name's letters
        bool ref;         // filemgr_get_file_name_ref still gives the path (it holds 255)
    };
    // The lengths are 132, 262, 255 and 256: all exceed the 127 of the caller's buffer, and the
    // last two sit on either side of the 255 limit of the reference call.
    for (const Row &r : {Row{70, 60, true}, Row{200, 60, false}, Row{190, 63, true},
                         Row{190, 64, false}}) {
        const std::string dir = "/" + std::string(r.dir, 'd');
        const size_t len = dir.size() + 1 + r.name;
        SCOPED_TRACE(len);
        events.clear();
        setenv("ISP_PLUGIN_DIR", dir.c_str(), 1);
        ASSERT_EQ(filemgr_set_file(&g_file_mgr, 6, std::string(r.name, 'p').c_str()), 0);
        const char *ref = filemgr_get_file_name_ref(&g_file_mgr, 6);
        EXPECT_EQ(ref != nullptr, r.ref);
        if (ref) {
            EXPECT_EQ(strlen(ref), len);
        }
        EXPECT_EQ(filemgr_get_file_path_name(&g_file_mgr, 6, buf), -1);
        EXPECT_STREQ(buf, "");
        // The text stops before the limit, so one search matches the message of either call
        // although their limits differ.
        const std::string says = "the path is " + std::to_string(len) + " bytes, at most ";
        size_t naming = 0;
        for (const auto &e : events)
            naming += e.find(says) != std::string::npos;
        // The copying call reports every row; the reference call adds a second message only when
        // it refuses the path too.
        EXPECT_EQ(naming, r.ref ? 1u : 2u);
    }
    // The hook holds the address of the local vector, so it must be gone before the vector is.
    isp_platform_set_hook(nullptr, nullptr);
}

TEST_F(PlatformCore, LogLinesOnStandardError)
{
    std::string path = dir_ + "/stderr";
    // Flushing first sends text already buffered to the real standard error instead of the file.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    isp_platform_set_stderr_log(1);
    const struct { int prio; const char *text; } rows[] = {
        {2, "[f] verbose\n"}, {3, "\n===== two\nlines =====\n"}, {6, "[f] error %d\n"}, {9, "odd"},
    };
    for (const auto &r : rows)
        __android_log_print(r.prio, nullptr, r.text, 7);
    __android_log_print(3, "TAG", "tagged\n");
    Set_SR_MCLK(1, 134);
    print_kmsg("sn_gain");
    isp_platform_set_stderr_log(0);
    // This flush must come while descriptor 2 still leads to the file, or buffered lines would
    // miss it.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(read(path), "V [f] verbose\n"
                          "D ===== two lines =====\n"
                          "E [f] error 7\n"
                          "? odd\n"
                          "D TAG: tagged\n"
                          "- call Set_SR_MCLK(1, 134)\n"
                          "- kmsg sn_gain\n");
}

TEST_F(PlatformCore, MarkersGoToTheNamedFileOnly)
{
    EXPECT_EQ(print_kmsg("dropped"), 0); // no file named: nothing written anywhere
    std::string path = dir_ + "/kmsg";
    setenv("ISP_KMSG_LOG", path.c_str(), 1);
    EXPECT_EQ(print_kmsg("sn_notify_A+"), 0);
    EXPECT_EQ(print_kmsg("sn_notify_A-"), 0);
    // Both markers are there, so the second call appended and each marker got its own newline.
    EXPECT_EQ(read(path), "sn_notify_A+\nsn_notify_A-\n");
    setenv("ISP_KMSG_LOG", (dir_ + "/no/such/dir/kmsg").c_str(), 1);
    EXPECT_EQ(print_kmsg("x"), -1);
}

TEST_F(PlatformCore, IspDeviceIsAStandIn)
{
    int fd = IspSysOpen("/dev/isp", 2);
    ASSERT_GE(fd, 0);
    char link[64], target[256] = "";
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator; the zero-filled array and the byte held back supply it.
    ASSERT_GT(readlink(link, target, sizeof target - 1), 0);
    EXPECT_NE(std::string(target).find("isp-device-stand-in"), std::string::npos) << target;
    EXPECT_EQ(IspSysClose(fd), 0);
    // Any other device node is refused; the setting names what "/dev/isp" opens.
    EXPECT_EQ(IspSysOpen("/dev/null", 2), -1);
    std::string dev = dir_ + "/isp";
    setenv("ISP_DEVICE_PATH", dev.c_str(), 1);
    EXPECT_EQ(IspSysOpen("/dev/isp", 2), -1); // does not exist
    close(open(dev.c_str(), O_CREAT | O_WRONLY, 0644));
    fd = IspSysOpen("/dev/isp", 2);
    EXPECT_GE(fd, 0);
    IspSysClose(fd);
}

TEST_F(PlatformCore, CallocFailureInjectionAndCounting)
{
    int32_t live = isp_platform_live_blocks();
    // The count includes the next call, so a and b succeed, c fails and d succeeds again.
    isp_platform_fail_calloc_at(3);
    void *a = IspSysCalloc(1, 8);
    void *b = IspSysCalloc(2, 4);
    void *c = IspSysCalloc(1, 8);
    void *d = IspSysCalloc(1, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr); // only the third fails
    EXPECT_EQ(static_cast<uint8_t *>(b)[7], 0);
    void *m = IspSysMalloc(16);
    // Four blocks are live, a, b, d and m; the failed c is not counted.
    EXPECT_EQ(isp_platform_live_blocks(), live + 4);
    IspSysFree(a);
    IspSysFree(b);
    IspSysFree(d);
    IspSysFree(m);
    // Freeing null must leave the count unchanged.
    IspSysFree(nullptr);
    EXPECT_EQ(isp_platform_live_blocks(), live);
}

TEST_F(PlatformCore, LoadingCountsLibraries)
{
    int32_t live = isp_platform_live_libraries();
    // A failed load returns null and must not raise the library count.
    EXPECT_EQ(IspSysDlOpen("/no/such/lib.so", 2), nullptr);
    EXPECT_EQ(isp_platform_live_libraries(), live);
    EXPECT_EQ(IspSysDlClose(nullptr), -1);
}

} // namespace
