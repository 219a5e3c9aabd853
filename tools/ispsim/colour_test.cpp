// ispsim's colour: the white-balance loop on small synthetic mosaics, and the picture path's
// demosaic on edges and a ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "awb.h"
#include "colour_iq.h"
#include "picture_path.h"

namespace ispsim {
namespace {

constexpr uint16_t kBlack = 64, kWhite = 1023;

// An RGGB mosaic whose 2x2 block at (bx, by) shows the raw colour surface(bx, by) (R, G, B above
// black), no noise.
struct Mosaic {
    uint32_t w, h;
    std::vector<uint16_t> px;
    RawFrame frame() const {
        RawFrame f;
        f.width = w;
        f.height = h;
        f.pixels = px.data();
        f.black_level = kBlack;
        f.white_level = kWhite;
        return f;
    }
};

using Surface = std::function<void(uint32_t bx, uint32_t by, double rgb[3])>;

Mosaic MakeMosaic(uint32_t w, uint32_t h, const Surface &surface) {
    Mosaic m{w, h, std::vector<uint16_t>(size_t(w) * h)};
    for (uint32_t y = 0; y < h; y += 2) {
        for (uint32_t x = 0; x < w; x += 2) {
            double c[3];
            surface(x / 2, y / 2, c);
            auto v = [](double s) {
                return static_cast<uint16_t>(std::min<double>(kWhite, std::lround(kBlack + s)));
            };
            m.px[y * w + x] = v(c[0]);
            m.px[y * w + x + 1] = m.px[(y + 1) * w + x] = v(c[1]);
            m.px[(y + 1) * w + x + 1] = v(c[2]);
        }
    }
    return m;
}

const double kBlacks[4] = {kBlack, kBlack, kBlack, kBlack};

// A grey of raw R/G and B/G over most of the frame, with patches the white zone must leave out:
// a saturated red, a clipped highlight and a near-black corner.
Mosaic Scene(double rg, double bg) {
    return MakeMosaic(128, 96, [=](uint32_t bx, uint32_t by, double c[3]) {
        const double g = 300;
        c[0] = g * rg, c[1] = g, c[2] = g * bg;
        if (bx < 16 && by < 16) c[0] = 600, c[1] = 100, c[2] = 40;  // red: R/G 6
        if (bx >= 48 && by < 8) c[0] = c[1] = c[2] = 2000;          // clipped
        if (bx >= 48 && by >= 40) c[0] = c[1] = c[2] = 5;           // too dark to count
    });
}

TEST(Awb, Cases) {
    AwbParams locus;
    locus.locus_distance = 0.05;
    locus.lights = {{2800, {1 / 0.918, 1, 1 / 0.320}}, {5000, {1 / 0.606, 1, 1 / 0.660}},
                    {6500, {1 / 0.538, 1, 1 / 0.813}}};
    AwbParams manual;
    manual.manual = true;
    manual.manual_gain[0] = 1650 / 1024.0, manual.manual_gain[2] = 1420 / 1024.0;
    AwbParams off;
    off.enable = false;
    off.manual = true;  // off wins over manual
    AwbParams narrow;   // a zone that leaves out the grey: nothing to go by
    narrow.rg_min = 1.5;
    AwbParams dim, bright;  // a green range below the grey (300 of 959) or above it
    dim.green_max = 0.2;
    bright.green_min = 0.5;
    struct Case {
        const char *name;
        AwbParams params;
        double rg, bg;
        double want[3];  // gains after 20 frames
    };
    const Case cases[] = {
        {"2800 K grey world", AwbParams{}, 0.918, 0.320, {1 / 0.918, 1, 1 / 0.320}},
        {"6500 K grey world", AwbParams{}, 0.538, 0.813, {1 / 0.538, 1, 1 / 0.813}},
        {"2800 K near the locus", locus, 0.918, 0.320, {1 / 0.918, 1, 1 / 0.320}},
        {"manual", manual, 0.918, 0.320, {1650 / 1024.0, 1, 1420 / 1024.0}},
        {"off", off, 0.918, 0.320, {1, 1, 1}},
        {"no white block", narrow, 0.918, 0.320, {1, 1, 1}},
        {"the grey darker than the zone's green", bright, 0.918, 0.320, {1, 1, 1}},
        {"the grey brighter than the zone's green", dim, 0.918, 0.320, {1, 1, 1}},
    };
    for (const Case &c : cases) {
        const Mosaic m = Scene(c.rg, c.bg);
        AwbLoop loop(c.params);
        for (int f = 0; f < 20; ++f) loop.observe(awb_stats(m.frame(), kBlacks, loop.params()));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(loop.gains()[i] / c.want[i], 1.0, 0.004)
                << c.name << ", channel " << i << ": " << loop.decision();
    }
}

// The gains go the part speed/16 of the way each frame, and the manual gains are there from the
// first frame on, before any statistics.
TEST(Awb, SpeedAndManualStart) {
    const Mosaic m = Scene(0.5, 0.5);  // target gains 2 and 2
    for (uint32_t speed : {4u, 8u, 16u}) {
        AwbParams p;
        p.speed = speed;
        AwbLoop loop(p);
        loop.observe(awb_stats(m.frame(), kBlacks, p));
        EXPECT_NEAR(std::log2(loop.gains()[0]), speed / 16.0, 0.003) << "speed " << speed;
        EXPECT_NEAR(std::log2(loop.gains()[2]), speed / 16.0, 0.003) << "speed " << speed;
    }
    AwbParams manual;
    manual.manual = true;
    manual.manual_gain[0] = 1.25;
    EXPECT_EQ(AwbLoop(manual).gains()[0], 1.25);
}

// The locus keeps a block off it out of the grey world: a green-tinted wall with R/G and B/G in
// the box but far from every light's grey.
TEST(Awb, LocusLeavesOutAnOffLocusColour) {
    AwbParams p;
    p.locus_distance = 0.05;
    p.lights = {{2800, {1 / 0.918, 1, 1 / 0.320}}, {6500, {1 / 0.538, 1, 1 / 0.813}}};
    const Mosaic m = MakeMosaic(128, 96, [](uint32_t bx, uint32_t, double c[3]) {
        c[1] = 300;
        c[0] = bx < 20 ? 300 * 0.918 : 300 * 0.5;  // a third grey, the rest greenish
        c[2] = bx < 20 ? 300 * 0.320 : 300 * 0.3;
    });
    AwbLoop loop(p);
    for (int f = 0; f < 20; ++f) loop.observe(awb_stats(m.frame(), kBlacks, p));
    EXPECT_NEAR(loop.gains()[0], 1 / 0.918, 0.005) << loop.decision();
    EXPECT_NEAR(loop.cct(), 2800, 20);
    // A wall nearer the locus, 0.1 from it (twice the zone's distance): left out too.
    const Mosaic nearer = MakeMosaic(128, 96, [](uint32_t bx, uint32_t, double c[3]) {
        c[1] = 300;
        c[0] = bx < 20 ? 300 * 0.918 : 300 * 0.649;
        c[2] = bx < 20 ? 300 * 0.320 : 300 * 0.505;
    });
    AwbLoop near_loop(p);
    for (int f = 0; f < 20; ++f) near_loop.observe(awb_stats(nearer.frame(), kBlacks, p));
    EXPECT_NEAR(near_loop.gains()[0], 1 / 0.918, 0.005) << near_loop.decision();
    AwbParams no_locus = p;
    no_locus.locus_distance = 0;
    AwbLoop all(no_locus);
    for (int f = 0; f < 20; ++f) all.observe(awb_stats(m.frame(), kBlacks, no_locus));
    EXPECT_GT(all.gains()[0], 1.5) << "without the locus the green wall pulls the gains";
}

// The colour temperature of gains between two lights.
TEST(Awb, ColourTemperatureOnTheLocus) {
    AwbParams p;
    p.lights = {{6500, {2.0, 1, 1.2}}, {2800, {1.0, 1, 3.0}}};  // sorted by the loop
    AwbLoop loop(p);
    const double at_2800[3] = {1.0, 1, 3.0}, halfway[3] = {1.5, 1, 2.1}, beyond[3] = {2.5, 1, 0.8};
    EXPECT_NEAR(loop.cct_of(at_2800), 2800, 1);
    EXPECT_NEAR(loop.cct_of(halfway), 4650, 1);
    EXPECT_NEAR(loop.cct_of(beyond), 6500, 1);
    EXPECT_EQ(AwbLoop(AwbParams{}).cct(), 0);
}

// Each pixel's colour after the picture path, from a developed mosaic.
struct Developed {
    uint32_t w;
    std::vector<uint8_t> rgb;
    const uint8_t *at(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * w + x) * 3]; }
};

