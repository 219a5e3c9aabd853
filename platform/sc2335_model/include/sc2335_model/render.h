// The SC2335 model's pictures: a synthetic, deterministic scene seen through the sensor's latched
// exposure, gain and orientation, rendered as one raw frame.
//
// Frame: 1920x1080, 10 bits per pixel, a Bayer mosaic whose pixel array is RGGB (even rows R G,
// odd rows G B), black level 64, saturation at 1023. Mirroring reverses each row and flipping the
// row order of the whole mosaic, colour sites included, so a mirrored frame starts GRBG, a
// flipped one GBRG and one both mirrored and flipped BGGR (bayer_order() tells).
//
// Scene: a chart of 24 colour patches (6 x 4, the linear reflectances of the classic colour
// checker), a grey ramp from 2% to 95% below it, on a 45% grey board, lit evenly by `lux`; with
// `motion` the whole scene pans to the left by that many pixels per frame (rounded to whole
// pixels), every site seeing its own colour of the scene wherever it moves. The scene is the left
// half of a panorama twice as wide whose right half is its mirror image, so a pan runs on past
// the scene's edge without a seam. The chart's patches start on even columns and rows, so each
// 2x2 site block of the unmoved scene lies wholly inside a patch or wholly outside.
//
// Colour: the light is a black body of colour temperature `cct` (kelvin), and each colour site
// collects it through its own filter: its relative power at 600, 540 and 460 nm (Planck's law)
// times the sites' sensitivities 0.60, 1.00 and 0.75. Both are relative to green, so `lux` sets
// the green sites' level whatever the light; a grey surface is not grey in the raw frame (at
// 5000 K R/G 0.61 and B/G 0.66, at 2800 K 0.92 and 0.32, at 6500 K 0.54 and 0.81), as on the
// real sensor, and white balance is the ISP's work.
//
// Signal: a pixel collects reflectance x lux x exposure [s] x kSignalPerLuxSecond values at 1x
// gain, times the gain, plus photon shot noise (10 electrons per value at 1x) and read noise
// (3 electrons before the gain, 0.5 values after it), from a generator seeded by the seed and the
// frame number; the result is rounded, offset by the black level and clipped to 0..1023. The
// test pattern is eight colour bars, 240 pixels each, left to right: white, yellow, cyan, green,
// magenta, red, blue, black, at 75% of the range; it has no noise and follows the orientation.
#pragma once

#include <cstdint>
#include <vector>

#include "sc2335_model/scene_schedule.h"

namespace sc2335model {

constexpr uint32_t kFrameWidth = 1920;
constexpr uint32_t kFrameHeight = 1080;
constexpr uint16_t kBlackLevel = 64;
constexpr uint16_t kWhiteLevel = 1023;
// Values per (lux x second) on a 100% reflector at 1x gain: 400 lux and 10 ms give 800.
constexpr double kSignalPerLuxSecond = 200.0;
constexpr double kElectronsPerValue = 10.0;
constexpr double kReadNoiseElectrons = 3.0;
constexpr double kReadNoiseValues = 0.5;
constexpr uint32_t kPatternBars = 8;

// The colour temperatures the model's light covers, in kelvin.
constexpr double kMinCct = 2500;
constexpr double kMaxCct = 7500;

// What the R, G and B sites collect of a white surface under a light of this colour
// temperature, relative to green (so out[1] is 1).
void channel_response(double cct, double out[3]);

struct SceneConfig {
    double lux = 400;
    double cct = 5000;
    double motion = 0;  // pixels per frame
    uint64_t seed = 1;
    std::vector<LightChange> light;  // the light's steps and ramps (scene_schedule.h)
    double flicker_hz = 0;           // mains frequency of the lamps; 0: steady light
    double flicker_depth = 0.5;
};

// What one frame is exposed with.
struct Exposure {
    double exposure_us = 0;
    double gain = 1;
    bool mirror = false, flip = false, test_pattern = false;
    double lux = 0;                     // the light in this frame; 0: the configuration's
    const float *row_light = nullptr;   // per output row, the light relative to lux (flicker)
};

// The pattern's bar colours, left to right, each channel on (1) or off (0).
struct BarColour {
    const char *name;
    uint8_t r, g, b;
};
extern const BarColour kPatternColours[kPatternBars];
// Raw value of a channel that is on in the pattern.
constexpr uint16_t kPatternOn = kBlackLevel + (kWhiteLevel - kBlackLevel) * 3 / 4;

// The colour order of the frame's top-left 2x2 block for this orientation.
const char *bayer_order(bool mirror, bool flip);

class Renderer {
public:
    explicit Renderer(const SceneConfig &config);

    // Renders frame `number` into out (kFrameWidth x kFrameHeight values). A pure function of
    // the configuration, the exposure and the frame number.
    void render(const Exposure &e, uint32_t number, uint16_t *out) const;

    const SceneConfig &config() const { return config_; }
    // What a pixel of the unmoved, unmirrored mosaic collects per unit of exposure: the scene's
    // reflectance at its own colour site times that site's response to the light.
    float response(uint32_t x, uint32_t y) const {
        return planes_[(x & 1) + (y & 1)][y * kFrameWidth + x] / 4096.0f;
    }

private:
    SceneConfig config_;
    // Per colour (R, G, B), the response of every pixel of the scene to it, in 1/4096: a site
    // that pans onto any column takes its own colour there.
    std::vector<uint16_t> planes_[3];
    std::vector<uint16_t> pattern_; // the bars, RGGB
};

}  // namespace sc2335model
