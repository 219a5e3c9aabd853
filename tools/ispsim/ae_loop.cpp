#include "ae_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sensor_steps.h"

namespace ispsim {

namespace {

// "Near the target" for the damped steps: this many tolerances off, and never less than
// kNearAtLeast brightness (a tolerance of 0 still damps the last steps).
constexpr double kNearTolerances = 4, kNearAtLeast = 8;

}  // namespace

double AeParams::target_brightness() const {
    return brightness_of(luma_of(target) * std::pow(2.0, ev_bias / 100.0));
}

AeLoop::AeLoop(const AeParams &params, AeRequest start) : params_(params) {
    if (params_.enabled) {
        request_ = split(double(start.us) * start.gain / 1024.0);
    } else {
        // The fixed settings, on the sensor's steps as any request.
        request_.us = SensorSteps::request_us(SensorSteps::units(params_.max_us));
        request_.gain = SensorSteps::request_gain(params_.min_gain);
    }
}

AeRequest AeLoop::as_request(const AeShown &shown) {
    const uint32_t units = static_cast<uint32_t>(std::lround(shown.exposure_us / SensorSteps::kUnitUs));
    return {SensorSteps::request_us(units),
            SensorSteps::request_gain(static_cast<uint32_t>(std::lround(shown.gain * 1024)))};
}

AeRequest AeLoop::split(double product) const {
    const AeParams &p = params_;
    // The limits on the sensor's steps: the longest exposure it stages within max_us, the
    // shortest at or above min_us.
    const uint32_t max_units = std::max(SensorSteps::kMinUnits, SensorSteps::units(p.max_us));
    uint32_t min_units = static_cast<uint32_t>(std::ceil(p.min_us / SensorSteps::kUnitUs));
    min_units = std::min(max_units, std::max(SensorSteps::kMinUnits, min_units));
    const double min_gain = SensorSteps::applied_gain(p.min_gain);
    const double max_gain = SensorSteps::applied_gain(p.max_gain);
    const double lo = SensorSteps::units_us(min_units) * min_gain / 1024.0;
    const double hi = SensorSteps::units_us(max_units) * max_gain / 1024.0;
    product = std::min(hi, std::max(lo, product));
    const double wanted = product * 1024.0 / min_gain / SensorSteps::kUnitUs;  // in units
    double units = std::floor(wanted + 1e-9);
    units = std::min<double>(max_units, std::max<double>(min_units, units));
    if (p.flicker_hz) {
        // Light flickers at twice the mains frequency: whole periods expose evenly. The
        // nearest unit to a whole number of periods is the closest the sensor comes.
        const double period = 1e6 / (2.0 * p.flicker_hz) / SensorSteps::kUnitUs;
        const double periods = std::floor(std::min<double>(wanted, max_units + 0.5) / period + 1e-6);
        if (periods >= 1 && std::round(period) <= max_units)
            units = std::min<double>(max_units, std::lround(periods * period));
    }
    AeRequest r;
    r.us = SensorSteps::request_us(static_cast<uint32_t>(units));
    // Gain makes up what the exposure cannot: beyond its limit, or between whole flicker
    // periods; not the rest of an exposure step (the next step is the exposure's).
    const bool exposure_free = !p.flicker_hz && units < max_units;
    const double gain = exposure_free ? min_gain
                                      : product / SensorSteps::units_us(static_cast<uint32_t>(units)) * 1024.0;
    const double g = std::min(max_gain, std::max(min_gain, gain));
    r.gain = SensorSteps::request_gain(static_cast<uint32_t>(std::floor(g + 1e-6)));
    return r;
}

bool AeLoop::observe(uint32_t frame, const FrameStats &s, const AeShown &shown) {
    char text[240];
    const double target = params_.target_brightness();
    if (!params_.enabled) {
        std::snprintf(text, sizeof text, "%u: brightness %.2f, AE off: exposure %u us gain %u",
                      frame, s.brightness, request_.us, request_.gain);
        decision_ = text;
        return false;
    }
    if (frame < wait_until_) {
        std::snprintf(text, sizeof text, "%u: brightness %.2f, request in flight until frame %u",
                      frame, s.brightness, wait_until_);
        decision_ = text;
        return false;
    }
    wait_until_ = 0;
    const double off = s.brightness - target;
    if (std::fabs(off) <= params_.tolerance) {
        settled_ = true;
        std::snprintf(text, sizeof text, "%u: brightness %.2f in the band %.2f +- %.2f", frame,
                      s.brightness, target, params_.tolerance);
        decision_ = text;
        return false;
    }
    double ratio = luma_of(target) / std::max(s.luma, 1e-6);
    if (ratio < 1 && s.clipped > kNearlyAllClipped) ratio = std::min(ratio, 0.25);
    else if (ratio < 1 && s.clipped > kMostlyClipped) ratio = std::min(ratio, 0.5);
    ratio = std::min(ratio, kMaxStepUp);
    const bool near = settled_ && std::fabs(off) <= std::max(kNearAtLeast,
                                                              kNearTolerances * params_.tolerance);
    const double part = near ? std::min(1.0, (params_.speed + 2) / 16.0) : 1.0;
    // From what the frame had, not from the last request: a sensor slower than assumed, or a
    // request the sensor rounded, is then corrected for what it is.
    const double had = shown.exposure_us * shown.gain;
    const AeRequest now = as_request(shown);
    AeRequest next = split(had * std::pow(ratio, part));
    if (next == now && part < 1) next = split(had * ratio);  // a part smaller than a step
    if (next == request_) {
        std::snprintf(text, sizeof text, "%u: brightness %.2f, target %.2f, %s", frame,
                      s.brightness, target,
                      next == now ? "at the limit" : "the request stands");
        decision_ = text;
        return false;
    }
    request_ = next;
    // Made before boundary frame + 1; the frame path shows it whole after the longer delay.
    wait_until_ = frame + std::max(params_.expo_delay, params_.gain_delay);
    std::snprintf(text, sizeof text,
                  "%u: brightness %.2f, target %.2f: exposure %u us gain %u%s, shown from frame %u",
                  frame, s.brightness, target, next.us, next.gain, near ? " (damped)" : "",
                  wait_until_);
    decision_ = text;
    return true;
}

}  // namespace ispsim
