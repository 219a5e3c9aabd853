// Time texts against fixed times in a fixed zone; the system clock is only ever read.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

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
        // A "/" anywhere picks the slash form, which cannot read this dash date.
        {"2021-03-04 05:06/07", true, -1},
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

TEST(PubTime, StopwatchesMeasureFromTheirFirstCall)
{
    Pub_timeElapsedReset();
    const uint32_t firstMs = Pub_timeElapsedMs();
    const int64_t firstUs = Pub_timeElapsedUs();
    EXPECT_LT(firstMs, 1000u);
    EXPECT_GE(firstUs, 0);
    EXPECT_LT(firstUs, 1000000);

    ASSERT_EQ(0, Pub_timeSleepMs(30));
    EXPECT_GE(Pub_timeElapsedMs(), 30u);
    EXPECT_GE(Pub_timeElapsedUs(), 30000);

    Pub_timeElapsedReset();
    EXPECT_LT(Pub_timeElapsedMs(), 30u);
    EXPECT_LT(Pub_timeElapsedUs(), 30000);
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