Developed Develop(const Mosaic &m, const PicturePath &p) {
    DevelopBuffers work;
    Developed d{m.w, {}};
    EXPECT_TRUE(develop(m.frame(), p, work, d.rgb));
    return d;
}

// Grey patches with edges on even sites, in a raw colour that the gains make grey: every pixel
// comes out grey, at the edges too, for each Bayer order. The demosaic that copied 2x2 blocks
// would be grey too, but blocky: its ramp shows pairs of equal columns.
TEST(PicturePath, GreyEdgesStayGreyAtFullResolution) {
    const double rg = 0.918, bg = 0.32;
    for (const char *order : {"RGGB", "GRBG", "GBRG", "BGGR"}) {
        Mosaic m = MakeMosaic(64, 48, [&](uint32_t bx, uint32_t by, double c[3]) {
            const double g = (bx >= 10 && bx < 20 && by >= 6 && by < 16) ? 80
                             : (bx >= 22 && by >= 6 && by < 16)           ? 700
                                                                          : 350;
            c[0] = g * rg, c[1] = g, c[2] = g * bg;
        });
        // The same surfaces in this order: the sites of each block rearranged.
        Mosaic o = m;
        for (uint32_t y = 0; y < m.h; y += 2)
            for (uint32_t x = 0; x < m.w; x += 2) {
                const uint16_t r = m.px[y * m.w + x], g = m.px[y * m.w + x + 1],
                               b = m.px[(y + 1) * m.w + x + 1];
                for (int pos = 0; pos < 4; ++pos) {
                    const char c = order[pos];
                    o.px[(y + pos / 2) * m.w + x + pos % 2] = c == 'R' ? r : c == 'B' ? b : g;
                }
            }
        RawFrame f = o.frame();
        snprintf(f.bayer, sizeof f.bayer, "%s", order);
        PicturePath p = PicturePath::plain(f);
        p.gain[0] = 1 / rg, p.gain[2] = 1 / bg;
        DevelopBuffers work;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(develop(f, p, work, rgb));
        int worst = 0;
        for (size_t i = 0; i < rgb.size(); i += 3)
            worst = std::max({worst, std::abs(rgb[i] - rgb[i + 1]), std::abs(rgb[i + 2] - rgb[i + 1])});
        EXPECT_LE(worst, 1) << order << ": the largest difference of R or B from G";
    }
    // A ramp of one grey per column: every column its own value.
    Mosaic r{64, 16, std::vector<uint16_t>(64 * 16)};
    for (uint32_t y = 0; y < r.h; ++y)
        for (uint32_t x = 0; x < r.w; ++x) r.px[y * r.w + x] = static_cast<uint16_t>(kBlack + 100 + 12 * x);
    const Developed d = Develop(r, PicturePath::plain(r.frame()));
    int equal_pairs = 0;
    for (uint32_t x = 2; x + 3 < r.w; x += 2) equal_pairs += d.at(x, 8)[1] == d.at(x + 1, 8)[1];
    EXPECT_EQ(equal_pairs, 0);
}

