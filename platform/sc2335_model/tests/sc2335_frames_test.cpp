// The model's frames: brightness follows the latched exposure and gain, the frame length limits
// the exposure, orientation reverses the mosaic exactly, the test pattern shows its bars, no
// frame in standby, and controls show after their delays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sc2335_model/sc2335_model.h"

namespace sc2335model {
namespace {

const CusI2cCfg kCfg{1, 1, 200000, 0x60, 0};

void Write(Sc2335Model &m, uint16_t reg, uint8_t value) { ASSERT_EQ(m.write(kCfg, reg, value), 0); }

void Stream(Sc2335Model &m) { Write(m, 0x0100, 0x01); }

void SetUnits(Sc2335Model &m, uint32_t units) {
    Write(m, 0x3e00, (units >> 12) & 0x0f);
    Write(m, 0x3e01, (units >> 4) & 0xff);
    Write(m, 0x3e02, (units & 0x0f) << 4);
}

void SetLines(Sc2335Model &m, uint32_t lines) {
    Write(m, 0x320e, lines >> 8);
    Write(m, 0x320f, lines & 0xff);
}

// Analog coarse code and fine 64ths only (x1 to x8 times 64..127/64).
void SetGain(Sc2335Model &m, uint8_t coarse, uint8_t fine) {
    Write(m, 0x3e06, 0x00);
    Write(m, 0x3e07, 0x80);
    Write(m, 0x3e08, coarse);
    Write(m, 0x3e09, fine);
}

// Mean above black over the whole frame.
double MeanSignal(const ispsim::RawFrame &f) {
    double sum = 0;
    const size_t n = static_cast<size_t>(f.width) * f.height;
    for (size_t i = 0; i < n; ++i) sum += f.pixels[i];
    return sum / n - f.black_level;
}

std::unique_ptr<Sc2335Model> Model(const std::string &options) {
    std::string err;
    auto m = make_model(options, &err);
    EXPECT_TRUE(m) << err;
    return m;
}

// Delays of 1: every frame shows what was latched at its own boundary.
const char *kPrompt = "lux=100,seed=7,expo-delay=1,gain-delay=1";

TEST(Sc2335Frames, SignalScalesWithExposureTimesGainUntilClipping) {
    struct Case {
        uint32_t units;
        uint8_t coarse, fine;
        double factor;  // exposure [s] x gain
    };
    const double unit_s = 29630.0 / 2000.0 * 1e-6;
    const Case cases[] = {
        {135, 0x03, 0x40, 135 * unit_s * 1},      // 2 ms, 1x
        {540, 0x03, 0x40, 540 * unit_s * 1},      // 8 ms, 1x
        {270, 0x07, 0x40, 270 * unit_s * 2},      // 4 ms, 2x
        {135, 0x1f, 0x40, 135 * unit_s * 8},      // 2 ms, 8x
        {540, 0x0f, 0x50, 540 * unit_s * 5},      // 8 ms, 5x
        {2000, 0x03, 0x60, 2000 * unit_s * 1.5},  // 29.6 ms, 1.5x
    };
    auto m = Model(kPrompt);
    Stream(*m);
    double per_factor = 0;
    uint32_t frame = 0;
    for (const Case &c : cases) {
        SetUnits(*m, c.units);
        SetGain(*m, c.coarse, c.fine);
        m->frame_boundary(++frame);
        const ispsim::RawFrame *f = m->frame();
        ASSERT_NE(f, nullptr);
        const double ratio = MeanSignal(*f) / c.factor;
        if (per_factor == 0) per_factor = ratio;
        EXPECT_NEAR(ratio / per_factor, 1.0, 0.02)
            << c.units << " units, gain code " << int(c.coarse) << "/" << int(c.fine);
    }
    // Far past saturation the mean stops growing: every pixel's value is at most 1023.
    SetUnits(*m, 2200);
    SetGain(*m, 0x1f, 0x7f);
    m->frame_boundary(++frame);
    const ispsim::RawFrame *f = m->frame();
    ASSERT_NE(f, nullptr);
    EXPECT_LT(MeanSignal(*f), 1023.0 - 64.0);
    EXPECT_LT(MeanSignal(*f) / (2200 * unit_s * 15.9), per_factor * 0.5);
}

TEST(Sc2335Frames, FrameLengthLimitsALongExposure) {
    auto m = Model(kPrompt);
    Stream(*m);
    // 2699 units (40 ms) in a stretched frame of 1355 lines, then the frame shortened to 1125
    // lines with the exposure left: the readout cuts the exposure to 2 x 1125 - 10 = 2240 units.
    SetUnits(*m, 2699);
    SetLines(*m, 1355);
    SetGain(*m, 0x03, 0x40);
    m->frame_boundary(1);
    const ispsim::RawFrame *f = m->frame();
    ASSERT_NE(f, nullptr);
    EXPECT_DOUBLE_EQ(f->exposure_us, 2699 * 29630.0 / 2000.0);
    const double long_mean = MeanSignal(*f);
    SetLines(*m, 1125);
    m->frame_boundary(2);
    f = m->frame();
    ASSERT_NE(f, nullptr);
    EXPECT_DOUBLE_EQ(f->exposure_us, 2240 * 29630.0 / 2000.0);
    EXPECT_NEAR(MeanSignal(*f) / long_mean, 2240.0 / 2699.0, 0.01);
}

std::vector<uint16_t> Render(const std::string &options, uint8_t orient, uint8_t pattern) {
    auto m = Model(options);
    Stream(*m);
    SetUnits(*m, 1000);
    Write(*m, 0x3221, orient);
    Write(*m, 0x4501, pattern);
    m->frame_boundary(5);
    const ispsim::RawFrame *f = m->frame();
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    return std::vector<uint16_t>(f->pixels, f->pixels + f->width * f->height);
}

TEST(Sc2335Frames, MirrorAndFlipReverseTheMosaicExactly) {
    const uint32_t w = kFrameWidth, h = kFrameHeight;
    const auto normal = Render(kPrompt, 0x00, 0xb4);
    const auto mirrored = Render(kPrompt, 0x06, 0xb4);
    const auto flipped = Render(kPrompt, 0x60, 0xb4);
    const auto both = Render(kPrompt, 0x66, 0xb4);
    ASSERT_EQ(normal.size(), size_t(w) * h);
    size_t bad_mirror = 0, bad_flip = 0, bad_both = 0;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint16_t v = normal[y * w + x];
            bad_mirror += mirrored[y * w + (w - 1 - x)] != v;
            bad_flip += flipped[(h - 1 - y) * w + x] != v;
            bad_both += both[(h - 1 - y) * w + (w - 1 - x)] != v;
        }
    }
    EXPECT_EQ(bad_mirror, 0u);
    EXPECT_EQ(bad_flip, 0u);
    EXPECT_EQ(bad_both, 0u);
    // Not a trivially symmetric picture: the chart is not its own mirror image.
    EXPECT_NE(normal, mirrored);
    // Another seed, other noise.
    EXPECT_NE(normal, Render("lux=100,seed=8,expo-delay=1,gain-delay=1", 0x00, 0xb4));
}

