// The plug-in's handle, power sequences, register initialisation, identification, orientation,
// test pattern, resolution and frame rate, through the handle the framework sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "driver_harness.h"

namespace sc2335test {
namespace {

using sc2335model::Failure;
using Strings = std::vector<std::string>;

// The reads go to the snapshot taken before the framework fills its part, so a service pointer set
// later cannot hide a stray write. Each check also marks the bytes it covers, and the last loop
// requires every unmarked byte to be zero. A field newly filled by the driver therefore has to be
// added here, or that loop fails.
TEST(Sc2335Handle, FilledFieldByField) {
    // Capture has to start before the driver object exists, because the constructor makes the init
    // call that prints the banner.
    testing::internal::CaptureStdout();
    Sc2335Driver d;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cus_camsensor_init_handle...........\r\n");
    ASSERT_EQ(d.init_result(), 0);
    const unsigned char *h = d.as_initialised();
    auto u32 = [&](size_t off) { uint32_t v; std::memcpy(&v, h + off, 4); return v; };
    auto u16 = [&](size_t off) { uint16_t v; std::memcpy(&v, h + off, 2); return v; };

    std::vector<bool> written(432, false);
    auto mark = [&](size_t off, size_t n) { for (size_t i = 0; i < n; ++i) written[off + i] = true; };

    EXPECT_STREQ(reinterpret_cast<const char *>(h + 2), "sc2335_MIPI");
    // sizeof counts the terminating zero, so one is taken off: 11 characters, bytes 2 to 12. The
    // terminator and the rest of the name field are left to the zero check at the end.
    mark(2, sizeof "sc2335_MIPI" - 1);
    // The value is an address and differs from run to run, so only non-null can be asked for.
    EXPECT_NE(u32(40), 0u) << "drv_data";
    mark(40, 4);

    struct Field {
        size_t offset;
        int width;
        uint32_t value;
        const char *name;
    };
    const Field fields[] = {
        {44, 4, 1, "i2c_cfg.mode"},      {48, 4, 1, "i2c_cfg.reg_fmt"},
        {52, 4, 200000, "i2c_cfg.speed"}, {56, 2, 0x60, "i2c_cfg.address"},
        {152, 4, 2, "isp_param0"},       {156, 4, 2, "isp_param1"},
        {160, 4, 1, "pin_b_pol"},        {164, 4, 1, "pin_a_pol"},
        {168, 4, 1, "attr_b"},           {172, 4, 0, "attr_a"},
        {176, 4, 0, "attr_c"},           {180, 4, 1, "isp_param2"},
        {184, 4, 2, "attr_d"},           {192, 4, 1, "attr_f"},
        {196, 4, 1, "data_prec"},        {200, 4, 5, "attr_e"},
        {204, 4, 0, "isp_param3"},       {208, 4, 3, "mclk"},
        {212, 2, 4626, "param_u16"},     {216, 4, 1, "res_count"},
        {220, 4, 1920, "res[0].width"},  {224, 4, 1080, "res[0].height"},
        {228, 4, 30, "res[0].max_fps"},  {232, 4, 3, "res[0].min_fps"},
        {316, 4, 1024, "gain_param"},
    };
    // The width decides both the read and the marking. The field at 212 is two bytes wide, so 214
    // and 215 stay unmarked and must be zero.
    for (const Field &f : fields) {
        EXPECT_EQ(f.width == 4 ? u32(f.offset) : u16(f.offset), f.value) << f.name;
        mark(f.offset, f.width);
    }

    // Operation slots: every one filled except the two unused ones; the release slot is the
    // exported entry point and the calibration gain setter is the gain setter.
    for (size_t off = 320; off <= 416; off += 4) {
        // Skipped without being marked, so the final loop checks that these two slots are null.
        if (off == 336 || off == 340) continue;
        EXPECT_NE(u32(off), 0u) << "slot at " << off;
        mark(off, 4);
    }
    void *release = d.symbol("cus_camsensor_release_handle");
    // Slots are four bytes wide in this interface, hence the narrowing of the symbol's address
    // before the comparison.
    EXPECT_EQ(u32(332), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(release)));
    EXPECT_EQ(u32(408), u32(388)) << "SetAEGain_cal";

