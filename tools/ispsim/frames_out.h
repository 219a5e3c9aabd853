// Frames as files: a PNG of what the camera sees (a simple demosaic: one colour per 2x2 block,
// repeated over the block, then the fixed display gamma), and the raw frame as 16-bit
// little-endian words behind a one-line text header:
//   "RAW16LE <width> <height> <bayer order> <black level> <white level> <frame number>\n"
// Each file is written under a temporary name and renamed when complete.
#pragma once

#include <string>

#include "bus_model.h"

namespace ispsim {

// "frame-0001.png", "frame-0001.raw" in dir.
std::string frame_path(const std::string &dir, uint32_t number, const char *extension);

// Both return an empty text on success, else what failed.
std::string write_png(const RawFrame &f, const std::string &path);
std::string write_raw(const RawFrame &f, const std::string &path);

}  // namespace ispsim
