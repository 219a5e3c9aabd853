// Exposure and gain: what a request stages, what the frame notification writes, and what the
// sensor model then applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "driver_harness.h"

namespace sc2335test {
namespace {

using sc2335model::Failure;
using Strings = std::vector<std::string>;

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "%02x", v);
    return s;
}

// The writes the timeline holds, as "W reg=value".
Strings writes() { return timeline_of("W "); }

std::string staged(const CusRegEntry *t, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + hex(t[i].data);
    return s;
}

std::string held(const sc2335model::Sc2335Model &m, std::initializer_list<uint16_t> regs) {
    std::string s;
    for (uint16_t r : regs) s += (s.empty() ? "" : " ") + hex(m.reg(r));
    return s;
}

// One table of requests, in the order they are made on one sensor: the registers they stage, the
// registers the sensor holds after the next frame, and what the sensor model computes from them.
struct Request {
    enum Kind { Exposure, Gain } kind;
    uint32_t value;
    const char *regs;      // exposure: 3e00 3e01 3e02 320e 320f; gain: 3e06 3e07 3e08 3e09
    uint32_t units;        // exposure: units applied
    uint32_t lines;        // exposure: frame length applied
    double effective;      // exposure: us applied; gain: factor applied
};

const Request kRequests[] = {
    // Below the shortest exposure: three units.
    {Request::Exposure, 0, "00 00 30 04 65", 3, 1125, 44.445},
    {Request::Exposure, 10, "00 00 30 04 65", 3, 1125, 44.445},
    {Request::Exposure, 30, "00 00 30 04 65", 3, 1125, 44.445},
    {Request::Exposure, 10000, "00 2a 20 04 65", 674, 1125, 9985.31},
    // The frame stretches only for more than 2240 units.
    {Request::Exposure, 33185, "00 8b f0 04 65", 2239, 1125, 33170.785},
    {Request::Exposure, 33186, "00 8c 00 04 65", 2240, 1125, 33185.6},
    {Request::Exposure, 33201, "00 8c 10 04 66", 2241, 1126, 33200.415},
    {Request::Exposure, 33333, "00 8c 90 04 6a", 2249, 1130, 33318.935},
    {Request::Exposure, 40000, "00 a8 b0 05 4b", 2699, 1355, 39985.685},
    {Request::Exposure, 333333, "05 7e 30 2b f7", 22499, 11255, 333322.685},
    // Beyond the 16-bit unit count the exposure holds at its longest; above 2.1 s a 32-bit
    // product would wrap to a short exposure.
    {Request::Exposure, 970000, "0f fc 20 7f e6", 65474, 32742, 969997.31},
    {Request::Exposure, 1000000, "0f ff f0 80 05", 65535, 32773, 970901.025},
    {Request::Exposure, 10000, "00 2a 20 04 65", 674, 1125, 9985.31},
    {Request::Exposure, 2200000, "0f ff f0 80 05", 65535, 32773, 970901.025},
    {Request::Exposure, 10000, "00 2a 20 04 65", 674, 1125, 9985.31},
    {Request::Exposure, 3000000, "0f ff f0 80 05", 65535, 32773, 970901.025},
    {Request::Exposure, 10000, "00 2a 20 04 65", 674, 1125, 9985.31},
    {Request::Exposure, 0xffffffff, "0f ff f0 80 05", 65535, 32773, 970901.025},

    // Analog gain up to 16256, then digital gain, each range at its two ends.
    {Request::Gain, 0, "00 80 03 40", 0, 0, 1.0},
    {Request::Gain, 1023, "00 80 03 40", 0, 0, 1.0},
    {Request::Gain, 1024, "00 80 03 40", 0, 0, 1.0},
    {Request::Gain, 1500, "00 80 03 5d", 0, 0, 1.453125},
    {Request::Gain, 2047, "00 80 03 7f", 0, 0, 1.984375},
    {Request::Gain, 2048, "00 80 07 40", 0, 0, 2.0},
    {Request::Gain, 4095, "00 80 07 7f", 0, 0, 3.96875},
    {Request::Gain, 4096, "00 80 0f 40", 0, 0, 4.0},
    {Request::Gain, 8191, "00 80 0f 7f", 0, 0, 7.9375},
    {Request::Gain, 8192, "00 80 1f 40", 0, 0, 8.0},
    {Request::Gain, 16256, "00 80 1f 7f", 0, 0, 15.875},
    {Request::Gain, 16257, "00 80 1f 7f", 0, 0, 15.875},
    {Request::Gain, 20000, "00 9d 1f 7f", 0, 0, 15.875 * 157 / 128},
    {Request::Gain, 32511, "00 ff 1f 7f", 0, 0, 15.875 * 255 / 128},
    {Request::Gain, 32512, "01 80 1f 7f", 0, 0, 31.75},
    {Request::Gain, 65023, "01 ff 1f 7f", 0, 0, 31.75 * 255 / 128},
    {Request::Gain, 65024, "03 80 1f 7f", 0, 0, 63.5},
    {Request::Gain, 130047, "03 ff 1f 7f", 0, 0, 63.5 * 255 / 128},
    {Request::Gain, 130048, "07 80 1f 7f", 0, 0, 127.0},
    {Request::Gain, 260095, "07 ff 1f 7f", 0, 0, 127.0 * 255 / 128},
    {Request::Gain, 260096, "0f 80 1f 7f", 0, 0, 254.0},
    {Request::Gain, 503807, "0f f7 1f 7f", 0, 0, 254.0 * 247 / 128},
    {Request::Gain, 503808, "0f f7 1f 7f", 0, 0, 254.0 * 247 / 128},
    {Request::Gain, 600000, "0f f7 1f 7f", 0, 0, 254.0 * 247 / 128},
};

