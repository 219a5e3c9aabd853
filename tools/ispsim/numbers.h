// ispsim's numbers from the command line. strtoul takes "-1" as 4294967295 and a value past
// 32 bits is cut on a 32-bit board, so every number is read whole against its own range, and a
// refusal names that range.
#pragma once

#include <cstdint>
#include <string>

namespace ispsim {

// A whole number min..max: decimal, or hexadecimal with 0x (octal with a leading 0, as strtoul
// reads it). No sign, no spaces. False with `why` set ("not a whole number from 0 to 3").
bool parse_number(const char *text, uint32_t min, uint32_t max, uint32_t *out, std::string &why);

// "A[:B]", each within its range; B left alone when absent.
bool parse_number_pair(const char *text, uint32_t min_a, uint32_t max_a, uint32_t min_b,
                       uint32_t max_b, uint32_t *a, uint32_t *b, std::string &why);

// A ramp that starts at `first` and grows by `step` for `frames` frames stays within 32 bits:
// false with `why` naming the frame it would pass 4294967295 at.
bool ramp_fits(uint32_t first, uint32_t step, uint32_t frames, std::string &why);

// What is wrong with the exposure and gain requests of a session, or an empty text: the ramp
// (--exposure US:STEP, --gain G:STEP over the frames) when it drives them, the doubled first
// request when the delay measurement does.
std::string request_fault(uint32_t us, uint32_t us_step, uint32_t gain, uint32_t gain_step,
                          uint32_t frames, bool ae, bool measure_delays);

}  // namespace ispsim
