/*
 * Turns command-line text into range-checked 32-bit numbers and checks that the requests built
 * from them stay within 32 bits. The pair parser splits at the first colon and hands each half to
 * the single-number parser. The session check then tests either the doubled values or both ramps.
 * Failures come back as text, and results are stored only on success.
 */
#include "numbers.h"

#include <errno.h>
#include <stdlib.h>

namespace ispsim {

namespace {

std::string range_text(uint32_t min, uint32_t max) {
    return "not a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

bool parse_number(const char *text, uint32_t min, uint32_t max, uint32_t *out, std::string &why) {
    // strtoull would take a sign and leading spaces itself; only digits may start a number.
    if (!text || *text < '0' || *text > '9') {
        why = range_text(min, max);
        return false;
    }
    char *end = nullptr;
    errno = 0;
    // Base 0 picks the radix from the prefix, so "08" stops at the 8 and is refused below.
    const unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end != '\0' || v < min || v > max) {
        why = range_text(min, max);
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_number_pair(const char *text, uint32_t min_a, uint32_t max_a, uint32_t min_b,
                       uint32_t max_b, uint32_t *a, uint32_t *b, std::string &why) {
    const std::string s = text ? text : "";
    const size_t colon = s.find(':');
    // Starts from the caller's value, which is written back when there is no colon, so *b must be
    // initialised.
    uint32_t va = 0, vb = *b;
    if (!parse_number(s.substr(0, colon).c_str(), min_a, max_a, &va, why)) return false;
    if (colon != std::string::npos &&
        !parse_number(s.substr(colon + 1).c_str(), min_b, max_b, &vb, why)) {
        why = "after the colon: " + why;
        return false;
    }
    *a = va;
    *b = vb;
    return true;
}

bool ramp_fits(uint32_t first, uint32_t step, uint32_t frames, std::string &why) {
    if (frames == 0 || step == 0) return true;
    const uint64_t last = first + uint64_t(frames - 1) * step;
    if (last <= UINT32_MAX) return true;
    // Frames count from 1: first 4294967290 and step 3 give 5 / 3 + 2 = 3, as frame 3 would ask
    // for 4294967296.
    const uint64_t over = (uint64_t(UINT32_MAX) - first) / step + 2;
    why = "frame " + std::to_string(over) + " of " + std::to_string(frames) +
          " would ask for more than 4294967295";
    return false;
}

std::string request_fault(uint32_t us, uint32_t us_step, uint32_t gain, uint32_t gain_step,
                          uint32_t frames, bool ae, bool measure_delays) {
    constexpr uint32_t kHalf = UINT32_MAX / 2;
    std::string why;
    // Tested before ae because PictureSession::request lets the measurement win when both are on.
    if (measure_delays) {
        // The measurement steps each to twice its first value.
        if (us > kHalf)
            return "--measure-delays doubles the exposure: --exposure is at most " +
                   std::to_string(kHalf) + " (" + std::to_string(us) + " given)";
        if (gain > kHalf)
            return "--measure-delays doubles the gain: --gain is at most " +
                   std::to_string(kHalf) + " (" + std::to_string(gain) + " given)";
        return "";
    }
    if (ae) return "";  // the loop makes the requests from the first one on, within its limits
    if (!ramp_fits(us, us_step, frames, why)) return "--exposure ramp: " + why + " us";
    if (!ramp_fits(gain, gain_step, frames, why)) return "--gain ramp: " + why;
    return "";
}

}  // namespace ispsim