// Black level, gains, colour correction and gamma, each with its effect on one flat colour.
TEST(PicturePath, BlackGainsMatrixAndGamma) {
    const Mosaic m = MakeMosaic(16, 16, [](uint32_t, uint32_t, double c[3]) {
        c[0] = 200, c[1] = 400, c[2] = 100;
    });
    const double range = kWhite - kBlack;
    struct Case {
        const char *name;
        std::function<void(PicturePath &)> set;
        double want[3];  // linear 0..1 before the display gamma
    };
    const Case cases[] = {
        {"plain", [](PicturePath &) {}, {200 / range, 400 / range, 100 / range}},
        {"black 100", [](PicturePath &p) { for (double &b : p.black) b = 100; },
         {164 / (kWhite - 100.0), 364 / (kWhite - 100.0), 64 / (kWhite - 100.0)}},
        {"gains 2, 1, 4", [](PicturePath &p) { p.gain[0] = 2, p.gain[2] = 4; },
         {400 / range, 400 / range, 400 / range}},
        {"swap R and B", [](PicturePath &p) {
             p.ccm[0][0] = p.ccm[2][2] = 0;
             p.ccm[0][2] = p.ccm[2][0] = 1;
         }, {100 / range, 400 / range, 200 / range}},
        {"gains clip", [](PicturePath &p) { p.gain[1] = 4; }, {200 / range, 1, 100 / range}},
    };
    for (const Case &c : cases) {
        PicturePath p = PicturePath::plain(m.frame());
        c.set(p);
        const Developed d = Develop(m, p);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(d.at(8, 8)[i], 255 * std::pow(c.want[i], 1 / 2.2), 1.0)
                << c.name << ", channel " << i;
    }
    // A gamma curve of the text's kind: 257 points, here the straight line.
    PicturePath p = PicturePath::plain(m.frame());
    for (int i = 0; i <= 256; ++i) p.gamma.push_back(i / 256.0);
    const Developed d = Develop(m, p);
    EXPECT_NEAR(d.at(8, 8)[1], 255 * 400 / range, 1.0);
}

