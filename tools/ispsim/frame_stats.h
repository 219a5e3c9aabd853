// Statistics of one raw frame, as the ISP's statistics block would give them: mean per colour
// channel, the share of clipped pixels and a luma histogram; pure arithmetic, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bus_model.h"

namespace ispsim {

constexpr unsigned kHistogramBins = 64;
// The display gamma of the pictures and of the brightness the exposure loop meters.
constexpr double kDisplayGamma = 2.2;

struct FrameStats {
    uint32_t frame = 0;
    double mean[3] = {};     // R, G, B above black, in sensor values
    double clipped = 0;      // share of pixels at the white level
    double luma = 0;         // mean luma above black, 0..1 of the range
    double brightness = 0;   // that luma through the display gamma, 0..255
    // Luma of each 2x2 block through the display gamma, in 64 bins of 0..255 (4 wide).
    std::array<uint32_t, kHistogramBins> histogram{};
};

FrameStats frame_stats(const RawFrame &f);

// Display brightness (0..255) of a linear luma (0..1) and back.
double brightness_of(double luma);
double luma_of(double brightness);

// "N: mean R .. G .. B .. clipped .. luma .. brightness .. hist a,b,..." for the timeline.
std::string format_stats(const FrameStats &s);

}  // namespace ispsim
