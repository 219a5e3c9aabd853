/*
 * Keeps requests sorted by the frame that will show them, and answers both what to write and what
 * a frame shows with one lookup at different frame numbers. A boundary's push must come before
 * asking for its writes, or the lookup finds an older request.
 */
#include "delayed_controls.h"

#include <algorithm>

namespace ispsim {

namespace {

// Requests older than this many frames behind the newest are never looked up again.
constexpr uint32_t kKeptFrames = 64;

}  // namespace

DelayedControls::DelayedControls(const std::array<uint32_t, kControls> &delays,
                                 const Values &initial)
    : delays_(delays), initial_(initial) {
    for (uint32_t &d : delays_) d = std::max<uint32_t>(d, 1);
    max_delay_ = *std::max_element(delays_.begin(), delays_.end());
}

uint32_t DelayedControls::push(uint32_t frame, const Values &request) {
    const uint32_t target = frame + max_delay_ - 1;
    while (!requests_.empty() && requests_.back().frame >= target) requests_.pop_back();
    requests_.push_back({target, request});
    while (requests_.size() > 1 && requests_.front().frame + kKeptFrames < target)
        requests_.pop_front();
    return target;
}

uint32_t DelayedControls::value(unsigned c, uint32_t frame) const {
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
        if (it->frame <= frame) return it->values[c];
    return initial_[c];
}

DelayedControls::Values DelayedControls::to_write(uint32_t frame) const {
    Values v;
    // With delays 2 and 1, before boundary 5, exposure takes the request for frame 6 and gain the
    // one for frame 5, pushed at boundary 4.
    for (unsigned c = 0; c < kControls; ++c) v[c] = value(c, frame + delays_[c] - 1);
    return v;
}

DelayedControls::Values DelayedControls::shown(uint32_t frame) const {
    Values v;
    for (unsigned c = 0; c < kControls; ++c) v[c] = value(c, frame);
    return v;
}

}  // namespace ispsim
