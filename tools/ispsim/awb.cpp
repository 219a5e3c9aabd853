/*
 * Gathers white-balance statistics from a raw frame and steps the gains toward what they ask for.
 * awb_stats samples 2x2 Bayer blocks, drops those that are clipped or outside the white zone, and
 * sums the rest; AwbLoop::observe turns the sums into a target and moves gain_, which it keeps
 * from frame to frame. The polyline helpers serve the locus test in raw ratios and cct_of in
 * gains. Both need the lights in rising temperature, and AwbLoop sorts only its own copy.
 */
#include "awb.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "format.h"

namespace ispsim {

namespace {

// Squared distance of p from the segment a-b, and where along it (0..1) the nearest point is.
double segment_distance2(const double p[2], const double a[2], const double b[2], double *t) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    // Projection of p on the line as a fraction of a-b; when both ends coincide there is no
    // direction, so u stays 0 and the distance is to a.
    double u = len2 > 0 ? ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2 : 0;
    u = std::min(1.0, std::max(0.0, u));
    const double ex = a[0] + u * dx - p[0], ey = a[1] + u * dy - p[1];
    *t = u;
    return ex * ex + ey * ey;
}

// Nearest point of a polyline: its squared distance, the segment and where along it.
double polyline_distance2(const double p[2], const std::vector<std::array<double, 2>> &line,
                          size_t *segment, double *t) {
    if (line.size() == 1) {
        *segment = 0;
        *t = 0;
        const double ex = line[0][0] - p[0], ey = line[0][1] - p[1];
        return ex * ex + ey * ey;
    }
    // Still negative on return for an empty line, with segment and t unset, so callers test for
    // that first.
    double best = -1;
    for (size_t k = 0; k + 1 < line.size(); ++k) {
        double u;
        const double d = segment_distance2(p, line[k].data(), line[k + 1].data(), &u);
        if (best < 0 || d < best) {
            best = d;
            *segment = k;
            *t = u;
        }
    }
    return best;
}

}  // namespace

AwbStats awb_stats(const RawFrame &f, const double black[4], const AwbParams &p) {
    AwbStats s;
    int colour[4];
    for (int i = 0; i < 4; ++i)
        colour[i] = f.bayer[i] == 'R' ? 0 : f.bayer[i] == 'G' ? 1 : f.bayer[i] == 'B' ? 2 : -1;
    // Two G, one R and one B leave no room for a -1 above, which would index c out of bounds
    // below.
    if (!f.pixels || f.width < 2 || f.height < 2 ||
        std::count(colour, colour + 4, 1) != 2 || std::count(colour, colour + 4, 0) != 1 ||
        std::count(colour, colour + 4, 2) != 1)
        return s;
    // The black of each block position: R, G on the red row, G on the blue row, B.
    double off[4];
    // pos ^ 1 is the other pixel on the same row and tells the greens apart: in RGGB the G at 1
    // sits beside R and takes black[1], the G at 2 sits beside B and takes black[2].
    for (int pos = 0; pos < 4; ++pos) {
        const int c = colour[pos];
        off[pos] = black[c == 0 ? 0 : c == 2 ? 3 : colour[pos ^ 1] == 0 ? 1 : 2];
    }
    const double range = f.white_level - (off[0] + off[1] + off[2] + off[3]) / 4;
    if (!(range > 0)) return s;
    std::vector<std::array<double, 2>> locus;
    // A grey's raw ratios are the inverse of the gains that correct it: gains 2, 1, 1.6 put the
    // point at R/G 0.5, B/G 0.625.
    for (const AwbLight &l : p.lights)
        if (l.gain[0] > 0 && l.gain[2] > 0)
            locus.push_back({l.gain[1] / l.gain[0], l.gain[1] / l.gain[2]});
    const bool near_locus = p.locus_distance > 0 && !locus.empty();
    const double max_d2 = p.locus_distance * p.locus_distance;
    for (uint32_t by = 0; by + 1 < f.height; by += 8) {
        const uint16_t *r0 = f.pixels + size_t(by) * f.width, *r1 = r0 + f.width;
        for (uint32_t bx = 0; bx + 1 < f.width; bx += 8) {
            const uint16_t v[4] = {r0[bx], r0[bx + 1], r1[bx], r1[bx + 1]};
            ++s.blocks;
            // A clipped pixel has lost its true ratio to the others, so one is enough to drop the
            // block.
            if (*std::max_element(v, v + 4) >= f.white_level) continue;
            double c[3] = {};
            for (int pos = 0; pos < 4; ++pos)
                c[colour[pos]] += std::max(0.0, v[pos] - off[pos]);
            c[1] /= 2;
            // The last test keeps the divisions below defined even with green_min at 0.
            if (c[1] < p.green_min * range || c[1] > p.green_max * range || c[1] <= 0) continue;
            const double ratio[2] = {c[0] / c[1], c[2] / c[1]};
            if (ratio[0] < p.rg_min || ratio[0] > p.rg_max || ratio[1] < p.bg_min ||
                ratio[1] > p.bg_max)
                continue;
            if (near_locus) {
                size_t k;
                double t;
                if (polyline_distance2(ratio, locus, &k, &t) > max_d2) continue;
            }
            for (int i = 0; i < 3; ++i) s.sum[i] += c[i];
            ++s.counted;
        }
    }
    return s;
}