TEST(Sc2335Frames, TestPatternShowsItsBarsInOrder) {
    const auto bars = Render(kPrompt, 0x00, 0xbc);
    ASSERT_FALSE(bars.empty());
    const uint32_t w = kFrameWidth, bar = w / kPatternBars;
    for (uint32_t b = 0; b < kPatternBars; ++b) {
        // The 2x2 block in the middle of the bar, on an even row: R G / G B.
        const uint32_t x = b * bar + bar / 2, y = 540;
        const BarColour &c = kPatternColours[b];
        auto level = [](uint8_t on) { return on ? kPatternOn : kBlackLevel; };
        EXPECT_EQ(bars[y * w + x], level(c.r)) << c.name;
        EXPECT_EQ(bars[y * w + x + 1], level(c.g)) << c.name;
        EXPECT_EQ(bars[(y + 1) * w + x + 1], level(c.b)) << c.name;
    }
    EXPECT_EQ(std::string(kPatternColours[0].name), "white");
    EXPECT_EQ(std::string(kPatternColours[7].name), "black");
}

TEST(Sc2335Frames, NoFrameBeforeStreamingOrInStandby) {
    auto m = Model(kPrompt);
    EXPECT_EQ(m->frame(), nullptr);
    EXPECT_EQ(m->why_no_frame(), "no frame boundary yet");
    m->frame_boundary(1);
    EXPECT_EQ(m->frame(), nullptr);
    EXPECT_EQ(m->why_no_frame(), "sensor in standby");
    Stream(*m);
    m->frame_boundary(2);
    EXPECT_NE(m->frame(), nullptr);
    Write(*m, 0x0100, 0x00);
    m->frame_boundary(3);
    EXPECT_EQ(m->frame(), nullptr);
}

