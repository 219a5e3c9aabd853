// iqtool: IQ texts on the host, with libquorel and the ISP platform stand-in.
//
//   iqtool defaults [FILE]   the text of the default parameters (to FILE or standard output)
//   iqtool check FILE        parse with the version check; items missing, refused and loaded
//   iqtool diff A B          items whose values differ between two texts

#include "isp_iq_control.h"
#include "quorel/ispcfg.h"
#include "pending_files.h"
#include "tool_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: iqtool defaults [FILE]\n"
    "       iqtool check FILE\n"
    "       iqtool diff A B\n"
    "\n"
    "  defaults   write the IQ text of the default parameters to FILE (or standard output)\n"
    "  check      load FILE with the version check; list the items missing, refused (with\n"
    "             their line and reason) and loaded, and the minimum and maximum items out\n"
    "             of order (AE_MIN_EXPOSURE above AE_MAX_EXPOSURE, the same for the gain);\n"
    "             exit 1 on a version mismatch, a refused item or a pair out of order\n"
    "  diff       load A and B, each over the defaults; list the items whose values differ;\n"
    "             exit 1 when any does\n";

constexpr int kExitFault = 1;  // the text has a fault (or differs, for diff)
constexpr int kExitUsage = 2;  // bad command line or a file that cannot be used

// Keeps an entry of Dbg_Items only if it has a name and its type, with DBG_TYPE_HEX_FLAG masked
// off, is below 19: type 18 with the flag set passes, type 19 does not. check and diff ask this
// first, because textName would offset a null name.
bool readable(int k)
{
    const Dbg_Item &item = Dbg_Items[k];
    return item.name && (item.type & ~DBG_TYPE_HEX_FLAG) < 19;
}

// The key by which the reader is asked for item k: the table name without its first four
// characters. The name must be non-null and at least that long; only the null case is ruled out,
// by readable.
const char *textName(int k) { return Dbg_Items[k].name + 4; }

int defaults(const char *path)
{
    iq_store_defaults();
    toolfiles::Output file;
    std::string why;
    if (path && !file.open(path, why)) {
        std::fprintf(stderr, "iqtool: cannot create %s: %s\n", path, why.c_str());
        return kExitUsage;
    }
    FILE *out = path ? file.stream() : stdout;
    CfgHandle *h = cfg_open_stream(out);
    ispcfg_DumpDBGBuffer(h);
    // Closing the handle leaves the stream open, and both branches below still need it: one
    // commits the file, the other flushes standard output.
    ispcfg_close(h);
    if (path) {
        if (!file.commit(why)) {
            std::fprintf(stderr, "iqtool: cannot write %s: %s\n", path, why.c_str());
            return kExitUsage;
        }
        return 0;
    }
    // The flush brings out errors of text still buffered; ferror adds those of earlier writes
    // during the dump, which a successful last flush would not show.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "iqtool: cannot write the text to standard output: %s\n",
                     std::strerror(errno ? errno : EIO));
        return kExitUsage;
    }
    return 0;
}

// A text loaded over the defaults; the handle stays open for the reader's verdicts.
struct Loaded {
    // The memory stream reads straight from this buffer, so the string must not change or move
    // while the stream is open.
    std::string text;
    FILE *stream = nullptr;
    CfgHandle *h = nullptr;
    // Result of ispcfg_parse; check and diff take any nonzero value as a version mismatch.
    int parse = 0;
    // Copy of the parameter block right after this text was parsed. The block is shared by all
    // loads, so diff would lose A's values to B's load without it.
    std::vector<unsigned char> values;

    Loaded() = default;
    // A copy would close the same handle and stream a second time.
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    ~Loaded()
    {
        // The handle goes first, since it was opened on the stream.
        if (h)
            ispcfg_close(h);
        if (stream)
            std::fclose(stream);
    }
};

