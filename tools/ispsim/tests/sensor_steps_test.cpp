// The sensor's steps as the loop sees them, on the driver's worked values, and frame timing from
// the frame length.
#include <gtest/gtest.h>

#include "frame_timing.h"
#include "sensor_steps.h"

namespace ispsim {
namespace {

TEST(SensorSteps, ExposureUnitsAndTheRequestThatGivesThem) {
    struct Case {
        uint32_t us, units;
    };
    // The driver's worked values: 10000 us stages 674 units, 33333 us 2249, 10 us 3 (the least).
    const Case cases[] = {{10000, 674}, {33333, 2249}, {40000, 2699}, {10, 3}, {0, 3}, {30, 3},
                          {45, 3}, {59, 3}, {60, 4}};
    for (const Case &c : cases) {
        EXPECT_EQ(SensorSteps::units(c.us), c.units) << c.us << " us";
        // The smallest request for those units stages them, and one us less does not.
        const uint32_t r = SensorSteps::request_us(c.units);
        EXPECT_EQ(SensorSteps::units(r), c.units) << c.units << " units";
        if (c.units > SensorSteps::kMinUnits) {
            EXPECT_EQ(SensorSteps::units(r - 1), c.units - 1) << c.units << " units";
        }
    }
    // The 1125-line frame exposes at most 2240 units, 33185.6 us.
    EXPECT_NEAR(SensorSteps::frame_room_us(1125), 33185.6, 0.01);
}

TEST(SensorSteps, GainAsTheSensorAppliesIt) {
    struct Case {
        uint32_t request;
        double applied;  // 1024 = 1x
    };
    const Case cases[] = {
        {1000, 1024},            // clamped up
        {1500, 0x5d * 16.0},     // 0x3e09 = 0x5d: 93/64
        {2047, 127 * 16.0},
        {2048, 2048},            // x2, fine 64ths of it: steps of 32
        {3000, (3000 / 32) * 32.0},
        {5000, (5000 / 64) * 64.0},
        {16256, 16256},          // all analog: 8 x 127/64
        {16257, 16256},          // the same registers
        {20000, 0x9d * 127.0},   // digital fine 0x9d of x1 on top
        {32512, 32512},          // digital x2
        {600000, 0xf7 * 2032.0}, // clamped to the largest
    };
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(SensorSteps::applied_gain(c.request), c.applied) << c.request;
        const uint32_t r = SensorSteps::request_gain(c.request);
        EXPECT_DOUBLE_EQ(SensorSteps::applied_gain(r), c.applied) << "request " << r;
    }
}

TEST(FrameTiming, TimestampsAndRatesFromTheFrameLength) {
    struct Case {
        uint32_t lines;
        double start_ms, duration_ms, fps;
    };
    // 1125 lines is 30 fps; a frame stretched to 1130 lines (a 33333 us exposure) 29.87 fps; to
    // 2250 lines, 15 fps. Each frame starts where the one before ended.
    const Case cases[] = {{1125, 0, 33.3333, 30.0},
                          {1130, 33.3333, 33.4815, 29.8673},
                          {2250, 66.8148, 66.6667, 15.0},
                          {1125, 133.4815, 33.3333, 30.0}};
    FrameClock clock;
    uint32_t n = 0;
    for (const Case &c : cases) {
        const FrameTime t = clock.next(++n, c.lines);
        EXPECT_NEAR(t.start_us / 1000, c.start_ms, 1e-3) << "frame " << n;
        EXPECT_NEAR(t.duration_us / 1000, c.duration_ms, 1e-3) << "frame " << n;
        EXPECT_NEAR(t.fps(), c.fps, 1e-3) << "frame " << n;
    }
    EXPECT_EQ(clock.frames(), 4u);
    EXPECT_NEAR(clock.mean_fps(), 4 / 0.1668148, 1e-3);
    EXPECT_NEAR(clock.lowest_fps(), 15.0, 1e-6);
}

}  // namespace
}  // namespace ispsim
