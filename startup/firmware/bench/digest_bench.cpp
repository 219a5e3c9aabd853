// What a keyed device's digests cost next to the CRC pass it makes anyway: SHA-256 of the stored
// header and of each present part against CRC-32 of the same parts, over a package file, median
// of several rounds, on the target it is built for. For bench/upgrade_mem.sh; not a test.
#include "crc32.h"
#include "des.h"
#include "fw_package.h"
#include "fw_signature.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

double seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename Pass>
double median(int rounds, Pass pass) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const double start = seconds();
        pass();
        times.push_back(seconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: fw_digest_bench PACKAGE [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc == 3 ? atoi(argv[2]) : 5;
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<uint8_t> pkg((std::istreambuf_iterator<char>(f)), {});
    if (pkg.size() < FW_HEADER_SIZE || rounds < 1) {
        fprintf(stderr, "fw_digest_bench: %s is no package\n", argv[1]);
        return 1;
    }
    FirmwareHeader h;
    memcpy(&h, pkg.data(), sizeof h);
    DES_Decrypt(reinterpret_cast<uint8_t *>(&h), Fw_BuildKeys()->header, sizeof h);
    struct Range {
        const uint8_t *data;
        uint32_t size;
    };
    std::vector<Range> parts;
    uint64_t bytes = 0;
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        const PartInfo &p = h.parts[i];
        if ((h.partMask & (1U << i)) == 0 || p.size < FW_PART_ENC_SIZE ||
            static_cast<uint64_t>(p.offset) + static_cast<uint32_t>(p.size) > pkg.size()) {
            continue;
        }
        parts.push_back({pkg.data() + p.offset, static_cast<uint32_t>(p.size)});
        bytes += static_cast<uint32_t>(p.size);
    }
    volatile uint32_t sink = 0;
    const double crc = median(rounds, [&] {
        for (const Range &r : parts) sink = sink + CRC32_Calc(r.data, r.size);
    });
    uint8_t digest[FW_SIG_DIGEST_LEN];
    const double sha = median(rounds, [&] {
        Fw_Sha256(pkg.data(), FW_HEADER_SIZE, digest);
        for (const Range &r : parts) Fw_Sha256(r.data, r.size, digest);
        sink = sink + digest[0];
    });
    printf("%zu parts, %.1f MiB: CRC-32 pass %.1f ms, SHA-256 digests %.1f ms, digests/CRC %.2f\n",
           parts.size(), static_cast<double>(bytes) / (1 << 20), crc * 1e3, sha * 1e3, sha / crc);
    return 0;
}
