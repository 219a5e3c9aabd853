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

FrameStats frame_stats(const RawFrame &f) {
    FrameStats s;
    s.frame = f.number;
    int colour[4];
    if (!f.pixels || f.width < 2 || f.height < 2 || f.white_level <= f.black_level ||
        !block_colours(f.bayer, colour))
        return s;
    const uint32_t range = f.white_level - f.black_level;
    // A block's luma in 1/65536 of a sensor value, with the Rec. 709 weights to that precision
    // (red 13932, each green 23436, blue 4732: 65536 in all), so that a block's bin is decided on
    // its luma and not on a rounded one. Bin k starts at the luma whose brightness is 4 k.
    uint32_t weight[4];
    for (int i = 0; i < 4; ++i) weight[i] = colour[i] == 0 ? 13932 : colour[i] == 2 ? 4732 : 23436;
    const uint64_t top = uint64_t(range) << 16;
    std::array<uint32_t, kHistogramBins> edge{};
    for (unsigned k = 1; k < kHistogramBins; ++k)
        edge[k] = static_cast<uint32_t>(std::ceil(luma_of(4.0 * k) * double(top)));
    // The bin at the start of each 4096-wide cell of luma: the narrowest bin (the first) is
    // wider than a cell, so a block is at most one edge beyond its cell's bin.
    std::vector<uint8_t> cell_bin((top >> 12) + 1);
    for (size_t c = 0, k = 0; c < cell_bin.size(); ++c) {
        while (k + 1 < kHistogramBins && (uint64_t(c) << 12) >= edge[k + 1]) ++k;
        cell_bin[c] = static_cast<uint8_t>(k);
    }
    uint64_t sum[4] = {};
    uint64_t clipped = 0;
    const uint32_t bw = f.width / 2, bh = f.height / 2;
    for (uint32_t by = 0; by < bh; ++by) {
        const uint16_t *r0 = f.pixels + size_t(2 * by) * f.width;
        const uint16_t *r1 = r0 + f.width;
        for (uint32_t bx = 0; bx < bw; ++bx) {
            int v[4] = {r0[2 * bx], r0[2 * bx + 1], r1[2 * bx], r1[2 * bx + 1]};
            uint32_t y = 0;
            for (int i = 0; i < 4; ++i) {
                clipped += v[i] >= f.white_level;
                sum[i] += static_cast<uint32_t>(v[i]);
                const uint32_t above =
                    std::min<uint32_t>(range, static_cast<uint32_t>(std::max(0, v[i] - f.black_level)));
                y += above * weight[i];
            }
            // The weights of a block's two greens make 46872 with one for red and one for blue:
            // 65536 in all, so y is at most top.
            unsigned b = cell_bin[y >> 12];
            if (b + 1 < kHistogramBins && y >= edge[b + 1]) ++b;
            ++s.histogram[b];
        }
    }
    const double blocks = double(bw) * bh;
    double count[3] = {}, total[3] = {};
    for (int i = 0; i < 4; ++i) {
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
