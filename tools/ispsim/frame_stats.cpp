/*
 * Reduces a raw Bayer frame to the figures the exposure loop and the timeline use. One pass over
 * the 2x2 blocks adds up each position, counts clipped pixels and fills the histogram; means, luma
 * and brightness are then derived from the sums. brightness_of and luma_of are inverses within
 * their clamped ranges and are shared with the exposure loop and the PNG writer.
 */
#include "frame_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace ispsim {

namespace {

// Colour index (0 R, 1 G, 2 B) of each position of the 2x2 block, from the frame's order.
bool block_colours(const char *order, int colour[4]) {
    for (int i = 0; i < 4; ++i) {
        switch (order[i]) {
        case 'R': colour[i] = 0; break;
        case 'G': colour[i] = 1; break;
        case 'B': colour[i] = 2; break;
        default: return false;
        }
    }
    return true;
}

}  // namespace

double brightness_of(double luma) {
    return 255.0 * std::pow(std::min(1.0, std::max(0.0, luma)), 1.0 / kDisplayGamma);
}

double luma_of(double brightness) {
    return std::pow(std::min(255.0, std::max(0.0, brightness)) / 255.0, kDisplayGamma);
}

// A frame without pixels, with no range between black and white, or with an unknown colour order
// gives zero statistics that carry just the frame number.
FrameStats frame_stats(const RawFrame &f) {
    FrameStats s;
    s.frame = f.number;
    int colour[4];
    if (!f.pixels || f.width < 2 || f.height < 2 || f.white_level <= f.black_level ||
        !block_colours(f.bayer, colour))
        return s;
    const uint32_t range = f.white_level - f.black_level;
    // Histogram bin by block luma in sensor values (0..range).
    std::vector<uint8_t> bin_of(range + 1);
    // The gamma is worked out once per sensor value, not once per block. White gives 255 / 4 =
    // 63.75, so bin 63.
    for (uint32_t v = 0; v <= range; ++v)
        bin_of[v] = static_cast<uint8_t>(
            std::min<double>(kHistogramBins - 1, brightness_of(double(v) / range) / 4.0));
    uint64_t sum[4] = {};
    uint64_t clipped = 0;
    // An odd last row or column belongs to no block and is left out.
    const uint32_t bw = f.width / 2, bh = f.height / 2;
    // Luma weights in 1/256: 0.2126, 0.7152 (shared by the two greens), 0.0722.
    int weight[4];
    // With one red, two green and one blue position the weights are 54, 91, 91 and 19, together
    // 255. Dividing by their sum instead of 256 keeps an all-white block at exactly range.
    for (int i = 0; i < 4; ++i) weight[i] = colour[i] == 0 ? 54 : colour[i] == 2 ? 19 : 183 / 2;
    const int wsum = weight[0] + weight[1] + weight[2] + weight[3];
    for (uint32_t by = 0; by < bh; ++by) {
        const uint16_t *r0 = f.pixels + size_t(2 * by) * f.width;
        const uint16_t *r1 = r0 + f.width;
        for (uint32_t bx = 0; bx < bw; ++bx) {
            int v[4] = {r0[2 * bx], r0[2 * bx + 1], r1[2 * bx], r1[2 * bx + 1]};
            int32_t y = 0;
            for (int i = 0; i < 4; ++i) {
                clipped += v[i] >= f.white_level;
                sum[i] += static_cast<uint32_t>(v[i]);
                const int above = std::max(0, v[i] - f.black_level);
                y += above * weight[i];
            }
            const uint32_t luma = std::min<uint32_t>(range, static_cast<uint32_t>(y / wsum));
            ++s.histogram[bin_of[luma]];
        }
    }
    const double blocks = double(bw) * bh;
    double count[3] = {}, total[3] = {};
    for (int i = 0; i < 4; ++i) {
        // Black is taken off the average and not clamped, so noise around black cancels out; a
        // mean may come out slightly negative, and brightness_of clamps that.
        total[colour[i]] += double(sum[i]) / blocks - f.black_level;
        count[colour[i]] += 1;
    }
    for (int c = 0; c < 3; ++c) s.mean[c] = count[c] ? total[c] / count[c] : 0;
    s.clipped = double(clipped) / (blocks * 4);
    s.luma = (0.2126 * s.mean[0] + 0.7152 * s.mean[1] + 0.0722 * s.mean[2]) / range;
    s.brightness = brightness_of(s.luma);
    return s;
}

std::string format_stats(const FrameStats &s) {
    char head[200];
    std::snprintf(head, sizeof head,
                  "%u: mean R %.2f G %.2f B %.2f clipped %.5f luma %.5f brightness %.2f hist ",
                  s.frame, s.mean[0], s.mean[1], s.mean[2], s.clipped, s.luma, s.brightness);
    std::string out = head;
    for (unsigned i = 0; i < kHistogramBins; ++i) {
        if (i) out += ',';
        out += std::to_string(s.histogram[i]);
    }
    return out;
}

}  // namespace ispsim
