// The auto-exposure loop that ispsim runs in the place of the ISP's: statistics of a frame in,
// the next exposure and gain request out. No I/O; ispsim makes the requests through the
// framework's wrappers and writes the timeline.
//
// It meters the frame's mean luma through the display gamma (brightness, 0..255) against the
// target, and leaves the request alone inside the tolerance band. Outside it, the exposure
// product (time x gain) is scaled by target / measured luma, a part of the way given by the
// speed, and split again: exposure first up to its limit (in whole flicker periods once it is
// longer than one, when a flicker frequency is set), then gain; lowering takes gain down first.
// A request is in flight until the sensor shows it (its exposure or gain delay, whichever
// changed the later); frames before that are not metered, so it never corrects twice for one
// error. A frame with most pixels clipped says only that the scene is much too bright: the
// step down is then at least 2x (half the pixels clipped) or 4x (nine tenths).
#pragma once

#include <cstdint>
#include <string>

#include "frame_stats.h"

namespace ispsim {

struct AeParams {
    double target = 118;       // brightness 0..255 (118: a mean of 18% of the range)
    double tolerance = 4;      // half width of the band, in brightness
    uint32_t speed = 6;        // part of a correction per step: (speed + 2) / 8, at most all
    int32_t ev_bias = 0;       // 1/100 EV on the target
    uint32_t min_us = 30, max_us = 33333;
    uint32_t min_gain = 1024, max_gain = 16384;  // 1024 = 1x
    uint32_t flicker_hz = 0;   // mains frequency; 0 = no flicker steps
    uint32_t expo_delay = 2, gain_delay = 1;

    // The target with the EV bias, as brightness.
    double target_brightness() const;
};

struct AeRequest {
    uint32_t us = 0;
    uint32_t gain = 0;
};

class AeLoop {
public:
    AeLoop(const AeParams &params, AeRequest start);

    // What to request for the coming frame.
    const AeRequest &request() const { return request_; }
    // The statistics of frame `frame` (requests so far made before each boundary up to and
    // including this frame's). True when the request changed; it is made from the next frame.
    bool observe(uint32_t frame, const FrameStats &stats);
    // The first frame that will show the request in flight (0: none in flight).
    uint32_t in_flight_until() const { return wait_until_; }
    // What the last observe decided, for the timeline.
    const std::string &decision() const { return decision_; }
    const AeParams &params() const { return params_; }

    // Splits an exposure product (us x gain/1024) into a request within the limits.
    AeRequest split(double product) const;

private:
    AeParams params_;
    AeRequest request_;
    uint32_t wait_until_ = 0;
    std::string decision_;
};

}  // namespace ispsim
