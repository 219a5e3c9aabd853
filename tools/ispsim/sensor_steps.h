// What the exposure loop knows of the SC2335's steps and frame: exposure in units of
// 29630/2000 us (two per line of the 1125-line frame, three at least) and the gain the sensor
// applies for a request, as the driver converts it (analog gain in 64ths of each doubling up to
// 15.875x, then digital gain in 128ths). A request between two steps gets the lower one.
#pragma once

#include <cstdint>

namespace ispsim {

struct SensorSteps {
    static constexpr double kUnitUs = 29630.0 / 2000.0;
    static constexpr uint32_t kMinUnits = 3;
    static constexpr uint32_t kFrameLines = 1125;    // at the nominal frame rate
    static constexpr uint32_t kFrameMarginUnits = 10; // a frame of L lines exposes 2 L - 10
    static constexpr uint32_t kMinGain = 1024, kMaxGain = 503808;

    // The units the driver stages for a request in us, and back.
    static uint32_t units(uint32_t us);
    static double units_us(uint32_t units) { return units * kUnitUs; }
    // The smallest request in us that stages these units.
    static uint32_t request_us(uint32_t units);
    // The longest exposure in us that fits in a frame of `lines` lines.
    static double frame_room_us(uint32_t lines);
    // The gain (1024 = 1x) the sensor applies for a gain request.
    static double applied_gain(uint32_t request);
    // The smallest request that the sensor applies as applied_gain(request).
    static uint32_t request_gain(uint32_t request);
};

}  // namespace ispsim
