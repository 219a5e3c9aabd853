// libquorel's framework driven the way the ISP service drives it: probe from a configuration
// file, real plug-ins loaded by path, the handle read by byte offset, every log line checked.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The ISP device's requests as libquorel makes them: this definition comes before the C
// library's in the lookup, records the request and hands it on.
namespace {
// Runs the probe, the wrappers in the handle, the driver services and the console against a
// TestHost, which supplies the configuration text and register values and records logs, platform
// calls, context calls and bus traffic. A test writes a configuration, probes, acts through the
// handle and compares those records; what reached the driver is read from the plug-in's own
// exported state. While a handle is live another probe returns it unchanged, so a test that probes
// again first releases it and sets the pointer to null, which also keeps TearDown from releasing
// it twice.
unsigned long g_ioctl_request = 0;
// The first four bytes behind the argument of the latest 0x490c request. Other requests leave it
// alone, while g_ioctl_request follows every intercepted call.
uint32_t g_ioctl_value = 0;
} // namespace

// The optional argument is fetched as one pointer and passed on as such. RTLD_NEXT finds the
// definition after this one; a plain call to ioctl would come back here without end. Recording
// comes before forwarding, so the request is known even when the device rejects it.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    g_ioctl_request = request;
    // Only for this request is the argument known to point to four readable bytes; another request
    // may pass a plain number or a smaller object.
    if (request == 0x490c && arg)
        memcpy(&g_ioctl_value, arg, sizeof g_ioctl_value);
    using Ioctl = int (*)(int, unsigned long, ...);
    auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return next ? next(fd, request, arg) : -1;
}

namespace {

// The plug-ins export a record of this layout under the name test_driver_state, and it is reached
// by an untyped symbol lookup. Order and width of the fields must therefore match the plug-ins'
// definition; the compiler cannot notice a difference.
struct TestDriverState {
    int inits, releases, overlaps, calls, poweron, poweroff;
    uint32_t orien;
    int orien_calls;
    uint32_t pattern, video_mode;
    int32_t fps;
    uint32_t us, gain, gain_cal, notify, cali_a, cali_b;
};

// Serves both to open a plug-in directly and to predict the path that the framework prints when it
// cannot load one.
std::string plugin(const std::string &name) { return std::string(QUOREL_PLUGIN_DIR) + "/" + name; }

// Sections are joined by plain concatenation, so extra must end its own last line. The
// IQ_FILE_NAME line is there because a section without that key ends the whole probe with -1, as
// the no_iq_file row shows.
std::string section(int n, const std::string &lib, const std::string &extra = "")
{
    return "[SENSOR" + std::to_string(n) + "]\nLIB = " + lib + "\nIQ_FILE_NAME = sc2335_iq.xml\n" +
           extra;
}

// Every expected line appears, in this order, among the actual ones.
::testing::AssertionResult in_order(const std::vector<std::string> &actual,
                                    const std::vector<std::string> &expected)
{
    // Index of the first actual line not yet used up. Lines between two matches are skipped, so
    // this helper proves presence and order but not absence; tests that need an exact record
    // compare the whole vector instead. An empty expectation passes.
    size_t at = 0;
    for (const auto &want : expected) {
        auto it = std::find(actual.begin() + static_cast<long>(at), actual.end(), want);
        if (it == actual.end()) {
            std::string all;
            for (const auto &a : actual)
                all += "  [" + a + "]\n";
            return ::testing::AssertionFailure()
                   << "missing, or out of order: [" << want << "]\nactual:\n" << all;
        }
        // Stepping past the match makes a repeated expectation need a repeated line: for {a, b, a}
        // and the wanted {a, a}, the first match sets at to 1 and the second is found at index 2.
        // With the wanted {b, b} the second search starts at 2 and fails.
        at = static_cast<size_t>(it - actual.begin()) + 1;
    }
    return ::testing::AssertionSuccess();
}

int count(const std::vector<std::string> &v, const std::string &s)
{
    return static_cast<int>(std::count(v.begin(), v.end(), s));
}

// The result points into the loaded plug-in, so it is valid only until the release unloads the
// library. A caller that needs the counters afterwards must hold the library open itself, as the
// identification test does.
TestDriverState *driver_state(SensorHandle *h)
{
    // Read the plug-in handle from its fixed place, as the ISP service would.
    void *lib = *reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(h) + 852);
    return static_cast<TestDriverState *>(dlsym(lib, "test_driver_state"));
}

// Wraps each test in a leak check: the platform's live blocks must return to the number seen at
// the start, and no plug-in may stay loaded. A test that leaves early through a failed ASSERT
// still has its handle released by TearDown, so the failure does not spread into the next test.
class Framework : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A baseline rather than zero, because blocks may already be live when the test begins.
        // EveryAllocationFailingInTurn compares with it after each round too.
        blocks_ = isp_platform_live_blocks();
        // The value the good driver finds when it identifies the sensor; the log then shows id
        // 0x23 and the bus a read of 0x3107.
        host.regs[0x3107] = 0x23;
    }
    void TearDown() override
    {
        // Must precede the two counts below, since a live handle still holds its blocks and its
        // plug-in.
        if (handle)
            camsensor_release(handle);
        EXPECT_EQ(isp_platform_live_blocks(), blocks_) << "a block was not freed";
        EXPECT_EQ(isp_platform_live_libraries(), 0) << "a plug-in was not unloaded";
    }
    int probe() { return camsensor_probe(&handle, host.ops(), host.ctx()); }

    TestHost host;
    SensorHandle *handle = nullptr;
    int32_t blocks_ = 0;
};

// Copies the bytes out, so a value can be read at an offset whatever its alignment or the declared
// type of the field there. The caller picks the width: offset 862 is read as 16 bits, 868 as 32.
template <typename T> T at(const void *base, size_t off)
{
    T v;
    memcpy(&v, static_cast<const uint8_t *>(base) + off, sizeof v);
    return v;
}

TEST_F(Framework, ProbedHandleReadsAtFixedOffsets)
{
    // The offsets below are plain numbers, so a field that moves in the structure fails this test
    // even though code using member names still compiles. Offsets written as 8 + n lie in the
    // driver's record, which is embedded in the handle at byte 8.
    host.write_config(section(1, "drv_good.so",
                              "F_NUMBER = 18\nCROP_START_X = -4\nCROP_START_Y = 6\nISP_CLK = 9\n"
                              "SENSOR_IO_PAD = 3\nMCLK = ISP_27M\nMIRROR = 1\n"));
    ASSERT_EQ(probe(), 0);
    const uint8_t *h = reinterpret_cast<const uint8_t *>(handle);
    EXPECT_STREQ(reinterpret_cast<const char *>(h + 8 + 2), "testsensor");
    EXPECT_EQ(at<const void *>(h, 8 + 36), h);                  // driver's sensor_handle
    EXPECT_EQ(at<const void *>(h, 440), h + 8);                 // cus_sensor_handle
    EXPECT_EQ(at<const void *>(h, 8 + 60), host.ops());         // driver's i2c_ops
    // Copies of the driver's parameters where the ISP service reads them.
    const struct { size_t off; uint32_t value; } copies[] = {
        {444, 0x1008}, {448, 0x1009}, {456, 1},      {460, 2},      {464, 400000},
        {472, 1},      {476, 0},      {492, 0x1005}, {496, 0x1006}, {500, 0x1007},
        {560, 0x1001}, {564, 0x1002}, {604, 0x100b}, {608, 0x100a}, {612, 0x100d},
    };
    for (const auto &c : copies)
        EXPECT_EQ(at<uint32_t>(h, c.off), c.value) << "offset " << c.off;
    // Together with the 400000 at offset 464 this is the setting with which the bus is opened; the
    // log test sees the same pair in "open {1,2,400000,0x60}".
    EXPECT_EQ(at<uint16_t>(h, 468), 0x60);
    // Slots: filled where the framework offers a wrapper, null elsewhere.
    for (size_t off = 628; off < 836; off += 4) {
        // Slots are pointers four bytes apart, so the test relies on 32-bit pointers. The range
        // 628 to 832 holds 52 of them; the three gaps cover 4, 4 and 12, which leaves 32 that must
        // be filled. A wrapper appearing in a gap fails just as a missing one does.
        bool empty = (off >= 684 && off <= 696) || (off >= 740 && off <= 752) ||
                     (off >= 768 && off <= 812);
        EXPECT_EQ(at<void *>(h, off) == nullptr, empty) << "slot " << off;
    }
    // Two different slots lead to one and the same wrapper.
    EXPECT_EQ(at<void *>(h, 716), at<void *>(h, 764));
    EXPECT_EQ(at<const void *>(h, 836), host.ops());
    EXPECT_EQ(at<const void *>(h, 840), host.ctx());
    EXPECT_EQ(at<void *>(h, 844), nullptr);
    EXPECT_NE(at<void *>(h, 848), nullptr);
    EXPECT_NE(at<void *>(h, 852), nullptr);
    // From here the values come from the configuration above: 18 from F_NUMBER, 9 from ISP_CLK, 1
    // from MIRROR. The two 3s are the pad number and the code of ISP_27M. FLIP is not in the text
    // and reads 0, and the crop start of -4 needs a signed 16-bit field.
    EXPECT_EQ(at<int32_t>(h, 856), 18);
    EXPECT_EQ(h[860], 1);
    EXPECT_EQ(h[861], 0);
    EXPECT_EQ(at<int16_t>(h, 862), -4);
    EXPECT_EQ(at<int16_t>(h, 864), 6);
    EXPECT_EQ(at<int32_t>(h, 868), 3);
    EXPECT_EQ(at<int32_t>(h, 872), 9);
    EXPECT_EQ(at<int32_t>(h, 876), 3);
    // The services block in the driver's record and its 92-byte copy with the extra service.
    const uint8_t *cus = h + 8;
    EXPECT_EQ(at<uint32_t>(cus, 64), 0u);
    const uint8_t *ext = at<const uint8_t *>(cus, 420);
    ASSERT_NE(ext, nullptr);
    // Word 0 of the services block is zero and words 1 to 21 are functions. The copy repeats those
    // 21 and adds one at word 22, byte 88, which ends its 92 bytes.
    for (size_t w = 1; w <= 21; ++w) {
        EXPECT_NE(at<void *>(cus, 64 + 4 * w), nullptr) << "service word " << w;
        EXPECT_EQ(at<void *>(ext, 4 * w), at<void *>(cus, 64 + 4 * w)) << "copy word " << w;
    }
    EXPECT_NE(at<void *>(ext, 88), nullptr);

    // Slots called through their offsets.
    auto res_num = at<Sen_GetU32_fn>(h, 652);
    uint32_t n = 0;
    EXPECT_EQ(res_num(handle, &n), 0);
    EXPECT_EQ(n, 1u);
    auto res = at<Sen_GetVideoRes_fn>(h, 656);
    CusVideoRes *r = nullptr;
    EXPECT_EQ(res(handle, &r), 0);
    // The resolution comes back as a pointer into the handle's embedded record, not as a copy, so
    // it lives only as long as the handle and is not the caller's to free.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(r), h + 8 + 220);
    at<Sen_SetU32_fn>(h, 816)(handle, 2048);
    EXPECT_EQ(at<uint32_t>(h, 8 + 316), 2048u);
    EXPECT_EQ(at<Sen_Void_fn>(h, 732)(handle), 30);
}