// The IQ text's colour settings as the picture path gets them: the colour correction of the
// white balance's colour temperature, interpolated between the matrices of the two lights either
// side (the text need not list them in order), and the black level of the frame's gain level.
TEST(ColourSettings, MatrixOfTheLightAndBlackOfTheGain) {
    ColourSettings s;
    // Two matrices told apart by their first element; the warm one listed last.
    std::array<double, 9> cold{}, warm{};
    cold[0] = 1.2, warm[0] = 1.6;
    s.ccm = {cold, warm};
    s.ccm_cct = {6500, 2800};
    RawFrame f;
    f.black_level = 64;
    f.white_level = 1023;
    f.bits = 10;
    f.gain = 1;
    const double gains[3] = {1.5, 1, 2};
    struct Case {
        double cct, ccm00;
    };
    const Case cases[] = {{2800, 1.6}, {6500, 1.2}, {4650, 1.4}, {3725, 1.5}, {2000, 1.6},
                          {9000, 1.2}, {0, 1.2}};
    for (const Case &c : cases) {
        const PicturePath p = s.path_for(f, gains, c.cct);
        EXPECT_NEAR(p.ccm[0][0], c.ccm00, 1e-9) << c.cct << " K";
        EXPECT_EQ(p.gain[2], 2.0);
    }
    s.ccm_enable = false;
    EXPECT_EQ(s.path_for(f, gains, 2800).ccm[0][0], 1.0);

    // BLC_* by gain level (1x, 2x, 4x, ...), in 12-bit units: a 10-bit frame's black is a
    // quarter. A gain between two levels takes the nearer in stops; beyond the last, the last.
    s.blc[0] = {256, 264, 280, 312};
    s.blc[1] = {260, 268, 284, 316};
    s.blc[2] = {252, 260, 276, 308};
    s.blc[3] = {248, 256, 272, 304};
    struct Black {
        double gain;
        unsigned level;
    };
    for (const Black &b : {Black{1, 0}, Black{2, 1}, Black{2.8, 1}, Black{3, 2}, Black{4, 2},
                           Black{8, 3}, Black{64, 3}, Black{0.5, 0}}) {
        f.gain = b.gain;
        double black[4];
        s.black_for(f, black);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(black[i], s.blc[i][b.level] / 4) << "gain " << b.gain << ", site " << i;
    }
    s.blc_enable = false;
    double black[4];
    s.black_for(f, black);
    EXPECT_EQ(black[0], 0.0);
}

}  // namespace
}  // namespace ispsim