// The file is read whole first, so that the reader sees exactly what was checked: a regular
// file, within the reader's limit, unchanged while read, and a text (no NUL byte).
bool load(const char *path, Loaded &l)
{
    std::string why;
    if (!toolfiles::read_whole(path, IQ_TEXT_MAX_BYTES, l.text, why)) {
        std::fprintf(stderr, "iqtool: cannot read %s: %s\n", path, why.c_str());
        return false;
    }
    const size_t nul = l.text.find('\0');
    if (nul != std::string::npos) {
        std::fprintf(stderr, "iqtool: cannot read %s: not a text (NUL byte at offset %zu)\n",
                     path, nul);
        return false;
    }
    // fmemopen may refuse a size of zero, so an empty text is read from an empty temporary file
    // and takes the same path as any other.
    l.stream = l.text.empty() ? std::tmpfile() : fmemopen(&l.text[0], l.text.size(), "rb");
    l.h = l.stream ? cfg_open_stream(l.stream) : nullptr;
    // Covers a failed stream as well as a failed handle; a stream already opened is closed by the
    // destructor of l.
    if (!l.h) {
        std::fprintf(stderr, "iqtool: cannot read %s: %s\n", path, std::strerror(errno));
        return false;
    }
    // Without this reset, an item set by A but absent from B would keep A's value while B is
    // loaded, and diff would miss the difference.
    iq_store_defaults();
    std::fflush(stdout);
    l.parse = ispcfg_parse(l.h);
    std::fflush(stdout);
    l.values.assign(iq_params(), iq_params() + iq_params_size());
    return true;
}

// Item k's value in a parameter block, as an unsigned number of its size (little-endian).
bool unsignedValue(const std::vector<unsigned char> &values, int k, uint64_t &out)
{
    const uint32_t n = iq_item_size(k);
    const uint32_t off = static_cast<uint32_t>(Dbg_Items[k].value_off);
    if (n == 0 || n > 8 || off + n > values.size())
        return false;
    out = 0;
    for (uint32_t i = 0; i < n; ++i)
        out |= uint64_t(values[off + i]) << (8 * i);
    return true;
}

// The pairs of items that bound one range, each with the value the text left in the store
// (its own, or the default): one line per pair out of order.
size_t listUnordered(const Loaded &l)
{
    size_t unordered = 0;
    for (const auto &pair : iq_ordered_pairs) {
        const int lo = iq_item_index(pair[0]), hi = iq_item_index(pair[1]);
        uint64_t low = 0, high = 0;
        if (lo < 0 || hi < 0 || !unsignedValue(l.values, lo, low) ||
            !unsignedValue(l.values, hi, high) || low <= high)
            continue;
        IqTextItem a, b;
        iq_text_item(l.h, pair[0], &a);
        iq_text_item(l.h, pair[1], &b);
        auto where = [](const IqTextItem &it) {
            return it.state == IQ_ITEM_LOADED ? "line " + std::to_string(it.line)
                                              : std::string("the default");
        };
        std::printf("out of order %s (%s) %llu > %s (%s) %llu\n", pair[0], where(a).c_str(),
                    static_cast<unsigned long long>(low), pair[1], where(b).c_str(),
                    static_cast<unsigned long long>(high));
        ++unordered;
    }
    return unordered;
}

int check(const char *path)
{
    Loaded l;
    if (!load(path, l))
        return kExitUsage;
    std::vector<int> missing, refused, loaded;
    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        if (!readable(k))
            continue;
        IqTextItem it;
        iq_text_item(l.h, textName(k), &it);
        if (it.state == IQ_ITEM_LOADED)
            loaded.push_back(k);
        else if (it.state == IQ_ITEM_REFUSED)
            refused.push_back(k);
        else if (it.state == IQ_ITEM_ABSENT)
            missing.push_back(k);
    }
    if (l.parse != 0) {
        std::printf("%s: version mismatch: the text's major version does not fit this table; "
                    "only the items before it were loaded\n", path);
        return kExitFault;
    }
    for (int k : refused) {
        IqTextItem it;
        iq_text_item(l.h, textName(k), &it);
        std::printf("refused %s (line %u): %s\n", textName(k), it.line, it.reason);
    }
    for (uint32_t i = 0; i < iq_text_unknown_count(l.h); ++i) {
        const char *name;
        uint32_t len, line;
        iq_text_unknown(l.h, i, &name, &len, &line);
        std::printf("unknown %.*s (line %u)\n", static_cast<int>(len), name, line);
    }
    const size_t unordered = listUnordered(l);
    for (int k : missing)
        std::printf("missing %s\n", textName(k));
    for (int k : loaded)
        std::printf("loaded %s\n", textName(k));
    std::printf("%s: %zu loaded, %zu refused, %zu missing, %u unknown\n", path, loaded.size(),
                refused.size(), missing.size(), iq_text_unknown_count(l.h));
    return refused.empty() && unordered == 0 ? 0 : kExitFault;
}