TEST_F(Framework, ProbeLogsEachStepAtItsPriority)
{
    // No optional keys are given, so the values logged below, such as F NUMBER = 22, are the
    // defaults.
    host.write_config(section(1, "drv_good.so"));
    ASSERT_EQ(probe(), 0);
    auto logs = host.logs();
    ASSERT_FALSE(logs.empty());
    // Build date and time as the compiler gives them, then the source path, as one text.
    EXPECT_THAT(logs[0], MatchesRegex("V Build Info:[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\\|"
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2}\\|src/drv_zel_camera_sensor"));
    // The address differs from run to run, so this line is built from the handle just probed. The
    // cast keeps the 32 bits that %x prints.
    char addr[64];
    snprintf(addr, sizeof addr, "V [sensor_probe] get customer sensor handle %x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&handle->cus_embedded)));
    std::vector<std::string> expected = {
        "D \n==================== PROBE SENSOR ========================\n",
        "D lib name = drv_good.so\n",
        "D iq cfg file name = sc2335_iq.xml\n",
        "D iq bin file name = sc2335_iq.bin\n",
        "D F NUMBER = 22\n",
        "D MIRROR = 0\n",
        "D FLIP = 0\n",
        "D PATTERN = 0\n",
        addr,
        "V [sensor_probe] Power up sensor\n",
        "V [sensor_probe] detect sensor id: 0x23 rc:0\n",
        "V [camsensor_probe,150] customer init_handle success! sensor id: 0x00000023\n",
    };
    // An exact comparison: one extra, missing or moved log line fails. The platform calls further
    // down are only checked for order, with other calls allowed between them.
    EXPECT_THAT(std::vector<std::string>(logs.begin() + 1, logs.end()), ElementsAreArray(expected));
    EXPECT_TRUE(in_order(host.calls(), {"filemgr_set_file(6, drv_good.so)",
                                        "filemgr_set_file(1, sc2335_iq.xml)",
                                        "filemgr_set_file(2, sc2335_iq.bin)",
                                        "IspSysDlOpen(" + plugin("drv_good.so") + ", 2)",
                                        "Set_SR_MCLK(1, 1)", "Select_SR_IOPad(0)"}));
    EXPECT_EQ(host.stream(), "mclk ISP_12M\n");
    EXPECT_TRUE(in_order(host.ctx_calls(), {"set_pin_b(0, 0)", "set_pin_a(0, 1)",
                                            "sensor_shift(0, 0)"}));
    EXPECT_TRUE(in_order(host.bus(), {"open {1,2,400000,0x60}", "read {1,2,400000,0x60} 0x3107=0x23"}));

    // A second probe hands out the same handle without reading the file or touching the sensor.
    host.clear();
    // An emptied configuration shows that the second probe does not depend on it: reading it would
    // end in -1 for want of a LIB key.
    host.write_config("");
    SensorHandle *again = nullptr;
    EXPECT_EQ(camsensor_probe(&again, host.ops(), host.ctx()), 0);
    EXPECT_EQ(again, handle);
    EXPECT_EQ(host.logs().size(), 1u); // the build line only
    EXPECT_TRUE(host.bus().empty());

    // Release of a pointer that is not the handle changes nothing; the real release logs its steps.
    SensorHandle other;
    EXPECT_EQ(camsensor_release(&other), 0);
    EXPECT_EQ(camsensor_release(nullptr), 0);
    EXPECT_EQ(host.logs().size(), 1u);
    TestDriverState *st = driver_state(handle);
    int releases = st->releases;
    host.clear();
    EXPECT_EQ(camsensor_release(handle), 0);
    handle = nullptr;
    // The order is the one a release needs: the sensor is powered off while its driver is still
    // loaded, then the driver cleans up, then the handle's own parts are freed. The call record
    // below shows the clock going off before the library is closed.
    EXPECT_THAT(host.logs(), ElementsAreArray(std::vector<std::string>{
                                 "V [camsensor_release] customer sensor power off\n",
                                 "V [cus_sensor_sen_poweroff] 1\n",
                                 "V [cus_sensor_sen_poweroff] 2\n",
                                 "V [camsensor_release] customer sensor driver clean up\n",
                                 "V [cus_sensor_release_handle] free handle->cus_sensor_handle done\n",
                                 "V [camsensor_release] sensor [0] freed\n"}));
    EXPECT_TRUE(in_order(host.calls(), {"Set_SR_MCLK(0, 1)", "IspSysDlClose()"}));
    (void)releases;
}

// One configuration and what the probe makes of it. A result of 0 in a row with a bad first
// section means that the probe moved on to a good second one; given_up then counts only the
// sections it left behind.
struct FailureRow {
    const char *name;
    std::string config;
    int result;
    std::vector<std::string> logs;   // in order
    std::vector<std::string> stream; // lines on the platform's log stream, in order
    int given_up;                    // sections given up before the result
};

// Found by the test framework through the type's namespace; without it a failing row would be
// printed as raw bytes.
void PrintTo(const FailureRow &row, std::ostream *os) { *os << row.name; }

class ProbeFailures : public Framework, public ::testing::WithParamInterface<FailureRow> {};

// Each piece keeps its newline, so it compares directly with the expected text. Anything after the
// last newline is dropped: "a\nb" gives only "a\n", and an empty stream gives no lines.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = s.find('\n', start)) != std::string::npos) {
        out.push_back(s.substr(start, nl - start + 1));
        start = nl + 1;
    }
    return out;
}

TEST_P(ProbeFailures, ReportsAndMovesOnOrStops)
{
    const FailureRow &row = GetParam();
    host.write_config(row.config);
    EXPECT_EQ(probe(), row.result);
    // The caller's pointer must stay null on failure and be set on success; both directions are
    // checked in one comparison.
    EXPECT_EQ(handle == nullptr, row.result != 0);
    EXPECT_TRUE(in_order(host.logs(), row.logs));
    EXPECT_TRUE(in_order(lines(host.stream()), row.stream));
    // Every section given up switches the master clock off before the next one.
    EXPECT_EQ(count(host.calls(), "Set_SR_MCLK(0, 0)"), row.given_up);
}

// Numbered 2 because sections are tried in ascending order: placed behind a failing SENSOR1, it
// proves that the probe went on.
const std::string kGood2 = section(2, "drv_good.so");
// Over the limit of 127 bytes for a name. With ".xml" appended it becomes the 204 bytes reported
// in the iq_too_long row.
const std::string kLong(200, 'x');

