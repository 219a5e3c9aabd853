// The light on the model's scene over time: a level that steps or ramps at given frames, and
// the flicker of lamps on the mains.
//
// A schedule is "FRAME:LUX" items separated by '/', each optionally "~FRAMES" for a ramp: from
// that frame the light moves to LUX, at once or evenly over that many frames (by a constant
// factor per frame, as a dimmer looks). "10:6400/30:400~8" is a 16x step up at frame 10 and a
// ramp back down over frames 30 to 37. Frames are in rising order.
//
// Mains light flickers at twice the mains frequency: 1 + depth x cos(2 pi 2f t) of its level. A
// rolling shutter exposes each row over its own window, ending when the row is read (one line
// time after the row before), so an exposure that is not a whole number of flicker periods sees a
// different share of the wave on each row: horizontal bands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sc2335model {

struct LightChange {
    uint32_t frame = 0;
    double lux = 0;
    uint32_t ramp = 0;  // frames; 0 is a step
};

class SceneSchedule {
public:
    SceneSchedule() = default;
    SceneSchedule(double lux, std::vector<LightChange> changes);

    // False (the schedule unchanged) for a text that is not a schedule with lux in range.
    static bool parse(const std::string &text, double min_lux, double max_lux,
                      std::vector<LightChange> *out);

    // The light on the scene in frame `frame` (from 1).
    double lux(uint32_t frame) const;

private:
    double lux_ = 400;
    std::vector<LightChange> changes_;
};

// The mean light, relative to the level, over the exposure window [start_us, start_us +
// exposure_us] of mains flicker at hz (0: none) with that depth.
double flicker_light(double hz, double depth, double start_us, double exposure_us);

}  // namespace sc2335model
