/*
 * Gives the light level for a frame number from a base level and a list of timed changes, and the
 * mean of flickering light over one exposure. parse() refuses lists whose frames do not rise, and
 * lux() relies on that order when it stops at the first change still to come.
 */
#include "sc2335_model/scene_schedule.h"

#include <cmath>
#include <cstdlib>

namespace sc2335model {

SceneSchedule::SceneSchedule(double lux, std::vector<LightChange> changes)
    : lux_(lux), changes_(std::move(changes)) {}

bool SceneSchedule::parse(const std::string &text, double min_lux, double max_lux,
                          std::vector<LightChange> *out) {
    std::vector<LightChange> changes;
    size_t at = 0;
    // The <= lets empty text or a trailing '/' produce an empty item, which is refused. *out is
    // set only when the whole list is good.
    while (at <= text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        LightChange c;
        char *p = nullptr;
        const char *s = item.c_str();
        if (item.empty() || *s < '0' || *s > '9') return false;
        const unsigned long frame = std::strtoul(s, &p, 10);
        if (*p != ':' || frame < 1 || frame > 100000) return false;
        s = p + 1;
        if (*s < '0' || *s > '9') return false;
        c.lux = std::strtod(s, &p);
        if (!(c.lux >= min_lux && c.lux <= max_lux)) return false;
        if (*p == '~') {
            s = p + 1;
            if (*s < '0' || *s > '9') return false;
            const unsigned long ramp = std::strtoul(s, &p, 10);
            if (ramp > 100000) return false;
            c.ramp = static_cast<uint32_t>(ramp);
        }
        if (*p != '\0') return false;
        c.frame = static_cast<uint32_t>(frame);
        if (!changes.empty() && c.frame <= changes.back().frame) return false;
        changes.push_back(c);
    }
    *out = changes;
    return true;
}

double SceneSchedule::lux(uint32_t frame) const {
    double lux = lux_;
    for (const LightChange &c : changes_) {
        if (frame < c.frame) break;
        const uint32_t into = frame - c.frame + 1;  // frames of the change shown, from 1
        if (c.ramp == 0 || into >= c.ramp) {
            lux = c.lux;
        } else {
            // Ramps by equal ratios: from 100 to 400 lux with ramp 2 at frame 10, frame 10 gives
            // 100 x 4^(1/2) = 200 and frame 11 gives 400.
            lux = lux * std::pow(c.lux / lux, double(into) / c.ramp);
            break;
        }
    }
    return lux;
}

double flicker_light(double hz, double depth, double start_us, double exposure_us) {
    if (hz <= 0 || depth <= 0 || exposure_us <= 0) return 1.0;
    // The integral of 1 + d cos(w t) over the window, over its length.
    const double w = 2 * M_PI * 2 * hz * 1e-6;
    const double end = start_us + exposure_us;
    // Over a whole period the sines cancel: at 50 Hz, an exposure of 10000 us gives 1.0.
    return 1.0 + depth * (std::sin(w * end) - std::sin(w * start_us)) / (w * exposure_us);
}

}  // namespace sc2335model
