// The ISP's picture path in ispsim: a raw Bayer frame to 8-bit RGB at full resolution.
//
// In the order of the ISP's pipeline: the black level of each site of the 2x2 block is taken
// off and the rest scaled to the range, then multiplied by the white-balance gain of its colour
// and clipped (on the mosaic, so that a grey is grey before the demosaic looks at it); the
// demosaic fills in the two missing colours of each pixel: green first, along the direction of
// the smaller gradient (horizontal, vertical, or both when they are equal) with the second
// difference of the pixel's own colour as a correction, then red and blue as green plus the
// colour difference of their nearest sites, which keeps the edge of a grey patch grey; then the
// colour correction matrix and the gamma curve. The frame's borders are mirrored by two pixels,
// which keeps each site's colour. Integer arithmetic throughout: 12-bit linear values.
#pragma once

#include <cstdint>
#include <vector>

#include "bus_model.h"

namespace ispsim {

struct PicturePath {
    // Black level of each colour site in sensor values: R, G on red rows, G on blue rows, B.
    double black[4] = {0, 0, 0, 0};
    // White-balance gains R, G, B (1 = 1x).
    double gain[3] = {1, 1, 1};
    // Colour correction: output R, G, B (rows) from the balanced R, G, B (columns).
    double ccm[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // The gamma curve: the display value (0..1) at linear inputs 0, 1/256, ... 1, straight
    // lines between them. Empty: the display gamma 2.2.
    std::vector<double> gamma;

    // The frame's own black level on every site, nothing else changed.
    static PicturePath plain(const RawFrame &f);
};

// A working area for develop(), kept between frames of one size.
struct DevelopBuffers {
    std::vector<uint16_t> mosaic;  // balanced mosaic, 4-pixel mirrored border
    std::vector<uint16_t> green;   // full green plane, same border
};

// The frame through the picture path into rgb (width x height x 3 bytes). False when the frame
// cannot be shown (no pixels, odd size, no Bayer order, white level not above black).
bool develop(const RawFrame &f, const PicturePath &p, DevelopBuffers &work,
             std::vector<uint8_t> &rgb);

}  // namespace ispsim
