// The delayed controls against a sensor stand-in that applies each write after its delay: every
// frame is taken with one request's exposure and gain together, the frame the push names, and
// shown() tells what each frame had.
#include <gtest/gtest.h>

#include <map>

#include "delayed_controls.h"

namespace ispsim {
namespace {

// A write made before boundary N with a delay of D is first seen in frame N + D - 1.
class DelayedSensor {
public:
    DelayedSensor(uint32_t expo_delay, uint32_t gain_delay, DelayedControls::Values initial)
        : delay_{expo_delay, gain_delay}, initial_(initial) {}
    void write(uint32_t boundary, const DelayedControls::Values &v) {
        for (unsigned c = 0; c < 2; ++c) seen_[c][boundary + delay_[c] - 1] = v[c];
    }
    uint32_t in_frame(unsigned c, uint32_t frame) const {
        auto it = seen_[c].upper_bound(frame);
        return it == seen_[c].begin() ? initial_[c] : std::prev(it)->second;
    }

private:
    uint32_t delay_[2];
    DelayedControls::Values initial_;
    std::map<uint32_t, uint32_t> seen_[2];
};

TEST(DelayedControls, EachRequestLandsWholeInTheFrameItIsFor) {
    struct Case {
        uint32_t expo_delay, gain_delay;
    };
    const Case cases[] = {{2, 1}, {1, 1}, {1, 2}, {4, 3}, {3, 1}, {6, 1}};
    const DelayedControls::Values initial{1000, 1024};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "delays " << k.expo_delay << "/" << k.gain_delay);
        DelayedControls dc({k.expo_delay, k.gain_delay}, initial);
        DelayedSensor sensor(k.expo_delay, k.gain_delay, initial);
        const uint32_t lag = std::max(k.expo_delay, k.gain_delay) - 1;
        // Request f: exposure 1000 + f, gain 2048 + f, so a mixed frame shows.
        for (uint32_t f = 1; f <= 20; ++f) {
            EXPECT_EQ(dc.push(f, {1000 + f, 2048 + f}), f + lag);
            sensor.write(f, dc.to_write(f));
        }
        for (uint32_t frame = 1; frame <= 20; ++frame) {
            const uint32_t expo = sensor.in_frame(0, frame), gain = sensor.in_frame(1, frame);
            const auto shown = dc.shown(frame);
            EXPECT_EQ(expo, shown[0]) << "frame " << frame;
            EXPECT_EQ(gain, shown[1]) << "frame " << frame;
            if (frame <= lag) {
                EXPECT_EQ(expo, initial[0]) << "frame " << frame;
                EXPECT_EQ(gain, initial[1]) << "frame " << frame;
            } else {
                EXPECT_EQ(expo, 1000 + frame - lag) << "frame " << frame;
                EXPECT_EQ(gain, 2048 + frame - lag) << "frame " << frame;
            }
        }
    }
}

TEST(DelayedControls, HeldRequestsAndAReplacedOne) {
    DelayedControls dc({2, 1}, {500, 1024});
    // Frame 1's request is replaced before its boundary; frames 2 to 4 push nothing new, so the
    // last request holds.
    dc.push(1, {600, 1100});
    dc.push(1, {700, 1200});
    EXPECT_EQ(dc.to_write(1), (DelayedControls::Values{700, 1024}));
    EXPECT_EQ(dc.to_write(2), (DelayedControls::Values{700, 1200}));
    EXPECT_EQ(dc.to_write(4), (DelayedControls::Values{700, 1200}));
    EXPECT_EQ(dc.shown(1), (DelayedControls::Values{500, 1024}));
    EXPECT_EQ(dc.shown(2), (DelayedControls::Values{700, 1200}));
    // A long run keeps only what it can still need.
    for (uint32_t f = 5; f < 1000; ++f) dc.push(f, {f, f});
    EXPECT_EQ(dc.shown(999), (DelayedControls::Values{998, 998}));
    EXPECT_EQ(dc.to_write(999), (DelayedControls::Values{999, 998}));
}

}  // namespace
}  // namespace ispsim
