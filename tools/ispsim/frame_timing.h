// Frame timing from the frame length: the sensor reads one line in 1/(30 x 1125) s (29.63 us),
// so a frame of L lines lasts L line times and the next one starts when it ends. A frame
// stretched for a long exposure lowers the frame rate; nothing else does.
#pragma once

#include <cstdint>

namespace ispsim {

struct FrameTime {
    uint32_t frame = 0;
    double start_us = 0;     // from the start of the first frame
    double duration_us = 0;
    double fps() const { return duration_us > 0 ? 1e6 / duration_us : 0; }
};

class FrameClock {
public:
    static constexpr double kLineUs = 1e6 / (30.0 * 1125.0);

    // The next frame, of `lines` lines.
    FrameTime next(uint32_t frame, uint32_t lines);

    // Over the frames so far: their number, the time they took, the lowest frame rate.
    uint32_t frames() const { return frames_; }
    double elapsed_us() const { return elapsed_us_; }
    double mean_fps() const { return elapsed_us_ > 0 ? frames_ * 1e6 / elapsed_us_ : 0; }
    double lowest_fps() const { return lowest_fps_; }

private:
    uint32_t frames_ = 0;
    double elapsed_us_ = 0;
    double lowest_fps_ = 0;
};

}  // namespace ispsim
