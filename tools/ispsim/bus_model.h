// What sits on the sensor's bus behind ispsim's register-access interface: a plain register file,
// or a model of a real sensor. ispsim records every transfer itself; a model only answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorel/cus_sensor.h"

namespace ispsim {

class BusModel {
public:
    virtual ~BusModel() = default;

    virtual int32_t open(const CusI2cCfg &cfg) { (void)cfg; return 0; }
    virtual int32_t close() { return 0; }
    // One register transfer; non-zero is a bus failure, as the register-access interface returns.
    virtual int32_t write(const CusI2cCfg &cfg, uint16_t reg, uint16_t value) = 0;
    virtual int32_t read(const CusI2cCfg &cfg, uint16_t reg, uint16_t *value) = 0;

    // The host calls this at every frame boundary it simulates (after each frame's notification),
    // with the frame's number; a sensor model latches what it applies from then on.
    virtual void frame_boundary(uint32_t frame) { (void)frame; }
    // What the sensor applies in the current frame, as one line for the timeline; empty for none.
    virtual std::string frame_report() const { return {}; }
};

} // namespace ispsim

// A model built as a shared library of its own exports this factory under this name; ispsim
// loads it by path ("--bus-model PATH[:OPTIONS]"). It returns null and fills err on bad options.
extern "C" {
typedef ispsim::BusModel *(*ispsim_create_bus_model_fn)(const char *options, char *err,
                                                         size_t errlen);
}
#define ISPSIM_CREATE_BUS_MODEL "ispsim_create_bus_model"
