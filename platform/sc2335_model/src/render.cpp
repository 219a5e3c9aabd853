#include "sc2335_model/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sc2335model {

namespace {

constexpr uint32_t W = kFrameWidth;
constexpr uint32_t H = kFrameHeight;

// The classic 24-patch colour checker in its published sRGB values, row by row (dark skin to
// black); the scene uses their linear reflectances.
constexpr uint8_t kChecker[24][3] = {
    {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177},
    {103, 189, 170}, {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},
    {157, 188, 64},  {224, 163, 46},  {56, 61, 150},   {70, 148, 73},   {175, 54, 60},
    {231, 199, 31},  {187, 86, 149},  {8, 133, 161},   {243, 243, 242}, {200, 200, 200},
    {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52},
};

// Chart geometry: 6 x 4 patches of 180 pixels with 30-pixel gaps, centred in the upper part;
// the ramp is a band below it.
constexpr uint32_t kPatch = 180, kPitch = 210, kCols = 6, kRows = 4;
// Centred, rounded down to an even column: a 2x2 site block never straddles a patch's edge.
constexpr uint32_t kChartX = (W - (kCols * kPitch - (kPitch - kPatch))) / 2 / 2 * 2;
constexpr uint32_t kChartY = 60;
constexpr uint32_t kRampX0 = 60, kRampX1 = W - 60, kRampY0 = 900, kRampY1 = 1040;
constexpr float kBoard = 0.45f;
constexpr float kRampLow = 0.02f, kRampHigh = 0.95f;
static_assert(kChartX % 2 == 0 && kChartY % 2 == 0 && kPatch % 2 == 0 && kPitch % 2 == 0,
              "the chart lies on whole 2x2 site blocks");

// The black body's power at a wavelength (nm), up to a factor common to all wavelengths.
double planck(double nm, double kelvin) {
    constexpr double c2 = 1.4388e7;  // second radiation constant, nm K
    return std::pow(nm, -5.0) / std::expm1(c2 / (nm * kelvin));
}

float srgb_to_linear(uint8_t v) {
    const double c = v / 255.0;
    return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

// 0 R, 1 G, 2 B at a pixel of the RGGB array.
inline int site(uint32_t x, uint32_t y) { return (x & 1) + (y & 1); }

// xoshiro128+: fast, 32-bit only (cheap on the 32-bit device), seeded through splitmix64.
class Rng {
public:
    explicit Rng(uint64_t seed) {
        for (uint32_t &w : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            w = static_cast<uint32_t>(z ^ (z >> 31));
        }
        if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
    }
    uint32_t next() {
        const uint32_t result = s_[0] + s_[3];
        const uint32_t t = s_[1] << 9;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = (s_[3] << 11) | (s_[3] >> 21);
        return result;
    }

private:
    uint32_t s_[4];
};

// A standard normal deviate, approximately: the sum of the four bytes of one 32-bit draw (mean
// 510, standard deviation 147.8) is close enough to Gaussian for sensor noise.
constexpr int32_t kByteSumMean = 510;
constexpr double kByteSumSigma = 147.80;
inline int32_t byte_sum(uint32_t r) {
    const uint32_t pairs = (r & 0x00ff00ffu) + ((r >> 8) & 0x00ff00ffu);
    return static_cast<int32_t>((pairs & 0xffffu) + (pairs >> 16));
}

constexpr int kSigmaTable = 2048;  // mean values beyond this are clipped anyway

// The hot loop is integer arithmetic (floating point to integer conversion is slow on 32-bit
// x86): reflectance in 1/4096, the mean in 1/64 of a value, the noise's standard deviation in
// 1/(64 x 256) of a value per unit of the byte sum.
constexpr int kReflectanceShift = 12;
constexpr int kMeanShift = 6;
constexpr int kSigmaShift = 8;
// Values per unit of reflectance, in 1/64: capped where the product with a reflectance would
// leave 32 bits. At that cap (16384 values per unit) all but the darkest 6% clip anyway.
constexpr uint32_t kMaxScale = (1u << 20) - 1;

// One row of pixels: the scene's response at each pixel's column in its own colour (even and odd
// columns alternate between the row's two), through the exposure, the noise added, rounded,
// offset by the black level and clipped; written at o, o + Step, ... Returns where it stopped.
struct Noise {
    uint32_t qscale;
    const int32_t *sigma;
    int32_t offset;
};

template <int Step>
uint16_t *expose(const uint16_t *const sites[2], const uint32_t *column, uint32_t count,
                 uint16_t *o, Rng &rng, const Noise &k) {
    for (uint32_t i = 0; i < count; ++i, o += Step) {
        const uint32_t src = sites[i & 1][column[i]];
        const int32_t m = static_cast<int32_t>((src * k.qscale) >> kReflectanceShift);
        int idx = m >> kMeanShift;
        idx = idx < kSigmaTable - 1 ? idx : kSigmaTable - 1;
        const int32_t n = byte_sum(rng.next()) - kByteSumMean;
        const int32_t q = m + ((k.sigma[idx] * n) >> kSigmaShift) + k.offset;
        int32_t v = q < 0 ? 0 : q >> kMeanShift;
        v = v > kWhiteLevel ? kWhiteLevel : v;
        *o = static_cast<uint16_t>(v);
    }
    return o;
}

}  // namespace

const BarColour kPatternColours[kPatternBars] = {
    {"white", 1, 1, 1}, {"yellow", 1, 1, 0}, {"cyan", 0, 1, 1},  {"green", 0, 1, 0},
    {"magenta", 1, 0, 1}, {"red", 1, 0, 0},  {"blue", 0, 0, 1},  {"black", 0, 0, 0},
};

void channel_response(double cct, double out[3]) {
    constexpr double kWavelength[3] = {600, 540, 460};
    constexpr double kSensitivity[3] = {0.60, 1.00, 0.75};
    const double green = planck(kWavelength[1], cct) * kSensitivity[1];
    for (int c = 0; c < 3; ++c) out[c] = planck(kWavelength[c], cct) * kSensitivity[c] / green;
}

const char *bayer_order(bool mirror, bool flip) {
    if (mirror && flip) return "BGGR";
    if (mirror) return "GRBG";
    if (flip) return "GBRG";
    return "RGGB";
}

Renderer::Renderer(const SceneConfig &config) : config_(config), pattern_(W * H) {
    for (auto &plane : planes_) plane.resize(W * H);
    float patches[24][3];
    for (int p = 0; p < 24; ++p)
        for (int c = 0; c < 3; ++c) patches[p][c] = srgb_to_linear(kChecker[p][c]);
    double light[3];
    channel_response(config.cct, light);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            const int c = site(x, y);
            for (int colour = 0; colour < 3; ++colour) {
                float r = kBoard;
                if (x >= kChartX && y >= kChartY) {
                    const uint32_t col = (x - kChartX) / kPitch, row = (y - kChartY) / kPitch;
                    if (col < kCols && row < kRows && (x - kChartX) % kPitch < kPatch &&
                        (y - kChartY) % kPitch < kPatch)
                        r = patches[row * kCols + col][colour];
                }
                if (y >= kRampY0 && y < kRampY1 && x >= kRampX0 && x < kRampX1)
                    r = kRampLow + (kRampHigh - kRampLow) * static_cast<float>(x - kRampX0) /
                                       static_cast<float>(kRampX1 - kRampX0 - 1);
                // At most one unit: the exposure's fixed point has no room above it.
                const double collected = std::min(1.0, r * light[colour]);
                planes_[colour][y * W + x] =
                    static_cast<uint16_t>(std::lround(collected * (1 << kReflectanceShift)));
            }
            const BarColour &bar = kPatternColours[x / (W / kPatternBars)];
            const uint8_t on = c == 0 ? bar.r : c == 1 ? bar.g : bar.b;
            pattern_[y * W + x] = on ? kPatternOn : kBlackLevel;
        }
    }
}

