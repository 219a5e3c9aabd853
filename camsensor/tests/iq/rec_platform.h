// A recording ISP platform for libquorel's IQ functions: every call is logged as text, the
// reader follows a tiny text of its own, and the item table and parameter block are the test's.
#ifndef IQ_REC_PLATFORM_H
#define IQ_REC_PLATFORM_H

#include "isp_platform.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rec {

// The handle as this platform lays it out (libquorel reads offsets 4 and 20).
struct Handle {
    uint32_t magic;
    int32_t pos;
    uint32_t reserved[3];
    FILE *stream;
};

struct State {
    std::vector<std::string> calls;
    uint32_t valueSize = 64;           // what libcamera_GetCameraInfo reports
    int failMallocAt = 0;              // 1-based allocation to fail; 0 none
    int mallocs = 0;
    std::map<void *, std::string> live; // blocks not yet freed, by name ("block1", ...)
    std::map<int, int32_t> store;      // configuration store: first word by identifier
    int32_t firstReadPos = -1;         // position counter and stream offset at the first read
    long firstReadTell = -1;
    unsigned char params[4096] = {};   // parameter block: 4-byte header, then values
    bool logGetCameraInfoNull = true;  // the dump calls it once per item
    int getCameraInfoNull = 0;
};

State &state();
void reset();

} // namespace rec

#endif
