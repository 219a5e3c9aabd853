// The growable list of heap strings that collects the property listing.
#pragma once

#include <cstdint>

struct StringList {
    int32_t count;     // strings held
    int32_t capacity;  // pointer slots allocated
    char **items;      // null while capacity is 0
};

// The most slots whose size in bytes (4 per pointer on the device) a signed 32-bit count holds.
constexpr int32_t kStringListMaxCapacity = 0x1FFFFFFF;

// Capacity after growing from capacity until it exceeds count: each step adds a quarter and four,
// and a step that would pass the maximum stops at the maximum. From 0: 4, 9, 15, 22, 31, 42, 56.
int32_t StringListGrownCapacity(int32_t capacity, int32_t count);

// Appends a heap copy of text. Ends the program through abort when memory is exhausted or the
// list is full, as the listing cannot go on without the line.
void StringListAppend(StringList *list, const char *text);

// Frees every string, then the array, and leaves the list empty.
void StringListFree(StringList *list);
