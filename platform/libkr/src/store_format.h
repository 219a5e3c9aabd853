// The text form of the property store: one "key=value\n" line per property, keys in strictly
// ascending byte order. The order makes a duplicate key impossible to miss and lets an update
// splice its line in without rewriting anything but the file as a whole.
//
// A store edited by hand may stray from that form. The reader keeps every line it can make sense
// of and leaves out only the ones it cannot; the writer then puts the whole original aside before
// it writes the store in the service's own form again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

constexpr std::size_t kKeyLenMax = 255;
constexpr std::size_t kValueLenMax = 91;
// A store this large is not one the service wrote (10,000 of the longest properties stay below
// 3.5 MiB); refusing it keeps a stray file from exhausting the device's memory. The writer never
// makes a store larger than this, so that the reader always takes what the writer wrote.
constexpr std::size_t kStoreSizeMax = 16u * 1024u * 1024u;

bool IsValidKey(std::string_view key);
bool IsValidValue(std::string_view value);

// One property of a parsed store; the views point into the store text, and [begin, end) is the
// whole line with its newline (meaningful only for a store in the service's form).
struct Entry {
    std::string_view key;
    std::string_view value;
    std::size_t begin;
    std::size_t end;
};

// What the reader found beside the properties.
struct ParseReport {
    unsigned skipped = 0;    // lines that could not be understood, left out
    unsigned irregular = 0;  // lines taken, but not as the service writes them
    unsigned line = 0;       // 1-based line of the first fault; 0 when it is the text as a whole
    const char *what = nullptr;  // a constant phrase naming the first fault
    bool Clean() const { return skipped == 0 && irregular == 0; }
};

// Splits a store text into its entries, in ascending key order and one per key. A line is taken
// when it holds a valid key and value; a CR before its line feed, a missing line feed at the end,
// blank lines, keys out of order and duplicate keys (the later line wins) are all taken and
// counted as irregular. Any other line is left out and counted as skipped. A text larger than
// kStoreSizeMax is read up to the last whole line within the limit, and the rest is skipped.
void ParseStore(std::string_view text, std::vector<Entry> *out, ParseReport *report);

// The parse for one key, without a list of every entry: when text is in the service's form,
// *out holds only the entry of key or, without it, of the first key above it (none when every
// key is below it), which is all that LowerBound and UpdateFor need of the entries. False, with
// report saying why, when text is not in that form: ParseStore is then the way to read it.
bool FindInStore(std::string_view text, std::string_view key, std::vector<Entry> *out,
                 ParseReport *report);

// The entries in the service's own form.
std::string StoreText(const std::vector<Entry> &entries);

// Index of the first entry whose key is not below key (entries.size() when there is none).
std::size_t LowerBound(const std::vector<Entry> &entries, std::string_view key);

// The store text with key set to value, as three pieces to be written one after the other: the
// text before the key's line, the key's new line, and the text after it (the old line left out,
// or a new line put in order). The views point into text; text must be in the service's form
// and entries its clean parse.
struct Update {
    std::string_view before;
    std::string line;
    std::string_view after;
    std::size_t size() const { return before.size() + line.size() + after.size(); }
};
Update UpdateFor(std::string_view text, const std::vector<Entry> &entries, std::string_view key,
                 std::string_view value);

// The same update as one text.
std::string WithProperty(std::string_view text, const std::vector<Entry> &entries,
                         std::string_view key, std::string_view value);

}  // namespace kr