// What diff prints for one side. An item that is neither refused nor loaded shows as the default,
// which is what its bytes in values hold.
std::string valueText(const IqTextItem &it)
{
    if (it.state == IQ_ITEM_REFUSED)
        return "(refused, line " + std::to_string(it.line) + ": " +
               (it.reason ? it.reason : "no reason") + ")";
    if (it.state != IQ_ITEM_LOADED)
        return "(default)";
    return std::string(it.value, it.valueLen);
}

int diff(const char *pathA, const char *pathB)
{
    Loaded a, b;
    if (!load(pathA, a) || !load(pathB, b))
        return kExitUsage;
    // Exit 2 here, where check gives 1: for diff, 1 means the texts differ, and partly loaded
    // texts cannot be compared. Both files are named if both mismatch.
    if (a.parse != 0 || b.parse != 0) {
        for (const Loaded *l : {&a, &b})
            if (l->parse != 0)
                std::fprintf(stderr, "iqtool: %s: version mismatch: the text's major version does "
                             "not fit this table\n", l == &a ? pathA : pathB);
        return kExitUsage;
    }
    int differ = 0;
    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        if (!readable(k))
            continue;
        IqTextItem ia, ib;
        iq_text_item(a.h, textName(k), &ia);
        iq_text_item(b.h, textName(k), &ib);
        // Offset and size of the item within the parameter block, valid in both copies because
        // each starts at the block's beginning.
        const uint32_t off = static_cast<uint32_t>(Dbg_Items[k].value_off);
        const uint32_t n = iq_item_size(k);
        const bool refusedA = ia.state == IQ_ITEM_REFUSED, refusedB = ib.state == IQ_ITEM_REFUSED;
        // A refused value is never the same as a loaded one, even where the default it left
        // in place happens to equal the other text's value.
        const bool same = refusedA == refusedB &&
                          (refusedA ? valueText(ia) == valueText(ib)
                                    : std::memcmp(a.values.data() + off, b.values.data() + off,
                                                  n) == 0);
        if (same)
            continue;
        ++differ;
        std::printf("%s\n  %s: %s\n  %s: %s\n", textName(k), pathA, valueText(ia).c_str(), pathB,
                    valueText(ib).c_str());
    }
    std::printf("%d item%s differ\n", differ, differ == 1 ? "" : "s");
    return differ ? kExitFault : 0;
}

} // namespace

int main(int argc, char **argv)
{
    // An interrupted defaults FILE leaves no temporary file beside FILE.
    toolfiles::remove_pending_on_signals();
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "defaults" && argc <= 3)
        return defaults(argc == 3 ? argv[2] : nullptr);
    if (cmd == "check" && argc == 3)
        return check(argv[2]);
    if (cmd == "diff" && argc == 4)
        return diff(argv[2], argv[3]);
    if (cmd.empty())
        std::fputs("iqtool: no command given\n", stderr);
    else if (cmd == "defaults" || cmd == "check" || cmd == "diff")
        std::fprintf(stderr, "iqtool: wrong number of arguments for %s\n", cmd.c_str());
    else
        std::fprintf(stderr, "iqtool: unknown command '%s'\n", cmd.c_str());
    std::fputs(kUsage, stderr);
    return kExitUsage;
}
