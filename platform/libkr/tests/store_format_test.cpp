#include "store_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kr::Entry;
using kr::ParseError;

std::vector<std::string> Keys(const std::vector<Entry> &entries) {
    std::vector<std::string> keys;
    for (const Entry &e : entries) keys.emplace_back(e.key);
    return keys;
}

TEST(StoreLimits, KeysAndValues) {
    struct Case {
        std::string text;
        bool key_ok;
        bool value_ok;
    };
    const Case cases[] = {
        {"", false, true},
        {"a", true, true},
        {"with space.and-punct[]:", true, true},
        {std::string(255, 'k'), true, false},
        {std::string(256, 'k'), false, false},
        {std::string(91, 'v'), true, true},
        {std::string(92, 'v'), true, false},
        {"a=b", false, true},
        {"tab\there", false, false},
        {"new\nline", false, false},
        {"del\x7f", false, false},
        {std::string("nul\0in", 6), false, false},
        {"caf\xc3\xa9", true, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kr::IsValidKey(c.text), c.key_ok) << "key [" << c.text << "]";
        EXPECT_EQ(kr::IsValidValue(c.text), c.value_ok) << "value [" << c.text << "]";
    }
}

TEST(ParseStore, SplitsLinesAtTheFirstEquals) {
    const std::string text = "a=1\nb=x=y\nc=\n";
    std::vector<Entry> entries;
    ParseError err{};
    ASSERT_TRUE(kr::ParseStore(text, &entries, &err));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].key, "b");
    EXPECT_EQ(entries[1].value, "x=y");
    EXPECT_EQ(entries[2].value, "");
    EXPECT_EQ(text.substr(entries[1].begin, entries[1].end - entries[1].begin), "b=x=y\n");

    ASSERT_TRUE(kr::ParseStore("", &entries, &err));
    EXPECT_TRUE(entries.empty());
}

TEST(ParseStore, OrdersKeysByUnsignedBytes) {
    // Bytes above 0x7f sort after ASCII; a signed comparison would refuse this store.
    std::vector<Entry> entries;
    ParseError err{};
    EXPECT_TRUE(kr::ParseStore("a=1\na.b=2\nz=3\n\xc3\xa9=4\n", &entries, &err));
    EXPECT_FALSE(kr::ParseStore("\xc3\xa9=4\nz=3\n", &entries, &err));
}

TEST(ParseStore, RefusesDamagedText) {
    struct Case {
        std::string text;
        unsigned line;
        std::string what;
    };
    const Case cases[] = {
        {"a=1\nb=2", 2, "last line is not complete"},
        {"a=1\nb\n", 2, "no '=' after the key"},
        {"=1\n", 1, "empty key"},
        {std::string(256, 'k') + "=1\n", 1, "key too long"},
        {"a=" + std::string(92, 'v') + "\n", 1, "value too long"},
        {"a=1\r\n", 1, "control character"},
        {std::string("a=\0\n", 4), 1, "control character"},
        {"a\tb=1\n", 1, "control character"},
        {"a=1\nb=2\nb=3\n", 3, "duplicate key"},
        {"b=1\na=2\n", 2, "keys out of order"},
        {"\n", 1, "no '=' after the key"},
        {std::string(kr::kStoreSizeMax + 1, 'x'), 0, "larger than the service ever writes"},
    };
    for (const Case &c : cases) {
        std::vector<Entry> entries;
        ParseError err{};
        EXPECT_FALSE(kr::ParseStore(c.text, &entries, &err)) << c.what;
        EXPECT_EQ(err.line, c.line) << c.what;
        EXPECT_EQ(std::string(err.what), c.what);
    }
}

TEST(WithProperty, ReplacesOrInsertsInOrder) {
    struct Case {
        std::string before;
        std::string key;
        std::string value;
        std::string after;
    };
    const Case cases[] = {
        {"", "k", "v", "k=v\n"},
        {"b=2\nc=3\n", "a", "1", "a=1\nb=2\nc=3\n"},
        {"a=1\nc=3\n", "b", "2", "a=1\nb=2\nc=3\n"},
        {"a=1\nb=2\n", "c", "3", "a=1\nb=2\nc=3\n"},
        {"a=1\nb=2\nc=3\n", "b", "two", "a=1\nb=two\nc=3\n"},
        {"a=1\nb=2\n", "a", "", "a=\nb=2\n"},
        {"a=1\n", "a.b", "2", "a=1\na.b=2\n"},
    };
    for (const Case &c : cases) {
        std::vector<Entry> entries;
        ParseError err{};
        ASSERT_TRUE(kr::ParseStore(c.before, &entries, &err));
        const std::string after = kr::WithProperty(c.before, entries, c.key, c.value);
        EXPECT_EQ(after, c.after) << "set " << c.key << " in [" << c.before << "]";
        EXPECT_TRUE(kr::ParseStore(after, &entries, &err)) << after;
    }
}

TEST(LowerBound, FindsKeysAndGaps) {
    std::vector<Entry> entries;
    ParseError err{};
    ASSERT_TRUE(kr::ParseStore("b=1\nd=2\n", &entries, &err));
    EXPECT_EQ(kr::LowerBound(entries, "a"), 0u);
    EXPECT_EQ(kr::LowerBound(entries, "b"), 0u);
    EXPECT_EQ(kr::LowerBound(entries, "c"), 1u);
    EXPECT_EQ(kr::LowerBound(entries, "e"), 2u);
    EXPECT_EQ(Keys(entries), (std::vector<std::string>{"b", "d"}));
}

}  // namespace