TEST(Sc2335ExposureGain, RequestsStageRegistersTheSensorApplies) {
    Sc2335Driver d;
    const CusRegEntry *expo = d.table("expo_reg");
    const CusRegEntry *vts = d.table("vts_reg");
    ASSERT_NE(expo, nullptr);
    ASSERT_NE(vts, nullptr);
    for (const Request &r : kRequests) {
        SCOPED_TRACE((r.kind == Request::Exposure ? "exposure " : "gain ") +
                     std::to_string(r.value));
        if (r.kind == Request::Exposure) {
            ASSERT_EQ(d.set_us(r.value), 0);
            EXPECT_EQ(staged(expo, 3) + " " + staged(vts, 2), r.regs);
        } else {
            ASSERT_EQ(d.set_gain(r.value), 0);
        }
        d.frame();
        const auto &a = d.model.applied();
        if (r.kind == Request::Exposure) {
            EXPECT_EQ(held(d.model, {0x3e00, 0x3e01, 0x3e02, 0x320e, 0x320f}), r.regs);
            EXPECT_EQ(a.units, r.units);
            EXPECT_EQ(a.frame_lines, r.lines);
            EXPECT_NEAR(a.exposure_us, r.effective, 0.001);
            // Within one exposure unit of the request, wherever the request can be met.
            if (r.value >= 45 && r.value <= 970900) {
                EXPECT_LE(a.exposure_us, r.value);
                EXPECT_LT(r.value - a.exposure_us, 29630.0 / 2000);
            }
            uint32_t back = 0;
            ASSERT_EQ(d.get_us(&back), 0);
            // The getter's result is the applied exposure, truncated (10000 us reads back as
            // 9985): from the table's worked value, not from the driver's own constants.
            EXPECT_EQ(back, static_cast<uint32_t>(r.effective + 0.0005));
        } else {
            EXPECT_EQ(held(d.model, {0x3e06, 0x3e07, 0x3e08, 0x3e09}), r.regs);
            ASSERT_TRUE(a.gain_valid);
            EXPECT_NEAR(a.gain, r.effective, 1e-9);
            // Within one gain step below the (clamped) request.
            const double wanted = std::min(std::max(r.value, 1024u), 503808u) / 1024.0;
            const double step = a.gain_regs[1] == 0x80 && a.gain_regs[0] == 0
                                    ? ((a.gain_regs[2] + 1) / 4) / 64.0
                                    : 15.875 * (a.gain_regs[0] + 1) / 128;
            EXPECT_LE(a.gain, wanted + 1e-9);
            EXPECT_LT(wanted - a.gain, step);
        }
    }
}

