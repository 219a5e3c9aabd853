#include "store_format.h"

#include <algorithm>

namespace kr {
namespace {

bool IsControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), IsControl);
}

}  // namespace

bool IsValidKey(std::string_view key) {
    return !key.empty() && key.size() <= kKeyLenMax && !HasControl(key) &&
           key.find('=') == std::string_view::npos;
}

bool IsValidValue(std::string_view value) {
    return value.size() <= kValueLenMax && !HasControl(value);
}

bool ParseStore(std::string_view text, std::vector<Entry> *out, ParseError *err) {
    out->clear();
    if (text.size() > kStoreSizeMax) {
        *err = {0, "larger than the service ever writes"};
        return false;
    }
    std::size_t pos = 0;
    unsigned line = 0;
    while (pos < text.size()) {
        ++line;
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            *err = {line, "last line is not complete"};
            return false;
        }
        const std::string_view body = text.substr(pos, nl - pos);
        const std::size_t eq = body.find('=');
        if (eq == std::string_view::npos) {
            *err = {line, "no '=' after the key"};
            return false;
        }
        const std::string_view key = body.substr(0, eq);
        const std::string_view value = body.substr(eq + 1);
        if (key.empty()) {
            *err = {line, "empty key"};
            return false;
        }
        if (key.size() > kKeyLenMax) {
            *err = {line, "key too long"};
            return false;
        }
        if (value.size() > kValueLenMax) {
            *err = {line, "value too long"};
            return false;
        }
        if (HasControl(key) || HasControl(value)) {
            *err = {line, "control character"};
            return false;
        }
        if (!out->empty() && !(out->back().key < key)) {
            *err = {line, out->back().key == key ? "duplicate key" : "keys out of order"};
            return false;
        }
        out->push_back({key, value, pos, nl + 1});
        pos = nl + 1;
    }
    return true;
}

std::size_t LowerBound(const std::vector<Entry> &entries, std::string_view key) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                     [](const Entry &e, std::string_view k) { return e.key < k; });
    return static_cast<std::size_t>(it - entries.begin());
}

std::string WithProperty(std::string_view text, const std::vector<Entry> &entries,
                         std::string_view key, std::string_view value) {
    const std::size_t i = LowerBound(entries, key);
    const bool replace = i < entries.size() && entries[i].key == key;
    const std::size_t cut = i < entries.size() ? entries[i].begin : text.size();
    const std::size_t resume = replace ? entries[i].end : cut;

    std::string next;
    next.reserve(text.size() - (resume - cut) + key.size() + value.size() + 2);
    next.append(text.substr(0, cut));
    next.append(key);
    next.push_back('=');
    next.append(value);
    next.push_back('\n');
    next.append(text.substr(resume));
    return next;
}

}  // namespace kr
