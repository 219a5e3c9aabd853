// ispsim's timeline: one numbered line per event on standard output, and what feeds it from the
// platform stand-in (its hook and its log stream). While the probe runs, what the platform is told
// is also kept as the probe's story, so that a failed probe can be explained in one line.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "isp_platform_control.h"

namespace ispsim {

void timeline(const char *kind, const std::string &text);

// The platform's hook and its log stream (a fopencookie writer): each event, or each line
// written, becomes a timeline line.
void platform_event(IspEventKind kind, int prio, const char *text, void *);
ssize_t stream_write(void *, const char *buf, size_t size);

// The probe's story: kept between begin and end; reasons() is "; "-separated, one per section
// given up, empty when none was logged.
void story_begin();
void story_end();
const std::string &story_reasons();
// A register read on the bus, for the story of an identification that failed.
void story_read(uint16_t reg, uint16_t value);

}  // namespace ispsim
