// Sleeps, clocks, stopwatches and date texts. The millisecond values are 32 bits wide on
// purpose: they wrap about every 49.7 days and are meant for differences, which stay right across
// the wrap.
#include "pub_time.h"
#include "pub_internal.h"

#include <cstdio>
#include <cstring>
#include <sys/time.h>

namespace {

struct MsBaseline {
    bool taken;
    uint32_t value;
};

struct UsBaseline {
    bool taken;
    int64_t value;
};

MsBaseline g_msBaseline = {false, 0};
UsBaseline g_usBaseline = {false, 0};

bool wallMs(uint32_t *ms)
{
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0)
        return false;
    *ms = static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec) / 1000u;
    return true;
}

bool wallUs(int64_t *us)
{
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0)
        return false;
    *us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    return true;
}

enum class Precision { Minute, Second };

time_t parseDate(const char *text, Precision precision)
{
    if (text == nullptr)
        return 0;
    const bool slash = std::strchr(text, '/') != nullptr;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int want;
    int got;
    if (precision == Precision::Minute) {
        want = 5;
        got = std::sscanf(text, slash ? "%d/%d/%d %d:%d" : "%d-%d-%d %d:%d", &year, &month, &day,
                          &hour, &minute);
    } else {
        want = 6;
        got = std::sscanf(text, slash ? "%d/%d/%d %d:%d:%d" : "%d-%d-%d %d:%d:%d", &year, &month,
                          &day, &hour, &minute, &second);
    }
    // A text that names no full date and time gives mktime's own "no such time" rather than
    // a time made of fields that were never given.
    if (got != want)
        return static_cast<time_t>(-1);

    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // The text is a wall-clock reading: let mktime decide whether summer time applied then.
    fields.tm_isdst = -1;
    return mktime(&fields);
}

} // namespace

extern "C" struct timespec Pub_timeSpecFromMs(uint32_t ms)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000u);
    ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    return ts;
}

extern "C" int Pub_timeSleepMs(uint32_t ms)
{
    timespec ts = Pub_timeSpecFromMs(ms);
    return nanosleep(&ts, nullptr);
}

extern "C" uint32_t Pub_timeGetMs(void)
{
    uint32_t ms = 0;
    wallMs(&ms);
    return ms;
}

extern "C" uint32_t Pub_timeElapsedMs(void)
{
    if (!g_msBaseline.taken) {
        g_msBaseline.taken = true;
        if (!wallMs(&g_msBaseline.value))
            return 0;
    }
    uint32_t now = 0;
    if (!wallMs(&now))
        return 0;
    return now - g_msBaseline.value;
}

extern "C" int64_t Pub_timeElapsedUs(void)
{
    if (!g_usBaseline.taken) {
        g_usBaseline.taken = true;
        if (!wallUs(&g_usBaseline.value))
            return 0;
    }
    int64_t now = 0;
    if (!wallUs(&now))
        return 0;
    return now - g_usBaseline.value;
}

extern "C" void Pub_timeElapsedReset(void)
{
    g_msBaseline.taken = false;
    g_usBaseline.taken = false;
}

extern "C" int64_t Pub_timeMonoMs(void)
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

extern "C" int64_t Pub_timeDistanceMs(uint32_t now, int32_t start)
{
    // The 32-bit difference is right across the wrap for distances below 2^31 ms.
    const int32_t diff = static_cast<int32_t>(now - static_cast<uint32_t>(start));
    const int64_t wide = diff;
    return wide < 0 ? -wide : wide;
}

extern "C" int64_t Pub_timeMonoDiffMs(int32_t start)
{
    return Pub_timeDistanceMs(static_cast<uint32_t>(Pub_timeMonoMs()), start);
}

extern "C" int Pub_timeFmtCompactAt(char *buf, time_t t)
{
    if (buf == nullptr)
        return -1;
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr)
        return -1;
    // The caller's buffer holds 15 bytes: snprintf keeps even an impossible year inside it.
    const int n = std::snprintf(buf, 15, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return n == 14 ? 0 : -1;
}

extern "C" int Pub_timeFmtLocalAt(char *buf, time_t t, long usec)
{
    if (buf == nullptr)
        return -1;
    // localtime_r, unlike localtime and mktime, need not look at TZ again: without tzset a zone
    // set at run time would show in the parsers' results but not here.
    tzset();
    tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return -1;
    const int n = std::snprintf(buf, 24, "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec,
                                static_cast<int>(usec / 1000 % 1000));
    return n == 23 ? 0 : -1;
}

extern "C" int Pub_timeFmtCompact(char *buf)
{
    if (buf == nullptr)
        return -1;
    return Pub_timeFmtCompactAt(buf, time(nullptr));
}

extern "C" int Pub_timeFmtLocal(char *buf)
{
    if (buf == nullptr)
        return -1;
    // Date and milliseconds come from two readings; a second boundary between them can pair a
    // date with the milliseconds of the next second.
    const time_t now = time(nullptr);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return Pub_timeFmtLocalAt(buf, now, tv.tv_usec);
}

extern "C" time_t Pub_timeParseMin(const char *text) { return parseDate(text, Precision::Minute); }

extern "C" time_t Pub_timeParseSec(const char *text) { return parseDate(text, Precision::Second); }