    // Everything else, the framework's fields, the two optional slots and the unused words
    // included, is still zero.
    for (size_t i = 0; i < 432; ++i) {
        if (!written[i]) {
            EXPECT_EQ(h[i], 0) << "byte " << i;
        }
    }
}

// The driver object is here only to have the library loaded. The second capture keeps the output
// of the refused call out of the test log, and its text is not compared.
TEST(Sc2335Handle, NullHandleIsRefused) {
    Sc2335Driver d;
    auto init = reinterpret_cast<cus_camsensor_init_handle_fn>(d.symbol("cus_camsensor_init_handle"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(init(nullptr), -1);
    testing::internal::GetCapturedStdout();
}

// The first pass goes through slot 332 and the second through the exported symbol, on the same
// handle. Both must return 0 and make the same two service calls, so finding drv_data already
// cleared does not cut the second release short.
TEST(Sc2335Handle, ReleaseTwiceFreesOnce) {
    Sc2335Driver d;
    // Without a non-null start the zero check inside the loop would prove nothing.
    ASSERT_NE(d.u32(40), 0u);
    auto release = reinterpret_cast<cus_camsensor_release_handle_fn>(
        d.symbol("cus_camsensor_release_handle"));
    for (int i = 0; i < 2; ++i) {
        timeline().clear();
        EXPECT_EQ(i == 0 ? d.release() : release(d.handle()), 0);
        EXPECT_EQ(d.u32(40), 0u);
        EXPECT_EQ(timeline(), (Strings{"SetPclk 0", "SetCsiIf 0"}));
    }
}

// The whole timeline is compared, so an added, missing or reordered call or sleep fails. The first
// arguments of the SetAttr calls and SensorDataPrecision, and the 3 given to MclkSwitch, equal the
// handle values checked in FilledFieldByField; a change to one of those belongs in both tests.
TEST(Sc2335Power, OnAndOffAreTheExactSequences) {
    Sc2335Driver d;
    EXPECT_EQ(d.poweron(), 0);
    EXPECT_EQ(timeline(), (Strings{
        "SetPinA 1 1", "sleep 100000", "SetPinA 1 0",
        "MclkSwitch 1 3",
        "Switch 1",
        "SetCsiIf 5", "SetCsiLane 2", "sleep 1000",
        "SetPinB 1 1", "sleep 1000", "SetPinB 1 0",
        "SetOrder 9: 15 16 14 15 16 14 15 16 14 00 00 00 00 00 00 00 00",
        "SetAttrA 0 0", "SetAttrB 1 0", "SetAttrC 0 0", "SetAttrD 2 0", "SetAttrF 1 0",
        "SensorDataPrecision 1", "SetAttrE 5 0",
        "sleep 1000", "i2c_open"}));
    EXPECT_EQ(d.model.bad_config_transfers(), 0u);

    timeline().clear();
    EXPECT_EQ(d.poweroff(), 0);
    // Both pins go to 1 while the clock still runs, and the bus is closed after the clock stops.
    EXPECT_EQ(timeline(),
              (Strings{"SetPinA 1 1", "SetPinB 1 1", "MclkSwitch 0 3", "i2c_close", "SetCsiIf 0"}));
}

// The sensor's register set for 1920x1080 at 30 fps, as the sensor's settings list it.
const char kInitTable[] =
    "0103=01, wait 50 ms, 0100=00, 36e9=80, 36f9=80, 301f=02, 3207=3f, 3249=0f, 3253=08, "
    "3271=00, 3273=03, 3301=06, 3302=09, 3304=28, 3306=30, 330b=94, 330c=08, 330d=18, 330e=14, "
    "330f=05, 3310=06, 3314=96, 3316=00, 331e=21, 332b=08, 3333=10, 3338=80, 333a=04, 334c=04, "
    "335f=04, 3364=17, 3366=62, 337c=05, 337d=09, 337e=00, 3390=08, 3391=18, 3392=38, 3393=09, "
    "3394=20, 3395=20, 33a2=07, 33ac=04, 33ae=14, 3614=00, 3622=16, 3630=68, 3631=84, 3637=20, "
    "363a=1f, 363c=0e, 3670=0e, 3674=a1, 3675=9c, 3676=9e, 3677=84, 3678=85, 3679=87, 367c=18, "
    "367d=38, 367e=08, 367f=18, 3690=32, 3691=32, 3692=44, 369c=08, 369d=38, 3908=82, 391f=18, "
    "3e01=8c, 3e02=00, 3f00=0d, 3f04=02, 3f05=0e, 3f09=48, 4505=0a, 4509=20, 481d=0a, 4827=03, "
    "5787=10, 5788=06, 578a=10, 578b=06, 5790=10, 5791=10, 5792=00, 5793=10, 5794=10, 5795=00, "
    "5799=00, 57c7=10, 57c8=06, 57ca=10, 57cb=06, 57d1=10, 57d4=10, 57d9=00, 36e9=20, 36f9=27, "
    "0100=01, wait 100 ms";

// The table as timeline entries: "W reg=value" and "sleep us".
Strings InitTableTimeline() {
    // The adjacent literals join into one string that is split at commas, so each source line of
    // the table must end in a comma. "0103=01" becomes "W 0103=01" and "wait 50 ms" becomes "sleep
    // 50000". Register items are copied as they stand and must keep the timeline's lowercase hex.
    Strings out;
    std::stringstream in(kInitTable);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item[0] == ' ') item.erase(0, 1);
        unsigned ms = 0;
        // A register item fails to match at the first letter and gives 0, so only waits take this
        // branch.
        if (std::sscanf(item.c_str(), "wait %u ms", &ms) == 1) {
            out.push_back("sleep " + std::to_string(ms * 1000));
        } else {
            out.push_back("W " + item);
        }
    }
    return out;
}

TEST(Sc2335Init, WritesTheTableThenTheRevisionValueAndStagesTheRest) {
    const Strings table = InitTableTimeline();
    // 99 register writes and 2 waits. The retry test below counts on the same 99.
    ASSERT_EQ(table.size(), 101u);
    struct Case {
        uint8_t revision;
        const char *noise_write;  // written at once
        Strings first_frame;      // what the first frame then writes
    };
    // The first frame writes the orientation, the exposure group (exposure as staged at load,
    // 1x gain, 1125 lines) and the noise register where the revision changed it.
    const Strings staged = {"W 3221=00", "W 3e00=00", "W 3e01=02", "W 3e02=00", "W 3e06=00",
                            "W 3e07=80", "W 3e08=03", "W 3e09=40", "W 320e=04", "W 320f=65"};
    // Appends to a copy, so the shared list stays as it is for the next case.
    auto with = [&](Strings more) {
        Strings all = staged;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // Revision 0x40 keeps the table's 0e, so its first frame has no noise write. The other two
    // write 0f at once, and their first frame writes the noise register between 3812=00 and
    // 3812=30; for 0x42 the value has by then become 07.
    const Case cases[] = {
        {0x40, "W 363c=0e", staged},
        {0x41, "W 363c=0f", with({"W 3812=00", "W 363c=0f", "W 3812=30"})},
        {0x42, "W 363c=0f", with({"W 3812=00", "W 363c=07", "W 3812=30"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.revision);
        Sc2335Driver d;
        d.model.set_revision(c.revision);
        ASSERT_EQ(d.init(), 0);
        // The revision is read before the table starts, and the noise value that depends on it is
        // written after the table's last wait.
        Strings expected = {"R 3040=" + std::string(c.revision == 0x40 ? "40"
                                                    : c.revision == 0x41 ? "41" : "42"),
                            "SetPclk 2"};
        expected.insert(expected.end(), table.begin(), table.end());
        expected.push_back(c.noise_write);
        EXPECT_EQ(timeline(), expected);
        EXPECT_EQ(d.model.resets(), 1u);
        EXPECT_TRUE(d.model.streaming());
        EXPECT_EQ(d.model.bad_config_transfers(), 0u);

        // 0x0465 is 1125 lines. The table has no entry for 320e or 320f, so init only stages the
        // frame length and the first frame writes it.
        const CusRegEntry *vts = d.table("vts_reg");
        EXPECT_EQ(vts[0].data, 0x04);
        EXPECT_EQ(vts[1].data, 0x65);
        timeline().clear();
        d.frame();
        EXPECT_EQ(timeline_of("W "), c.first_frame);
    }
}

// The first frame puts 0x60 in the sensor, so the reset has something to clear. No orientation is
// requested after init, so the second write of 0x60 shows that init marked the staged value for
// writing again.
TEST(Sc2335Init, StagesTheOrientationAgain) {
    Sc2335Driver d;
    d.set_orien(2);
    d.frame();
    ASSERT_EQ(d.init(), 0);
    EXPECT_EQ(d.model.reg(0x3221), 0x00) << "the reset cleared it";
    timeline().clear();
    d.frame();
    EXPECT_EQ(timeline_of("W 3221"), Strings{"W 3221=60"});
    EXPECT_EQ(d.model.reg(0x3221), 0x60);
}

// A sleep stands between attempts and not after the last one: ten attempts and nine sleeps, 19
// entries.
TEST(Sc2335Init, RetriesAWriteTenTimesTenMillisecondsApart) {
    Strings ten_attempts;
    for (int i = 0; i < 10; ++i) {
        if (i) ten_attempts.push_back("sleep 10000");
        ten_attempts.push_back("W 0103=01 fail");
    }
    {
        // Every write fails: the first register, ten attempts, nothing after.
        Sc2335Driver d;
        d.model.fail_writes({Failure::Mode::All, 0, 0});
        EXPECT_EQ(d.init(), -1);
        // Only writes fail here, so the revision read and the clock call still come first.
        Strings expected = {"R 3040=40", "SetPclk 2"};
        expected.insert(expected.end(), ten_attempts.begin(), ten_attempts.end());
        EXPECT_EQ(timeline(), expected);
    }
    {
        // The first nine writes fail: the tenth attempt lands and the table completes.
        Sc2335Driver d;
        d.model.fail_writes({Failure::Mode::FirstN, 9, 0});
        EXPECT_EQ(d.init(), 0);
        const Strings t = timeline();
        // Two entries before the table plus the 19 of the retries. The assertion guards the
        // iterator range below, which must not run past the end.
        ASSERT_GE(t.size(), 21u);
        Strings head(t.begin() + 2, t.begin() + 21);
        ten_attempts.back() = "W 0103=01";
        EXPECT_EQ(head, ten_attempts);
        // Nine failed attempts, the 99 table writes and the noise write that follows the table.
        EXPECT_EQ(timeline_of("W ").size(), 9u + 99u + 1u);
        EXPECT_TRUE(d.model.streaming());
    }
    {
        // A register in the middle that never takes a write stops the table there.
        Sc2335Driver d;
        d.model.fail_writes({Failure::Mode::Register, 0, 0x3e01});
        EXPECT_EQ(d.init(), -1);
        const Strings w = timeline_of("W ");
        // 68 writes land before 3e01, then come its ten attempts.
        ASSERT_EQ(w.size(), 68u + 10u);
        EXPECT_EQ(w[67], "W 391f=18");
        EXPECT_EQ(w.back(), "W 3e01=8c fail");
        // The match is by prefix, so "sleep 100000" would count as well. The total is nine because
        // the table stops before its final 100 ms wait.
        EXPECT_EQ(timeline_of("sleep 10000").size(), 9u);
        EXPECT_FALSE(d.model.streaming());
    }
}

// A failed read is tried again, up to four passes, each starting over at 3107; a wrong value is
// refused after one pass. The output builds up with the bytes that match: 0 when the first is
// wrong or unreadable, 0xcb when only the second is, and 0xcb14 for the full match.
TEST(Sc2335Identification, EveryIdCase) {
    struct Case {
        const char *what;
        uint16_t id;
        Failure reads;
        int32_t result;
        uint32_t id_out;
        size_t table_reads;
    };
    const Case cases[] = {
        {"match", 0xcb14, {}, 0, 0xcb14, 1},
        {"second byte differs", 0xcb15, {}, -1, 0xcb, 1},
        {"first byte differs", 0xca14, {}, -1, 0, 1},
        {"both differ", 0x0000, {}, -1, 0, 1},
        {"first three reads fail", 0xcb14, {Failure::Mode::FirstN, 3, 0}, 0, 0xcb14, 4},
        {"every read fails", 0xcb14, {Failure::Mode::All, 0, 0}, -1, 0, 4},
        {"second register unreadable", 0xcb14, {Failure::Mode::Register, 0, 0x3108}, -1, 0xcb, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sc2335Driver d;
        d.model.set_id(c.id >> 8, c.id & 0xff);
        d.model.fail_reads(c.reads);
        // A start value that no case expects, so a result of 0 shows that the driver wrote the
        // output even when it failed.
        uint32_t id = 0x12345678;
        EXPECT_EQ(d.get_id(&id), c.result);
        EXPECT_EQ(id, c.id_out);
        EXPECT_EQ(timeline_of("R 3107").size(), c.table_reads);
        // One sleep lies between two passes, so four reads of 3107 give three sleeps. The second
        // count takes sleeps of any length and so rules out extra ones.
        EXPECT_EQ(timeline_of("sleep 1000").size(), c.table_reads - 1);
        EXPECT_EQ(timeline_of("sleep").size(), c.table_reads - 1);
    }
}

TEST(Sc2335Orientation, StagedAndWrittenAtTheNextFrame) {
    // Indexed by orientation code: bit 0 of the code gives 0x06, bit 1 gives 0x60, and code 3
    // gives both.
    const uint16_t value[4] = {0x00, 0x06, 0x60, 0x66};
    Sc2335Driver d;
    CusRegEntry *mirror = d.table("mirror_reg");
    ASSERT_NE(mirror, nullptr);
    // Code 0 comes last so that each step asks for a different value from the step before.
    for (uint32_t code : {1u, 2u, 3u, 0u}) {
        SCOPED_TRACE(code);
        timeline().clear();
        EXPECT_EQ(d.set_orien(code), 0);
        uint32_t got = 99;
        EXPECT_EQ(d.get_orien(&got), 0);
        EXPECT_EQ(got, code);
        EXPECT_EQ(mirror[0].data, value[code]);
        EXPECT_EQ(timeline(), Strings{}) << "nothing is written before the frame";
        d.frame();
        char w[16];
        std::snprintf(w, sizeof w, "W 3221=%02x", value[code]);
        EXPECT_EQ(timeline_of("W "), Strings{w});
    }
    // An unknown code changes nothing and marks nothing.
    d.set_orien(2);
    // Flushes the 0x60 just staged; otherwise the later frame would write it and hide whether code
    // 4 had marked anything.
    d.frame();
    timeline().clear();
    EXPECT_EQ(d.set_orien(4), 0);
    EXPECT_EQ(mirror[0].data, 0x60);
    d.frame();
    EXPECT_EQ(timeline_of("W "), Strings{});
    // A staged value that is no orientation leaves the output as it was.
    mirror[0].data = 0x02;
    // 0x02 is half of the 0x06 field and so matches none of the four values. The call still
    // returns 0, so a caller can tell only by its own preset value.
    uint32_t got = 99;
    EXPECT_EQ(d.get_orien(&got), 0);
    EXPECT_EQ(got, 99u);
    mirror[0].data = 0x6f;  // extra bits outside the mirror and flip fields are masked off
    // 0x6f keeps 0x66 under the two fields, which is code 3.
    EXPECT_EQ(d.get_orien(&got), 0);
    EXPECT_EQ(got, 3u);
}

// No frame is needed for this write, unlike orientation and exposure. Each case gets a fresh
// driver, so its timeline holds that one entry, and mode 2 is treated like 0.
TEST(Sc2335Pattern, WrittenAtOnce) {
    struct Case {
        uint32_t mode;
        const char *write;
    };
    for (const Case &c : {Case{1, "W 4501=bc"}, Case{0, "W 4501=b4"}, Case{2, "W 4501=b4"}}) {
        Sc2335Driver d;
        EXPECT_EQ(d.call<CusSen_SetU32_fn>(344, c.mode), 0);
        EXPECT_EQ(timeline(), Strings{c.write});
    }
    Sc2335Driver d;
    d.model.fail_writes({Failure::Mode::Register, 0, 0x4501});
    EXPECT_EQ(d.call<CusSen_SetU32_fn>(344, 1u), -1);
    // The staged value is kept although the sensor did not take it, so the table alone does not
    // tell what the sensor holds.
    EXPECT_EQ(d.table("PatternTbl")[0].data, 0xbc);
}

TEST(Sc2335Modes, ResolutionFrameRateAndCapability) {
    Sc2335Driver d;
    CusVideoRes *res = nullptr;
    EXPECT_EQ(d.call<CusSen_GetVideoRes_fn>(352, &res), 0);
    // The caller gets a pointer into the handle itself, not a copy, so it is valid only as long as
    // the handle.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(res), d.bytes() + 220);
    // Index 7 is accepted although the handle reports a single resolution.
    EXPECT_EQ(d.call<CusSen_SetU32_fn>(356, 7u), 0);
    EXPECT_EQ(d.call<CusSen_Void_fn>(400), 30);
    // Refused even for 30, the rate the call before it reports.
    EXPECT_EQ(d.call<CusSen_SetFPS_fn>(404, 30), -1);
    EXPECT_EQ(d.call<CusSen_SetFPS_fn>(404, 15), -1);
    // All the calls above together leave this single entry, so none of them touches a sensor
    // register.
    EXPECT_EQ(timeline(), Strings{"CtxCallB 50 0"});

    // Starts at zero so that both the size and the version must come from the driver.
    CusSensorCap cap{0, 0};
    EXPECT_EQ(d.call<CusSen_GetSensorCap_fn>(368, &cap), 0);
    EXPECT_EQ(cap.cap_size, 8u);
    EXPECT_EQ(cap.cap_version, 1u);
    EXPECT_EQ(d.call<CusSen_GetSensorCap_fn>(368, static_cast<CusSensorCap *>(nullptr)), -1);
}

}  // namespace
}  // namespace sc2335test
