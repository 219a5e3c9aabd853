#include "store_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using kr::Entry;
using kr::ParseReport;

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
    // Every text is tried both as a key and as a value. A key has 1 to 255 bytes and no '='; a
    // value has 0 to 91 and may hold '='. Control characters, 0x7f among them, are refused in
    // both, while bytes above 0x7f pass. The text with a zero byte needs its length given, or it
    // would end at "nul".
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

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order in which ParseStore returned the entries, so comparing the result also checks
// the sorting.
Pairs Parsed(std::string_view text, ParseReport *report) {
    std::vector<Entry> entries;
    kr::ParseStore(text, &entries, report);
    Pairs pairs;
    for (const Entry &e : entries) pairs.emplace_back(e.key, e.value);
    return pairs;
}

TEST(ParseStore, SplitsLinesAtTheFirstEquals) {
    const std::string text = "a=1\nb=x=y\nc=\n";
    std::vector<Entry> entries;
    ParseReport report;
    kr::ParseStore(text, &entries, &report);
    EXPECT_TRUE(report.Clean());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].key, "b");
    EXPECT_EQ(entries[1].value, "x=y");
    EXPECT_EQ(entries[2].value, "");
    // begin and end enclose the whole line with its line feed. The first line takes 4 bytes, so
    // this entry spans bytes 4 to 10, the end not included.
    EXPECT_EQ(text.substr(entries[1].begin, entries[1].end - entries[1].begin), "b=x=y\n");

    // The same entries and report are used again: ParseStore starts both afresh and does not add
    // to what they held.
    kr::ParseStore("", &entries, &report);
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(report.Clean());
}

TEST(ParseStore, OrdersKeysByUnsignedBytes) {
    // Bytes above 0x7f sort after ASCII; a signed comparison would find this store out of order.
    ParseReport report;
    Parsed("a=1\na.b=2\nz=3\n\xc3\xa9=4\n", &report);
    EXPECT_TRUE(report.Clean());
    EXPECT_EQ(Parsed("\xc3\xa9=4\nz=3\n", &report), (Pairs{{"z", "3"}, {"\xc3\xa9", "4"}}));
    EXPECT_EQ(report.irregular, 1u);
    // Long keys are compared several bytes at a time: the first byte that differs decides,
    // wherever it falls in a word, and a key comes before the longer ones it begins.
    const std::string base = "persist.ab.cdefgh";
    for (std::size_t at = 0; at <= base.size(); ++at) {
        SCOPED_TRACE("keys differ at byte " + std::to_string(at));
        const std::string low = base.substr(0, at) + "a" + base.substr(std::min(at + 1, base.size()));
        const std::string high = base.substr(0, at) + "\xc3" + base.substr(std::min(at + 1, base.size()));
        const std::string shorter = base.substr(0, at);
        // A later byte that differs the other way, in the same word: only the first one counts.
        std::string low_then_high = low;
        if (at + 1 < low.size()) low_then_high[at + 1] = '\xff';
        std::vector<Entry> entries;
        const std::string ordered =
            (shorter.empty() ? "" : shorter + "=0\n") + low_then_high + "=1\n" + high + "=2\n";
        kr::ParseStore(ordered, &entries, &report);
        EXPECT_TRUE(report.Clean()) << report.what;
        kr::ParseStore(high + "=2\n" + low + "=1\n", &entries, &report);
        EXPECT_EQ(report.irregular, 1u);
        if (!shorter.empty()) {
            kr::ParseStore(low + "=1\n" + shorter + "=0\n", &entries, &report);
            EXPECT_EQ(report.irregular, 1u);
        }
    }
}

