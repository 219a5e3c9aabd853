// A bus model for ispsim's own test: a register file that can answer an identification value,
// fail writes to one register, and report per frame what was written since the last one.
// Options, comma-separated: id=VALUE (register 0x3107), fail=REG.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "bus_model.h"

namespace {

// Successful writes land in a register map and are counted until frame_boundary moves the count to
// a latched copy, so frame_report describes the frame just closed, not writes made since. The
// factory below presets the map or the failing register from its options before handing the model
// out.
class TestModel : public ispsim::BusModel {
public:
    std::map<uint16_t, uint16_t> regs;
    // No 16-bit register equals -1, so writes fail only once an option sets this.
    int fail_reg = -1;

    int32_t write(const CusI2cCfg &, uint16_t reg, uint16_t value) override
    {
        // A failed write returns before the map and counters change.
        if (reg == fail_reg)
            return -1;
        regs[reg] = value;
        ++writes_;
        last_ = reg;
        return 0;
    }
    int32_t read(const CusI2cCfg &, uint16_t reg, uint16_t *value) override
    {
        // Using find avoids creating an entry; an unwritten register reads as 0 and still
        // succeeds.
        auto it = regs.find(reg);
        *value = it == regs.end() ? 0 : it->second;
        return 0;
    }
    void frame_boundary(uint32_t frame) override
    {
        frame_ = frame;
        latched_ = writes_;
        // Unlike the count, last_ is not reset: a frame without writes reports 0 writes but
        // repeats the earlier register.
        latched_last_ = last_;
        writes_ = 0;
    }
    std::string frame_report() const override
    {
        char s[96];
        snprintf(s, sizeof s, "frame %u: %u writes, last 0x%04x", frame_, latched_, latched_last_);
        return s;
    }

private:
    unsigned writes_ = 0, latched_ = 0;
    uint16_t last_ = 0, latched_last_ = 0;
    uint32_t frame_ = 0;
};

bool parse_value(const std::string &text, long *out)
{
    char *end = nullptr;
    *out = strtol(text.c_str(), &end, 0);
    // Base 0 takes "0x10" as 16 and "010" as 8; the range check keeps later casts to 16 bits
    // lossless.
    return !text.empty() && *end == '\0' && *out >= 0 && *out <= 0xffff;
}

} // namespace

extern "C" __attribute__((visibility("default"))) ispsim::BusModel *
ispsim_create_bus_model(const char *options, char *err, size_t errlen)
{
    auto *model = new TestModel;
    std::string rest = options ? options : "";
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string item = rest.substr(0, comma);
        // A trailing comma simply ends the loop, while a leading or doubled one yields an empty
        // item, rejected below.
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        long value = 0;
        // The npos test must come first, since npos + 1 wraps to 0 and "5" would parse as its own
        // value.
        if (eq == std::string::npos || !parse_value(item.substr(eq + 1), &value)) {
            snprintf(err, errlen, "bad option \"%s\"", item.c_str());
            delete model;
            return nullptr;
        }
        if (key == "id") {
            model->regs[0x3107] = static_cast<uint16_t>(value);
        } else if (key == "fail") {
            model->fail_reg = static_cast<int>(value);
        } else {
            snprintf(err, errlen, "unknown option \"%s\"", key.c_str());
            delete model;
            return nullptr;
        }
    }
    return model;
}
