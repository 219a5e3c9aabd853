/*
 * Chains frames on a running clock; the first frame seeds the lowest rate, whose initial 0 nothing
 * could undercut.
 */
#include "frame_timing.h"

namespace ispsim {

FrameTime FrameClock::next(uint32_t frame, uint32_t lines) {
    FrameTime t;
    t.frame = frame;
    t.start_us = elapsed_us_;
    t.duration_us = lines * kLineUs;
    elapsed_us_ += t.duration_us;
    ++frames_;
    if (frames_ == 1 || (t.fps() > 0 && t.fps() < lowest_fps_)) lowest_fps_ = t.fps();
    return t;
}

}  // namespace ispsim