// A hand-edited store: everything that holds a property is read, the rest is left out, and the
// first fault is named.
TEST(ParseStore, ReadsWhatItCanOfAnIrregularStore) {
    struct Case {
        std::string text;
        Pairs pairs;
        unsigned skipped;
        unsigned irregular;
        unsigned line;
        std::string what;
    };
    const Case cases[] = {
        {"a=1\nb=2", {{"a", "1"}, {"b", "2"}}, 0, 1, 2, "no line feed at the end"},
        {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, 0, 2, 1, "CR LF line end"},
        {"a=1\nc=3\nb=2\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, 0, 1, 3, "keys out of order"},
        // The line added last is the one meant.
        {"a=1\nb=2\nb=3\n", {{"a", "1"}, {"b", "3"}}, 0, 1, 3, "duplicate key"},
        {"b=2\na=1\nb=9\na=0\n", {{"a", "0"}, {"b", "9"}}, 0, 2, 2, "keys out of order"},
        {"a=1\n\nb=2\n", {{"a", "1"}, {"b", "2"}}, 0, 1, 2, "blank line"},
        {"a=1\nb\nc=3\n", {{"a", "1"}, {"c", "3"}}, 1, 0, 2, "no '=' after the key"},
        {"=1\nb=2\n", {{"b", "2"}}, 1, 0, 1, "empty key"},
        {std::string(256, 'k') + "=1\nb=2\n", {{"b", "2"}}, 1, 0, 1, "key too long"},
        {"a=" + std::string(92, 'v') + "\nb=2\n", {{"b", "2"}}, 1, 0, 1, "value too long"},
        {"a=1\rx\nb=2\n", {{"b", "2"}}, 1, 0, 1, "control character"},
        {std::string("a=\0\nb=2\n", 8), {{"b", "2"}}, 1, 0, 1, "control character"},
        {"a\tb=1\n", {}, 1, 0, 1, "control character"},
        {"z=1\nbad\na=2", {{"a", "2"}, {"z", "1"}}, 1, 2, 2, "no '=' after the key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("[" + c.text.substr(0, 40) + "]");
        ParseReport report;
        EXPECT_EQ(Parsed(c.text, &report), c.pairs);
        EXPECT_EQ(report.skipped, c.skipped);
        EXPECT_EQ(report.irregular, c.irregular);
        EXPECT_EQ(report.line, c.line);
        // A null what is replaced first, since a std::string must not be built from a null
        // pointer.
        EXPECT_EQ(std::string(report.what != nullptr ? report.what : "(none)"), c.what);
        EXPECT_FALSE(report.Clean());
    }
}

TEST(ParseStore, OversizedTextIsReadUpToItsLastWholeLineWithinTheLimit) {
    // Lines of 16 bytes: the limit falls on a line boundary, and a further line is cut by it.
    std::string text;
    for (std::size_t i = 0; text.size() < kr::kStoreSizeMax; ++i) {
        // 16 bytes of text and the terminator. The zero-padded number keeps the keys in order, so
        // size is the one thing this store could be faulted for.
        char line[17];
        std::snprintf(line, sizeof line, "k%08zu=vvvvv\n", i);
        text += line;
    }
    ASSERT_EQ(text.size(), kr::kStoreSizeMax);
    ParseReport report;
    std::vector<Entry> entries;
    kr::ParseStore(text, &entries, &report);
    EXPECT_TRUE(report.Clean()) << "a store of exactly the limit is whole";
    const std::size_t whole = entries.size();

    text += "zzzzzzzzz=cut\n";
    kr::ParseStore(text, &entries, &report);
    EXPECT_EQ(entries.size(), whole);
    EXPECT_EQ(report.skipped, 1u);
    EXPECT_EQ(report.line, 0u);
    EXPECT_EQ(std::string(report.what), "larger than the service ever writes");
}

TEST(StoreText, WritesTheEntriesInTheServicesForm) {
    ParseReport report;
    std::vector<Entry> entries;
    // Holds four faults at once: a CR LF line end, keys out of order, a duplicate key and no final
    // line feed. None of them may survive in the text written from the entries.
    kr::ParseStore("b=2\r\na=1\nb=3\nc=", &entries, &report);
    const std::string text = kr::StoreText(entries);
    EXPECT_EQ(text, "a=1\nb=3\nc=\n");
    kr::ParseStore(text, &entries, &report);
    EXPECT_TRUE(report.Clean());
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
        ParseReport report;
        kr::ParseStore(c.before, &entries, &report);
        // WithProperty is tried only on regular text, together with the entries parsed from that
        // very text.
        ASSERT_TRUE(report.Clean());
        const std::string after = kr::WithProperty(c.before, entries, c.key, c.value);
        EXPECT_EQ(after, c.after) << "set " << c.key << " in [" << c.before << "]";
        kr::ParseStore(after, &entries, &report);
        EXPECT_TRUE(report.Clean()) << after;
    }
}

// The result is the index of the first key not less than the one sought: "c" falls between b and d
// and gives 1, "e" gives 2, the number of entries. "a" and "b" both give 0, so a caller has to
// compare the key found there to know whether it is set.
TEST(LowerBound, FindsKeysAndGaps) {
    std::vector<Entry> entries;
    ParseReport report;
    kr::ParseStore("b=1\nd=2\n", &entries, &report);
    EXPECT_EQ(kr::LowerBound(entries, "a"), 0u);
    EXPECT_EQ(kr::LowerBound(entries, "b"), 0u);
    EXPECT_EQ(kr::LowerBound(entries, "c"), 1u);
    EXPECT_EQ(kr::LowerBound(entries, "e"), 2u);
    EXPECT_EQ(Keys(entries), (std::vector<std::string>{"b", "d"}));
}

// The reader goes through a line many bytes at a time: a control character or an '=' must be
// seen wherever it falls, next to the line's start, its end or the edge of any word.
TEST(ParseStore, SeesEveryControlCharacterAndEqualsWhereverItFalls) {
    for (const char odd : {'\x01', '\t', '\x1f', '\x7f', '\r', '\0'}) {
        // A CR as the last byte is a CR LF line end, taken.
        for (std::size_t at = 0; at < (odd == '\r' ? 39u : 40u); ++at) {
            SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(odd)) + " at " +
                         std::to_string(at));
            std::string line = "k=" + std::string(40, 'v');
            line[2 + at] = odd;
            // Between two lines, and last, where the text's end comes close.
            for (const std::string &after : {std::string("zafter=2\n"), std::string()}) {
                const std::string text = "before=1\n" + line + "\n" + after;
                std::vector<Entry> entries;
                ParseReport report;
                kr::ParseStore(text, &entries, &report);
                EXPECT_EQ(Keys(entries).front(), "before");
                EXPECT_EQ(entries.size(), after.empty() ? 1u : 2u);
                EXPECT_EQ(report.skipped, 1u);
                EXPECT_EQ(report.line, 2u);
            }
        }
    }
    for (std::size_t at = 1; at < 40; ++at) {
        SCOPED_TRACE("'=' at " + std::to_string(at));
        std::string line(41, 'k');
        line[at] = '=';
        line[at + 1 + (40 - at) / 2] = '=';  // a second one belongs to the value
        const std::string text = line + "\n";
        std::vector<Entry> entries;
        ParseReport report;
        kr::ParseStore(text, &entries, &report);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].key, line.substr(0, at));
        EXPECT_EQ(entries[0].value, line.substr(at + 1));
        EXPECT_TRUE(report.Clean());
    }
    // The '=' of the next line, within the same few bytes, is not this line's.
    for (std::size_t length = 1; length < 20; ++length) {
        SCOPED_TRACE("a line of " + std::to_string(length) + " bytes without '='");
        const std::string text = std::string(length, 'n') + "\nk=v\n";
        std::vector<Entry> entries;
        ParseReport report;
        kr::ParseStore(text, &entries, &report);
        EXPECT_EQ(Keys(entries), (std::vector<std::string>{"k"}));
        EXPECT_EQ(report.skipped, 1u);
    }
}

