// Benchmark of the IQ text (for bench/iq.sh, not a test): on the full default text,
//  - ispcfg_parse against one read-and-tokenise pass over the same bytes,
//  - ispcfg_DumpDBGBuffer against one fwrite of the same bytes into the same stream, and, to
//    show what one fwrite per physical line costs by itself, against the text written a line
//    at a time,
// with the best and the median of ROUNDS and their ratios.
//
// The dump and its baselines write into one stream that stays open for the whole run, so that
// opening, truncating and closing a file weigh on none of them: each rewinds it, writes the text
// and flushes it, so all end with the same one write(2) of the whole text. This is done once
// into a file (the goal's figure) and once into memory (no system call behind the stream).
//
//   iq_bench DIR [ROUNDS]
#include "isp_iq_control.h"
#include "quorel/ispcfg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

// The times of one measured thing over all rounds.
struct Samples {
    std::vector<double> ms;
    double best() const { return *std::min_element(ms.begin(), ms.end()); }
    double median() const
    {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
};

void printLine(const char *what, const Samples &s)
{
    std::printf("  %-34s best %8.4f ms   median %8.4f ms\n", what, s.best(), s.median());
}

void printRatio(const char *what, const Samples &s, const Samples &base, const char *goal)
{
    std::printf("  %-34s best %8.2f      median %8.2f%s\n", what, s.best() / base.best(),
                s.median() / base.median(), goal);
}

// The three writers of one stream: the text in one fwrite, the text in one fwrite per physical
// line (what any writer that writes a line at a time pays for the calls alone), and the dump.
struct WriteSamples {
    Samples whole, lines, dump;
};

// Times the three writers into the same open stream, each rewinding it, writing the text and
// flushing it, rounds interleaved (the order rotates, so that none always runs first). The dump
// writes last, so that the caller can compare what the stream holds with the text.
bool writersInto(FILE *f, const std::string &text, int rounds, WriteSamples &out)
{
    CfgHandle *h = cfg_open_stream(f);
    if (!h)
        return false;
    std::vector<std::pair<size_t, size_t>> lines; // offset and length of each physical line
    for (size_t at = 0; at < text.size();) {
        const size_t eol = text.find("\r\n", at);
        const size_t end = eol == std::string::npos ? text.size() : eol + 2;
        lines.emplace_back(at, end - at);
        at = end;
    }
    auto whole = [&] {
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
    };
    auto byLine = [&] {
        std::fseek(f, 0, SEEK_SET);
        for (const auto &l : lines)
            std::fwrite(text.data() + l.first, 1, l.second, f);
        std::fflush(f);
    };
    auto dump = [&] {
        ispcfg_DumpDBGBuffer(h);
        std::fflush(f);
    };
    whole(); // the stream's first write: the file reaches its size, stdio takes its buffer
    byLine();
    dump();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 3; ++i) {
            switch ((r + i) % 3) {
            case 0: out.whole.ms.push_back(timeMs(whole)); break;
            case 1: out.lines.ms.push_back(timeMs(byLine)); break;
            default: out.dump.ms.push_back(timeMs(dump)); break;
            }
        }
    }
    dump();
    cfg_close(h);
    return true;
}

void printWriters(const WriteSamples &w, const char *goal)
{
    printLine("fwrite of the text", w.whole);
    printLine("ispcfg_DumpDBGBuffer", w.dump);
    printRatio("ratio", w.dump, w.whole, goal);
    printLine("(fwrite of the text line by line)", w.lines);
    printRatio("(ratio of the dump to it)", w.dump, w.lines, "");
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
    if (rounds < 1) {
        std::fprintf(stderr, "iq_bench: ROUNDS must be at least 1\n");
        return 2;
    }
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

    // The parse against its baseline, interleaved the same way.
    volatile size_t sink = 0;
    int failed = 0;
    Samples tokenise, parse;
    for (int r = 0; r < rounds; ++r) {
        tokenise.ms.push_back(timeMs([&] { sink = sink + readAndTokenise(textPath); }));
        parse.ms.push_back(timeMs([&] {
            CfgHandle *p = ispcfg_open(textPath.c_str(), "rb");
            failed |= ispcfg_parse(p);
            ispcfg_close(p);
        }));
    }

    // Both writers get the stream buffer cfg_open gives a file of its own: 64 KiB.
    constexpr size_t kStreamBuffer = 64 * 1024;
    std::vector<char> fileBuf(kStreamBuffer), memBuf(kStreamBuffer);
    WriteSamples file, memory;
    bool same = false, sameMem = false;
    if (FILE *f = std::fopen(copyPath.c_str(), "wb")) {
        std::setvbuf(f, fileBuf.data(), _IOFBF, fileBuf.size());
        same = writersInto(f, text, rounds, file);
        std::fclose(f);
        same = same && readFile(copyPath) == text;
    }
    std::string mem(text.size() + 4096, '\0');
    if (FILE *f = fmemopen(&mem[0], mem.size(), "wb")) {
        std::setvbuf(f, memBuf.data(), _IOFBF, memBuf.size());
        sameMem = writersInto(f, text, rounds, memory);
        std::fclose(f);
        sameMem = sameMem && mem.compare(0, text.size(), text) == 0;
    }
    if (failed || !same || !sameMem) {
        std::fprintf(stderr, "iq_bench: the parse failed or the dump differs from the text\n");
        return 1;
    }

    size_t physicalLines = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ++physicalLines;
    std::printf("IQ text: %zu bytes in %zu physical lines, %d items, %d rounds (interleaved)\n",
                text.size(), physicalLines, DBG_ITEM_COUNT, rounds);
    std::printf("parse (open, parse, close) against reading and tokenising the file:\n");
    printLine("read and tokenise", tokenise);
    printLine("ispcfg_parse", parse);
    printRatio("ratio", parse, tokenise, "   (goal within 2)");
    std::printf("dump against one fwrite of the text, same open file, rewound, flushed:\n");
    printWriters(file, "   (goal within 1.5)");
    std::printf("the same into memory (fmemopen), no system call behind the stream:\n");
    printWriters(memory, "");
    return 0;
}
