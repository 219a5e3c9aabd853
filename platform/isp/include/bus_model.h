// What sits on the sensor's bus behind ispsim's register-access interface: a plain register file,
// or a model of a real sensor. ispsim records every transfer itself; a model only answers. A
// sensor model may also deliver a raw frame at each frame boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorel/cus_sensor.h"

namespace ispsim {

// One raw frame as a sensor delivers it: a Bayer mosaic, one 16-bit word per pixel holding the
// sensor's value, rows top to bottom, no padding.
struct RawFrame {
    uint32_t number = 0;       // the frame boundary that delivered it
    uint32_t width = 0, height = 0;
    const uint16_t *pixels = nullptr;
    char bayer[5] = "RGGB";    // colours of the top-left 2x2 block, row by row
    uint16_t black_level = 0;  // value of no light
    uint16_t white_level = 0;  // the largest value; a pixel there is clipped
    uint32_t bits = 10;
    // What the frame shows, as the sensor applied it.
    double exposure_us = 0;
    double gain = 0;
    uint32_t frame_lines = 0;
    bool mirror = false, flip = false, test_pattern = false;
    // The light on the scene (0: the model does not say), so that its steps can be marked.
    double scene_lux = 0;
};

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
    // The frame delivered at the last frame boundary, valid until the next boundary; null when
    // none was delivered (no sensor model, standby), and then why_no_frame() says why.
    virtual const RawFrame *frame() { return nullptr; }
    virtual std::string why_no_frame() const { return "no sensor model"; }

    // A file the model writes (its journal): the name it was given and the temporary file it
    // writes until finish(). The host refuses a target that is one of its inputs and removes
    // the temporary files when a signal ends the run.
    struct OutputFile {
        std::string target, temporary;
    };
    virtual std::vector<OutputFile> output_files() const { return {}; }
    // At the end of the session: each file is put in place (keep) or removed. False, with the
    // reason, when one could not be written whole; none is then put in place.
    virtual bool finish(bool keep, std::string *why) { (void)keep; (void)why; return true; }
};

} // namespace ispsim

// A model built as a shared library of its own exports this factory under this name; ispsim
// loads it by path ("--bus-model PATH[:OPTIONS]"). It returns null and fills err on bad options.
extern "C" {
typedef ispsim::BusModel *(*ispsim_create_bus_model_fn)(const char *options, char *err,
                                                         size_t errlen);
}
#define ISPSIM_CREATE_BUS_MODEL "ispsim_create_bus_model"
