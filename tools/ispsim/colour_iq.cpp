/*
 * Turns the colour items of an IQ text into settings for the picture path. note_colour_items
 * records in g_loaded which items the text really delivered; colour_settings then reads those from
 * the parameter store and leaves the rest at their initial values, so it must run second. For each
 * frame, ColourSettings::path_for combines the black levels, the gains it is given and a matrix
 * chosen by colour temperature. describe reads g_loaded too, so it belongs to the text noted last.
 */
#include "colour_iq.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "format.h"
#include "isp_iq_control.h"

namespace ispsim {

namespace {

// An item read below but neither listed here nor a matrix never enters g_loaded, and would keep
// its default whatever the text says.
const char *const kItems[] = {
    "BLC_ENABLE", "BLC_R", "BLC_GR", "BLC_GB", "BLC_B", "AWB_ENABLE", "AWB_MODE", "AWB_GAIN_R",
    "AWB_GAIN_G", "AWB_GAIN_B", "AWB_SPEED", "AWB_CT_POINTS", "AWB_LIGHT_GAINS", "AWB_WHITE_ZONE",
    "CCM_ENABLE", "GAMMA_ENABLE", "GAMMA_CURVE",
};
constexpr int kMatrices = 6;

std::set<std::string> g_loaded;

std::string matrix_name(int n) { return fmt("CCM_MATRIX_%d", n); }

// The stored elements of an item the text delivered, by the width and sign of its type.
bool elements(const std::string &name, std::vector<double> *out) {
    if (!g_loaded.count(name)) return false;
    const int k = iq_item_index(name.c_str());
    const uint32_t size = k < 0 ? 0 : iq_item_size(k);
    if (size == 0 || size > 4096) return false;
    std::vector<unsigned char> v(size);
    if (cfg_getcfgbyenum(k, v.data()) != 0) return false;
    unsigned width;
    bool is_signed;
    switch (Dbg_Items[k].type & ~0x20000000u) {
    case 0: case 7: case 13: width = 1, is_signed = false; break;
    case 6: case 12: case 14: width = 1, is_signed = true; break;
    case 1: case 8: case 15: width = 2, is_signed = false; break;
    case 2: case 9: case 16: width = 2, is_signed = true; break;
    case 3: case 4: case 5: case 10: case 11: case 17: case 18: width = 4, is_signed = true; break;
    default: return false;
    }
    // Type 5 gives one element whatever its size; the others fill the item.
    const size_t n = (Dbg_Items[k].type & ~0x20000000u) == 5 ? 1 : size / width;
    out->clear();
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = 0;
        for (unsigned b = 0; b < width; ++b) u |= uint32_t(v[i * width + b]) << (8 * b);
        int64_t x = u;
        // Sign extension for the narrow types: a one-byte 0xFF is read as 255, and less 256 gives
        // -1.
        if (is_signed && width < 4 && (u >> (8 * width - 1))) x -= int64_t(1) << (8 * width);
        if (is_signed && width == 4) x = static_cast<int32_t>(u);
        out->push_back(static_cast<double>(x));
    }
    return true;
}

bool number(const std::string &name, double *out) {
    std::vector<double> v;
    if (!elements(name, &v) || v.empty()) return false;
    *out = v[0];
    return true;
}

}  // namespace

void note_colour_items(CfgHandle *h) {
    // Names from an earlier text must go, or its items would pass for this one's.
    g_loaded.clear();
    auto note = [&](const std::string &name) {
        IqTextItem item{};
        // A refused item is treated like an absent one, so its default stands.
        if (iq_text_item(h, name.c_str(), &item) == 0 && item.state == IQ_ITEM_LOADED)
            g_loaded.insert(name);
    };
    for (const char *name : kItems) note(name);
    for (int n = 0; n < kMatrices; ++n) note(matrix_name(n));
}

ColourSettings colour_settings() {
    ColourSettings s;
    double x;
    std::vector<double> v;
    if (number("BLC_ENABLE", &x)) s.blc_enable = x != 0;
    const char *blc[4] = {"BLC_R", "BLC_GR", "BLC_GB", "BLC_B"};
    // An item that was not loaded leaves its list untouched; black_for answers an empty list with
    // the frame's own black level.
    for (int i = 0; i < 4; ++i) elements(blc[i], &s.blc[i]);

    AwbParams &a = s.awb;
    if (number("AWB_ENABLE", &x)) a.enable = x != 0;
    if (number("AWB_MODE", &x)) a.manual = x == 1;
    const char *gain[3] = {"AWB_GAIN_R", "AWB_GAIN_G", "AWB_GAIN_B"};
    // 1024 is 1x, so 1536 gives 1.5; a zero or negative gain keeps the default.
    for (int i = 0; i < 3; ++i)
        if (number(gain[i], &x) && x > 0) a.manual_gain[i] = x / 1024;
    // Clamped while still a double, since a negative value has no defined conversion to unsigned.
    if (number("AWB_SPEED", &x)) a.speed = static_cast<uint32_t>(std::min(16.0, std::max(1.0, x)));
    std::vector<double> cts, lights;
    elements("AWB_CT_POINTS", &cts);
    elements("AWB_LIGHT_GAINS", &lights);
    // The first temperature that is not positive ends the list; a light with a missing or
    // non-positive gain is skipped and the ones after it are still read.
    for (size_t k = 0; k < cts.size() && cts[k] > 0; ++k) {
        if (3 * k + 2 < lights.size() && lights[3 * k] > 0 && lights[3 * k + 1] > 0 &&
            lights[3 * k + 2] > 0) {
            AwbLight l;
            l.cct = cts[k];
            // Relative to green, so that the green gain is 1 as AwbLoop::cct_of expects: 2048,
            // 1024, 1536 become 2, 1, 1.5.
            for (int c = 0; c < 3; ++c) l.gain[c] = lights[3 * k + c] / lights[3 * k + 1];
            a.lights.push_back(l);
        }
    }
    if (elements("AWB_WHITE_ZONE", &v) && v.size() >= 7) {
        a.rg_min = v[0] / 1024, a.rg_max = v[1] / 1024, a.bg_min = v[2] / 1024,
        a.bg_max = v[3] / 1024;
        a.green_min = v[4] / 1024, a.green_max = v[5] / 1024, a.locus_distance = v[6] / 1024;
    }

    if (number("CCM_ENABLE", &x)) s.ccm_enable = x != 0;
    for (int n = 0; n < kMatrices; ++n) {
        if (!elements(matrix_name(n), &v) || v.size() != 9) continue;
        std::array<double, 9> m;
        for (int i = 0; i < 9; ++i) m[i] = v[i] / 256;
        s.ccm.push_back(m);
        // A skipped matrix leaves no gap in ccm, so the temperature is looked up by the item's
        // number n and not by its place in ccm; 0 marks it unknown, and path_for then leaves it
        // out of the interpolation.
        s.ccm_cct.push_back(size_t(n) < cts.size() ? std::max(0.0, cts[n]) : 0);
    }
    if (number("GAMMA_ENABLE", &x)) s.gamma_enable = x != 0;
    if (elements("GAMMA_CURVE", &v) && v.size() >= 2)
        for (double p : v) s.gamma.push_back(p / 1024);
    return s;
}

