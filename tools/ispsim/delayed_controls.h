// Controls that the sensor applies some frames after they are written, each with its own delay.
// A request is pushed once, for one frame; each control is written early by its own delay, so
// that every control of the request shows in the same frame, and a frame's own settings can be
// looked up by its number afterwards.
//
// Delays count as the sensor's do: a write made before frame boundary N with a delay of D is
// first seen in frame N + D - 1 (a delay of 1: the very next frame). A request pushed before
// boundary N is shown whole from frame N + max delay - 1.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

namespace ispsim {

class DelayedControls {
public:
    enum Control : unsigned { kExposure = 0, kGain = 1 };
    static constexpr unsigned kControls = 2;
    using Values = std::array<uint32_t, kControls>;

    // Delays of 1 and more frames; `initial` is what the sensor holds before the first push.
    DelayedControls(const std::array<uint32_t, kControls> &delays, const Values &initial);

    // The request made before boundary `frame`; returns the frame that shows it whole. Frames
    // are pushed in rising order, one request per frame at most (a second replaces the first).
    uint32_t push(uint32_t frame, const Values &request);
    // What to write of each control before boundary `frame`: the value each needs so that
    // it lands in the frame its request is for.
    Values to_write(uint32_t frame) const;
    // What frame `frame` is taken with, as far as the delays are the sensor's.
    Values shown(uint32_t frame) const;

    uint32_t max_delay() const { return max_delay_; }
    uint32_t delay(Control c) const { return delays_[c]; }

private:
    // The value of control c in frame `frame`: the latest request for that frame or before.
    uint32_t value(unsigned c, uint32_t frame) const;

    std::array<uint32_t, kControls> delays_;
    uint32_t max_delay_;
    Values initial_;
    struct Entry {
        uint32_t frame;  // the frame the request is for
        Values values;
    };
    std::deque<Entry> requests_;  // by rising frame
};

}  // namespace ispsim
