// The auto white balance that ispsim runs in the place of the ISP's: statistics of a raw frame
// in, the white-balance gains (and the colour temperature they stand for) out. No I/O.
//
// Grey world inside the white zone: the 2x2 blocks (every fourth one in each direction) whose
// green lies in the zone's brightness range and whose raw R/G and B/G lie in its box, and, when
// the calibrated lights are known, near the line through their greys (the locus), are summed;
// the gains that make that sum grey are the target, and each frame the gains move the part
// speed / 16 of the way there (in the logarithm, so that up and down are alike). Without a block
// in the zone the gains stay. The test pattern says nothing of the light: the session holds the
// loop while it shows. Manual mode uses the given gains from the first frame.
//
// The colour temperature is where the gains fall on the locus of the calibrated lights (each
// light's gains and its temperature), interpolated between the two nearest; 0 without lights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus_model.h"

namespace ispsim {

struct AwbLight {
    double cct = 0;         // kelvin
    double gain[3] = {};    // the gains that make a grey grey under this light
};

struct AwbParams {
    bool enable = true;
    bool manual = false;
    double manual_gain[3] = {1, 1, 1};
    uint32_t speed = 8;     // sixteenths of the way per frame, 1..16
    // The white zone: raw R/G and B/G of a counted block, its green in parts of the range,
    // and its largest distance from the locus (in R/G, B/G units; 0: no locus test).
    double rg_min = 0.25, rg_max = 2.5, bg_min = 0.15, bg_max = 2.5;
    double green_min = 0.05, green_max = 0.90;
    double locus_distance = 0;
    std::vector<AwbLight> lights;  // in rising colour temperature
};

struct AwbStats {
    double sum[3] = {};        // R, G, B above black of the blocks in the zone
    uint32_t blocks = 0;       // blocks looked at
    uint32_t counted = 0;      // of them in the zone
};

// The blocks of frame f in the zone, above the black levels (R, G on red rows, G on blue rows,
// B; in sensor values). An unusable frame gives no blocks.
AwbStats awb_stats(const RawFrame &f, const double black[4], const AwbParams &p);

class AwbLoop {
public:
    explicit AwbLoop(const AwbParams &params);

    // The gains for the coming frame, R, G, B (1 = 1x).
    const double *gains() const { return gain_; }
    // Their colour temperature on the locus, 0 without calibrated lights.
    double cct() const { return cct_of(gain_); }
    // One frame's statistics: the gains' next step. True when they changed.
    bool observe(const AwbStats &s);
    // What the last observe did, for the timeline.
    const std::string &decision() const { return decision_; }
    const AwbParams &params() const { return p_; }

    double cct_of(const double gain[3]) const;

private:
    AwbParams p_;
    double gain_[3] = {1, 1, 1};
    std::string decision_;
};

}  // namespace ispsim
