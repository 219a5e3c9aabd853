// startupctl: heartbeats and upgrade requests to the supervisor.
#include <errno.h>
#include <math.h>
#include <time.h>

#include "startupctl.h"

namespace {

void Sleep(double seconds, void *) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - floor(seconds)) * 1e9);
    // nanosleep stores the time left in ts when a signal interrupts it, so the loop sleeps only
    // the rest and the interval keeps its length.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return startupctl::Main(argc, argv, Sleep, nullptr);
}