// A missing LIB or IQ_FILE_NAME key stops the probe with -1 and no clock call; a name too long, a
// file that does not load and a driver that fails each give up one section only. The limit is
// tested on both sides: 123 letters plus ".xml" make 127 bytes and pass, 124 make 128 and are
// refused. In lib_127_bytes the name is accepted and the section is still given up, because no
// such plug-in exists, so the refusal comes from loading and not from the length.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProbeFailures,
    ::testing::Values(
        FailureRow{"missing_lib_then_no_section", section(1, "nosuch.so"), -1,
                   {"D lib name = nosuch.so\n", "D key SENSOR2:LIB does not exist.\n"},
                   {"Failed to load " + plugin("nosuch.so") + "\n"}, 1},
        FailureRow{"one_entry_point", section(1, "drv_one_entry.so") + kGood2, 0,
                   {"D lib name = drv_one_entry.so\n", "D lib name = drv_good.so\n",
                    "V [sensor_probe] detect sensor id: 0x23 rc:0\n"},
                   {"Failed to load " + plugin("drv_one_entry.so") + "\n"}, 1},
        FailureRow{"init_fails", section(1, "drv_init_fails.so") + kGood2, 0,
                   {"E [sensor_probe] Init cus handle fail\n", "D lib name = drv_good.so\n"},
                   {}, 1},
        FailureRow{"id_fails", section(1, "drv_id_fails.so") + kGood2, 0,
                   {"E [sensor_probe] failed to read sensor ID.\n",
                    "E [sensor_probe] cus_sensor_init_handle fail\n",
                    "V [cus_sensor_release_handle] free handle->cus_sensor_handle done\n",
                    "D lib name = drv_good.so\n"},
                   {}, 1},
        FailureRow{"no_id", section(1, "drv_no_id.so") + kGood2, 0,
                   {"E [cus_sensor_sen_GetSensorID] Not implemented\n",
                    "E [sensor_probe] failed to read sensor ID.\n",
                    "E [sensor_probe] cus_sensor_init_handle fail\n", "D lib name = drv_good.so\n"},
                   {}, 1},
        FailureRow{"no_iq_file", "[SENSOR1]\nLIB = drv_good.so\n", -1,
                   {"D iqfile SENSOR1:IQ_FILE_NAME does not exist.\n"}, {}, 0},
        FailureRow{"not_a_library", section(1, "/bin/true") + section(2, "/etc/hostname"), -1,
                   {"D key SENSOR3:LIB does not exist.\n"},
                   {"Failed to load /bin/true\n", "Failed to load /etc/hostname\n"}, 2},
        FailureRow{"lib_too_long", section(1, kLong) + kGood2, 0,
                   {"E [sensor_probe] SENSOR1:LIB is too long (200 bytes, at most 127)\n",
                    "D lib name = drv_good.so\n"},
                   {}, 1},
        FailureRow{"iq_too_long",
                   "[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = " + kLong + ".xml\n" + kGood2, 0,
                   {"E [sensor_probe] SENSOR1:IQ_FILE_NAME is too long (204 bytes, at most 127)\n",
                    "D lib name = drv_good.so\n"},
                   {}, 1},
        FailureRow{"lib_127_bytes", section(1, std::string(127, 'l')) + kGood2, 0,
                   {"D lib name = " + std::string(127, 'l') + "\n", "D lib name = drv_good.so\n"},
                   {"Failed to load " + plugin(std::string(127, 'l')) + "\n"}, 1},
        FailureRow{"lib_128_bytes", section(1, std::string(128, 'l')) + kGood2, 0,
                   {"E [sensor_probe] SENSOR1:LIB is too long (128 bytes, at most 127)\n",
                    "D lib name = drv_good.so\n"},
                   {}, 1},
        FailureRow{"iq_127_bytes",
                   "[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = " + std::string(123, 'q') +
                       ".xml\n",
                   0, {"D iq cfg file name = " + std::string(123, 'q') + ".xml\n",
                       "D iq bin file name = " + std::string(123, 'q') + ".bin\n"},
                   {}, 0},
        FailureRow{"iq_128_bytes",
                   "[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = " + std::string(124, 'q') +
                       ".xml\n" + kGood2,
                   0, {"E [sensor_probe] SENSOR1:IQ_FILE_NAME is too long (128 bytes, at most 127)\n",
                       "D lib name = drv_good.so\n"},
                   {}, 1},
        FailureRow{"section_without_keys", "[SENSOR1]\nMIRROR = 1\n", -1,
                   {"D key SENSOR1:LIB does not exist.\n"}, {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A sensor that is not identified is undone through the driver's own slots, not the wrappers,
// and its release runs twice: once directly, once from the framework's release.
TEST_F(Framework, IdentificationFailureUndoesTheDriverDirectly)
{
    for (const char *lib : {"drv_id_fails.so", "drv_no_id.so"}) {
        host.clear();
        // Held open here, so that the driver's counters outlive its unloading by the probe.
        void *pin = dlopen(plugin(lib).c_str(), RTLD_NOW);
        ASSERT_NE(pin, nullptr) << dlerror();
        // Points into the library that pin keeps loaded, so it may still be read after the probe
        // has closed its own reference.
        auto *st = static_cast<TestDriverState *>(dlsym(pin, "test_driver_state"));
        // A copy taken first, so that the checks below count only what this probe adds, whatever
        // the counters held before.
        TestDriverState before = *st;
        host.write_config(section(1, lib));
        EXPECT_EQ(probe(), -1) << lib;
        EXPECT_EQ(st->poweron - before.poweron, 1) << lib;
        EXPECT_EQ(st->poweroff - before.poweroff, 1) << lib;
        EXPECT_EQ(st->releases - before.releases, 2) << lib;
        for (const auto &line : host.logs())
            EXPECT_THAT(line, Not(HasSubstr("cus_sensor_sen_poweroff"))) << lib;
        EXPECT_TRUE(in_order(host.logs(), {"E [sensor_probe] cus_sensor_init_handle fail\n",
                                           "V [cus_sensor_release_handle] free "
                                           "handle->cus_sensor_handle done\n",
                                           "D key SENSOR2:LIB does not exist.\n"}))
            << lib;
        // The library is closed before the master clock goes off, so the driver's own power-off
        // has already run by then.
        EXPECT_TRUE(in_order(host.calls(), {"Set_SR_MCLK(1, 1)", "IspSysDlClose()",
                                            "Set_SR_MCLK(0, 0)"}))
            << lib;
        auto bus = host.bus();
        // The bus must end closed. An empty record yields "", which fails the comparison instead
        // of reading the last element of nothing.
        EXPECT_EQ(bus.empty() ? "" : bus.back(), "close") << lib;
        // Last in the round, because st points into this library.
        dlclose(pin);
    }
}

TEST_F(Framework, MissingConfigurationPathIsReported)
{
    setenv("ISP_SENSOR_CONFIG", "/tmp/quorel-missing/sensor.ini", 1);
    EXPECT_EQ(probe(), -1);
    EXPECT_EQ(cus_i2c_probe(), -1);
    // One line from each of the two functions, since both read the same configuration path.
    EXPECT_EQ(count(host.logs(), "D /tmp/quorel-missing/sensor.ini open fail\n"), 2);
}

// A configuration that is not a regular file is not opened: a FIFO would block the probe.
TEST_F(Framework, ConfigurationThatIsNoFileIsNotOpened)
{
    const std::string fifo = host.dir() + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A probe that blocks in the open of the FIFO ends the test here, not at the suite's limit.
    alarm(10);
    // Three kinds that a plain open would accept or wait on: a FIFO without a writer blocks, a
    // directory opens for reading but holds no text, and /dev/zero delivers bytes without end. One
    // alarm covers all of them.
    for (const std::string &path : {fifo, host.dir(), std::string("/dev/zero")}) {
        host.clear();
        setenv("ISP_SENSOR_CONFIG", path.c_str(), 1);
        EXPECT_EQ(probe(), -1) << path;
        EXPECT_EQ(cus_i2c_probe(), -1) << path;
        EXPECT_EQ(count(host.logs(), "E [camsensor] " + path + " is not a regular file\n"), 2);
        EXPECT_EQ(count(host.logs(), "D " + path + " open fail\n"), 2) << path;
    }
    // Cancels the pending signal, which would otherwise end the whole test process during a later
    // test.
    alarm(0);
}

// Lines on the platform's log stream carry the whole name, however long the path.
TEST_F(Framework, LongNamesReachTheLogStreamWhole)
{
    std::string dir = host.dir() + "/" + std::string(90, 'd');
    setenv("ISP_PLUGIN_DIR", dir.c_str(), 1);
    // 103 bytes, below the 127 allowed for LIB, so the name passes the length check; only together
    // with the directory does the path grow long. The clock name below is 128 bytes, 120 letters
    // and the 8 of "_ISP_27M".
    std::string lib = std::string(100, 'l') + ".so";
    std::string mclk = std::string(120, 'm') + "_ISP_27M";
    host.write_config(section(1, lib, "MCLK = " + mclk + "\n"));
    EXPECT_EQ(probe(), -1);
    // The entire stream is compared, so a shortened name and an additional line both fail.
    EXPECT_EQ(lines(host.stream()), (std::vector<std::string>{"mclk " + mclk + "\n",
                                                              "Failed to load " + dir + "/" +
                                                                  lib + "\n"}));
    // Put back because later tests name their plug-ins without a directory.
    setenv("ISP_PLUGIN_DIR", QUOREL_PLUGIN_DIR, 1);
}

// Plug-in files the loader must never see: each is refused with its reason, the probe goes on
// to the next section. A FIFO that were opened for reading would block the probe for good.
TEST_F(Framework, UnusablePluginFilesAreRefusedBeforeLoading)
{
    const std::string good = plugin("drv_good.so");
    std::string image;
    {
        FILE *f = fopen(good.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            image.append(buf, n);
        fclose(f);
    }
    const std::string d = host.dir();
    auto put = [](const std::string &path, const std::string &bytes) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    };
    std::string other_machine = image;
    other_machine[18] = static_cast<char>(other_machine[18] ^ 0x7f); // e_machine
    std::string executable = image;
    executable[16] = ET_EXEC; // e_type, little-endian
    executable[17] = 0;
    put(d + "/copy.so", image);
    put(d + "/half.so", image.substr(0, image.size() / 2));
    put(d + "/header.so", image.substr(0, 64));
    put(d + "/short.so", image.substr(0, image.size() - 1));
    // Without section headers only the program headers tell how long the file must be: cut one
    // byte off the segment that ends last.
    std::string no_sections = image;
    ElfW(Ehdr) eh;
    memcpy(&eh, no_sections.data(), sizeof eh);
    size_t segments_end = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        ElfW(Phdr) ph;
        memcpy(&ph, no_sections.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        segments_end = std::max(segments_end, static_cast<size_t>(ph.p_offset + ph.p_filesz));
    }
    eh.e_shoff = 0;
    eh.e_shnum = 0;
    eh.e_shstrndx = 0;
    memcpy(&no_sections[0], &eh, sizeof eh);
    put(d + "/sections.so", no_sections.substr(0, segments_end));
    put(d + "/segment.so", no_sections.substr(0, segments_end - 1));
    put(d + "/machine.so", other_machine);
    put(d + "/exec.so", executable);
    put(d + "/text.so", "not a library\n");
    ASSERT_EQ(mkfifo((d + "/fifo.so").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((d + "/dir.so").c_str(), 0700), 0);
    ASSERT_EQ(symlink("loop-b.so", (d + "/loop-a.so").c_str()), 0);
    ASSERT_EQ(symlink("loop-a.so", (d + "/loop-b.so").c_str()), 0);

    struct Row {
        std::string path;
        const char *reason; // start of the reason logged after the path
    };
    const Row rows[] = {
        {d + "/half.so", "truncated: "},
        {d + "/header.so", "truncated: "},
        {d + "/short.so", "truncated: "},
        {d + "/segment.so", "truncated: "},
        {d + "/machine.so", "ELF file of another machine"},
        {d + "/exec.so", "not a shared object (ELF type 2)"},
        {d + "/text.so", "not an ELF file"},
        {d + "/fifo.so", "not a regular file"},
        {d + "/dir.so", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {d + "/loop-a.so", "Too many levels of symbolic links"},
        {d + "/none.so", "No such file or directory"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        host.clear();
        host.write_config(section(1, row.path) + kGood2);
        ASSERT_EQ(probe(), 0);
        EXPECT_TRUE(in_order(lines(host.stream()), {"Failed to load " + row.path + "\n"}));
        const std::vector<std::string> logs = host.logs();
        const std::string want = "E [sensor_probe] " + row.path + ": " + row.reason;
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                                [&](const std::string &l) { return l.rfind(want, 0) == 0; }))
            << "reason " << row.reason;
        for (const auto &c : host.calls())
            EXPECT_EQ(c.find("IspSysDlOpen(" + row.path), std::string::npos) << c;
        camsensor_release(handle);
        handle = nullptr;
    }
    // The complete copy loads, and so does one that holds its segments whole and no section
    // headers.
    for (const char *name : {"/copy.so", "/sections.so"}) {
        SCOPED_TRACE(name);
        host.clear();
        host.write_config(section(1, d + name));
        ASSERT_EQ(probe(), 0);
        camsensor_release(handle);
        handle = nullptr;
    }
}

TEST_F(Framework, TriesSectionsUpToSixtyFour)
{
    // 63 sections that cannot load, so the sixty-fourth is the first that can succeed and the last
    // that is tried.
    std::string ini;
    for (int n = 1; n <= 63; ++n)
        ini += section(n, "nosuch.so");
    host.write_config(ini + section(64, "drv_good.so"));
    EXPECT_EQ(probe(), 0);
    camsensor_release(handle);
    handle = nullptr;

    host.clear();
    // Now all 64 fail and the only good one is SENSOR65. The probe has to end in -1 after exactly
    // 64 clock-offs, without passing the good name to the file manager.
    host.write_config(ini + section(64, "nosuch.so") + section(65, "drv_good.so"));
    EXPECT_EQ(probe(), -1);
    auto calls = host.calls();
    EXPECT_EQ(count(calls, "Set_SR_MCLK(0, 0)"), 64);
    EXPECT_EQ(count(calls, "filemgr_set_file(6, drv_good.so)"), 0) << "SENSOR65 was read";
}

// Extra keys for one good section and where their values must arrive: at the context, the
// platform, the driver and the context's sensor_type. An empty list means that nothing in
// particular is required there, not that no call may happen.
struct ConfigRow {
    const char *name;
    std::string keys;
    std::vector<std::string> ctx;   // context calls, in order
    std::vector<std::string> calls; // platform calls, in order
    uint32_t driver_orien;
    uint32_t pattern;
    uint8_t sensor_type;
};

void PrintTo(const ConfigRow &row, std::ostream *os) { *os << row.name; }

class ProbeConfig : public Framework, public ::testing::WithParamInterface<ConfigRow> {};

TEST_P(ProbeConfig, ReachesTheContextAndPlatform)
{
    const ConfigRow &row = GetParam();
    host.write_config(section(1, "drv_good.so", row.keys));
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(in_order(host.ctx_calls(), row.ctx));
    EXPECT_TRUE(in_order(host.calls(), row.calls));
    TestDriverState *st = driver_state(handle);
    EXPECT_EQ(st->orien, row.driver_orien);
    EXPECT_EQ(st->pattern, row.pattern);
    EXPECT_EQ(host.ctx()->sensor_type, row.sensor_type);
    auto calls = host.calls();
    // in_order ignores calls that a row does not list, so an unwanted skip setting would go
    // unnoticed. It is therefore looked for separately and must occur exactly in the rows that
    // name it.
    bool sot = std::any_of(calls.begin(), calls.end(), [](const std::string &c) {
        return c.rfind("Set_csi_sot_clk_data_skip", 0) == 0;
    });
    bool want_sot = std::any_of(row.calls.begin(), row.calls.end(), [](const std::string &c) {
        return c.rfind("Set_csi_sot_clk_data_skip", 0) == 0;
    });
    EXPECT_EQ(sot, want_sot);
}

// SENSOR_SHFT is halved toward zero and cut to a byte: 5 gives 2, and -3 gives -1, passed as 255.
// CSI_PARAM_0 of 0x1a05 splits into 5 and 26 (0x1a), while 0x10000 has both low bytes zero and
// causes no call. In the orientation FLIP counts double: 1 + 2 gives 3. For the largest values the
// low two bits of 0x7ffffffd are 1, for the negative ones those of 0xffffffff are 3. PATTERN 0x101
// and SENSOR_TYPE 0x1ff keep their low byte.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProbeConfig,
    ::testing::Values(
        ConfigRow{"defaults", "", {"sensor_shift(0, 0)"}, {"Set_SR_MCLK(1, 1)"}, 0, 0, 0},
        ConfigRow{"shift_5", "SENSOR_SHFT = 5\n", {"sensor_shift(2, 0)"}, {}, 0, 0, 0},
        ConfigRow{"shift_minus_3_flip", "SENSOR_SHFT = -3\nFLIP = 1\n", {"sensor_shift(255, 1)"},
                  {}, 2, 0, 0},
        ConfigRow{"csi_0x1a05", "CSI_PARAM_0 = 0x1a05\n", {}, {"Set_csi_sot_clk_data_skip(5, 26)"},
                  0, 0, 0},
        ConfigRow{"csi_0x10000", "CSI_PARAM_0 = 0x10000\n", {}, {}, 0, 0, 0},
        ConfigRow{"mirror_flip", "MIRROR = 1\nFLIP = 1\n", {"sensor_shift(0, 1)"}, {}, 3, 0, 0},
        // The sum wraps as an unsigned value: 0x7ffffffd, and 0xffffffff.
        ConfigRow{"mirror_flip_largest", "MIRROR = 2147483647\nFLIP = 2147483647\n",
                  {"sensor_shift(0, 2147483647)"}, {}, 1, 0, 0},
        ConfigRow{"mirror_flip_negative", "MIRROR = -1\nFLIP = -2147483648\n",
                  {"sensor_shift(0, -2147483648)"}, {}, 3, 0, 0},
        ConfigRow{"pattern_low_byte", "PATTERN = 0x101\nSENSOR_TYPE = 0x1ff\n", {}, {}, 0, 1, 0xff},
        ConfigRow{"mclk_and_pad", "MCLK = SCL_36P125M\nSENSOR_IO_PAD = 7\n", {},
                  {"Set_SR_MCLK(1, 134)", "Select_SR_IOPad(7)"}, 0, 0, 0},
        ConfigRow{"mclk_unknown_keeps_zero", "MCLK = 27M\n", {}, {"Set_SR_MCLK(1, 0)"}, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Framework, ConfiguredMountingAdjustsLaterRequests)
{
    host.write_config(section(1, "drv_good.so", "MIRROR = 1\nFLIP = 0\n"));
    ASSERT_EQ(probe(), 0);
    TestDriverState *st = driver_state(handle);
    // The mounting acts as an exclusive or on the request: MIRROR = 1 toggles bit 0, so request 2
    // reaches the driver as 3 and request 3 as 2.
    const struct { uint32_t request, driver; } rows[] = {{0, 1}, {1, 0}, {2, 3}, {3, 2}};
    for (const auto &r : rows) {
        EXPECT_EQ(handle->sen_SetOrien(handle, r.request), 0);
        EXPECT_EQ(st->orien, r.driver) << "request " << r.request;
    }
    // Changed directly in the handle after the probe: the wrapper reads both fields at each call.
    // With both set the mask is 3, so request 3 becomes 0 and request 0 becomes 3.
    handle->mirror = 1;
    handle->flip = 1;
    handle->sen_SetOrien(handle, 3);
    EXPECT_EQ(st->orien, 0u);
    handle->sen_SetOrien(handle, 0);
    EXPECT_EQ(st->orien, 3u);
}

TEST_F(Framework, FileNamesReachTheFileManager)
{
    // The binary's name is cut at the first dot of the last path component, so "a.b.xml" becomes
    // "a.bin", while the dots in "./iq.d/" are left alone. A name without a dot gets ".bin"
    // appended.
    const struct { const char *iq, *bin; } rows[] = {
        {"sc2335_iq.xml", "sc2335_iq.bin"},
        {"a.b.xml", "a.bin"},
        {"noext", "noext.bin"},
        {"./iq.d/cam.xml", "./iq.d/cam.bin"},
    };
    for (const auto &r : rows) {
        if (handle)
            camsensor_release(handle);
        handle = nullptr;
        host.write_config(std::string("[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = ") + r.iq +
                          "\nLDC_TABLE_DMAPPATH = dmap.bin\nLDC_TABLE_HORPATH = hor.bin\n");
        ASSERT_EQ(probe(), 0);
        EXPECT_STREQ(isp_platform_file_name(1), r.iq);
        EXPECT_STREQ(isp_platform_file_name(2), r.bin) << r.iq;
    }
    EXPECT_STREQ(isp_platform_file_name(5), "dmap.bin");
    EXPECT_STREQ(isp_platform_file_name(3), "hor.bin");
    // The records are not cleared between the rows, so each of the four probes adds one line.
    EXPECT_EQ(count(host.logs(), "D ldc table path = dmap.bin\n"), 4);
}

TEST(ClockNames, FirstTableNameFoundInTheText)
{
    TestHost host;
    // A table name is searched for inside the text, so "mclk_ISP_27M_src" matches, but "27M"
    // contains no whole table name. Code 0 is a regular result, that of ISP_5P4M, so only the
    // return value tells success from failure.
    const struct { const char *text; int rc; int32_t code; } rows[] = {
        {"ISP_12M", 0, 1},       {"SCL_36P125M", 0, 134}, {"ISP_61P7M", 0, 7},
        {"SCL_27M", 0, 130},     {"SCL_21P6M", 0, 135},  {"ISP_5P4M", 0, 0},
        {"mclk_ISP_27M_src", 0, 3}, {"27M", -1, 99},     {"", -1, 99},
        {"ISP_12M or SCL_27M", 0, 130}, // the table's order decides, not the text's
    };
    for (const auto &r : rows) {
        // A starting value that no row yields as a code; finding it unchanged shows that a failed
        // lookup leaves the caller's variable alone.
        int32_t code = 99;
        EXPECT_EQ(parsing_mclk(r.text, &code), r.rc) << r.text;
        EXPECT_EQ(code, r.code) << r.text;
    }
    EXPECT_THAT(host.stream(), HasSubstr("mclk mclk_ISP_27M_src\n"));
}

TEST(BusNames, FromTheI2cSection)
{
    TestHost host;
    // Without the key the function returns 2, the same number as for ISP_I2C_1, so only the log
    // line distinguishes the fallback from the configured bus.
    const struct { const char *ini; int bus; const char *log; } rows[] = {
        {"[I2C]\nBUS_TYPE = ISP_I2C_0\n", 1, "D I2C BUS = ISP_I2C_0\n"},
        {"[I2C]\nBUS_TYPE = ISP_I2C_EXTERNAL_0\n", 3, "D I2C BUS = ISP_I2C_EXTERNAL_0\n"},
        {"[I2C]\nBUS_TYPE = ISP_I2C_EXTERNAL_1\n", 4, "D I2C BUS = ISP_I2C_EXTERNAL_1\n"},
        {"[I2C]\nBUS_TYPE = ISP_I2C_1\n", 2, "D I2C BUS = ISP_I2C_1\n"},
        {"[I2C]\n", 2, "D key I2C:BUS_TYPE does not exist.\n"},
    };
    for (const auto &r : rows) {
        host.clear();
        host.write_config(r.ini);
        EXPECT_EQ(cus_i2c_probe(), r.bus) << r.ini;
        EXPECT_TRUE(in_order(host.logs(), {"D \n=================== I2C BUS SETTING  "
                                           "========================\n",
                                           r.log}));
    }
}

// ---- wrappers ----

TEST_F(Framework, WrappersOfEmptyDriverSlots)
{
    // Zero-filled and set up by the framework alone, with no driver initialised: the wrappers are
    // in place while the driver's slots are still null. The block comes from the platform's
    // allocator, so forgetting the IspSysFree at the end would fail the count in TearDown.
    auto *h = static_cast<SensorHandle *>(IspSysCalloc(1, sizeof(SensorHandle)));
    ASSERT_EQ(cus_sensor_init_handle(h, &h->cus_embedded), 0);
    uint32_t v = 0, a = 0, b = 0;
    // Non-zero marks, so that a wrapper which clears or fills the record before noticing the empty
    // slot is caught by the check after the loop.
    CusSensorCap cap{7, 7};
    CusShutterInfo info{};
    // Each slot on its own, so that a wrapper in another wrapper's slot shows by its name.
    const struct { const char *name; std::function<int32_t()> call; } rows[] = {
        {"cus_sensor_sen_init", [&] { return h->sen_init(h); }},
        {"cus_sensor_sen_poweron", [&] { return h->sen_poweron(h); }},
        {"cus_sensor_sen_poweroff", [&] { return h->sen_poweroff(h); }},
        {"cus_sensor_sen_SetVideoRes", [&] { return h->sen_SetVideoRes(h, 1); }},
        {"cus_sensor_sen_GetOrien", [&] { return h->sen_GetOrien(h, &v); }},
        {"cus_sensor_sen_SetOrien", [&] { return h->sen_SetOrien(h, 1); }},
        {"cus_sensor_sen_GetSensorID", [&] { return h->sen_GetSensorID(h, &v); }},
        {"cus_sensor_GetSensorCap", [&] { return h->sen_GetSensorCap(h, &cap); }},
        {"cus_sensor_sen_SetPattern", [&] { return h->sen_SetPattern(h, 1); }},
        {"cus_sensor_sen_AEStatusNotify", [&] { return h->sen_AEStatusNotify(h, 1); }},
        {"cus_sensor_sen_GetAEUSecs", [&] { return h->sen_GetAEUSecs(h, &v); }},
        {"cus_sensor_sen_SetAEUSecs", [&] { return h->sen_SetAEUSecs(h, 1); }},
        {"cus_sensor_sen_GetAEGain", [&] { return h->sen_GetAEGain(h, &v); }},
        {"cus_sensor_sen_SetAEGain_cal", [&] { return h->sen_SetAEGain_cal(h, 1); }},
        {"cus_sensor_sen_SetAEGain", [&] { return h->sen_SetAEGain(h, 1); }},
        {"cus_sensor_sen_GetFPS", [&] { return h->sen_GetFPS(h); }},
        {"cus_sensor_sen_SetFPS", [&] { return h->sen_SetFPS(h, 0, 25); }},
        {"cus_sensor_sen_setCaliData_gain_linearity",
         [&] { return h->sen_setCaliData_gain_linearity(h, 1, 2); }},
        {"cus_sensor_sen_GetShutterInfo", [&] { return h->sen_GetShutterInfo(h, &info); }},
        {"cus_sensor_CustDefineFunction", [&] { return h->sen_CustDefineFunction(h, 1, 2); }},
        {"cus_sensor_CustSetWBGain", [&] { return h->sen_CustSetWBGain(h, 1, 2); }},
    };
    for (const auto &r : rows) {
        host.clear();
        EXPECT_EQ(r.call(), -1) << r.name;
        std::string missing = std::string("E [") + r.name + "] Not implemented\n";
        // Poweroff's first line comes before the check, its second only after it; no marker
        // is emitted for a missing slot.
        if (std::string(r.name) == "cus_sensor_sen_poweroff")
            EXPECT_EQ(host.logs(),
                      (std::vector<std::string>{"V [cus_sensor_sen_poweroff] 1\n", missing}));
        else
            EXPECT_EQ(host.logs(), std::vector<std::string>{missing}) << r.name;
        // A wrapper that issued its kernel-log marker before testing the slot would leave an entry
        // here.
        EXPECT_EQ(host.calls(), std::vector<std::string>{}) << r.name;
    }
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(cap.cap_version, 7u);
    // The two limit wrappers leave their defaults behind.
    EXPECT_EQ(h->sen_GetAEMinMaxUSecs(h, &a, &b), -1);
    EXPECT_EQ(a, 244u);
    EXPECT_EQ(b, 66666u);
    EXPECT_EQ(h->sen_GetAEMinMaxGain(h, &a, &b), -1);
    EXPECT_EQ(a, 1024u);
    EXPECT_EQ(b, 16384u);

    EXPECT_EQ(cus_sensor_release_handle(h, 0), 0);
    // The release has to leave every byte of the handle zero, with no pointer to a freed block and
    // no wrapper remaining; the handle's own memory stays the caller's to free.
    for (size_t i = 0; i < sizeof(SensorHandle); ++i)
        ASSERT_EQ(reinterpret_cast<uint8_t *>(h)[i], 0) << "byte " << i;
    IspSysFree(h);
}

TEST_F(Framework, WrapperDifferences)
{
    host.write_config(section(1, "drv_good.so"));
    ASSERT_EQ(probe(), 0);
    TestDriverState *st = driver_state(handle);
    host.clear();

    // Markers around the driver call.
    const struct { const char *what; std::vector<std::string> calls; } markers[] = {
        {"notify 0", {"kmsg sn_notify_N+", "kmsg sn_notify_N-"}},
        {"notify 1", {"kmsg sn_notify_A+", "kmsg sn_notify_A-"}},
        {"notify 7", {"kmsg sn_notify_A+", "kmsg sn_notify_A-"}},
        {"shutter", {"kmsg sn_shutter"}},
        {"gain", {"kmsg sn_gain"}},
        {"gain_cal", {"kmsg sn_gain"}},
    };
    for (const auto &m : markers) {
        host.clear();
        std::string w = m.what;
        if (w == "notify 0")
            handle->sen_AEStatusNotify(handle, 0);
        else if (w == "notify 1")
            handle->sen_AEStatusNotify(handle, 1);
        else if (w == "notify 7")
            handle->sen_AEStatusNotify(handle, 7);
        else if (w == "shutter")
            handle->sen_SetAEUSecs(handle, 10000);
        else if (w == "gain")
            handle->sen_SetAEGain(handle, 2048);
        else
            handle->sen_SetAEGain_cal(handle, 3072);
        EXPECT_EQ(host.calls(), m.calls) << w;
    }
    // The last notification was 7, so the driver received the raw value and not one reduced to 0
    // or 1, although the marker treats both alike.
    EXPECT_EQ(st->notify, 7u);
    EXPECT_EQ(st->us, 10000u);
    EXPECT_EQ(st->gain, 2048u);
    EXPECT_EQ(st->gain_cal, 3072u);
    uint32_t v = 0;
    EXPECT_EQ(handle->sen_GetAEUSecs(handle, &v), 0);
    EXPECT_EQ(v, 10000u);
    // Returns the 2048 given to SetAEGain and not the later 3072 of SetAEGain_cal: the driver
    // keeps the two values apart.
    EXPECT_EQ(handle->sen_GetAEGain2(handle, &v), 0);
    EXPECT_EQ(v, 2048u);

    // SetFPS passes the frame rate only; GetFPS's result is the rate.
    EXPECT_EQ(handle->sen_SetFPS(handle, 99, 25), 0);
    EXPECT_EQ(st->fps, 25);
    EXPECT_EQ(handle->sen_GetFPS(handle), 30);

    // Limits: the driver's own when it has them, the defaults when not.
    uint32_t lo = 0, hi = 0;
    // The good driver supplies exposure limits but no gain limits, so the first call passes its
    // numbers through with 0 and the second falls back to the defaults with -1.
    EXPECT_EQ(handle->sen_GetAEMinMaxUSecs(handle, &lo, &hi), 0);
    EXPECT_EQ(lo, 30u);
    EXPECT_EQ(hi, 33000u);
    EXPECT_EQ(handle->sen_GetAEMinMaxGain(handle, &lo, &hi), -1);
    EXPECT_EQ(lo, 1024u);
    EXPECT_EQ(hi, 16384u);

    // Capability version 1 is copied out.
    CusSensorCap cap{0, 0};
    EXPECT_EQ(handle->sen_GetSensorCap(handle, &cap), 0);
    EXPECT_EQ(cap.cap_version, 1u);
    EXPECT_EQ(cap.cap_size, 8u);

    // IQ handle: registration, resolution selection with and without it, unregistration twice.
    host.clear();
    EXPECT_EQ(handle->sen_RegIQHandle(handle, nullptr), -1);
    EXPECT_EQ(handle->sen_SetVideoRes(handle, 0x102), 0);
    EXPECT_EQ(st->video_mode, 0x102u);
    EXPECT_EQ(handle->sen_RegIQHandle(handle, host.iq()), 0);
    EXPECT_EQ(handle->sen_SetVideoRes(handle, 0x101), 0);
    EXPECT_EQ(host.iq_calls(), std::vector<std::string>{"set_mode(1)"});
    EXPECT_EQ(handle->sen_UnRegIQHandle(handle), 0);
    EXPECT_EQ(handle->sen_UnRegIQHandle(handle), -1);
    EXPECT_THAT(host.logs(), ElementsAreArray(std::vector<std::string>{
                                 "E [cus_sensor_sen_RegIQHandle] iq_handle is NULL!\n",
                                 "E [cus_sensor_sen_SetVideoRes] handle->iqhandle removed\n",
                                 "E [cus_sensor_sen_UnRegIQHandle] handle->iqhandle is NULL!\n"}));

    // Calibration and shutter pass through.
    EXPECT_EQ(handle->sen_setCaliData_gain_linearity(handle, 5, 6), 0);
    EXPECT_EQ(st->cali_a, 5u);
    EXPECT_EQ(st->cali_b, 6u);
    // The 0x55 must survive the call: the other fields are filled by the driver, and the reserved
    // one is the caller's.
    CusShutterInfo info{0x55, 0, 0, 0};
    EXPECT_EQ(handle->sen_GetShutterInfo(handle, &info), 0);
    EXPECT_EQ(info.reserved, 0x55u);
    EXPECT_EQ(info.step_ns, 29630u);
    EXPECT_EQ(st->overlaps, 0);
}

// What a marker or the IQ handle sees of the handle's lock and of the driver's state.
struct LockWatch {
    SensorHandle *handle;
    TestDriverState *st;
    std::vector<std::string> seen;

    // Condenses the moment into one line of text: whether the handle's mutex is held and what the
    // driver has stored so far. Because the driver's fields change only in the driver call, old
    // values mean "before the call" and new ones "after it".
    std::string look(const std::string &what) const
    {
        auto *m = static_cast<pthread_mutex_t *>(handle->private_data);
        // The callback runs on the thread that called the wrapper, and trying the lock never
        // waits, so a mutex held by the wrapper shows as busy instead of deadlocking. If the try
        // succeeds, the lock is given back at once, as the wrapper may be about to take it.
        bool free_now = pthread_mutex_trylock(m) == 0;
        if (free_now)
            pthread_mutex_unlock(m);
        char s[160];
        snprintf(s, sizeof s, "%s %s notify=%u us=%u gain=%u cal=%u mode=0x%x", what.c_str(),
                 free_now ? "unlocked" : "locked", st->notify, st->us, st->gain, st->gain_cal,
                 st->video_mode);
        return s;
    }
};

// The IQ callback has no parameter through which the watch could be passed, so both callbacks find
// it here. It has to be set before either can fire and cleared only after both are removed.
LockWatch *g_watch = nullptr;

void watch_markers(IspEventKind kind, int, const char *text, void *)
{
    // The hook sees other kinds of platform events as well; only markers belong in the sequence.
    if (kind == ISP_EVENT_KMSG)
        g_watch->seen.push_back(g_watch->look(text));
}

int32_t watch_iq(IqHandle *, uint8_t mode)
{
    g_watch->seen.push_back(g_watch->look("iq " + std::to_string(mode)));
    return 0;
}

// Markers come outside the lock and on their side of the driver call; the IQ handle is told
// under the lock, before the driver changes mode.
TEST_F(Framework, MarkersAndIqHandleAgainstTheLock)
{
    host.write_config(section(1, "drv_good.so"));
    ASSERT_EQ(probe(), 0);
    LockWatch watch{handle, driver_state(handle), {}};
    // Gives each driver field a known old value before watching starts. The calls under
    // observation then use different values, 101, 201, 301 and 0x102, so a snapshot shows on which
    // side of the driver call it was taken.
    handle->sen_AEStatusNotify(handle, 7);
    handle->sen_SetAEUSecs(handle, 100);
    handle->sen_SetAEGain(handle, 200);
    handle->sen_SetAEGain_cal(handle, 300);
    handle->sen_SetVideoRes(handle, 0x10);
    g_watch = &watch;
    isp_platform_set_hook(watch_markers, nullptr);
    IqHandle *iq = host.iq();
    // The test swaps a function in the host's IQ handle, so the former one is kept and restored
    // before the host is used again.
    auto saved = iq->set_mode;
    iq->set_mode = watch_iq;
    handle->sen_RegIQHandle(handle, iq);

    handle->sen_AEStatusNotify(handle, 0);
    handle->sen_AEStatusNotify(handle, 1);
    handle->sen_SetAEUSecs(handle, 101);
    handle->sen_SetAEGain(handle, 201);
    handle->sen_SetAEGain_cal(handle, 301);
    handle->sen_SetVideoRes(handle, 0x102);
    // Removed before g_watch becomes null, because the release in TearDown may raise events that
    // would otherwise reach a null watch.
    isp_platform_set_hook(nullptr, nullptr);
    iq->set_mode = saved;
    g_watch = nullptr;
    EXPECT_THAT(watch.seen,
                ElementsAreArray(std::vector<std::string>{
                    "sn_notify_N+ unlocked notify=7 us=100 gain=200 cal=300 mode=0x10",
                    "sn_notify_N- unlocked notify=0 us=100 gain=200 cal=300 mode=0x10",
                    "sn_notify_A+ unlocked notify=0 us=100 gain=200 cal=300 mode=0x10",
                    "sn_notify_A- unlocked notify=1 us=100 gain=200 cal=300 mode=0x10",
                    "sn_shutter unlocked notify=1 us=100 gain=200 cal=300 mode=0x10",
                    "sn_gain unlocked notify=1 us=101 gain=200 cal=300 mode=0x10",
                    "sn_gain unlocked notify=1 us=101 gain=201 cal=300 mode=0x10",
                    "iq 2 locked notify=1 us=101 gain=201 cal=301 mode=0x10",
                }));
}

TEST_F(Framework, CapabilityVersionTwoIsRefused)
{
    host.write_config(section(1, "drv_cap_v2.so"));
    ASSERT_EQ(probe(), 0);
    // Marks that differ from anything a driver would report, so a partial copy made before the
    // refusal is visible.
    CusSensorCap cap{0x77, 0x77};
    EXPECT_EQ(handle->sen_GetSensorCap(handle, &cap), -1);
    EXPECT_EQ(cap.cap_version, 0x77u) << "the caller's record was written";
    // The text pairs the accepted version 1 and size 8, the values seen from the good driver, with
    // this driver's version 2 and size 48.
    EXPECT_EQ(count(host.logs(),
                    "E [cus_sensor_GetSensorCap] size or version are different 1,2, 48, 8\n"),
              1);
}

// ---- services ----

TEST_F(Framework, ServicesForwardToContextAndPlatform)
{
    host.write_config(section(1, "drv_good.so"));
    ASSERT_EQ(probe(), 0);
    CusSensorHandle *cus = &handle->cus_embedded;
    CusSensorServices &s = cus->services;
    CusOrderList order;
    // Fills the entries past count with a value that no expected call contains, so reading beyond
    // the three valid ones would show in the record.
    memset(&order, 0xee, sizeof order);
    order.count = 3;
    order.entries[0] = 1;
    order.entries[1] = 2;
    order.entries[2] = 3;
    CusOrderList empty;
    memset(&empty, 0xee, sizeof empty);
    empty.count = 0;
    // Compares both records exactly, so a service that makes an additional call, or makes it to
    // the wrong side, fails. The return value must be 0 unless a row says otherwise.
    auto run = [&](const char *name, auto fn, std::vector<std::string> ctx,
                   std::vector<std::string> calls, int32_t want = 0) {
        host.clear();
        int32_t rc = fn();
        EXPECT_EQ(rc, want) << name;
        EXPECT_EQ(host.ctx_calls(), ctx) << name;
        std::vector<std::string> got;
        for (const auto &c : host.calls())
            got.push_back(c);
        EXPECT_EQ(got, calls) << name;
    };
    // Pin levels are inverted on the way to the context: 1 arrives as 0 and 0 as 1. For pin B the
    // level 5 also arrives as 0, so any non-zero level counts as 1.
    run("SetPinA level 1", [&] { return s.CusHW_SetPinA(cus, 2, 1); }, {"set_pin_a(2, 0)"}, {});
    run("SetPinA level 0", [&] { return s.CusHW_SetPinA(cus, 2, 0); }, {"set_pin_a(2, 1)"}, {});
    run("SetPinB level 5", [&] { return s.CusHW_SetPinB(cus, 1, 5); }, {"set_pin_b(1, 0)"}, {});
    run("MclkSwitch", [&] { return s.CusHW_MclkSwitch(cus, 1, 3); }, {}, {});
    // This service never looks at its handle, so null is accepted here. Of 0x1234 only the low
    // byte 0x34, decimal 52, reaches the platform.
    run("SetPclk", [&] { return s.CusHW_SetPclk(nullptr, 0x1234); }, {}, {"Set_SR_PCLK(52)"});
    run("SetAttrA", [&] { return s.CusHW_SetAttrA(cus, 1, 2); }, {"set_attr_a(1, 2)"}, {});
    run("SetAttrB", [&] { return s.CusHW_SetAttrB(cus, 3, 4); }, {"set_attr_b(3, 4)"}, {});
    run("SetAttrC", [&] { return s.CusHW_SetAttrC(cus, 5, 6); }, {"set_attr_c(5, 6)"}, {});
    run("SetAttrD", [&] { return s.CusHW_SetAttrD(cus, 7, 8); }, {"set_attr_d(7, 8)"}, {});
    run("SetAttrE", [&] { return s.CusHW_SetAttrE(cus, 9, 10); }, {"set_attr_e(9, 10)"}, {});
    run("SetAttrF 1", [&] { return s.CusHW_SetAttrF(cus, 1, 11); }, {"set_attr_f(1, 11)"}, {});
    // The first argument is a comparison with 1 and not a truth value, so 2 arrives as 0.
    run("SetAttrF 2", [&] { return s.CusHW_SetAttrF(cus, 2, 11); }, {"set_attr_f(0, 11)"}, {});
    run("CtxCallA", [&] { return s.CusHW_CtxCallA(cus, 1, 2); }, {"ctx_call_a(1, 2)"}, {});
    run("CtxCallB", [&] { return s.CusHW_CtxCallB(cus, 3, 4); }, {"ctx_call_b(3, 4)"}, {});
    run("CtxCallC", [&] { return s.CusHW_CtxCallC(cus, 5, 6); }, {"ctx_call_c(5, 6)"}, {});
    run("SetOrder", [&] { return s.CusHW_SetOrder(cus, order); }, {"set_order(3, 1, 2, 3)"}, {});
    run("SetOrder empty", [&] { return s.CusHW_SetOrder(cus, empty); }, {"set_order(0)"}, {});
    CusOrderList full;
    for (int i = 0; i < CUS_ORDER_MAX; ++i)
        full.entries[i] = static_cast<uint8_t>(i);
    // A count beyond the list is limited to its capacity, so the 17 entries 0 to 16 are forwarded
    // and nothing behind them is read.
    full.count = 200;
    run("SetOrder count beyond the list", [&] { return s.CusHW_SetOrder(cus, full); },
        {"set_order(17, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)"}, {});
    run("Switch", [&] { return s.CusHW_Switch(cus, 1); }, {}, {});
    // Interface 0 means off and is passed as (0, 0). Numbers 1 to 6 switch on and are passed one
    // lower, so 6 becomes (1, 5). 7 is out of range and fails without touching the platform.
    run("SetCsiIf 0", [&] { return s.CusHW_SetCsiIf(cus, 0); }, {}, {"Set_csi_if(0, 0)"});
    run("SetCsiIf 1", [&] { return s.CusHW_SetCsiIf(cus, 1); }, {}, {"Set_csi_if(1, 0)"});
    run("SetCsiIf 6", [&] { return s.CusHW_SetCsiIf(cus, 6); }, {}, {"Set_csi_if(1, 5)"});
    run("SetCsiIf 7", [&] { return s.CusHW_SetCsiIf(cus, 7); }, {}, {}, -1);
    // The value is narrowed before it is forwarded: 0x10002 arrives as 2, and below 0x10003
    // arrives as 3.
    run("SetCsiLane", [&] { return s.CusHW_SetCsiLane(cus, 0x10002); }, {}, {"Set_csi_lane(2)"});
    // The first number, 9, is not forwarded; the platform call receives only the last two.
    run("SetCsiLongPacket", [&] { return s.CusHW_SetCsiLongPacket(cus, 9, 1, 2); }, {},
        {"Set_csi_long_packet(1, 2)"});
    run("SetCsiVc0HsMode", [&] { return s.CusHW_SetCsiVc0HsMode(cus, 0x10003); }, {},
        {"Set_csi_vc0_hs_mode(3)"});
    run("SetCsiClkDataSkip", [&] { return s.CusHW_SetCsiClkDataSkip(cus, 4, 5); }, {},
        {"Set_csi_clk_data_skip(4, 5)"});

    // Data precision is logged, then forwarded.
    host.clear();
    EXPECT_EQ(s.CusHW_SensorDataPrecision(cus, 12), 0);
    EXPECT_EQ(host.logs(), std::vector<std::string>{"V [CusHW_SensorDataPrecision] 12\n"});
    EXPECT_EQ(host.ctx_calls(), std::vector<std::string>{"set_data_precision(12)"});

    // The extra service of the copy: the ISP device, or -1 when it cannot be opened.
    CusSensorServicesExt *ext = cus->services_ext;
    host.clear();
    // Reset so that a request recorded earlier cannot satisfy the check after the call.
    g_ioctl_request = 0;
    EXPECT_EQ(ext->CusHW_IspIoctl(cus, 0x12345678), 0);
    EXPECT_EQ(g_ioctl_request, 0x490cul);
    EXPECT_EQ(g_ioctl_value, 0x12345678u);
    auto calls = host.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0], MatchesRegex("IspSysOpen\\(/dev/isp, 2\\) -> [0-9]+"));
    // The descriptor number is cut from the end of the open record and expected in the close
    // record, which proves that the device just opened is the one closed.
    EXPECT_EQ(calls[1], "IspSysClose(" + calls[0].substr(calls[0].rfind(' ') + 1) + ")");
    setenv("ISP_DEVICE_PATH", (host.dir() + "/no/such/isp").c_str(), 1);
    EXPECT_EQ(ext->CusHW_IspIoctl(cus, 5), -1);
    unsetenv("ISP_DEVICE_PATH");

    // Without a context the forwarding services fail instead of calling through null.
    IspContext *ctx = handle->isp_ctx;
    // The services look the context up in the handle at each call, so clearing it here takes
    // effect at once. It is put back because the release in TearDown still works with this handle.
    handle->isp_ctx = nullptr;
    EXPECT_EQ(s.CusHW_SetOrder(cus, order), -1);
    EXPECT_EQ(s.CusHW_SetPinA(cus, 0, 0), -1);
    handle->isp_ctx = ctx;
}

// ---- allocation failures ----

TEST_F(Framework, InitHandleAllocationFailuresChangeNothing)
{
    // In the second row the first block already exists when the next allocation fails. It has to
    // be freed again, which TearDown counts, and its pointer must not remain in the handle, which
    // the byte loop checks.
    const struct { uint32_t nth; const char *log; } rows[] = {
        {1, "E [cus_sensor_init_handle] Cannot allocate private_data\n"},
        {2, "E [cus_sensor_init_handle] Cannot allocate services_ext\n"},
    };
    for (const auto &r : rows) {
        host.clear();
        SensorHandle h;
        memset(&h, 0, sizeof h);
        isp_platform_fail_calloc_at(r.nth);
        EXPECT_EQ(cus_sensor_init_handle(&h, &h.cus_embedded), -1);
        EXPECT_EQ(host.logs(), std::vector<std::string>{r.log});
        for (size_t i = 0; i < sizeof h; ++i)
            ASSERT_EQ(reinterpret_cast<uint8_t *>(&h)[i], 0) << "byte " << i;
    }
}

TEST_F(Framework, EveryAllocationFailingInTurn)
{
    host.write_config(section(1, "drv_good.so") + section(2, "drv_good.so"));
    // The probe makes three blocks per section it sets up: the handle, the mutex, the copy.
    const struct { uint32_t nth; int rc; const char *log; } rows[] = {
        {1, -1, nullptr},
        {2, 0, "E [cus_sensor_init_handle] Cannot allocate private_data\n"},
        {3, 0, "E [cus_sensor_init_handle] Cannot allocate services_ext\n"},
        {4, 0, nullptr},
    };
    for (const auto &r : rows) {
        host.clear();
        isp_platform_fail_calloc_at(r.nth);
        EXPECT_EQ(probe(), r.rc) << "allocation " << r.nth;
        // Disarms the failure that the last row leaves pending, which would otherwise strike an
        // allocation outside the probe.
        isp_platform_fail_calloc_at(0);
        if (r.log) {
            EXPECT_TRUE(in_order(host.logs(), {r.log, "E [sensor_probe] cus_sensor_init_handle fail\n",
                                               "V [sensor_probe] detect sensor id: 0x23 rc:0\n"}));
        }
        if (handle)
            camsensor_release(handle);
        handle = nullptr;
        EXPECT_EQ(isp_platform_live_blocks(), blocks_) << "allocation " << r.nth;
        EXPECT_EQ(isp_platform_live_libraries(), 0) << "allocation " << r.nth;
    }
}

// ---- console ----

std::string run_console(TestHost &host, const std::string &input, int *rc, int *prompts)
{
    FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    // A zero-length memory stream may be refused by the library, so empty input is read from
    // /dev/null, which is at its end from the first read.
    if (input.empty())
        in = fopen("/dev/null", "r");
    FILE *saved = stdin;
    stdin = in;
    host.clear();
    *rc = camsensor_testfunc();
    // The real stdin returns before the substitute is closed, so the global never refers to a
    // closed stream.
    stdin = saved;
    fclose(in);
    *prompts = count(host.logs(), "D -------Sensor available command-------\n");
    return host.stream();
}

TEST(Console, CommandsAndEndOfInput)
{
    TestHost host;
    // The command list is printed once per line read, including the read that hits the end of
    // input, so the number of prompts reveals how many turns the console took: "\n" gives one
    // reply and a second prompt that finds the end. Leading blanks and words after "exit" are
    // ignored, but "exitx" is not taken for it.
    const struct { const char *input; int replies; int prompts; } rows[] = {
        {"exit\n", 0, 1},
        {"  \texit now please\n", 0, 1},
        {"\n", 1, 2},                        // empty line repeats "ev", then end of input
        {"flicker\nbogus\nexit\n", 2, 3},    // selection stays on flicker
        {"flickermode\nev\nexitx\n", 2, 3},
        {"", 0, 1},                          // end of input at once ends the console
    };
    for (const auto &r : rows) {
        // Start values that a correct run never leaves behind: -2 is no result of the console.
        int rc = -2, prompts = 0;
        std::string out = run_console(host, r.input, &rc, &prompts);
        EXPECT_EQ(rc, 0) << r.input;
        std::string want;
        for (int i = 0; i < r.replies; ++i)
            want += "No implement.\n";
        EXPECT_EQ(out, want) << r.input;
        EXPECT_EQ(prompts, r.prompts) << r.input;
    }
    // run_console clears the records at its start, so these are the lines of the last row alone:
    // even with no input the complete command list appears, in this order.
    auto logs = host.logs();
    EXPECT_TRUE(in_order(logs, {"D -------Sensor available command-------\n", "D ev\n",
                                "D flickermode\n", "D flicker\n", "D exit\n"}));
    // A line longer than a read: the rest is read as the next line, nothing overruns.
    int rc = 0, prompts = 0;
    std::string out = run_console(host, std::string(300, 'q') + "\nexit\n", &rc, &prompts);
    EXPECT_EQ(rc, 0);
    // The 300 letters and their newline take three reads, each with its own prompt, and "exit" is
    // the fourth.
    EXPECT_EQ(prompts, 4);
    EXPECT_EQ(camsensor_ispmready(), 0);
}

} // namespace
