// The text form of the property store: one "key=value\n" line per property, keys in strictly
// ascending byte order. The order makes a duplicate key impossible to miss and lets an update
// splice its line in without rewriting anything but the file as a whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

constexpr std::size_t kKeyLenMax = 255;
constexpr std::size_t kValueLenMax = 91;
// A store this large is not one the service wrote (10,000 of the longest properties stay below
// 3.5 MiB); refusing it keeps a stray file from exhausting the device's memory.
constexpr std::size_t kStoreSizeMax = 16u * 1024u * 1024u;

bool IsValidKey(std::string_view key);
bool IsValidValue(std::string_view value);

// One property of a parsed store; the views point into the store text, and [begin, end) is the
// whole line with its newline.
struct Entry {
    std::string_view key;
    std::string_view value;
    std::size_t begin;
    std::size_t end;
};

struct ParseError {
    unsigned line;     // 1-based; 0 when the text as a whole is refused
    const char *what;  // a constant phrase naming the fault
};

// Splits a store text into its entries. On the first bad line it returns false, leaves out
// holding the entries before it, and fills err.
bool ParseStore(std::string_view text, std::vector<Entry> *out, ParseError *err);

// Index of the first entry whose key is not below key (entries.size() when there is none).
std::size_t LowerBound(const std::vector<Entry> &entries, std::string_view key);

// The store text with key set to value: the key's line replaced, or a new line put in order.
std::string WithProperty(std::string_view text, const std::vector<Entry> &entries,
                         std::string_view key, std::string_view value);

}  // namespace kr
