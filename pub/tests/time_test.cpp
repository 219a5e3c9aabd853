// Time texts against fixed times in a fixed zone; the system clock is only ever read.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

#include "pub_internal.h"
#include "pub_time.h"

namespace {

// 2021-03-04 05:06:07 UTC.
constexpr time_t kFixed = 1614834367;

// Sets TZ for one test and puts the old value back.
class Zone {
public:
    explicit Zone(const char *tz)
    {
        const char *old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    Zone(const Zone &) = delete;
    Zone &operator=(const Zone &) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

} // namespace

TEST(PubTime, SleepSplitsMillisecondsIntoSecondsAndNanoseconds)
{
    struct Case {
        uint32_t ms;
        time_t sec;
        long nsec;
    };
    const Case cases[] = {
        {0, 0, 0}, {999, 0, 999000000}, {1000, 1, 0}, {1500, 1, 500000000},
        {UINT32_MAX, 4294967, 295000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        timespec ts = Pub_timeSpecFromMs(c.ms);
        EXPECT_EQ(c.sec, ts.tv_sec);
        EXPECT_EQ(c.nsec, ts.tv_nsec);
    }
    EXPECT_EQ(0, Pub_timeSleepMs(1));
}

TEST(PubTime, CompactTextIsUtc)
{
    Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(0, Pub_timeFmtCompactAt(buf, kFixed));
    EXPECT_STREQ("20210304050607", buf);
    EXPECT_EQ('#', buf[15]);
    EXPECT_EQ(0, Pub_timeFmtCompact(buf));
    EXPECT_EQ(14u, std::strlen(buf));
    EXPECT_EQ(-1, Pub_timeFmtCompact(nullptr));
}

TEST(PubTime, LocalTextHasMilliseconds)
{
    Zone zone("UTC0");
    char buf[25];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(0, Pub_timeFmtLocalAt(buf, kFixed, 42517));
    EXPECT_STREQ("2021-03-04 05:06:07.042", buf);
    EXPECT_EQ('#', buf[24]);
    ASSERT_EQ(0, Pub_timeFmtLocalAt(buf, kFixed, 999999));
    EXPECT_STREQ("2021-03-04 05:06:07.999", buf);
    EXPECT_EQ(0, Pub_timeFmtLocal(buf));
    EXPECT_EQ(23u, std::strlen(buf));
    EXPECT_EQ(-1, Pub_timeFmtLocal(nullptr));

    Zone east("JST-9");
    ASSERT_EQ(0, Pub_timeFmtLocalAt(buf, kFixed, 0));
    EXPECT_STREQ("2021-03-04 14:06:07.000", buf);
}

// A zone set at run time, without tzset: the parsers take it (mktime reads TZ), and the local
// text must show the same zone.
TEST(PubTime, LocalTextFollowsAZoneChangedAtRunTime)
{
    Zone zone("UTC0");
    char buf[24];
    ASSERT_EQ(0, Pub_timeFmtLocalAt(buf, kFixed, 0));
    EXPECT_STREQ("2021-03-04 05:06:07.000", buf);

    setenv("TZ", "JST-9", 1);
    EXPECT_EQ(kFixed, Pub_timeParseSec("2021-03-04 14:06:07"));
    ASSERT_EQ(0, Pub_timeFmtLocalAt(buf, kFixed, 0));
    EXPECT_STREQ("2021-03-04 14:06:07.000", buf);

    // The text of now, read back by the parser, is now.
    setenv("TZ", "EST5", 1);
    ASSERT_EQ(0, Pub_timeFmtLocal(buf));
    buf[19] = '\0'; // the parser takes whole seconds
    const time_t now = time(nullptr);
    const time_t parsed = Pub_timeParseSec(buf);
    EXPECT_LE(std::labs(static_cast<long>(parsed - now)), 2L) << buf;
}

TEST(PubTime, ParsersTakeSlashAndDashDatesAsLocalTime)
{
    Zone zone("UTC0");
    struct Case {
        const char *text;
        bool seconds;
        time_t want;
    };
    const Case cases[] = {
        {"2021/03/04 05:06:07", true, kFixed},
        {"2021-03-04 05:06:07", true, kFixed},
        {"2021-3-4 5:6:7", true, kFixed},
        {"2021-03-04 05:06", false, kFixed - 7},
        {"2021/03/04 05:06", false, kFixed - 7},
        // A day past the month's end is the next month's.
        {"2021-02-32 05:06:07", true, kFixed},
        // A "/" anywhere picks the slash form, which cannot read this dash date; the dash form
        // would have read its first five fields.
        {"2021-03-04 05:06/07", true, -1},
        {"2021-03-04 05:06/07", false, -1},
        // Fields missing: no time is made up from them.
        {"2021-03-04", true, -1},
        {"2021-03-04 05", false, -1},
        {"", false, -1},
        {"yesterday", true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.want, c.seconds ? Pub_timeParseSec(c.text) : Pub_timeParseMin(c.text));
    }
    EXPECT_EQ(0, Pub_timeParseSec(nullptr));
    EXPECT_EQ(0, Pub_timeParseMin(nullptr));
}

TEST(PubTime, ParsersApplySummerTimeWhereItHolds)
{
    Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Winter: one hour ahead of UTC; summer: two.
    EXPECT_EQ(kFixed, Pub_timeParseSec("2021-03-04 06:06:07"));
    EXPECT_EQ(1625133600, Pub_timeParseSec("2021-07-01 12:00:00"));
    EXPECT_EQ(1625133600, Pub_timeParseMin("2021/07/01 12:00"));
}

TEST(PubTime, MonotonicDistanceIsSymmetricAndSurvivesTheWrap)
{
    struct Case {
        uint32_t now;
        int32_t start;
        int64_t want;
    };
    const Case cases[] = {
        {5000, 3000, 2000},
        {3000, 5000, 2000},
        {5, static_cast<int32_t>(0xFFFFFFFBu), 10}, // the reading wrapped after the start
        {0xFFFFFFFBu, 5, 10},
        {0x80000000u, 0, 0x80000000LL}, // the farthest a 32-bit difference reaches
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " - " << c.start);
        EXPECT_EQ(c.want, Pub_timeDistanceMs(c.now, c.start));
    }

    const int32_t now = static_cast<int32_t>(Pub_timeMonoMs());
    const int64_t before = Pub_timeMonoDiffMs(now - 100000);
    const int64_t after = Pub_timeMonoDiffMs(now + 100000);
    // Both lie 100 s away, give or take the time between the readings.
    EXPECT_GE(before, 100000);
    EXPECT_LE(after, 100000);
    EXPECT_LT(before - after, 50000);
}

TEST(PubTime, MonotonicMillisecondsReadTheMonotonicClock)
{
    auto monoMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    int64_t last = 0;
    for (int i = 0; i < 1000; ++i) {
        const int64_t before = monoMs();
        const int64_t got = Pub_timeMonoMs();
        const int64_t after = monoMs();
        ASSERT_LE(before, got);
        ASSERT_LE(got, after);
        ASSERT_LE(last, got) << "went back at reading " << i;
        last = got;
    }
}

TEST(PubTime, StopwatchesMeasureFromTheirFirstCall)
{
    // A first reading is bounded by the time the readings took, measured around them on the
    // stopwatches' own clock: a busy machine may hold the calls up, and the bound grows with it.
    auto wallUs = [] {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    };
    struct Readings {
        uint32_t ms;
        int64_t us;
        int64_t tookUs;
    };
    auto read = [&] {
        const int64_t before = wallUs();
        Readings r{Pub_timeElapsedMs(), Pub_timeElapsedUs(), 0};
        r.tookUs = wallUs() - before;
        return r;
    };
    // The millisecond stopwatch counts whole milliseconds of the clock: one more than it took.
    auto expectFirst = [](const Readings &r, const char *when) {
        EXPECT_LE(r.ms, r.tookUs / 1000 + 1) << when;
        EXPECT_GE(r.us, 0) << when;
        EXPECT_LE(r.us, r.tookUs) << when;
    };

    Pub_timeElapsedReset();
    expectFirst(read(), "first calls");

    ASSERT_EQ(0, Pub_timeSleepMs(30));
    const Readings later = read();
    EXPECT_GE(later.ms, 30u);
    EXPECT_GE(later.us, 30000);

    Pub_timeElapsedReset();
    expectFirst(read(), "first calls after a reset");
}

TEST(PubTime, WallMillisecondsFollowTheClock)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const uint32_t expected =
        static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec) / 1000u;
    // A difference, as the value is meant to be used; it wraps every 49.7 days.
    EXPECT_LT(Pub_timeGetMs() - expected, 60000u);
}
