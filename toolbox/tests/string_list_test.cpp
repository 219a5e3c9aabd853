#include "string_list.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(StringList, GrowsByAQuarterAndFour) {
    StringList list{0, 0, nullptr};
    std::vector<int32_t> seen;
    for (int i = 0; i < 50; ++i) {
        const int32_t before = list.capacity;
        StringListAppend(&list, std::to_string(i).c_str());
        if (list.capacity != before) seen.push_back(list.capacity);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{4, 9, 15, 22, 31, 42, 56}));
    ASSERT_EQ(list.count, 50);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(std::string(list.items[i]), std::to_string(i));
    StringListFree(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 0);
    EXPECT_EQ(list.items, nullptr);
}

TEST(StringList, AppendKeepsItsOwnCopy) {
    StringList list{0, 0, nullptr};
    char text[] = "[a]: [1]";
    StringListAppend(&list, text);
    text[1] = 'X';
    EXPECT_STREQ(list.items[0], "[a]: [1]");
    StringListFree(&list);
    StringListFree(&list);  // freeing an empty list is harmless
}

TEST(StringList, CapacityStopsAtTheCap) {
    struct Case {
        int32_t capacity;
        int32_t count;
        int32_t grown;
    };
    constexpr int32_t kCap = kStringListMaxCapacity;
    const Case cases[] = {
        {0, 0, 4},
        {56, 56, 74},
        {0, 20, 22},  // repeats until the count fits
        {0x19999990, 0x19999990, 0x1FFFFFF8},  // just below: an ordinary step
        {0x19999996, 0x19999996, kCap},        // lands exactly on the cap
        {0x19999997, 0x19999997, kCap},        // would pass it by one
        {0x1A000000, 0x1A000000, kCap},
        {kCap - 1, kCap - 1, kCap},
        {0x1FFFFFF0, 0x1FFFFFF0, kCap},
        {0x7FFFFFFF, 0, kCap},  // a step that overflows 32 bits
    };
    for (const Case &c : cases) {
        EXPECT_EQ(StringListGrownCapacity(c.capacity, c.count), c.grown)
            << std::hex << "from capacity 0x" << c.capacity << " count 0x" << c.count;
    }
    // The largest array stays countable in signed 32-bit bytes.
    EXPECT_LE(static_cast<int64_t>(kCap) * 4, INT32_MAX);
}

TEST(StringListDeathTest, FullListAborts) {
    // A list that claims to be full at the cap: the append must abort before touching its slots.
    // Its items are not the allocator's, so an append that went on would die too, but elsewhere:
    // in realloc, with the allocator's complaint on standard error or the sanitizer's exit code.
    // Only the append's own check aborts at once and silently (qemu-arm names the signal).
    char *slot = nullptr;
    StringList full{kStringListMaxCapacity, kStringListMaxCapacity, &slot};
    EXPECT_EXIT(StringListAppend(&full, "one more"), testing::KilledBySignal(SIGABRT),
                "^(qemu: uncaught target signal 6 [^\n]*\n)?$");
}

}  // namespace