TEST(Sc2335Frames, ControlsShowAfterTheirDelays) {
    struct Case {
        uint32_t expo, gain;
    };
    for (const Case c : {Case{2, 1}, Case{3, 2}, Case{1, 1}}) {
        auto m = Model("lux=100,expo-delay=" + std::to_string(c.expo) +
                       ",gain-delay=" + std::to_string(c.gain));
        Stream(*m);
        // A long exposure in a stretched frame, then a short one in the nominal frame.
        SetUnits(*m, 2600);
        SetLines(*m, 1400);
        SetGain(*m, 0x03, 0x40);
        for (uint32_t f = 1; f <= 6; ++f) m->frame_boundary(f);
        // Written before boundary 7: first seen in frame 7 + delay - 1. The frame length goes
        // with the exposure: a frame's length (its timestamp, its rate, the room it leaves the
        // exposure) is that of its exposure, so the last long exposure is not cut by the
        // shorter frame written with the next.
        SetUnits(*m, 1000);
        SetLines(*m, 1125);
        SetGain(*m, 0x07, 0x40);
        for (uint32_t f = 7; f <= 12; ++f) {
            m->frame_boundary(f);
            const ispsim::RawFrame *raw = m->frame();
            ASSERT_NE(raw, nullptr);
            const bool shown = f >= 7 + c.expo - 1;
            EXPECT_DOUBLE_EQ(raw->exposure_us, (shown ? 1000 : 2600) * 29630.0 / 2000.0)
                << "frame " << f << " exposure delay " << c.expo;
            EXPECT_EQ(raw->frame_lines, shown ? 1125u : 1400u)
                << "frame " << f << " exposure delay " << c.expo;
            EXPECT_EQ(raw->gain, f >= 7 + c.gain - 1 ? 2.0 : 1.0)
                << "frame " << f << " gain delay " << c.gain;
        }
    }
}

// The noise on an evenly lit area: shot noise grows with the signal, read noise before the gain
// is amplified with it, read noise after it and the rounding stay; a dark frame at 8x shows the
// read noise, the brighter ones the shot noise.
TEST(Sc2335Frames, NoiseIsShotAndReadNoise) {
    struct Case {
        uint32_t units;
        uint8_t coarse;
        double gain;
    };
    for (const Case c : {Case{1000, 0x03, 1}, Case{250, 0x1f, 8}, Case{10, 0x1f, 8}}) {
        auto m = Model(kPrompt);
        Stream(*m);
        SetUnits(*m, c.units);
        SetGain(*m, c.coarse, 0x40);
        m->frame_boundary(1);
        const ispsim::RawFrame *f = m->frame();
        ASSERT_NE(f, nullptr);
        // The board above the chart (rows 0 to 55), red sites only: one reflectance.
        double sum = 0, sq = 0;
        size_t n = 0;
        for (uint32_t y = 0; y < 56; y += 2) {
            for (uint32_t x = 0; x < kFrameWidth; x += 2) {
                const double v = f->pixels[y * kFrameWidth + x] - double(kBlackLevel);
                sum += v;
                sq += v * v;
                ++n;
            }
        }
        const double mean = sum / n, variance = sq / n - mean * mean;
        const double read = kReadNoiseElectrons * c.gain / kElectronsPerValue;
        const double expected = mean * c.gain / kElectronsPerValue + read * read +
                                kReadNoiseValues * kReadNoiseValues + 1.0 / 12;
        EXPECT_NEAR(variance / expected, 1.0, 0.05)
            << c.units << " units at " << c.gain << "x: mean " << mean << ", variance "
            << variance << ", expected " << expected;
    }
}

