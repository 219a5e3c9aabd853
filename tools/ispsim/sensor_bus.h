// The sensor's bus as the service hands it to libquorel: register-access operations over a bus
// model, each transfer on the timeline, and the libraries ispsim loads itself (a bus model,
// libquorel), checked before dlopen.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "bus_model.h"
#include "quorel/cus_sensor.h"

namespace ispsim {

// Without --bus-model: a plain register file, every register 0 until written.
class RegisterFile : public BusModel {
public:
    int32_t write(const CusI2cCfg &, uint16_t reg, uint16_t value) override
    {
        regs_[reg] = value;
        return 0;
    }
    int32_t read(const CusI2cCfg &, uint16_t reg, uint16_t *value) override
    {
        auto it = regs_.find(reg);
        *value = it == regs_.end() ? 0 : it->second;
        return 0;
    }

private:
    std::map<uint16_t, uint16_t> regs_;
};

struct Bus {
    CusI2cOps ops; // first, so that the interface pointer is the Bus
    BusModel *model;
};

// The register-access operations over model.
void bus_init(Bus *bus, BusModel *model);

// A library this program loads itself: false (the reason on stderr) when it is not a complete
// shared object of this machine. what names it in the message ("" for libquorel).
bool loadable(const char *what, const std::string &path);

// A bus model from a library of its own: PATH[:OPTIONS]. Null (the reason on stderr) when it
// cannot be loaded or refuses the options; else *lib_out is its library.
BusModel *load_bus_model(const std::string &model_arg, void **lib_out);

}  // namespace ispsim