const Strings kExposureGroup = {"W 3e00=00", "W 3e01=2a", "W 3e02=20", "W 3e06=00", "W 3e07=80",
                                "W 3e08=03", "W 3e09=40", "W 320e=04", "W 320f=65"};

// A sensor after init (revision 0x40) whose gain setter has had its first three calls.
struct Warm {
    Sc2335Driver d;
    explicit Warm(uint8_t revision = 0x40) {
        d.model.set_revision(revision);
        d.model.set_temperature(0x1030);  // between the thresholds: the tuning stays as it is
        EXPECT_EQ(d.init(), 0);  // the first gain call
        d.frame();
        d.set_gain(1024);
        d.set_gain(1024);
        timeline().clear();
    }
};

TEST(Sc2335ExposureGain, OnlyAChangedValueIsWrittenAtTheNextFrame) {
    Warm w;
    Sc2335Driver &d = w.d;
    d.set_us(10000);
    timeline().clear();
    d.frame();
    EXPECT_EQ(writes(), kExposureGroup);

    // The same exposure again, and a gain with the same registers as the last one.
    timeline().clear();
    d.set_us(10000);
    d.set_gain(1024);
    d.set_gain(1030);
    d.frame();
    EXPECT_EQ(writes(), Strings{});

    // Notifications other than 1 write nothing, however much is staged.
    d.set_orien(3);
    d.set_us(40000);
    timeline().clear();
    for (uint32_t v : {0u, 2u, 0xffffffffu}) d.notify(v);
    EXPECT_EQ(writes(), Strings{});
    d.frame();
    EXPECT_EQ(writes().size(), 10u);

    // 16256 and 16257 give the same registers (twice 16256 first, so that the noise register,
    // which follows the previous coarse gain, has settled).
    d.set_gain(16256);
    d.set_gain(16256);
    d.frame();
    timeline().clear();
    d.set_gain(16257);
    d.frame();
    EXPECT_EQ(writes(), Strings{});
}

TEST(Sc2335ExposureGain, InitStagesTheFrameLengthOfTheStagedExposure) {
    struct Case {
        uint32_t us;
        const char *vts;  // 320e 320f written by the first frame after init
        uint32_t lines;   // frame length the sensor then applies
    };
    for (const Case &c : {Case{10000, "04 65", 1125}, Case{40000, "05 4b", 1355},
                          Case{333333, "2b f7", 11255}}) {
        SCOPED_TRACE(c.us);
        Sc2335Driver d;
        d.set_us(c.us);
        d.frame();
        ASSERT_EQ(d.init(), 0);
        EXPECT_EQ(staged(d.table("vts_reg"), 2), c.vts);
        timeline().clear();
        d.frame();
        const Strings w = writes();
        const std::string vts = c.vts;
        EXPECT_NE(std::find(w.begin(), w.end(), "W 320e=" + vts.substr(0, 2)), w.end());
        EXPECT_NE(std::find(w.begin(), w.end(), "W 320f=" + vts.substr(3, 2)), w.end());
        EXPECT_EQ(d.model.applied().frame_lines, c.lines);
    }
}

TEST(Sc2335ExposureGain, AFrameLengthChangeAloneIsNotWritten) {
    Sc2335Driver d;
    d.set_us(40000);
    d.frame();
    timeline().clear();
    // The same exposure stages the stretched frame once more, and nothing is written.
    d.set_us(40000);
    EXPECT_EQ(staged(d.table("vts_reg"), 2), "05 4b");
    d.frame();
    EXPECT_EQ(writes(), Strings{});
    // A shorter exposure that fits the mode's frame changes the frame length and the exposure.
    d.set_us(10000);
    EXPECT_EQ(staged(d.table("vts_reg"), 2), "04 65");
}