// What a call about one key reads of a store: the entry LowerBound would find in the whole parse.
TEST(FindInStore, GivesTheEntryOfTheKeyOrTheNextOne) {
    const std::string text = "b=1\nd=2\nf=3\n";
    std::vector<Entry> all;
    ParseReport report;
    kr::ParseStore(text, &all, &report);
    for (const char *key : {"a", "b", "c", "d", "e", "f", "g", "b.long"}) {
        SCOPED_TRACE(key);
        std::vector<Entry> near;
        ASSERT_TRUE(kr::FindInStore(text, key, &near, &report));
        const std::size_t i = kr::LowerBound(all, key);
        if (i == all.size()) {
            EXPECT_TRUE(near.empty());
            continue;
        }
        ASSERT_EQ(near.size(), 1u);
        EXPECT_EQ(near[0].key, all[i].key);
        EXPECT_EQ(near[0].value, all[i].value);
        EXPECT_EQ(near[0].begin, all[i].begin);
        EXPECT_EQ(near[0].end, all[i].end);
        EXPECT_EQ(kr::WithProperty(text, near, key, "new"), kr::WithProperty(text, all, key, "new"));
    }
    // A store not in the service's form is for the whole parse to read.
    for (const char *irregular : {"d=2\nb=1\n", "b=1\r\n", "b=1\nb=2\n", "b=1", "b=1\n\n", "x\n"}) {
        SCOPED_TRACE(irregular);
        std::vector<Entry> near;
        EXPECT_FALSE(kr::FindInStore(irregular, "b", &near, &report));
        EXPECT_FALSE(report.Clean());
    }
}

}  // namespace
