#include "tools.h"

#include "kr/property.h"
#include "string_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Sizes the device's callers rely on: a value of up to 91 characters, a listing line of up to 139.
constexpr size_t kValueBufferSize = 92;
constexpr size_t kLineBufferSize = 140;
static_assert(kValueBufferSize == KR_PROPERTY_VALUE_MAX, "the property service fills 92 bytes");

void AddListingLine(const char *key, const char *value, void *cookie) {
    char line[kLineBufferSize];
    std::snprintf(line, sizeof line, "[%s]: [%s]", key, value);
    StringListAppend(static_cast<StringList *>(cookie), line);
}

int CompareLines(const void *a, const void *b) {
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int ListProperties() {
    StringList list{0, 0, nullptr};
    property_list(AddListingLine, &list);
    // The sort key is the whole formatted line, brackets included: a key that begins a longer
    // one sorts after it when the longer key goes on with a byte below ']' ("a.b" before "a").
    if (list.count > 0) {
        std::qsort(list.items, static_cast<size_t>(list.count), sizeof(char *), CompareLines);
    }
    for (int32_t i = 0; i < list.count; ++i) std::puts(list.items[i]);
    StringListFree(&list);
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