// With motion the scene pans left by that many pixels a frame: frame 2 is frame 1 moved; still,
// it stays in place. Column means over the whole height leave little of the noise.
TEST(Sc2335Frames, MotionPansTheScene) {
    for (const uint32_t motion : {0u, 6u}) {
        auto m = Model(std::string(kPrompt) + ",motion=" + std::to_string(motion));
        Stream(*m);
        SetUnits(*m, 1000);
        std::vector<double> columns[2];
        for (uint32_t frame = 1; frame <= 2; ++frame) {
            m->frame_boundary(frame);
            const ispsim::RawFrame *f = m->frame();
            ASSERT_NE(f, nullptr);
            std::vector<double> &c = columns[frame - 1];
            c.assign(kFrameWidth, 0);
            for (uint32_t y = 0; y < kFrameHeight; ++y)
                for (uint32_t x = 0; x < kFrameWidth; ++x) c[x] += f->pixels[y * kFrameWidth + x];
            for (double &v : c) v /= kFrameHeight;
        }
        // The largest difference of the column means, frame 2 against frame 1 moved by d.
        auto worst = [&](uint32_t d) {
            double w = 0;
            for (uint32_t x = 0; x + 6 < kFrameWidth; ++x)
                w = std::max(w, std::fabs(columns[1][x] - columns[0][x + d]));
            return w;
        };
        const uint32_t other = motion ? 0 : 6;
        EXPECT_LT(worst(motion), 2.0) << "motion " << motion;
        EXPECT_GT(worst(other), 10.0) << "motion " << motion << " against a pan of " << other;
    }
}

// Any whole step pans the scene by exactly that many pixels with every site in its own colour
// (the green sites' column means, frame against still scene), and the pan runs on past the scene's
// right edge into its mirror image without a seam.
TEST(Sc2335Frames, AnyWholeStepPansWithEachSiteInItsColour) {
    auto green_columns = [](double motion, uint32_t number) {
        SceneConfig scene;
        scene.lux = 100;
        scene.motion = motion;
        const Renderer r(scene);
        Exposure e;
        e.exposure_us = 10000;
        std::vector<uint16_t> px(size_t(kFrameWidth) * kFrameHeight);
        r.render(e, number, px.data());
        std::vector<double> g(kFrameWidth, 0);
        for (uint32_t y = 0; y < kFrameHeight; ++y)
            for (uint32_t x = (y + 1) % 2; x < kFrameWidth; x += 2)
                g[x] += px[size_t(y) * kFrameWidth + x] / (kFrameHeight / 2.0);
        return g;
    };
    const std::vector<double> still = green_columns(0, 1);
    auto worst = [&](const std::vector<double> &moved, uint32_t pan, uint32_t from, uint32_t to) {
        double w = 0;
        for (uint32_t x = from; x < to; ++x) {
            const uint32_t p = x + pan;
            const uint32_t scene_x = p < kFrameWidth ? p : 2 * kFrameWidth - 1 - p;
            w = std::max(w, std::fabs(moved[x] - still[scene_x]));
        }
        return w;
    };
    // An odd step: frame 1 of motion=3 is the scene moved by 3, not by 2 or 4.
    const std::vector<double> odd = green_columns(3, 1);
    EXPECT_LT(worst(odd, 3, 0, kFrameWidth - 3), 2.0);
    EXPECT_GT(worst(odd, 2, 0, kFrameWidth - 3), 10.0);
    EXPECT_GT(worst(odd, 4, 0, kFrameWidth - 4), 10.0);
    // 960 pixels on: the right half of the frame shows the mirror image, joined without a step.
    const std::vector<double> far = green_columns(480, 2);
    EXPECT_LT(worst(far, 960, 0, kFrameWidth), 2.0);
    EXPECT_LT(std::fabs(far[959] - far[960]), 2.0);
}

// Mains flicker bands roll with the frame time, as a flicker detector expects: at 30 fps a frame
// lasts 3 1/3 periods of 100 Hz, so frame 2's bands lie 112.5 rows (a third of a period of 337.5
// line times) on from frame 1's, and frame 4's, 100 ms later, where frame 1's were. Row means of
// the green sites of the board left of the chart, at an exposure of half a period.
TEST(Sc2335Frames, FlickerBandsRollWithTheFrameTime) {
    auto m = Model(std::string(kPrompt) + ",flicker=50,flicker-depth=0.5");
    Stream(*m);
    SetUnits(*m, 337);
    SetLines(*m, 1125);
    std::vector<double> rows[4];
    for (uint32_t frame = 1; frame <= 4; ++frame) {
        m->frame_boundary(frame);
        const ispsim::RawFrame *f = m->frame();
        ASSERT_NE(f, nullptr);
        std::vector<double> &r = rows[frame - 1];
        for (uint32_t y = 0; y < 890; ++y) {
            double sum = 0;
            for (uint32_t x = (y + 1) % 2; x < 340; x += 2) sum += f->pixels[y * kFrameWidth + x];
            r.push_back(sum / 170);
        }
    }
    double moved = 0, back = 0, rolled = 0;
    for (uint32_t y = 0; y + 113 < rows[0].size(); ++y) {
        moved = std::max(moved, std::fabs(rows[1][y] - rows[0][y]));
        back = std::max(back, std::fabs(rows[3][y] - rows[0][y]));
        rolled = std::max(rolled, std::fabs(rows[1][y] - (rows[0][y + 112] + rows[0][y + 113]) / 2));
    }
    EXPECT_GT(moved, 8.0) << "frame 2's bands where frame 1's were";
    EXPECT_LT(rolled, 2.0) << "frame 2's bands not a third of a period on";
    EXPECT_LT(back, 2.0) << "frame 4's bands not where frame 1's were";
}

