// The auto-exposure loop that ispsim runs in the place of the ISP's: a frame's statistics and
// the exposure and gain that frame was taken with in, the next request out. No I/O; ispsim makes
// the requests through the framework's wrappers and writes the timeline.
//
// It meters the frame's mean luma through the display gamma (brightness, 0..255) against the
// target, and leaves the request alone inside the tolerance band. Outside it, the exposure
// product (time x gain) that the frame had is scaled by target / measured luma and split again:
// exposure first up to its limit (in whole flicker periods once it is longer than one, when a
// flicker frequency is set), then gain; lowering takes gain down first. Every request is
// quantised to the sensor's steps before it is compared, so a correction smaller than one step
// is no correction, and a limit the sensor rounds is the limit.
//
// Until the first frame in the band each step makes the whole correction; after that, near the
// target, a part given by the speed, so that a steady scene does not jump with the noise. A
// request is in flight until the frame that shows it (the longer delay: the frame path lands
// exposure and gain together); frames before that are not metered. A frame with most pixels
// clipped says only that the scene is much too bright: the step down is then at least 2x (half
// the pixels clipped) or 4x (nine tenths); a step up is at most kMaxStepUp.
#pragma once

#include <cstdint>
#include <string>

#include "frame_stats.h"

namespace ispsim {

struct AeParams {
    bool enabled = true;       // false: the fixed exposure and gain below, no metering
    double target = 118;       // brightness 0..255 (118: a mean of 18% of the range)
    double tolerance = 4;      // half width of the band, in brightness
    uint32_t speed = 6;        // part of a correction near the target: (speed + 2) / 16, at most all
    int32_t ev_bias = 0;       // 1/100 EV on the target
    uint32_t min_us = 30, max_us = 33186;  // 33186: the 2240 units of the 1125-line frame
    uint32_t min_gain = 1024, max_gain = 16384;  // 1024 = 1x
    uint32_t flicker_hz = 0;   // mains frequency; 0 = no flicker steps
    uint32_t expo_delay = 2, gain_delay = 1;

    // The target with the EV bias, as brightness.
    double target_brightness() const;
};

struct AeRequest {
    uint32_t us = 0;
    uint32_t gain = 0;
    bool operator==(const AeRequest &o) const { return us == o.us && gain == o.gain; }
    bool operator!=(const AeRequest &o) const { return !(*this == o); }
};

// What a frame was taken with, as the sensor reports it.
struct AeShown {
    double exposure_us = 0;
    double gain = 1;  // factor, 1.0 = 1x
};

class AeLoop {
public:
    static constexpr double kMaxStepUp = 32.0;
    static constexpr double kMostlyClipped = 0.5, kNearlyAllClipped = 0.9;

    AeLoop(const AeParams &params, AeRequest start);

    // What to request for the coming frame.
    const AeRequest &request() const { return request_; }
    // The statistics of frame `frame` and what it was taken with. True when the request
    // changed; it is made from the next frame.
    bool observe(uint32_t frame, const FrameStats &stats, const AeShown &shown);
    // The first frame that will show the request in flight (0: none in flight).
    uint32_t in_flight_until() const { return wait_until_; }
    // What the last observe decided, for the timeline.
    const std::string &decision() const { return decision_; }
    const AeParams &params() const { return params_; }

    // Splits an exposure product (us x gain/1024) into a request within the limits, on the
    // sensor's steps.
    AeRequest split(double product) const;
    // A shown exposure and gain as the request that gives it.
    static AeRequest as_request(const AeShown &shown);

private:
    AeParams params_;
    AeRequest request_;
    uint32_t wait_until_ = 0;
    bool settled_ = false;  // a frame was in the band
    std::string decision_;
};

}  // namespace ispsim