AwbLoop::AwbLoop(const AwbParams &params) : p_(params) {
    p_.speed = std::min(16u, std::max(1u, p_.speed));
    std::sort(p_.lights.begin(), p_.lights.end(),
              [](const AwbLight &a, const AwbLight &b) { return a.cct < b.cct; });
    if (p_.enable && p_.manual)
        for (int i = 0; i < 3; ++i) gain_[i] = p_.manual_gain[i];
}

double AwbLoop::cct_of(const double gain[3]) const {
    std::vector<std::array<double, 2>> locus;
    for (const AwbLight &l : p_.lights) locus.push_back({l.gain[0], l.gain[2]});
    if (locus.empty()) return 0;
    // Divided by green here, while the lights' gains are used as they are: they must come with a
    // green gain of 1, as colour_settings makes them.
    const double at[2] = {gain[0] / gain[1], gain[2] / gain[1]};
    size_t k = 0;
    double t = 0;
    polyline_distance2(at, locus, &k, &t);
    if (locus.size() == 1) return p_.lights[0].cct;
    // t stays within 0..1, so gains beyond either end give the end light's temperature. Between
    // 3000 K and 5000 K, t 0.25 gives 3500 K.
    return p_.lights[k].cct + t * (p_.lights[k + 1].cct - p_.lights[k].cct);
}

bool AwbLoop::observe(const AwbStats &s) {
    const double before[3] = {gain_[0], gain_[1], gain_[2]};
    std::string how;
    if (!p_.enable) {
        gain_[0] = gain_[1] = gain_[2] = 1;
        how = "off";
    } else if (p_.manual) {
        for (int i = 0; i < 3; ++i) gain_[i] = p_.manual_gain[i];
        how = "manual";
    } else if (s.counted == 0 || s.sum[0] <= 0 || s.sum[1] <= 0 || s.sum[2] <= 0) {
        how = fmt("no block of %u in the white zone: held", s.blocks);
    } else {
        const double target[3] = {s.sum[1] / s.sum[0], 1, s.sum[1] / s.sum[2]};
        const double part = p_.speed / 16.0;
        // From gain 1 to target 4 at speed 8 the steps are 2, then about 2.83.
        for (int i = 0; i < 3; ++i) gain_[i] *= std::pow(target[i] / gain_[i], part);
        how = fmt("grey world of %u of %u blocks: target R %.3f B %.3f", s.counted, s.blocks,
                  target[0], target[2]);
    }
    // Without white balance the gains stand for no light.
    const double t = p_.enable ? cct() : 0;
    decision_ = fmt("gains R %.4f G %.4f B %.4f", gain_[0], gain_[1], gain_[2]) +
                (t > 0 ? fmt(", %.0f K", t) : std::string()) + ", " + how;
    return gain_[0] != before[0] || gain_[1] != before[1] || gain_[2] != before[2];
}

}  // namespace ispsim
