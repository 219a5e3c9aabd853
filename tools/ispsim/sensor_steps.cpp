#include "sensor_steps.h"

#include <algorithm>
#include <cmath>

namespace ispsim {

uint32_t SensorSteps::units(uint32_t us) {
    // The driver's arithmetic: a 32-bit product, truncated.
    return std::max(kMinUnits, static_cast<uint32_t>(us * 2000u) / 29630u);
}

uint32_t SensorSteps::request_us(uint32_t u) {
    u = std::max(u, kMinUnits);
    return static_cast<uint32_t>((static_cast<uint64_t>(u) * 29630u + 1999u) / 2000u);
}

double SensorSteps::frame_room_us(uint32_t lines) {
    return 2.0 * lines > kFrameMarginUnits ? units_us(2 * lines - kFrameMarginUnits) : 0.0;
}

double SensorSteps::applied_gain(uint32_t g) {
    g = std::min(std::max(g, kMinGain), kMaxGain);
    // Analog: the coarse doubling and the fine 64ths the driver stages for each range.
    if (g < 2048) return (g >> 4) * 16.0;
    if (g < 4096) return ((g * 8 / 256) & 0xff) * 32.0;
    if (g < 8192) return ((g * 8 / 512) & 0xff) * 64.0;
    if (g <= 16256) return (g >> 7) * 128.0;
    // Digital on top of the analog 15.875x: fine 128ths of x1, x2, x4, x8 or x16.
    static constexpr struct { uint32_t below, divisor; double per_fine; } kDigital[] = {
        {32512, 1016, 127.0}, {65024, 2032, 254.0}, {130048, 4064, 508.0},
        {260096, 8128, 1016.0}, {503808, 16256, 2032.0}};
    for (const auto &d : kDigital)
        if (g < d.below) return (g * 8 / d.divisor) * d.per_fine;
    return 0xf7 * 2032.0;  // the largest: fine 0xf7 of x16
}

uint32_t SensorSteps::request_gain(uint32_t g) {
    return static_cast<uint32_t>(std::lround(applied_gain(g)));
}

}  // namespace ispsim
