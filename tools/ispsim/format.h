#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace ispsim {

// printf into a string, of whatever length the text takes.
inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&out[0], out.size() + 1, f, again);
    va_end(again);
    return out;
}

} // namespace ispsim
