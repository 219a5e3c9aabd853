// Throughput of the device's CRC32_Calc next to zlib's crc32 over the same buffer.
//   fw_crc32_bench [MiB] [rounds]
#include "crc32.h"

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Times f with a monotonic clock and keeps the fastest round, the one least disturbed by other
// load. With rounds below 1, f never runs and the starting 1e30 is returned.
template <typename F>
double bestSeconds(int rounds, F f) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = d.count() < best ? d.count() : best;
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 64;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    std::vector<uint8_t> buf(mib << 20);
    // A fixed seed gives the same bytes on every run. Unsigned arithmetic wraps at 32 bits: the
    // first x is 3554416254, and its bits 16 to 23 give 0xDC. The low bits are passed over because
    // they repeat with short periods.
    uint32_t x = 12345;
    for (auto &b : buf) {
        x = x * 1103515245U + 12345U;
        b = static_cast<uint8_t>(x >> 16);
    }
    volatile uint32_t sink = 0;
    uint32_t ours = 0;
    unsigned long theirs = 0;
    const double tOurs = bestSeconds(rounds, [&] {
        ours = CRC32_Calc(buf.data(), static_cast<uint32_t>(buf.size()));
        sink = ours;
    });
    const double tZlib = bestSeconds(rounds, [&] {
        theirs = crc32(crc32(0L, Z_NULL, 0), buf.data(), static_cast<uInt>(buf.size()));
        sink = static_cast<uint32_t>(theirs);
    });
    (void)sink;
    const double mb = static_cast<double>(buf.size()) / (1 << 20);
    printf("CRC32_Calc: %8.1f MiB/s  (0x%08X)\n", mb / tOurs, ours);
    printf("zlib crc32: %8.1f MiB/s  (0x%08lX)\n", mb / tZlib, theirs);
    // Throughput is the inverse of time, so the times are swapped: 0.1 s against zlib's 0.2 s
    // prints 2.000.
    printf("CRC32_Calc / zlib throughput ratio: %.3f\n", tZlib / tOurs);
    return ours == theirs ? 0 : 1;
}
