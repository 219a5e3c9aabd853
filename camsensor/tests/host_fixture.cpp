/*
 * Turns what a library does to its host into text that a test can compare. Static callbacks put
 * into the register operations, the IQ handle and the context reach the current TestHost through
 * one global pointer, while platform events arrive through a hook that carries the host as its
 * user argument. One mutex guards the recorded lists, and readers get copies. logs() and calls()
 * are filtered views of one event list.
 */
#include "host_fixture.h"

#include "testsupport/recording_context.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Set by the constructor and cleared by the destructor. The callbacks dereference it unchecked, so
// they may run only while a host exists, and a second host would take over the recording of the
// first.
TestHost *g_host = nullptr;

void record_ctx(void *, const std::string &call) { g_host->note_ctx(call); }

std::string cfg_text(const CusI2cCfg &c)
{
    char s[64];
    snprintf(s, sizeof s, "{%u,%u,%u,0x%02x}", c.mode, c.reg_fmt, c.speed, c.address);
    return s;
}

int32_t bus_open(CusI2cOps *, CusI2cCfg *cfg)
{
    g_host->note_bus("open " + cfg_text(*cfg));
    return 0;
}

int32_t bus_close(CusI2cOps *)
{
    g_host->note_bus("close");
    return 0;
}

int32_t bus_write(CusI2cOps *, CusI2cCfg cfg, uint16_t reg, uint16_t value)
{
    g_host->regs[reg] = value;
    g_host->note_bus("write " + cfg_text(cfg) + " " + hexs(reg) + "=" + hexs(value));
    return g_host->bus_result;
}

// A register that was neither written nor preset reads as 0; count() is asked first because
// operator[] would add it to the map. The value is delivered even when bus_result reports a
// failure.
int32_t bus_read(CusI2cOps *, CusI2cCfg cfg, uint16_t reg, uint16_t *value)
{
    *value = g_host->regs.count(reg) ? g_host->regs[reg] : 0;
    g_host->note_bus("read " + cfg_text(cfg) + " " + hexs(reg) + "=" + hexs(*value));
    return g_host->bus_result;
}

int32_t bus_write_table(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *t, uint32_t n)
{
    int32_t rc = 0;
    // An error does not end the loop: each entry is logged as a write of its own, and the OR
    // leaves rc nonzero if one failed. With n at 0 the result is 0.
    for (uint32_t i = 0; i < n; ++i)
        rc |= bus_write(ops, cfg, t[i].reg, t[i].data);
    return rc;
}

int32_t bus_read_table(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *t, uint32_t n)
{
    int32_t rc = 0;
    for (uint32_t i = 0; i < n; ++i)
        rc |= bus_read(ops, cfg, t[i].reg, &t[i].data);
    return rc;
}

int32_t iq_set_mode(IqHandle *, uint8_t mode)
{
    g_host->note_iq("set_mode(" + std::to_string(mode) + ")");
    return 0;
}

void hook(IspEventKind kind, int prio, const char *text, void *user)
{
    static_cast<TestHost *>(user)->note_event(kind, prio, text);
}

} // namespace

std::string hexs(uint32_t v)
{
    char s[16];
    snprintf(s, sizeof s, "0x%x", v);
    return s;
}

TestHost *current_host() { return g_host; }

TestHost::TestHost()
{
    char tmpl[] = "/tmp/quorel-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    ctx_ = testsupport::make_recording_context(record_ctx, nullptr);
    iq_ = static_cast<IqHandle *>(calloc(1, sizeof(IqHandle)));
    iq_->set_mode = iq_set_mode;
    memset(&ops_, 0, sizeof ops_);
    ops_.i2c_open = bus_open;
    ops_.i2c_close = bus_close;
    ops_.i2c_write_reg = bus_write;
    ops_.i2c_read_reg = bus_read;
    ops_.i2c_write_table = bus_write_table;
    ops_.i2c_read_table = bus_read_table;
    stream_ = tmpfile();
    g_log_fd = stream_;
    g_host = this;
    isp_platform_reset_files();
    isp_platform_set_stderr_log(getenv("QUOREL_TEST_VERBOSE") != nullptr);
    isp_platform_set_hook(hook, this);
    // The 1 makes setenv overwrite, and the unsetenv calls drop inherited values, so these four
    // settings do not depend on the shell that starts the test.
    setenv("ISP_PLUGIN_DIR", QUOREL_PLUGIN_DIR, 1);
    setenv("ISP_SENSOR_CONFIG", config_path().c_str(), 1);
    unsetenv("ISP_DEVICE_PATH");
    unsetenv("ISP_KMSG_LOG");
}

TestHost::~TestHost()
{
    // The hook goes first because it holds a pointer to this object: an event during the teardown
    // would write into lists that are being destroyed.
    isp_platform_set_hook(nullptr, nullptr);
    isp_platform_fail_calloc_at(0);
    g_log_fd = nullptr;
    fclose(stream_);
    g_host = nullptr;
    free(iq_);
    testsupport::free_recording_context(ctx_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

void TestHost::write_config(const std::string &ini)
{
    FILE *f = fopen(config_path().c_str(), "w");
    fputs(ini.c_str(), f);
    fclose(f);
}

void TestHost::note_event(IspEventKind kind, int prio, const char *text)
{
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({kind, prio, text});
}

void TestHost::note_ctx(const std::string &s)
{
    std::lock_guard<std::mutex> lock(mu_);
    ctx_calls_.push_back(s);
}

void TestHost::note_bus(const std::string &s)
{
    std::lock_guard<std::mutex> lock(mu_);
    bus_.push_back(s);
}

void TestHost::note_iq(const std::string &s)
{
    std::lock_guard<std::mutex> lock(mu_);
    iq_calls_.push_back(s);
}

std::vector<HostEvent> TestHost::events()
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

std::vector<std::string> TestHost::logs()
{
    std::vector<std::string> out;
    // events() takes the lock itself and returns a copy; holding mu_ here as well would deadlock,
    // since std::mutex is not recursive. An event of priority 6 with text "bad" becomes "E bad".
    for (const auto &e : events()) {
        if (e.kind != ISP_EVENT_LOG)
            continue;
        char letter = e.prio == 2 ? 'V' : e.prio == 3 ? 'D' : e.prio == 6 ? 'E' : '?';
        out.push_back(std::string(1, letter) + " " + e.text);
    }
    return out;
}

std::vector<std::string> TestHost::calls()
{
    std::vector<std::string> out;
    for (const auto &e : events()) {
        if (e.kind == ISP_EVENT_CALL)
            out.push_back(e.text);
        else if (e.kind == ISP_EVENT_KMSG)
            out.push_back("kmsg " + e.text);
    }
    return out;
}

std::vector<std::string> TestHost::ctx_calls()
{
    std::lock_guard<std::mutex> lock(mu_);
    return ctx_calls_;
}

std::vector<std::string> TestHost::bus()
{
    std::lock_guard<std::mutex> lock(mu_);
    return bus_;
}

std::vector<std::string> TestHost::iq_calls()
{
    std::lock_guard<std::mutex> lock(mu_);
    return iq_calls_;
}

std::string TestHost::stream()
{
    fflush(stream_);
    std::string out;
    rewind(stream_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stream_)) > 0)
        out.append(buf, n);
    return out;
}

void TestHost::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
    ctx_calls_.clear();
    bus_.clear();
    iq_calls_.clear();
    // The rewind is needed besides the truncation: writing on at the old offset would leave a gap
    // of zero bytes. regs and bus_result keep their values.
    if (ftruncate(fileno(stream_), 0) == 0)
        rewind(stream_);
}
