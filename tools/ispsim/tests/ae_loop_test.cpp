// The exposure loop itself, one frame at a time: a frame's statistics and what it was taken
// with in, the next request out. Each row is one decision.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ae_loop.h"
#include "frame_stats.h"

namespace ispsim {
namespace {

FrameStats Stats(double luma, double clipped = 0) {
    FrameStats s;
    s.luma = luma;
    s.brightness = brightness_of(luma);
    s.clipped = clipped;
    return s;
}

// The luma that meters as `brightness`.
double At(double brightness) { return luma_of(brightness); }

double Product(const AeRequest &r) { return double(r.us) * r.gain / 1024.0; }

TEST(AeLoop, OneDecisionPerRow) {
    const double target = luma_of(118);
    struct Row {
        const char *name;
        std::function<void(AeParams &)> params;
        bool settled;       // one frame in the band first
        AeRequest start;
        FrameStats stats;
        AeShown shown;
        bool changes;
        double product;     // of the next request, us x gain/1024 (to within the sensor's steps)
    };
    auto same = [](AeParams &) {};
    const Row rows[] = {
        {"a black frame steps up 32x at most", same, false, {1000, 1024}, Stats(1e-5),
         {1000, 1}, true, 32000},
        {"nine tenths clipped steps down 4x at least", same, false, {20000, 1024},
         Stats(0.5, 0.95), {20000, 1}, true, 5000},
        {"half clipped steps down 2x at least", same, false, {20000, 1024}, Stats(0.3, 0.6),
         {20000, 1}, true, 10000},
        {"a few clipped: the metered ratio", same, false, {20000, 1024}, Stats(0.3, 0.2),
         {20000, 1}, true, 20000 * target / 0.3},
        {"from what the frame had, not the request", same, false, {10000, 1024},
         Stats(target / 2), {20000, 1}, true, 40000},
        {"the frame's gain counts too", same, false, {10000, 1024}, Stats(target * 2),
         {20000, 2}, true, 20000},
        {"in the band: no change", same, false, {10000, 1024}, Stats(At(121)), {9985.3, 1},
         false, 9986},
        {"the whole correction before the first frame in the band", same, false, {10000, 1024},
         Stats(At(126)), {9985.3, 1}, true, 9985.3 * target / At(126)},
        {"damped near the target once settled", same, true, {10000, 1024}, Stats(At(126)),
         {9985.3, 1}, true, 9985.3 * std::sqrt(target / At(126))},
        {"the whole correction far from the target, settled or not", same, true, {10000, 1024},
         Stats(At(200)), {9985.3, 1}, true, 9985.3 * target / At(200)},
        {"a correction below one step is none, even with no band",
         [](AeParams &p) { p.tolerance = 0; }, false, {9986, 1024}, Stats(target / 1.0005),
         {9985.3, 1}, false, 9986},
        {"the shortest exposure is the sensor's 3 units: at the limit",
         [](AeParams &p) { p.min_us = 30; }, false, {45, 1024}, Stats(0.9), {44.445, 1}, false,
         45},
        {"whole flicker periods, gain for the rest", [](AeParams &p) { p.flicker_hz = 50; },
         false, {12500, 1024}, Stats(target / 2), {12500, 1}, true, 25000},
        {"whole periods at the longest: the gain no higher than its limit",
         [](AeParams &p) { p.flicker_hz = 50, p.max_gain = 2048; }, false, {20000, 1024},
         Stats(target / 8), {20000, 1}, true, 30000.25 * 2},
        {"the longest exposure, then gain", same, false, {20000, 1024}, Stats(target / 4),
         {20000, 1}, true, 80000},
        {"AE off: no metering", [](AeParams &p) { p.enabled = false; }, false, {1000, 1024},
         Stats(1e-5), {1000, 1}, false, 33186},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        AeParams p;
        r.params(p);
        AeLoop loop(p, r.start);
        uint32_t frame = 1;
        if (r.settled) {
            ASSERT_FALSE(loop.observe(frame++, Stats(target), r.shown));
            ASSERT_NE(loop.decision().find("in the band"), std::string::npos);
        }
        const AeRequest before = loop.request();
        EXPECT_EQ(loop.observe(frame, r.stats, r.shown), r.changes) << loop.decision();
        const AeRequest next = loop.request();
        if (!r.changes) {
            EXPECT_TRUE(next == before);
        }
        // The sensor's steps put the request at most one exposure unit or gain step below.
        const double got = Product(next);
        EXPECT_LE(got, r.product * 1.0001 + 1) << next.us << " us, gain " << next.gain;
        EXPECT_GE(got, r.product * (1 - 1.0 / 64) - 15) << next.us << " us, gain " << next.gain;
        EXPECT_GE(next.us, 45u);
        EXPECT_LE(next.us, 33186u);
    }
}

TEST(AeLoop, WaitsForItsRequestAndSplitsOnTheSensorSteps) {
    AeParams p;
    p.flicker_hz = 50;
    AeLoop loop(p, {10000, 1024});
    ASSERT_TRUE(loop.observe(5, Stats(luma_of(118) / 2), {10000, 1}));
    EXPECT_EQ(loop.in_flight_until(), 7u);  // the longer of the delays 2 and 1
    EXPECT_FALSE(loop.observe(6, Stats(1e-5), {10000, 1}));
    EXPECT_NE(loop.decision().find("in flight"), std::string::npos) << loop.decision();
    // Two periods of 10 ms: 1350 units is 20000.25 us; the gain's 64ths make up the rest.
    EXPECT_EQ(loop.request().us, 20001u);
    EXPECT_EQ(loop.request().gain, 1024u);
    // Exposure requests are always a whole number of units' smallest request.
    for (double product : {50.0, 777.0, 9999.0, 33185.0, 70000.0}) {
        const AeRequest r = loop.split(product);
        const uint32_t units = r.us * 2000 / 29630;
        EXPECT_EQ(r.us, (units * 29630 + 1999) / 2000) << product;
    }
}

}  // namespace
}  // namespace ispsim