TEST(Sc2335ExposureGain, AFailedWriteIsNotRepeated) {
    Sc2335Driver d;
    d.model.fail_writes({Failure::Mode::Register, 0, 0x3e01});
    d.set_us(10000);
    timeline().clear();
    d.frame();
    EXPECT_EQ(writes(), (Strings{"W 3e00=00", "W 3e01=2a fail", "W 3e06=00", "W 3e07=80",
                                 "W 3e08=03", "W 3e09=40", "W 320e=04", "W 320f=65"}));
    timeline().clear();
    d.frame();
    EXPECT_EQ(writes(), Strings{});
}

TEST(Sc2335ExposureGain, TheFirstThreeGainCallsReadNothing) {
    {
        Sc2335Driver d;
        for (int i = 0; i < 3; ++i) d.set_gain(1024);
        EXPECT_EQ(timeline_of("R "), Strings{});
        d.set_gain(1024);
        EXPECT_EQ(timeline_of("R "), (Strings{"R 3974=10", "R 3975=00", "R 3974=10"}));
    }
    {
        // init's own gain call is one of the three.
        Sc2335Driver d;
        d.init();
        timeline().clear();
        d.set_gain(1024);
        d.set_gain(1024);
        EXPECT_EQ(timeline_of("R "), Strings{});
        d.set_gain(1024);
        EXPECT_EQ(timeline_of("R ").size(), 3u);
    }
}

TEST(Sc2335ExposureGain, NotificationWritesInOrderWithTheTuningInOneGroup) {
    Warm w;
    Sc2335Driver &d = w.d;
    d.set_orien(1);
    d.set_us(40000);
    d.model.set_temperature(0x1000);  // cool
    d.set_gain(4096);                 // previous coarse gain x1: noise register stays 0x0e
    d.set_gain(4096);                 // previous coarse gain x4: 0x07
    timeline().clear();
    d.frame();
    EXPECT_EQ(writes(), (Strings{"W 3221=06",
                                 "W 3e00=00", "W 3e01=a8", "W 3e02=b0",
                                 "W 3e06=00", "W 3e07=80", "W 3e08=0f", "W 3e09=40",
                                 "W 320e=05", "W 320f=4b",
                                 "W 3812=00", "W 363c=07",
                                 "W 5787=10", "W 5788=06", "W 5790=10", "W 5791=10", "W 5799=00",
                                 "W 3812=30"}));
    const auto &a = d.model.applied();
    EXPECT_EQ(a.units, 2699u);
    EXPECT_EQ(a.frame_lines, 1355u);
    EXPECT_DOUBLE_EQ(a.gain, 4.0);
    EXPECT_EQ(held(d.model, {0x3221, 0x363c, 0x5787, 0x5799}), "06 07 10 00");
    EXPECT_FALSE(d.model.group_open());

    // Only the temperature group changes: the window and the five registers, nothing else.
    d.model.set_temperature(0x1041);  // hot
    d.set_gain(4096);
    timeline().clear();
    d.frame();
    EXPECT_EQ(writes(), (Strings{"W 3812=00", "W 5787=00", "W 5788=00", "W 5790=00",
                                 "W 5791=00", "W 5799=07", "W 3812=30"}));
}

TEST(Sc2335ExposureGain, NoiseRegisterFollowsThePreviousCoarseGain) {
    struct Case {
        uint8_t revision;
        uint32_t gain;           // coarse step 0x0f for 4096, 0x07 for 2048 to 4095
        const char *after_each;  // 0x363c staged after gains: gain, gain, 1024, 1024
    };
    for (const Case &c : {Case{0x40, 4096, "0e 07 07 0e"}, Case{0x41, 4096, "0f 07 07 0f"},
                          Case{0x42, 4096, "07 07 07 07"}, Case{0x40, 2048, "0e 07 07 0e"},
                          Case{0x41, 4095, "0f 07 07 0f"}}) {
        SCOPED_TRACE("revision " + hex(c.revision) + ", gain " + std::to_string(c.gain));
        Warm w(c.revision);
        std::string got;
        for (uint32_t g : {c.gain, c.gain, 1024u, 1024u}) {
            w.d.set_gain(g);
            got += (got.empty() ? "" : " ") + hex(w.d.table("nr_reg")[0].data);
        }
        EXPECT_EQ(got, c.after_each);
    }
}

