/*
 * Computes the exposure time and gain to request next from the statistics of the frames seen so
 * far. The constructor brings the first request within the limits through split, and observe then
 * runs once per frame: it waits while a request is in flight, stops inside the band, or scales the
 * current product and splits it again. Brightness decides whether to act, but the correction is a
 * ratio of linear luma. Every path through observe leaves a text for the timeline.
 */
#include "ae_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ispsim {

namespace {

constexpr double kMaxStepUp = 32.0;
constexpr double kMostlyClipped = 0.5, kNearlyAllClipped = 0.9;

}  // namespace

double AeParams::target_brightness() const {
    return brightness_of(luma_of(target) * std::pow(2.0, ev_bias / 100.0));
}

AeLoop::AeLoop(const AeParams &params, AeRequest start) : params_(params) {
    request_ = split(double(start.us) * start.gain / 1024.0);
}

// Takes the longest time that the lowest gain allows, then lets gain make up the rest. With the
// default limits a product of 50000 gives 33333 us and gain 1536; at 50 Hz the period is 10000 us,
// so the time drops to 30000 and the gain rises to 1707.
AeRequest AeLoop::split(double product) const {
    const AeParams &p = params_;
    const double lo = double(p.min_us) * p.min_gain / 1024.0;
    const double hi = double(p.max_us) * p.max_gain / 1024.0;
    product = std::min(hi, std::max(lo, product));
    double us = std::min<double>(p.max_us, std::max<double>(p.min_us, product * 1024.0 / p.min_gain));
    if (p.flicker_hz) {
        // Light flickers at twice the mains frequency: whole periods expose evenly.
        const double period = 1e6 / (2.0 * p.flicker_hz);
        if (us >= period && p.max_us >= period) us = std::floor(us / period) * period;
    }
    AeRequest r;
    r.us = static_cast<uint32_t>(std::lround(us));
    const double gain = product / r.us * 1024.0;
    r.gain = static_cast<uint32_t>(
        std::lround(std::min<double>(p.max_gain, std::max<double>(p.min_gain, gain))));
    return r;
}

bool AeLoop::observe(uint32_t frame, const FrameStats &s) {
    char text[200];
    const double target = params_.target_brightness();
    if (frame < wait_until_) {
        std::snprintf(text, sizeof text, "%u: brightness %.2f, request in flight until frame %u",
                      frame, s.brightness, wait_until_);
        decision_ = text;
        return false;
    }
    wait_until_ = 0;
    if (std::fabs(s.brightness - target) <= params_.tolerance) {
        std::snprintf(text, sizeof text, "%u: brightness %.2f in the band %.2f +- %.2f", frame,
                      s.brightness, target, params_.tolerance);
        decision_ = text;
        return false;
    }
    // The floor keeps a black frame from dividing by zero; kMaxStepUp then bounds the step it
    // causes.
    double ratio = luma_of(target) / std::max(s.luma, 1e-6);
    if (ratio < 1 && s.clipped > kNearlyAllClipped) ratio = std::min(ratio, 0.25);
    else if (ratio < 1 && s.clipped > kMostlyClipped) ratio = std::min(ratio, 0.5);
    ratio = std::min(ratio, kMaxStepUp);
    const double part = std::min(1.0, (params_.speed + 2) / 8.0);
    // The part is an exponent, so it shares out the correction in stops: at speed 2 it is 0.5, and
    // a needed 4x becomes 2x.
    ratio = std::pow(ratio, part);
    const AeRequest old = request_;
    const AeRequest next = split(double(old.us) * old.gain / 1024.0 * ratio);
    // No wait is started when nothing changed, so the next frame is metered again.
    if (next.us == old.us && next.gain == old.gain) {
        std::snprintf(text, sizeof text, "%u: brightness %.2f, target %.2f, at the limit", frame,
                      s.brightness, target);
        decision_ = text;
        return false;
    }
    request_ = next;
    // Made before boundary frame + 1; a delay of 1 shows it in that very frame.
    uint32_t delay = 0;
    if (next.us != old.us) delay = std::max(delay, params_.expo_delay);
    if (next.gain != old.gain) delay = std::max(delay, params_.gain_delay);
    wait_until_ = frame + delay;
    std::snprintf(text, sizeof text,
                  "%u: brightness %.2f, target %.2f: exposure %u us gain %u, shown from frame %u",
                  frame, s.brightness, target, next.us, next.gain, wait_until_);
    decision_ = text;
    return true;
}

}  // namespace ispsim
