#include "picture_path.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "frame_stats.h"

namespace ispsim {

namespace {

constexpr int kMax = 4095;    // 12-bit linear values
constexpr int kBorder = 4;
// Weight of a side of the green estimate by its change: 1/(1 + change/16)^2, in 1/4096 (the
// sums stay within 32 bits).
constexpr int kWeightTable = 2 * kMax + 2;
struct WeightTable {
    uint32_t w[kWeightTable];
    WeightTable() {
        for (int g = 0; g < kWeightTable; ++g) {
            const double d = 1 + g / 16.0;
            w[g] = static_cast<uint32_t>(std::max(1.0, 4096 / (d * d)));
        }
    }
    uint32_t operator[](int g) const { return w[g]; }
};
const WeightTable kWeight;
constexpr int kCcmOne = 1024;

inline int clamp12(int v) { return v < 0 ? 0 : v > kMax ? kMax : v; }

// Colour (0 R, 1 G, 2 B) at each position of the 2x2 block; false for an order that is not one.
bool block_colours(const char *order, int colour[4]) {
    int count[3] = {};
    for (int i = 0; i < 4; ++i) {
        colour[i] = order[i] == 'R' ? 0 : order[i] == 'G' ? 1 : order[i] == 'B' ? 2 : -1;
        if (colour[i] < 0) return false;
        ++count[colour[i]];
    }
    // A Bayer block: one red, one blue, two greens on a diagonal.
    return count[0] == 1 && count[1] == 2 && colour[0] == colour[3] ? colour[0] == 1 : colour[1] == 1 && colour[2] == 1;
}

// Mirrors the outer pixels of every side of a padded plane about the first and the last pixel,
// which keeps the colour sites: pixel -k shows pixel k, pixel n - 1 + k shows n - 1 - k.
void mirror_border(std::vector<uint16_t> &plane, uint32_t w, uint32_t h) {
    const size_t pw = w + 2 * kBorder;
    for (uint32_t y = kBorder; y < h + kBorder; ++y) {
        uint16_t *row = &plane[y * pw];
        for (int k = 1; k <= kBorder; ++k) {
            row[kBorder - k] = row[kBorder + k];
            row[kBorder + w - 1 + k] = row[kBorder + w - 1 - k];
        }
    }
    for (int k = 1; k <= kBorder; ++k) {
        std::copy_n(&plane[(kBorder + k) * pw], pw, &plane[(kBorder - k) * pw]);
        std::copy_n(&plane[(kBorder + h - 1 - k) * pw], pw, &plane[(kBorder + h - 1 + k) * pw]);
    }
}

}  // namespace

PicturePath PicturePath::plain(const RawFrame &f) {
    PicturePath p;
    for (double &b : p.black) b = f.black_level;
    return p;
}

bool develop(const RawFrame &f, const PicturePath &p, DevelopBuffers &work,
             std::vector<uint8_t> &rgb) {
    int colour[4];
    if (!f.pixels || f.width < 2 * kBorder || f.height < 2 * kBorder || f.width % 2 || f.height % 2 ||
        !block_colours(f.bayer, colour) || f.white_level == 0)
        return false;
    const uint32_t w = f.width, h = f.height;
    const size_t pw = w + 2 * kBorder, ph = h + 2 * kBorder;

    // Black level, range and white balance of each block position, as one table per position.
    std::vector<uint16_t> lut[4];
    for (int pos = 0; pos < 4; ++pos) {
        const int c = colour[pos];
        // Which black: R, G on the red row, G on the blue row, B.
        const int site = c == 0 ? 0 : c == 2 ? 3 : colour[pos ^ 1] == 0 ? 1 : 2;
        const double black = p.black[site];
        if (!(f.white_level > black)) return false;
        const double scale = kMax * p.gain[c] / (f.white_level - black);
        lut[pos].resize(f.white_level + 1u);
        for (uint32_t v = 0; v <= f.white_level; ++v)
            lut[pos][v] = static_cast<uint16_t>(
                clamp12(static_cast<int>(std::lround((v - black) * scale))));
    }
    work.mosaic.assign(pw * ph, 0);
    work.green.assign(pw * ph, 0);
    uint16_t *m = work.mosaic.data();
    uint16_t *g = work.green.data();
    for (uint32_t y = 0; y < h; ++y) {
        const uint16_t *src = f.pixels + size_t(y) * w;
        uint16_t *dst = m + (y + kBorder) * pw + kBorder;
        const uint16_t *l0 = lut[(y & 1) * 2].data(), *l1 = lut[(y & 1) * 2 + 1].data();
        for (uint32_t x = 0; x < w; x += 2) {
            dst[x] = l0[std::min<uint32_t>(src[x], f.white_level)];
            dst[x + 1] = l1[std::min<uint32_t>(src[x + 1], f.white_level)];
        }
    }
    mirror_border(work.mosaic, w, h);

    // Green everywhere: at a red or blue site, from each of the four sides the neighbouring
    // green plus half the change of the site's own colour towards that side, weighted by how
    // little that side changes; a side across an edge counts next to nothing, so a pixel at a
    // patch's corner takes its green from the patch's sides.
    const ptrdiff_t up = static_cast<ptrdiff_t>(pw);
    auto side = [&](size_t i, ptrdiff_t d, int32_t *sum, int32_t *weights) {
        const int own = m[i], near = m[i + d], far = m[i + 2 * d];
        const int grad = std::abs(own - far) + std::abs(near - m[i + 3 * d]);
        const int32_t wt = static_cast<int32_t>(kWeight[std::min(grad, kWeightTable - 1)]);
        *sum += wt * (2 * near + own - far);  // 2 x the estimate
        *weights += wt;
    };
    for (uint32_t y = 0; y < h; ++y) {
        const size_t row = (y + kBorder) * pw + kBorder;
        // The row's green sites are its even or its odd pixels.
        const uint32_t first_green = colour[(y & 1) * 2] == 1 ? 0 : 1;
        for (uint32_t x = first_green; x < w; x += 2) g[row + x] = m[row + x];
        for (uint32_t x = 1 - first_green; x < w; x += 2) {
            const size_t i = row + x;
            int32_t sum = 0, weights = 0;
            side(i, -1, &sum, &weights);
            side(i, 1, &sum, &weights);
            side(i, -up, &sum, &weights);
            side(i, up, &sum, &weights);
            g[i] = static_cast<uint16_t>(clamp12((sum + weights) / (2 * weights)));
        }
    }
    mirror_border(work.green, w, h);

    // Red and blue from the colour differences, then the colour correction and the gamma.
    int ccm[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) ccm[r][c] = static_cast<int>(std::lround(p.ccm[r][c] * kCcmOne));
    const bool identity = ccm[0][0] == kCcmOne && ccm[1][1] == kCcmOne && ccm[2][2] == kCcmOne &&
                          !ccm[0][1] && !ccm[0][2] && !ccm[1][0] && !ccm[1][2] && !ccm[2][0] &&
                          !ccm[2][1];
    uint8_t display[kMax + 1];
    for (int v = 0; v <= kMax; ++v) {
        const double x = double(v) / kMax;
        double out;
        if (p.gamma.size() < 2) {
            out = brightness_of(x) / 255.0;
        } else {
            const double at = x * (p.gamma.size() - 1);
            const size_t k = std::min(static_cast<size_t>(at), p.gamma.size() - 2);
            out = p.gamma[k] + (p.gamma[k + 1] - p.gamma[k]) * (at - k);
        }
        display[v] = static_cast<uint8_t>(std::lround(255 * std::min(1.0, std::max(0.0, out))));
    }
    rgb.resize(size_t(w) * h * 3);
    auto diff = [&](size_t i) { return int(m[i]) - int(g[i]); };
    for (uint32_t y = 0; y < h; ++y) {
        const size_t row = (y + kBorder) * pw + kBorder;
        uint8_t *o = &rgb[size_t(y) * w * 3];
        for (uint32_t x = 0; x < w; ++x, o += 3) {
            const size_t i = row + x;
            const int pos = (y & 1) * 2 + (x & 1);
            const int c = colour[pos];
            const int gv = g[i];
            int px[3];
            px[1] = gv;
            if (c == 1) {
                // Along the row the other colour of this row, along the column the third.
                px[colour[pos ^ 1]] = clamp12(gv + (diff(i - 1) + diff(i + 1)) / 2);
                px[colour[pos ^ 2]] = clamp12(gv + (diff(i - up) + diff(i + up)) / 2);
            } else {
                px[c] = m[i];
                px[2 - c] = clamp12(gv + (diff(i - up - 1) + diff(i - up + 1) + diff(i + up - 1) +
                                          diff(i + up + 1)) / 4);
            }
            if (!identity) {
                int out[3];
                for (int r = 0; r < 3; ++r)
                    out[r] = clamp12((ccm[r][0] * px[0] + ccm[r][1] * px[1] + ccm[r][2] * px[2] +
                                      kCcmOne / 2) >> 10);
                px[0] = out[0], px[1] = out[1], px[2] = out[2];
            }
            o[0] = display[px[0]];
            o[1] = display[px[1]];
            o[2] = display[px[2]];
        }
    }
    return true;
}

}  // namespace ispsim