void ColourSettings::black_for(const RawFrame &f, double black[4]) const {
    // The nearest whole doubling of the gain picks the table entry: gain 3 has log2 1.58 and gives
    // 2. Gains below 1 count as 1, so the index cannot go negative.
    const double level = std::floor(std::log2(std::max(1.0, f.gain)) + 0.5);
    for (int i = 0; i < 4; ++i) {
        if (!blc_enable) {
            black[i] = 0;
        } else if (blc[i].empty()) {
            black[i] = f.black_level;
        } else {
            const size_t k = std::min(blc[i].size() - 1, static_cast<size_t>(level));
            // Table values are in 12-bit units: 256 becomes 64 in a 10-bit frame. Gains past the
            // end of the table use its last entry.
            black[i] = blc[i][k] * std::ldexp(1.0, static_cast<int>(f.bits) - 12);
        }
    }
}

PicturePath ColourSettings::path_for(const RawFrame &f, const double gains[3], double cct) const {
    PicturePath p;
    black_for(f, p.black);
    for (int i = 0; i < 3; ++i) p.gain[i] = gains[i];
    if (ccm_enable && !ccm.empty()) {
        // The two matrices of the lights either side of cct, interpolated; the first matrix
        // when the temperature or the lights are unknown.
        std::vector<size_t> known;
        for (size_t i = 0; i < ccm.size(); ++i)
            if (ccm_cct[i] > 0) known.push_back(i);
        // The matrices may come in any order of temperature, but the end tests and the pairs below
        // need it rising.
        std::sort(known.begin(), known.end(),
                  [&](size_t a, size_t b) { return ccm_cct[a] < ccm_cct[b]; });
        std::array<double, 9> m = ccm[0];
        if (cct > 0 && !known.empty()) {
            if (cct <= ccm_cct[known.front()]) {
                m = ccm[known.front()];
            } else if (cct >= ccm_cct[known.back()]) {
                m = ccm[known.back()];
            } else {
                for (size_t j = 0; j + 1 < known.size(); ++j) {
                    const double lo = ccm_cct[known[j]], hi = ccm_cct[known[j + 1]];
                    if (cct < lo || cct > hi) continue;
                    // At 4500 K between 3000 K and 5000 K, t is 0.75. A temperature shared by two
                    // pairs is settled by the lower one.
                    const double t = hi > lo ? (cct - lo) / (hi - lo) : 0;
                    for (int i = 0; i < 9; ++i)
                        m[i] = ccm[known[j]][i] + t * (ccm[known[j + 1]][i] - ccm[known[j]][i]);
                    break;
                }
            }
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) p.ccm[r][c] = m[r * 3 + c];
    }
    if (!gamma_enable) {
        // Off is given as the two points 0 and 1, not as an empty curve, because empty already has
        // a meaning: describe reports it as 2.2.
        p.gamma = {0.0, 1.0};
    } else {
        p.gamma = gamma;
    }
    return p;
}

std::string describe(const ColourSettings &s) {
    auto from = [](const char *name) { return g_loaded.count(name) ? "text" : "default"; };
    const AwbParams &a = s.awb;
    std::string t = fmt("black level %s (%s), white balance %s (%s) speed %u, %zu light(s), "
                        "white zone R/G %.2f..%.2f B/G %.2f..%.2f green %.2f..%.2f "
                        "locus %.3f, colour correction %s (%zu matri%s), gamma %s (%s)",
                        s.blc_enable ? "on" : "off", s.blc[0].empty() ? "the frame's" : "BLC_*",
                        !a.enable ? "off" : a.manual ? "manual" : "auto", from("AWB_MODE"),
                        a.speed, a.lights.size(), a.rg_min, a.rg_max, a.bg_min, a.bg_max,
                        a.green_min, a.green_max, a.locus_distance,
                        s.ccm_enable ? "on" : "off", s.ccm.size(),
                        s.ccm.size() == 1 ? "x" : "ces", s.gamma_enable ? "on" : "off",
                        s.gamma.empty() ? "2.2" : "GAMMA_CURVE");
    if (a.manual && a.enable)
        t += fmt(", manual gains R %.4f G %.4f B %.4f", a.manual_gain[0], a.manual_gain[1],
                 a.manual_gain[2]);
    return t;
}

}  // namespace ispsim
