// A small host for libquorel in tests: the ISP context and register access of the ISP service,
// recording every call, on top of the platform stand-in, whose events it collects.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "isp_platform.h"
#include "isp_platform_control.h"
#include "quorel/camsensor.h"

struct HostEvent {
    IspEventKind kind;
    int prio;
    std::string text;
};

class TestHost {
public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    // Writes the sensor configuration file and points the file manager's entry 0 at it.
    void write_config(const std::string &ini);
    std::string config_path() const { return dir_ + "/sensor.ini"; }
    const std::string &dir() const { return dir_; }

    std::vector<HostEvent> events();
    std::vector<std::string> logs();            // log texts, as "P text" with the letter V/D/E
    std::vector<std::string> calls();           // platform calls
    std::vector<std::string> ctx_calls();       // IspContext members
    std::vector<std::string> bus();             // register transfers
    std::string stream();                       // what went to g_log_fd
    void clear();

    IspContext *ctx() { return ctx_; }
    CusI2cOps *ops() { return &ops_; }
    IqHandle *iq() { return iq_; }
    std::vector<std::string> iq_calls();

    std::map<uint16_t, uint16_t> regs;
    int32_t bus_result = 0; // what every transfer returns

    // Used by the static callbacks.
    void note_ctx(const std::string &s);
    void note_bus(const std::string &s);
    void note_iq(const std::string &s);
    void note_event(IspEventKind kind, int prio, const char *text);

private:
    std::mutex mu_;
    std::string dir_;
    IspContext *ctx_;
    IqHandle *iq_;
    CusI2cOps ops_;
    FILE *stream_;
    std::vector<HostEvent> events_;
    std::vector<std::string> ctx_calls_, bus_, iq_calls_;
};

TestHost *current_host();
std::string hexs(uint32_t v);
