#include "tools.h"

#include "kr/property.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Sizes the device's callers rely on: a value of up to 91 characters, a listing line of up to 139.
constexpr size_t kValueBufferSize = 92;
constexpr size_t kLineBufferSize = 140;
static_assert(kValueBufferSize == KR_PROPERTY_VALUE_MAX, "the property service fills 92 bytes");

// The listing's lines one after another in one block, each with its newline, as they will be
// printed: a listing costs one allocation that grows, not one per property, and when the service
// lists in line order (it lists in key order, which is line order unless a key begins another)
// the block is the output as it stands. Exhausted memory ends the program through abort, as the
// listing cannot go on without the line.
struct Listing {
    char *text = nullptr;
    size_t used = 0;
    size_t room = 0;
    uint32_t *ends = nullptr;  // where each line ends, its newline included
    size_t count = 0;
    size_t slots = 0;

    ~Listing() {
        std::free(text);
        std::free(ends);
    }
};

void *Grow(void *block, size_t *room, size_t need, size_t unit) {
    if (need <= *room) return block;
    size_t next = *room < 4096 ? 4096 : *room;
    while (next < need) {
        if (next > SIZE_MAX / 2 / unit) std::abort();
        next *= 2;
    }
    void *grown = std::realloc(block, next * unit);
    if (grown == nullptr) std::abort();
    *room = next;
    return grown;
}

// Appends at most end - out bytes of text at out; returns the new end.
char *Put(char *out, const char *end, const char *text) {
    while (out < end && *text != '\0') *out++ = *text++;
    return out;
}

void AddListingLine(const char *key, const char *value, void *cookie) {
    auto *list = static_cast<Listing *>(cookie);
    // "[%s]: [%s]" cut at 139 characters, as snprintf into the 140-byte buffer cuts it; written
    // by hand, since formatting would be most of a listing's time.
    list->text = static_cast<char *>(Grow(list->text, &list->room, list->used + kLineBufferSize, 1));
    char *const line = list->text + list->used;
    const char *end = line + kLineBufferSize - 1;
    char *at = Put(line, end, "[");
    at = Put(at, end, key);
    at = Put(at, end, "]: [");
    at = Put(at, end, value);
    at = Put(at, end, "]");
    *at++ = '\n';
    list->used = static_cast<size_t>(at - list->text);
    if (list->used > UINT32_MAX) std::abort();
    list->ends = static_cast<uint32_t *>(Grow(list->ends, &list->slots, list->count + 1, sizeof *list->ends));
    list->ends[list->count++] = static_cast<uint32_t>(list->used);
}

struct Line {
    const char *text;
    uint32_t size;  // without the newline
};

// strcmp order of the lines as C strings: they hold no NUL, so this is their byte order with a
// line that begins another one first.
bool Before(const Line &a, const Line &b) {
    const int c = std::memcmp(a.text, b.text, std::min(a.size, b.size));
    return c != 0 ? c < 0 : a.size < b.size;
}

bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int ListProperties() {
    Listing list;
    property_list(AddListingLine, &list);
    if (list.count == 0) return 0;
    Line *lines = static_cast<Line *>(std::malloc(list.count * sizeof(Line)));
    if (lines == nullptr) std::abort();
    for (size_t i = 0, begin = 0; i < list.count; begin = list.ends[i++]) {
        lines[i] = {list.text + begin, static_cast<uint32_t>(list.ends[i] - begin - 1)};
    }
    // The sort key is the whole formatted line, brackets included: a key that begins a longer
    // one sorts after it when the longer key goes on with a byte below ']' ("a.b" before "a").
    // Lines that compare equal are equal bytes, so any sort in this order prints the same.
    std::fflush(stdout);
    if (std::is_sorted(lines, lines + list.count, Before)) {
        (void)WriteAll(STDOUT_FILENO, list.text, list.used);
    } else {
        std::sort(lines, lines + list.count, Before);
        // Into a second block of the same size, written at once.
        char *out = static_cast<char *>(std::malloc(list.used));
        if (out == nullptr) std::abort();
        char *at = out;
        for (size_t i = 0; i < list.count; ++i) {
            std::memcpy(at, lines[i].text, lines[i].size + 1u);
            at += lines[i].size + 1u;
        }
        (void)WriteAll(STDOUT_FILENO, out, list.used);
        std::free(out);
    }
    std::free(lines);
    return 0;
}

}  // namespace

int GetpropTool(int argc, char **argv) {
    if (argc == 1) return ListProperties();
    char value[kValueBufferSize] = "";
    property_get(argv[1], value, argc > 2 ? argv[2] : "");
    std::puts(value);
    return 0;
}
