// The ISP service's context as tests and ispsim give it to libquorel: every member the framework
// calls records its call as one text ("set_pin_a(1, 0)", "set_order(2, 1, 0)",
// "sensor_shift(2, 1)") and returns 0.
#pragma once

#include <string>

#include "quorel/camsensor.h"

namespace testsupport {

using ContextNote = void (*)(void *user, const std::string &call);

// A zeroed context with every member set; each call goes to note(user, text). Null when out of
// memory. Free it with free_recording_context.
IspContext *make_recording_context(ContextNote note, void *user);
void free_recording_context(IspContext *ctx);

} // namespace testsupport
