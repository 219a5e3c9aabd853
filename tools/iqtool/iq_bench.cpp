// Benchmark of the IQ text (for bench/iq.sh, not a test): on the full default text,
//  - ispcfg_parse against one read-and-tokenise pass over the same bytes,
//  - ispcfg_DumpDBGBuffer against one fwrite of the same bytes,
// each the best of ROUNDS, with the ratio.
//
//   iq_bench DIR [ROUNDS]
#include "isp_iq_control.h"
#include "quorel/ispcfg.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// The baseline reader: the bytes in, split into lines, names and value tokens.
size_t readAndTokenise(const std::string &path)
{
    const std::string text = readFile(path);
    size_t tokens = 0, len = 0;
    bool inToken = false;
    for (char c : text) {
        const bool sep = c == '\r' || c == '\n' || c == '=' || c == ',' || c == '{' || c == '}' ||
                         c == '\\' || c == '[' || c == ']';
        if (!sep) {
            ++len;
            if (!inToken)
                ++tokens;
        }
        inToken = !sep;
    }
    return tokens + len;
}

template <typename F> double timeMs(F f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void keepBest(double &best, double ms)
{
    if (ms < best)
        best = ms;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: iq_bench DIR [ROUNDS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::string textPath = dir + "/default.txt", copyPath = dir + "/copy.txt";

    iq_store_defaults();
    CfgHandle *h = cfg_open(textPath.c_str(), "wb");
    if (!h) {
        std::fprintf(stderr, "iq_bench: cannot create %s\n", textPath.c_str());
        return 2;
    }
    ispcfg_DumpDBGBuffer(h);
    ispcfg_close(h);
    const std::string text = readFile(textPath);

    // Each round times all four, one after the other, so that a busy moment of the machine
    // weighs on a figure and its baseline alike; the best of each is kept.
    volatile size_t sink = 0;
    int failed = 0;
    double tokenise = 1e30, parse = 1e30, write = 1e30, dump = 1e30, dumpMem = 1e30;
    std::string mem(text.size() + 4096, '\0');
    for (int r = 0; r < rounds; ++r) {
        keepBest(tokenise, timeMs([&] { sink = sink + readAndTokenise(textPath); }));
        keepBest(parse, timeMs([&] {
            CfgHandle *p = ispcfg_open(textPath.c_str(), "rb");
            failed |= ispcfg_parse(p);
            ispcfg_close(p);
        }));
        keepBest(write, timeMs([&] {
            FILE *f = std::fopen(copyPath.c_str(), "wb");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }));
        keepBest(dump, timeMs([&] {
            CfgHandle *d = ispcfg_open(copyPath.c_str(), "wb");
            ispcfg_DumpDBGBuffer(d);
            ispcfg_close(d);
        }));
        // The dump's own work, with no file behind the stream.
        keepBest(dumpMem, timeMs([&] {
            FILE *f = fmemopen(&mem[0], mem.size(), "wb");
            CfgHandle *d = cfg_open_stream(f);
            ispcfg_DumpDBGBuffer(d);
            cfg_close(d);
            std::fclose(f);
        }));
    }
    if (failed || readFile(copyPath) != text) {
        std::fprintf(stderr, "iq_bench: the parse failed or the dump differs\n");
        return 1;
    }
    std::printf("IQ text: %zu bytes, %d items, best of %d\n", text.size(), DBG_ITEM_COUNT, rounds);
    std::printf("read and tokenise:  %8.3f ms\n", tokenise);
    std::printf("ispcfg_parse:       %8.3f ms   ratio %.2f (goal within 2)\n", parse, parse / tokenise);
    std::printf("fwrite of the text: %8.3f ms\n", write);
    std::printf("ispcfg_DumpDBGBuffer: %6.3f ms   ratio %.2f (goal within 1.5)\n", dump, dump / write);
    std::printf("  of which formatting (dump into memory): %.3f ms\n", dumpMem);
    return 0;
}
