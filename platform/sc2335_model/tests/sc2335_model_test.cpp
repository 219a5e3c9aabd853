// The sensor model itself: what it answers, when written values take effect, and what it
// computes from them. The driver's tests rely on each of these.
#include <gtest/gtest.h>

#include <string>

#include "sc2335_model/sc2335_model.h"

namespace sc2335model {
namespace {

// Drives the sensor model directly through register writes and reads, then checks the values it
// holds, computes, reports and journals. Each test builds its own model, so registers, injected
// failures and the journal never carry over. Transfers pass this configuration, which the model
// accepts, unless a test is about refusing others. Written settings reach the computed values only
// through a frame boundary, so those checks write, call the boundary and then look.
const CusI2cCfg kCfg{1, 1, 200000, 0x60, 0};

// Starts from 0xffff, which no expected byte equals, so a read that leaves the value untouched
// still shows as a mismatch. EXPECT is needed here because ASSERT cannot be used in a function
// that returns a value.
uint16_t Read(Sc2335Model &m, uint16_t reg) {
    uint16_t v = 0xffff;
    EXPECT_EQ(m.read(kCfg, reg, &v), 0);
    return v;
}

TEST(Sc2335Model, AnswersIdentityRevisionAndScriptedTemperature) {
    Sc2335Model m;
    EXPECT_EQ(Read(m, 0x3107), 0xcb);
    EXPECT_EQ(Read(m, 0x3108), 0x14);
    EXPECT_EQ(Read(m, 0x3040), 0x40);
    m.set_id(0xca, 0x15);
    m.set_revision(0x41);
    m.set_temperature(0x1041);
    EXPECT_EQ(Read(m, 0x3107), 0xca);
    EXPECT_EQ(Read(m, 0x3108), 0x15);
    EXPECT_EQ(Read(m, 0x3040), 0x41);
    // Scripted bytes are used up one per read, in read order across both registers: the high byte
    // goes from 0x10 to 0x11 around the low byte 0x2f.
    m.script_temperature(0x10, 0x2f, 0x11);
    EXPECT_EQ(Read(m, 0x3974), 0x10);
    EXPECT_EQ(Read(m, 0x3975), 0x2f);
    EXPECT_EQ(Read(m, 0x3974), 0x11);
    // The script used up, the set reading answers again.
    EXPECT_EQ(Read(m, 0x3974), 0x10);
    EXPECT_EQ(Read(m, 0x3975), 0x41);
}

TEST(Sc2335Model, RefusesAnyOtherBusConfiguration) {
    Sc2335Model m;
    uint16_t v = 0;
    // Each entry differs from the accepted configuration in a single field, so either difference
    // alone must cause the refusal.
    for (const CusI2cCfg &bad : {CusI2cCfg{1, 1, 200000, 0x30, 0}, CusI2cCfg{1, 1, 400000, 0x60, 0}}) {
        EXPECT_NE(m.open(bad), 0);
        EXPECT_NE(m.write(bad, 0x3221, 0x06), 0);
        EXPECT_NE(m.read(bad, 0x3107, &v), 0);
    }
    EXPECT_EQ(m.reg(0x3221), 0x00);
    // Two configurations times open, write and read: a refused open counts as well.
    EXPECT_EQ(m.bad_config_transfers(), 6u);
    EXPECT_EQ(m.open(kCfg), 0);
}

TEST(Sc2335Model, ResetStreamingAndTheGroupWindow) {
    Sc2335Model m;
    EXPECT_EQ(m.write(kCfg, 0x3221, 0x66), 0);
    EXPECT_EQ(m.write(kCfg, 0x0100, 0x01), 0);
    EXPECT_TRUE(m.streaming());
    EXPECT_EQ(m.write(kCfg, 0x0103, 0x01), 0);
    EXPECT_FALSE(m.streaming());
    EXPECT_EQ(m.reg(0x3221), 0x00);
    EXPECT_EQ(m.resets(), 1u);

    // Held while the group is open, all at once when it closes.
    m.write(kCfg, 0x3812, 0x00);
    m.write(kCfg, 0x363c, 0x07);
    m.write(kCfg, 0x5799, 0x07);
    EXPECT_TRUE(m.group_open());
    EXPECT_EQ(m.reg(0x363c), 0x00);
    m.write(kCfg, 0x3812, 0x30);
    EXPECT_FALSE(m.group_open());
    EXPECT_EQ(m.reg(0x363c), 0x07);
    EXPECT_EQ(m.reg(0x5799), 0x07);
}

TEST(Sc2335Model, LatchesAtFrameBoundariesAndComputes) {
    Sc2335Model m;
    m.frame_boundary(1);
    // A copy keeps the values of frame 1 for the comparison after the writes.
    const Applied before = m.applied();
    for (auto [reg, value] : {std::pair<uint16_t, uint16_t>{0x3e00, 0x05}, {0x3e01, 0x7e},
                              {0x3e02, 0x30}, {0x320e, 0x2b}, {0x320f, 0xf7}, {0x3e06, 0x01},
                              {0x3e07, 0x9d}, {0x3e08, 0x1f}, {0x3e09, 0x7f}}) {
        m.write(kCfg, reg, value);
    }
    EXPECT_EQ(m.applied().units, before.units) << "nothing changes before the frame boundary";
    m.frame_boundary(2);
    const Applied &a = m.applied();
    // 0x05, 0x7e and the high half of 0x30 join to 0x57e3 = 22499, at 14.815 us a unit. The frame
    // of 0x2bf7 = 11255 lines allows 2 x 11255 - 10 = 22500 units, so the exposure is not cut.
    EXPECT_EQ(a.units, 22499u);
    EXPECT_NEAR(a.exposure_us, 333322.685, 1e-6);
    EXPECT_EQ(a.frame_lines, 11255u);
    // Coarse 0x1f gives 8, fine 0x7f gives 127/64, 0x3e06 = 1 gives 2 and 0x9d gives 157/128.
    EXPECT_NEAR(a.gain, 8 * 127 / 64.0 * 2 * 157 / 128.0, 1e-12);
    EXPECT_EQ(m.frame_report(),
              "sc2335: standby exposure 333322.7 us (22499 units) frame 11255 lines gain 38.9434x");
    // A coarse code that is no power-of-two step is reported, not computed.
    m.write(kCfg, 0x3e08, 0x05);
    m.frame_boundary(3);
    EXPECT_FALSE(m.applied().gain_valid);
    EXPECT_NE(m.frame_report().find("gain invalid"), std::string::npos);
    EXPECT_EQ(Sc2335Model::format(m.journal().back()), "F 3");
}

TEST(Sc2335Model, InjectedFailures) {
    Sc2335Model m;
    m.fail_writes({Failure::Mode::FirstN, 2, 0});
    EXPECT_NE(m.write(kCfg, 0x3221, 1), 0);
    EXPECT_NE(m.write(kCfg, 0x3221, 2), 0);
    EXPECT_EQ(m.write(kCfg, 0x3221, 3), 0);
    // A new failure setting replaces the one before it, so 0x3e02 can be written again here.
    m.fail_writes({Failure::Mode::Register, 0, 0x3e01});
    EXPECT_NE(m.write(kCfg, 0x3e01, 1), 0);
    EXPECT_EQ(m.write(kCfg, 0x3e02, 1), 0);
    m.fail_writes({Failure::Mode::All, 0, 0});
    EXPECT_NE(m.write(kCfg, 0x3e02, 2), 0);
    // The refused write of 2 leaves the earlier 1 in place.
    EXPECT_EQ(m.reg(0x3e02), 1);
    m.fail_reads({Failure::Mode::Register, 0, 0x3108});
    uint16_t v = 0;
    // Reads have their own failure setting: this one succeeds while all writes still fail.
    EXPECT_EQ(m.read(kCfg, 0x3107, &v), 0);
    EXPECT_NE(m.read(kCfg, 0x3108, &v), 0);
    EXPECT_EQ(Sc2335Model::format(m.journal().back()), "R 3108 fail");
    // Failed transfers are journalled too, with the value that was tried.
    EXPECT_EQ(Sc2335Model::format(m.journal()[0]), "W 3221=01 fail");
}

TEST(Sc2335Model, OptionsText) {
    std::string err;
    auto m = make_model("id=ca14,rev=41,temp=1041,fail-write=first:3,fail-read=reg:3108", &err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_EQ(Read(*m, 0x3107), 0xca);
    EXPECT_EQ(Read(*m, 0x3040), 0x41);
    EXPECT_EQ(Read(*m, 0x3975), 0x41);
    EXPECT_NE(m->write(kCfg, 0x3221, 1), 0);
    for (const char *bad : {"id=xyz", "rev=100", "colour=red", "fail-write=sometimes",
                            "fail-read=first:", "journal=/nonexistent/dir/j"}) {
        // Cleared each time, so a text left by the previous option cannot satisfy the check.
        err.clear();
        EXPECT_EQ(make_model(bad, &err), nullptr) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
    EXPECT_NE(make_model("", &err), nullptr);
}

}  // namespace
}  // namespace sc2335model