TEST(Sc2335ExposureGain, TemperatureTuningWithItsDeadBand) {
    struct Case {
        const char *what;
        bool from_cool;         // start from the cool values instead of those at load
        uint8_t a, b, a2;       // reads of 0x3974, 0x3975, 0x3974
        uint32_t gain;
        const char *expected;   // 0x5787 0x5788 0x5790 0x5791 0x5799
    };
    const char *load = "00 00 00 00 07";
    const char *cool = "10 06 10 10 00";
    const char *high_gain = "10 06 10 10 07";
    const Case cases[] = {
        {"hot", true, 0x10, 0x41, 0x10, 1024, load},
        {"hot beats high gain", true, 0x10, 0x41, 0x10, 40000, load},
        {"4160 is not hot", true, 0x10, 0x40, 0x10, 40000, high_gain},
        {"dead band keeps cool", true, 0x10, 0x30, 0x10, 1024, cool},
        {"dead band keeps load", false, 0x10, 0x40, 0x10, 1024, load},
        {"high gain at 32768", false, 0x10, 0x30, 0x10, 32768, high_gain},
        {"32767 in the dead band", false, 0x10, 0x30, 0x10, 32767, load},
        {"cool at 4143 and 24576", false, 0x10, 0x2f, 0x10, 24576, cool},
        {"cool reading, gain 24577", false, 0x10, 0x2f, 0x10, 24577, load},
        {"clamped gain counts", false, 0x10, 0x2f, 0x10, 100, cool},
        {"unstable cool reading", false, 0x10, 0x00, 0x0f, 1024, load},
        {"unstable hot reading", true, 0x11, 0x00, 0x10, 1024, cool},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Warm w;
        Sc2335Driver &d = w.d;
        if (c.from_cool) {
            d.model.script_temperature(0x10, 0x00, 0x10);
            d.set_gain(1024);
            ASSERT_EQ(staged(d.table("temperature_reg_1"), 5), cool);
            d.frame();
        }
        const std::string before = staged(d.table("temperature_reg_1"), 5);
        d.model.script_temperature(c.a, c.b, c.a2);
        d.set_gain(c.gain);
        EXPECT_EQ(staged(d.table("temperature_reg_1"), 5), c.expected);
        timeline().clear();
        d.frame();
        const bool written = !timeline_of("W 5787").empty();
        EXPECT_EQ(written, before != c.expected);
    }
}

TEST(Sc2335ExposureGain, AnUnreadableTemperatureReadsAsZero) {
    Warm w;
    w.d.model.fail_reads({Failure::Mode::All, 0, 0});
    w.d.set_gain(1024);
    EXPECT_EQ(timeline_of("R ").size(), 3u);
    EXPECT_EQ(staged(w.d.table("temperature_reg_1"), 5), "10 06 10 10 00");
}

TEST(Sc2335ExposureGain, LimitQueries) {
    Sc2335Driver d;
    uint32_t lo = 0, hi = 0;
    EXPECT_EQ(d.call<CusSen_GetMinMax_fn>(392, &lo, &hi), 0);
    EXPECT_EQ(lo, 30u);
    EXPECT_EQ(hi, 333333u);
    EXPECT_EQ(d.call<CusSen_GetMinMax_fn>(396, &lo, &hi), 0);
    EXPECT_EQ(lo, 1024u);
    EXPECT_EQ(hi, 503808u);
    CusShutterInfo info{0xdeadbeef, 0, 0, 0};
    EXPECT_EQ(d.call<CusSen_GetShutterInfo_fn>(416, &info), 0);
    EXPECT_EQ(info.reserved, 0xdeadbeefu);
    EXPECT_EQ(info.max_ns, 333333333u);
    EXPECT_EQ(info.min_ns, 88890u);
    EXPECT_EQ(info.step_ns, 14815u);
    uint32_t gain = 77;
    EXPECT_EQ(d.call<CusSen_GetU32_fn>(384, &gain), 0);
    EXPECT_EQ(gain, 77u);
    EXPECT_EQ(d.call<CusSen_TwoArgs_fn>(412, 1u, 2u), 0);
    EXPECT_EQ(timeline(), Strings{});
}

}  // namespace
}  // namespace sc2335test
