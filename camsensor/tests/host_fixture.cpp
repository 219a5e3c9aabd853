#include "host_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

TestHost *g_host = nullptr;

std::string args2(const char *name, uint32_t a, uint32_t b)
{
    char s[96];
    snprintf(s, sizeof s, "%s(%u, %u)", name, a, b);
    return s;
}

#define CTX2(member)                                                                              \
    int32_t ctx_##member(IspContext *, uint32_t a, uint32_t b)                                    \
    {                                                                                             \
        g_host->note_ctx(args2(#member, a, b));                                                   \
        return 0;                                                                                 \
    }
CTX2(ctx_call_a)
CTX2(ctx_call_b)
CTX2(set_pin_a)
CTX2(set_pin_b)
CTX2(set_attr_a)
CTX2(set_attr_b)
CTX2(set_attr_c)
CTX2(set_attr_d)
CTX2(set_attr_e)
CTX2(set_attr_f)
CTX2(ctx_call_c)

int32_t ctx_set_data_precision(IspContext *, uint32_t v)
{
    g_host->note_ctx("set_data_precision(" + std::to_string(v) + ")");
    return 0;
}

int32_t ctx_set_order(IspContext *, CusOrderList list)
{
    std::string s = "set_order(" + std::to_string(list.count);
    for (int i = 0; i < list.count && i < CUS_ORDER_MAX; ++i)
        s += ", " + std::to_string(list.entries[i]);
    g_host->note_ctx(s + ")");
    return 0;
}

int32_t ctx_sensor_shift(IspContext *, uint8_t shift, int32_t flip)
{
    g_host->note_ctx("sensor_shift(" + std::to_string(shift) + ", " + std::to_string(flip) + ")");
    return 0;
}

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

int32_t bus_read(CusI2cOps *, CusI2cCfg cfg, uint16_t reg, uint16_t *value)
{
    *value = g_host->regs.count(reg) ? g_host->regs[reg] : 0;
    g_host->note_bus("read " + cfg_text(cfg) + " " + hexs(reg) + "=" + hexs(*value));
    return g_host->bus_result;
}

int32_t bus_write_table(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *t, uint32_t n)
{
    int32_t rc = 0;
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
    ctx_ = static_cast<IspContext *>(calloc(1, sizeof(IspContext)));
    ctx_->ctx_call_a = ctx_ctx_call_a;
    ctx_->ctx_call_b = ctx_ctx_call_b;
    ctx_->set_order = ctx_set_order;
    ctx_->set_pin_a = ctx_set_pin_a;
    ctx_->set_pin_b = ctx_set_pin_b;
    ctx_->set_attr_a = ctx_set_attr_a;
    ctx_->set_attr_b = ctx_set_attr_b;
    ctx_->set_attr_c = ctx_set_attr_c;
    ctx_->set_attr_d = ctx_set_attr_d;
    ctx_->set_attr_e = ctx_set_attr_e;
    ctx_->set_attr_f = ctx_set_attr_f;
    ctx_->set_data_precision = ctx_set_data_precision;
    ctx_->sensor_shift = ctx_sensor_shift;
    ctx_->ctx_call_c = ctx_ctx_call_c;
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
    setenv("ISP_PLUGIN_DIR", QUOREL_PLUGIN_DIR, 1);
    setenv("ISP_SENSOR_CONFIG", config_path().c_str(), 1);
    unsetenv("ISP_DEVICE_PATH");
    unsetenv("ISP_KMSG_LOG");
}

TestHost::~TestHost()
{
    isp_platform_set_hook(nullptr, nullptr);
    isp_platform_fail_calloc_at(0);
    g_log_fd = nullptr;
    fclose(stream_);
    g_host = nullptr;
    free(iq_);
    free(ctx_);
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
    if (ftruncate(fileno(stream_), 0) == 0)
        rewind(stream_);
}
