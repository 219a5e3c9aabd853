// The light over time: schedules as the option gives them, the level frame by frame through steps
// and ramps, and the share of flickering light a row's exposure window collects.
#include <gtest/gtest.h>

#include <cmath>

#include "sc2335_model/scene_schedule.h"

namespace sc2335model {
namespace {

TEST(SceneSchedule, ParsesSchedulesAndRefusesTheRest) {
    std::vector<LightChange> c;
    ASSERT_TRUE(SceneSchedule::parse("10:6400/30:400~8", 0.01, 1e6, &c));
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].frame, 10u);
    EXPECT_EQ(c[0].lux, 6400);
    EXPECT_EQ(c[0].ramp, 0u);
    EXPECT_EQ(c[1].frame, 30u);
    EXPECT_EQ(c[1].ramp, 8u);
    for (const char *bad : {"", "10", "10:", ":5", "0:100", "10:100/10:200", "10:100/5:200",
                            "10:-1", "10:2e6", "10:100~", "10:100~x", "10:100/", "x:1", "10:1 "}) {
        std::vector<LightChange> kept = c;
        EXPECT_FALSE(SceneSchedule::parse(bad, 0.01, 1e6, &kept)) << bad;
        EXPECT_EQ(kept.size(), 2u) << bad;
    }
}

TEST(SceneSchedule, LevelFrameByFrame) {
    std::vector<LightChange> c;
    ASSERT_TRUE(SceneSchedule::parse("3:1600/6:100~4/12:400", 0.01, 1e6, &c));
    const SceneSchedule s(100, c);
    struct Row {
        uint32_t frame;
        double lux;
    };
    // A ramp moves by one constant factor per frame and ends on its level: 1600 to 100 over 4
    // frames is half the light each frame.
    const Row rows[] = {{1, 100}, {2, 100}, {3, 1600}, {5, 1600}, {6, 800}, {7, 400},
                        {8, 200}, {9, 100}, {11, 100}, {12, 400}, {500, 400}};
    for (const Row &r : rows) EXPECT_NEAR(s.lux(r.frame), r.lux, 1e-9) << "frame " << r.frame;
}

TEST(SceneSchedule, FlickerOverARowsExposureWindow) {
    struct Row {
        double hz, depth, start_us, exposure_us, light;
    };
    const double pi = std::acos(-1.0);
    const Row rows[] = {
        {50, 0.5, 1234, 10000, 1.0},   // one whole period of 100 Hz: no flicker left
        {60, 0.5, 777, 25000, 1.0},    // three of 120 Hz
        {50, 0.5, 0, 5000, 1.0},       // the first half period: the wave's integral is zero
        {50, 0.5, -2500, 5000, 1.0 + 0.5 * 2 / pi},  // the bright half: 1 + d 2/pi
        {50, 0.5, 2500, 5000, 1.0 - 0.5 * 2 / pi},   // the dark half
        {50, 0, 2500, 5000, 1.0},      // no depth, no flicker
        {0, 0.5, 2500, 5000, 1.0},     // no mains frequency
    };
    for (const Row &r : rows)
        EXPECT_NEAR(flicker_light(r.hz, r.depth, r.start_us, r.exposure_us), r.light, 1e-9)
            << r.hz << " Hz, depth " << r.depth << ", " << r.start_us << " us + " << r.exposure_us;
}

}  // namespace
}  // namespace sc2335model