// A grey surface in the raw frame: its red and blue against green follow the light (the numbers
// are Planck's law at 600, 540 and 460 nm times the sites' sensitivities, worked out by hand).
TEST(Sc2335Frames, RawGreyFollowsTheLight) {
    struct Case {
        const char *cct;
        double r, b;  // R/G, B/G of a grey
    };
    for (const Case c : {Case{"2800", 0.918, 0.320}, Case{"5000", 0.606, 0.660},
                         Case{"6500", 0.538, 0.813}}) {
        auto m = Model(std::string(kPrompt) + ",cct=" + c.cct);
        Stream(*m);
        SetUnits(*m, 1500);
        m->frame_boundary(1);
        const ispsim::RawFrame *f = m->frame();
        ASSERT_NE(f, nullptr);
        // The board above the chart (rows 0 to 55): R G / G B blocks of one grey.
        double sum[3] = {};
        for (uint32_t y = 0; y < 56; y += 2) {
            for (uint32_t x = 0; x < kFrameWidth; x += 2) {
                sum[0] += f->pixels[y * kFrameWidth + x] - double(kBlackLevel);
                sum[1] += f->pixels[y * kFrameWidth + x + 1] - double(kBlackLevel);
                sum[2] += f->pixels[(y + 1) * kFrameWidth + x + 1] - double(kBlackLevel);
            }
        }
        EXPECT_NEAR(sum[0] / sum[1], c.r, 0.005) << c.cct << " K";
        EXPECT_NEAR(sum[2] / sum[1], c.b, 0.005) << c.cct << " K";
    }
}

// Every 2x2 site block of the scene sees one surface: the chart's edges lie between blocks, so
// no block mixes a patch with the board. A block that did would show it in its two greens, which
// sit in different columns and rows.
TEST(Sc2335Frames, ChartLiesOnWholeSiteBlocks) {
    const Renderer r(SceneConfig{});
    uint32_t mixed = 0, edges = 0;
    // The chart and the board above the ramp (from row 900), whose grey changes every pixel.
    for (uint32_t y = 0; y < 900; y += 2) {
        for (uint32_t x = 0; x < kFrameWidth; x += 2) {
            mixed += r.response(x + 1, y) != r.response(x, y + 1);
            edges += x >= 2 && r.response(x + 1, y) != r.response(x - 1, y);
        }
    }
    EXPECT_EQ(mixed, 0u);
    EXPECT_GT(edges, 1000u);  // the chart is there
}

TEST(Sc2335Frames, RefusesBadSceneOptions) {
    struct Case {
        const char *bad, *says;
    };
    for (const Case c : {Case{"lux=0", "lux is 0.01 to 1000000 lux"},
                         Case{"lux=abc", "lux is 0.01 to"}, Case{"cct=2000", "cct is 2500 to 7500 K"},
                         Case{"motion=-1", "motion is 0 to 1920"},
                         Case{"seed=1.5", "seed is a whole number 0 to 4294967295"},
                         Case{"expo-delay=0", "expo-delay is a whole number 1 to 6 frames"},
                         Case{"gain-delay=7", "gain-delay is a whole number 1 to 6"},
                         Case{"expo-delay=", "expo-delay is"}, Case{"colour=1", "bad option"}}) {
        std::string err;
        EXPECT_EQ(make_model(c.bad, &err), nullptr) << c.bad;
        EXPECT_NE(err.find("bad option '" + std::string(c.bad) + "'"), std::string::npos)
            << c.bad << ": " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.bad << ": " << err;
    }
}

}  // namespace
}  // namespace sc2335model
