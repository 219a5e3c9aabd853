// Frame statistics on the SC2335 model's own frames: the same scene in all four orientations
// gives the same statistics (each frame read in its own colour order), the test pattern's bars
// come out in order whatever the orientation, and on the noise-free pattern every histogram bin
// holds exactly the blocks of the bars whose luma falls in it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "frame_stats.h"
#include "sc2335_model/render.h"

namespace ispsim {
namespace {

using sc2335model::kFrameHeight;
using sc2335model::kFrameWidth;

struct Orientation {
    bool mirror, flip;
};
const Orientation kOrientations[] = {{false, false}, {true, false}, {false, true}, {true, true}};

class Frames {
public:
    Frames() : renderer_(Scene()), pixels_(size_t(kFrameWidth) * kFrameHeight) {}

    RawFrame render(Orientation o, bool pattern) {
        sc2335model::Exposure e;
        e.exposure_us = 8000;
        e.gain = 1.5;
        e.mirror = o.mirror;
        e.flip = o.flip;
        e.test_pattern = pattern;
        renderer_.render(e, 3, pixels_.data());
        return Frame(pixels_.data(), kFrameWidth, kFrameHeight, o);
    }

    static RawFrame Frame(const uint16_t *pixels, uint32_t w, uint32_t h, Orientation o) {
        RawFrame f;
        f.width = w;
        f.height = h;
        f.pixels = pixels;
        std::snprintf(f.bayer, sizeof f.bayer, "%s", sc2335model::bayer_order(o.mirror, o.flip));
        f.black_level = sc2335model::kBlackLevel;
        f.white_level = sc2335model::kWhiteLevel;
        return f;
    }

private:
    static sc2335model::SceneConfig Scene() {
        sc2335model::SceneConfig s;
        s.lux = 300;
        return s;
    }
    sc2335model::Renderer renderer_;
    std::vector<uint16_t> pixels_;
};

TEST(FrameStats, TheSameInAllFourOrientations) {
    Frames frames;
    const FrameStats want = frame_stats(frames.render(kOrientations[0], false));
    ASSERT_GT(want.mean[0], 10);
    ASSERT_NE(want.mean[0], want.mean[2]);  // red and blue differ: a swap would show
    for (const Orientation &o : kOrientations) {
        SCOPED_TRACE(testing::Message() << "mirror " << o.mirror << " flip " << o.flip);
        const FrameStats s = frame_stats(frames.render(o, false));
        for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(s.mean[c], want.mean[c]) << "colour " << c;
        EXPECT_DOUBLE_EQ(s.clipped, want.clipped);
        EXPECT_DOUBLE_EQ(s.luma, want.luma);
        EXPECT_EQ(s.histogram, want.histogram);
    }
}

TEST(FrameStats, PatternBarsInOrderInAllFourOrientations) {
    Frames frames;
    const uint32_t bar = kFrameWidth / sc2335model::kPatternBars;
    const double on = sc2335model::kPatternOn - sc2335model::kBlackLevel;
    std::vector<uint16_t> crop(size_t(bar) * kFrameHeight);
    for (const Orientation &o : kOrientations) {
        SCOPED_TRACE(testing::Message() << "mirror " << o.mirror << " flip " << o.flip);
        const RawFrame f = frames.render(o, true);
        for (uint32_t b = 0; b < sc2335model::kPatternBars; ++b) {
            // Bar b of the pattern, where this orientation puts it (bars are an even number of
            // pixels wide, so the crop keeps the frame's colour order).
            const uint32_t x0 = o.mirror ? kFrameWidth - (b + 1) * bar : b * bar;
            for (uint32_t y = 0; y < kFrameHeight; ++y)
                std::memcpy(&crop[size_t(y) * bar], f.pixels + size_t(y) * kFrameWidth + x0,
                            bar * sizeof(uint16_t));
            const FrameStats s = frame_stats(Frames::Frame(crop.data(), bar, kFrameHeight, o));
            const sc2335model::BarColour &c = sc2335model::kPatternColours[b];
            EXPECT_DOUBLE_EQ(s.mean[0], c.r * on) << c.name;
            EXPECT_DOUBLE_EQ(s.mean[1], c.g * on) << c.name;
            EXPECT_DOUBLE_EQ(s.mean[2], c.b * on) << c.name;
        }
    }
}

TEST(FrameStats, HistogramBinsExactOnTheNoiseFreePattern) {
    Frames frames;
    const FrameStats s = frame_stats(frames.render(kOrientations[0], true));
    // Each bar is 120 x 540 blocks of one colour; its luma (Rec. 709 weights, the two greens
    // shared) through the display gamma, in bins 4 wide.
    const double on = double(sc2335model::kPatternOn - sc2335model::kBlackLevel) /
                      (sc2335model::kWhiteLevel - sc2335model::kBlackLevel);
    std::array<uint32_t, kHistogramBins> want{};
    for (const sc2335model::BarColour &c : sc2335model::kPatternColours) {
        const double luma = on * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b);
        const unsigned bin = std::min<unsigned>(kHistogramBins - 1,
                                                unsigned(brightness_of(luma) / 4));
        want[bin] += (kFrameWidth / sc2335model::kPatternBars / 2) * (kFrameHeight / 2);
    }
    EXPECT_EQ(s.histogram, want);
}

}  // namespace
}  // namespace ispsim
