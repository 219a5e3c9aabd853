// Fuzz target: the sensor configuration file as the probe reads it. The input is the INI text;
// camsensor_probe reads it through iniparser, registers its file names with the file manager,
// loads the plug-in it names (from this target's own plug-in folder) and fills the handle.
//
// Beyond the sanitizers, the target reads the same text with iniparser itself and checks what
// the ISP service relies on: the probe succeeds exactly when the first section that gets that
// far names the well-behaved plug-in; the handle then carries that section's MIRROR, FLIP, crop,
// clock, pad and F number as the fixed layout stores them; no name longer than the file
// manager's entries is registered (the long-value refusals); and a release leaves no platform
// block or library behind.
//
// The plug-in folder (ISP_PLUGIN_DIR) holds libgood.so, which identifies, and libnoid.so, which
// does not. A LIB with a folder in it is not tried: the probe would load whatever it names.
#include "isp_platform.h"
#include "isp_platform_control.h"
#include "quorel/camsensor.h"
#include "testsupport/recording_context.h"

extern "C" {
#include <iniparser.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSections = 64;
constexpr size_t kNameMax = FILEMGR_PATH_MAX - 1;
constexpr int kFileEntries = 8;

int g_config = -1;
char g_config_path[64];
IspContext *g_ctx;
CusI2cOps g_ops;

void Check(bool ok, const char *what)
{
    if (ok)
        return;
    std::fprintf(stderr, "config_fuzz: %s\n", what);
    std::abort();
}

int32_t BusOpen(CusI2cOps *, CusI2cCfg *) { return 0; }
int32_t BusClose(CusI2cOps *) { return 0; }
int32_t BusWrite(CusI2cOps *, CusI2cCfg, uint16_t, uint16_t) { return 0; }
int32_t BusRead(CusI2cOps *, CusI2cCfg, uint16_t, uint16_t *value)
{
    *value = 0;
    return 0;
}
int32_t BusTable(CusI2cOps *, CusI2cCfg, CusRegEntry *, uint32_t) { return 0; }

void NoNote(void *, const std::string &) {}

std::string Get(dictionary *d, int n, const char *key, const char *def)
{
    char name[64];
    std::snprintf(name, sizeof name, "SENSOR%d:%s", n, key);
    const char *v = iniparser_getstring(d, name, def);
    return v ? v : def;
}

int GetInt(dictionary *d, int n, const char *key, int def)
{
    char name[64];
    std::snprintf(name, sizeof name, "SENSOR%d:%s", n, key);
    return iniparser_getint(d, name, def);
}

// The IQ binary's name as the probe registers it, within its 132-byte work buffer.
std::string BinName(const std::string &iq)
{
    std::string out = iq.substr(0, 131);
    const size_t slash = out.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = out.find('.', base);
    out = out.substr(0, dot == std::string::npos ? out.size() : dot) + ".bin";
    return out.substr(0, 131);
}

// What the probe must do with this text: the section it ends with, or 0 when it fails.
int ExpectedSection(dictionary *d)
{
    for (int n = 1; n <= kSections; ++n) {
        const std::string lib = Get(d, n, "LIB", "");
        if (lib.empty())
            return 0;
        if (lib.size() > kNameMax)
            continue;
        const std::string iq = Get(d, n, "IQ_FILE_NAME", "");
        if (iq.empty())
            return 0;
        if (iq.size() > kNameMax || BinName(iq).size() > kNameMax)
            continue;
        if (lib == "libgood.so")
            return n;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_config = memfd_create("sensor.ini", MFD_CLOEXEC);
    if (g_config < 0)
        std::abort();
    std::snprintf(g_config_path, sizeof g_config_path, "/proc/self/fd/%d", g_config);
    setenv("ISP_SENSOR_CONFIG", g_config_path, 1);
    unsetenv("ISP_DEVICE_PATH");
    unsetenv("ISP_KMSG_LOG");
    if (!getenv("ISP_PLUGIN_DIR"))
        std::abort();
    isp_platform_set_stderr_log(0);
    g_log_fd = std::fopen("/dev/null", "w");
    g_ctx = testsupport::make_recording_context(NoNote, nullptr);
    g_ops.i2c_open = BusOpen;
    g_ops.i2c_close = BusClose;
    g_ops.i2c_write_reg = BusWrite;
    g_ops.i2c_read_reg = BusRead;
    g_ops.i2c_write_table = BusTable;
    g_ops.i2c_read_table = BusTable;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(g_config, 0) != 0 || pwrite(g_config, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    dictionary *d = iniparser_load(g_config_path);
    if (!d)
        return 0;
    for (int n = 1; n <= kSections; ++n) {
        if (Get(d, n, "LIB", "").find('/') != std::string::npos) {
            iniparser_freedict(d);
            return 0;
        }
    }
    const int expected = ExpectedSection(d);

    isp_platform_reset_files();
    const int32_t blocks = isp_platform_live_blocks();
    const int32_t libraries = isp_platform_live_libraries();
    SensorHandle *h = nullptr;
    const int rc = camsensor_probe(&h, &g_ops, g_ctx);
    for (int e = 0; e < kFileEntries; ++e) {
        const char *name = isp_platform_file_name(e);
        Check(!name || std::strlen(name) <= kNameMax, "a name too long for the file manager");
    }
    if (expected == 0) {
        Check(rc != 0 && h == nullptr, "a probe succeeded that should have failed");
    } else {
        Check(rc == 0 && h != nullptr, "a probe failed that should have succeeded");
        Check(h->mirror == static_cast<uint8_t>(GetInt(d, expected, "MIRROR", 0)), "MIRROR");
        Check(h->flip == static_cast<uint8_t>(GetInt(d, expected, "FLIP", 0)), "FLIP");
        Check(config_file_mirror == GetInt(d, expected, "MIRROR", 0), "config_file_mirror");
        Check(config_file_flip == GetInt(d, expected, "FLIP", 0), "config_file_flip");
        Check(h->f_number == GetInt(d, expected, "F_NUMBER", 22), "F_NUMBER");
        Check(h->crop_x == static_cast<int16_t>(GetInt(d, expected, "CROP_START_X", 0)), "CROP_START_X");
        Check(h->crop_y == static_cast<int16_t>(GetInt(d, expected, "CROP_START_Y", 0)), "CROP_START_Y");
        Check(h->isp_clk == GetInt(d, expected, "ISP_CLK", 0), "ISP_CLK");
        Check(h->io_pad == GetInt(d, expected, "SENSOR_IO_PAD", 0), "SENSOR_IO_PAD");
        camsensor_release(h);
    }
    iniparser_freedict(d);
    Check(isp_platform_live_blocks() == blocks, "platform blocks left behind");
    Check(isp_platform_live_libraries() == libraries, "a plug-in left loaded");
    return 0;
}