void Renderer::render(const Exposure &e, uint32_t number, uint16_t *out) const {
    if (e.test_pattern) {
        for (uint32_t y = 0; y < H; ++y) {
            const uint16_t *src = &pattern_[y * W];
            uint16_t *dst = out + (e.flip ? H - 1 - y : y) * W;
            if (e.mirror)
                std::reverse_copy(src, src + W, dst);
            else
                std::memcpy(dst, src, W * sizeof *dst);
        }
        return;
    }
    // Mean value per unit of reflectance, and the noise's standard deviation by mean value
    // (shot noise grows with the signal; read noise before the gain is amplified with it).
    const double lux = e.lux > 0 ? e.lux : config_.lux;
    const double scale = lux * e.exposure_us * 1e-6 * kSignalPerLuxSecond * e.gain;
    int32_t sigma[kSigmaTable];
    for (int m = 0; m < kSigmaTable; ++m) {
        const double shot = (m + 0.5) * e.gain / kElectronsPerValue;
        const double read = kReadNoiseElectrons * e.gain / kElectronsPerValue;
        sigma[m] = static_cast<int32_t>(std::lround(
            std::sqrt(shot + read * read + kReadNoiseValues * kReadNoiseValues) / kByteSumSigma *
            (1 << (kMeanShift + kSigmaShift))));
    }
    const uint32_t qscale = static_cast<uint32_t>(
        std::min<double>(kMaxScale, std::lround(scale * (1 << kMeanShift))));
    // Black level and rounding to the nearest value.
    const int32_t offset = (kBlackLevel << kMeanShift) + (1 << (kMeanShift - 1));
    // The pan: the scene column each sensor column sees, in the mirrored panorama of 2 W.
    const double pan = std::fmod(std::round(config_.motion * number), 2.0 * W);
    std::vector<uint32_t> column(W);
    for (uint32_t x = 0; x < W; ++x) {
        const uint32_t p = (x + static_cast<uint32_t>(pan)) % (2 * W);
        column[x] = p < W ? p : 2 * W - 1 - p;
    }
    Rng rng(config_.seed ^ (static_cast<uint64_t>(number) * 0xd1342543de82ef95ULL));
    Noise noise{qscale, sigma, offset};
    for (uint32_t y = 0; y < H; ++y) {
        const uint32_t out_row = e.flip ? H - 1 - y : y;
        uint16_t *dst = out + out_row * W;
        if (e.row_light)
            noise.qscale = static_cast<uint32_t>(std::min<double>(
                kMaxScale, std::lround(scale * e.row_light[out_row] * (1 << kMeanShift))));
        // The row's two colours, for its even and its odd columns.
        const uint16_t *sites[2] = {&planes_[site(0, y)][y * W], &planes_[site(1, y)][y * W]};
        // Noise is drawn in the sensor's own pixel order, whatever the orientation.
        if (e.mirror)
            expose<-1>(sites, column.data(), W, dst + W - 1, rng, noise);
        else
            expose<1>(sites, column.data(), W, dst, rng, noise);
    }
}

}  // namespace sc2335model
