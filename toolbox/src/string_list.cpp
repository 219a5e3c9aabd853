/*
 * Keeps heap copies of strings in an array that grows ahead of need, so that appending seldom
 * reallocates. Append owns the copies until StringListFree releases them.
 */
#include "string_list.h"

#include <cstdlib>
#include <cstring>

int32_t StringListGrownCapacity(int32_t capacity, int32_t count) {
    int64_t c = capacity;
    do {
        const int64_t next = c + c / 4 + 4;
        c = next > kStringListMaxCapacity ? kStringListMaxCapacity : next;
    } while (c <= count && c < kStringListMaxCapacity);
    return static_cast<int32_t>(c);
}

void StringListAppend(StringList *list, const char *text) {
    const size_t size = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy == nullptr) std::abort();
    std::memcpy(copy, text, size);

    if (list->count >= list->capacity) {
        if (list->count >= kStringListMaxCapacity) std::abort();
        const int32_t capacity = StringListGrownCapacity(list->capacity, list->count);
        // On the first append items is null, and realloc then acts as malloc.
        void *items = std::realloc(list->items, static_cast<size_t>(capacity) * sizeof(char *));
        if (items == nullptr) std::abort();
        list->items = static_cast<char **>(items);
        list->capacity = capacity;
    }
    list->items[list->count++] = copy;
}

void StringListFree(StringList *list) {
    // The strings go first, since their pointers live in the array.
    for (int32_t i = 0; i < list->count; ++i) std::free(list->items[i]);
    std::free(list->items);
    *list = StringList{0, 0, nullptr};
}
