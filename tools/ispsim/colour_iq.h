// The colour settings of ispsim's picture path and white balance, from the IQ text's items
// where the loaded text has them, else from ispsim's defaults (given with each item here).
//
//   BLC_ENABLE          0: no black level is taken off (default 1)
//   BLC_R, BLC_GR, BLC_GB, BLC_B
//                       black level of each site by gain level (1x, 2x, 4x, ...), in 12-bit
//                       units (a 10-bit frame's value x 4); default: the frame's own black level
//   AWB_ENABLE          0: no white balance, 1x gains (default 1)
//   AWB_MODE            0 auto (grey world in the white zone), 1 manual (default 0)
//   AWB_GAIN_R, _G, _B  the manual gains, 1024 = 1x (default 1024 each)
//   AWB_SPEED           sixteenths of the way to the target per frame, 1 to 16 (default 8)
//   AWB_CT_POINTS       colour temperatures (K) of the calibrated lights, one per row of
//                       AWB_LIGHT_GAINS and per CCM_MATRIX_<n>; a 0 ends them (default none)
//   AWB_LIGHT_GAINS     per light the gains R, G, B (1024 = 1x) that make a grey grey
//   AWB_WHITE_ZONE      row 1: R/G min, max, B/G min, max of a white block (1024 = 1; default
//                       256, 2560, 154, 2560); row 2: its green min and max (1024 = the range;
//                       default 51, 922), its largest distance from the lights' greys (1024 = 1;
//                       default 0, no such test), and a reserved word
//   CCM_ENABLE          0: no colour correction (default 1)
//   CCM_MATRIX_<n>      the colour correction under light n, 3 x 3, 256 = 1, signed; between
//                       two lights the matrices are interpolated by the white balance's colour
//                       temperature (default: the identity)
//   GAMMA_ENABLE        0: linear output (default 1)
//   GAMMA_CURVE         257 display values at linear inputs 0, 1/256, ... 1; 1024 = white
//                       (default: the display gamma 2.2)
#pragma once

#include <array>
#include <string>
#include <vector>

#include "awb.h"
#include "isp_platform.h"
#include "picture_path.h"

namespace ispsim {

struct ColourSettings {
    bool blc_enable = true;
    std::vector<double> blc[4];   // by gain level, in 12-bit units; empty: the frame's own
    AwbParams awb;
    bool ccm_enable = true;
    std::vector<double> ccm_cct;  // the light of each matrix (0: unknown)
    std::vector<std::array<double, 9>> ccm;
    bool gamma_enable = true;
    std::vector<double> gamma;    // 0..1; empty: the display gamma

    // The picture path for frame f with these white-balance gains and colour temperature.
    PicturePath path_for(const RawFrame &f, const double gains[3], double cct) const;
    // The black level of each site for frame f.
    void black_for(const RawFrame &f, double black[4]) const;
};

// After a parse: which of the items above the text delivered (the others keep the defaults).
void note_colour_items(CfgHandle *h);
// From the store, for the items noted; ispsim's defaults for the rest (and for all without a
// loaded text).
ColourSettings colour_settings();
// One line for the timeline: where each setting comes from.
std::string describe(const ColourSettings &s);

}  // namespace ispsim
