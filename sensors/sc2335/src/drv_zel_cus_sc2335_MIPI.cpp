// SC2335 driver plug-in: 1920x1080 at 30 frames per second over two MIPI lanes, registers with
// 16-bit addresses and 8-bit values.
//
// The framework loads this library by name and reaches it only through the two entry points and
// the CusSensorHandle they fill. Exposure, gain, frame length, orientation and the tuning
// registers are never written straight away: the setters stage them in the register records
// below and mark what changed, and the frame notification writes the changed records between two
// frames, so exposure, gain and frame length always change together.
#include <quorel/cus_sensor.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "sc2335_revision.h"

namespace {

// Registers.
constexpr uint16_t SC2335_REG_SOFT_RESET = 0x0103;
constexpr uint16_t SC2335_REG_STREAM = 0x0100;
constexpr uint16_t SC2335_REG_ID_H = 0x3107;
constexpr uint16_t SC2335_REG_ID_L = 0x3108;
constexpr uint16_t SC2335_REG_REVISION = 0x3040;
constexpr uint16_t SC2335_REG_EXPO_H = 0x3e00;  // unit count bits 15..12 in bits 3..0
constexpr uint16_t SC2335_REG_EXPO_M = 0x3e01;  // bits 11..4
constexpr uint16_t SC2335_REG_EXPO_L = 0x3e02;  // bits 3..0 in bits 7..4
constexpr uint16_t SC2335_REG_DGAIN_COARSE = 0x3e06;
constexpr uint16_t SC2335_REG_DGAIN_FINE = 0x3e07;
constexpr uint16_t SC2335_REG_AGAIN_COARSE = 0x3e08;
constexpr uint16_t SC2335_REG_AGAIN_FINE = 0x3e09;
constexpr uint16_t SC2335_REG_VTS_H = 0x320e;
constexpr uint16_t SC2335_REG_VTS_L = 0x320f;
constexpr uint16_t SC2335_REG_NOISE = 0x363c;
constexpr uint16_t SC2335_REG_GROUP = 0x3812;  // 0x00 opens a group of writes, 0x30 lands it
constexpr uint16_t SC2335_REG_TEMP_H = 0x3974;
constexpr uint16_t SC2335_REG_TEMP_L = 0x3975;
constexpr uint16_t SC2335_REG_ORIENT = 0x3221;
constexpr uint16_t SC2335_REG_PATTERN = 0x4501;

constexpr uint16_t GROUP_OPEN = 0x00;
constexpr uint16_t GROUP_LAND = 0x30;
constexpr uint16_t PATTERN_ON = 0xbc;
constexpr uint16_t PATTERN_OFF = 0xb4;

// A table entry with this register is a pause of its value in milliseconds, not a write.
constexpr uint16_t REG_PAUSE = 0xffff;

// An init write that fails is tried again after a pause, ten attempts in all: the bus of a
// sensor that has just come out of reset may still be settling.
constexpr int INIT_WRITE_ATTEMPTS = 10;
constexpr useconds_t INIT_RETRY_PAUSE_US = 10000;
// Identification is read up to four times, 1 ms apart.
constexpr int ID_READ_ATTEMPTS = 4;
constexpr useconds_t ID_RETRY_PAUSE_US = 1000;

// Power sequencing: the reset line is held 100 ms before release; the lane setup, the second
// control line and the bus each get 1 ms to settle.
constexpr useconds_t RESET_HOLD_US = 100000;
constexpr useconds_t SETTLE_US = 1000;

constexpr uint32_t VTS_30FPS = 1125;
constexpr uint32_t FPS_NOMINAL = 30;
constexpr uint32_t GAIN_1X = 1024;

// One exposure unit is 29630/2000 us (two units per line of the 1125-line frame).
constexpr uint32_t EXPO_UNIT_NUM = 29630;
constexpr uint32_t EXPO_UNIT_DEN = 2000;
constexpr uint32_t EXPO_MIN_UNITS = 3;
constexpr uint32_t EXPO_MAX_UNITS = 0xffff;  // the registers hold a 16-bit count

constexpr uint32_t EXPO_MIN_US = 30;
constexpr uint32_t EXPO_MAX_US = 333333;
constexpr uint32_t GAIN_MIN = 1024;
constexpr uint32_t GAIN_MAX = 503808;  // 0x7b000, about 492x
constexpr uint32_t SHUTTER_MAX_NS = 333333333;
constexpr uint32_t SHUTTER_MIN_NS = 88890;
constexpr uint32_t SHUTTER_STEP_NS = 14815;

// Above this reading the sensor runs hot and the dark-level tuning is switched off; at or below
// the lower one it runs cool; in between the tuning stays as it was.
constexpr uint32_t TEMP_HOT = 4160;   // 0x1040
constexpr uint32_t TEMP_COOL = 4143;  // 0x102f
constexpr uint32_t TEMP_HIGH_GAIN = 32768;
constexpr uint32_t TEMP_COOL_MAX_GAIN = 24576;
// The gain setter reads the temperature only from its fourth call after loading.
constexpr uint8_t TEMP_WARMUP_CALLS = 3;

constexpr uint16_t REVISION_A = 0x40;
constexpr uint16_t REVISION_B = 0x41;

// The private state of one handle.
struct Sc2335State {
    uint32_t vts;           // frame length in lines for the current mode
    uint32_t fps;           // nominal frame rate
    uint32_t expo_lines;    // last exposure set, in exposure units
    uint32_t orient_dirty;  // mirror_reg waits for the next frame notification
    uint32_t expo_dirty;    // expo_reg, gain_reg and vts_reg wait
    uint32_t nr_dirty;      // nr_reg waits
    uint32_t temp_dirty;    // temperature_reg_1 waits
    uint32_t orient;        // staged orientation 0..3
};

}  // namespace

// Constant tables and staged register records, exported as data by name.
extern "C" {
extern const CusRegEntry Sensor_id_table[2];
extern const CusSensorCap sensor_cap;
extern const CusOrderList def_order;
extern const CusRegEntry Sensor_init_table_2M30fps[101];
extern CusRegEntry expo_reg[3];
extern CusRegEntry vts_reg[2];
extern CusRegEntry nr_reg[1];
extern CusRegEntry temperature_reg_1[5];
extern CusRegEntry mirror_reg[1];
extern CusRegEntry PatternTbl[1];
}

const CusRegEntry Sensor_id_table[2] = {
    {SC2335_REG_ID_H, 0xcb},
    {SC2335_REG_ID_L, 0x14},
};

const CusSensorCap sensor_cap = {8, 1};

const CusOrderList def_order = {
    9, {0x15, 0x16, 0x14, 0x15, 0x16, 0x14, 0x15, 0x16, 0x14, 0, 0, 0, 0, 0, 0, 0, 0}};

const CusRegEntry Sensor_init_table_2M30fps[101] = {
    // Software reset, then streaming off while the sensor is configured.
    {SC2335_REG_SOFT_RESET, 0x01}, {REG_PAUSE, 50}, {SC2335_REG_STREAM, 0x00},
    // Clock generators held while they are programmed.
    {0x36e9, 0x80}, {0x36f9, 0x80},
    // Timing, analog and readout settings of the 1920x1080 30 fps mode.
    {0x301f, 0x02}, {0x3207, 0x3f}, {0x3249, 0x0f}, {0x3253, 0x08}, {0x3271, 0x00},
    {0x3273, 0x03}, {0x3301, 0x06}, {0x3302, 0x09}, {0x3304, 0x28}, {0x3306, 0x30},
    {0x330b, 0x94}, {0x330c, 0x08}, {0x330d, 0x18}, {0x330e, 0x14}, {0x330f, 0x05},
    {0x3310, 0x06}, {0x3314, 0x96}, {0x3316, 0x00}, {0x331e, 0x21}, {0x332b, 0x08},
    {0x3333, 0x10}, {0x3338, 0x80}, {0x333a, 0x04}, {0x334c, 0x04}, {0x335f, 0x04},
    {0x3364, 0x17}, {0x3366, 0x62}, {0x337c, 0x05}, {0x337d, 0x09}, {0x337e, 0x00},
    {0x3390, 0x08}, {0x3391, 0x18}, {0x3392, 0x38}, {0x3393, 0x09}, {0x3394, 0x20},
    {0x3395, 0x20}, {0x33a2, 0x07}, {0x33ac, 0x04}, {0x33ae, 0x14}, {0x3614, 0x00},
    {0x3622, 0x16}, {0x3630, 0x68}, {0x3631, 0x84}, {0x3637, 0x20}, {0x363a, 0x1f},
    {0x363c, 0x0e}, {0x3670, 0x0e}, {0x3674, 0xa1}, {0x3675, 0x9c}, {0x3676, 0x9e},
    {0x3677, 0x84}, {0x3678, 0x85}, {0x3679, 0x87}, {0x367c, 0x18}, {0x367d, 0x38},
    {0x367e, 0x08}, {0x367f, 0x18}, {0x3690, 0x32}, {0x3691, 0x32}, {0x3692, 0x44},
    {0x369c, 0x08}, {0x369d, 0x38}, {0x3908, 0x82}, {0x391f, 0x18}, {0x3e01, 0x8c},
    {0x3e02, 0x00}, {0x3f00, 0x0d}, {0x3f04, 0x02}, {0x3f05, 0x0e}, {0x3f09, 0x48},
    {0x4505, 0x0a}, {0x4509, 0x20}, {0x481d, 0x0a}, {0x4827, 0x03},
    // Dark-level tuning.
    {0x5787, 0x10}, {0x5788, 0x06}, {0x578a, 0x10}, {0x578b, 0x06}, {0x5790, 0x10},
    {0x5791, 0x10}, {0x5792, 0x00}, {0x5793, 0x10}, {0x5794, 0x10}, {0x5795, 0x00},
    {0x5799, 0x00}, {0x57c7, 0x10}, {0x57c8, 0x06}, {0x57ca, 0x10}, {0x57cb, 0x06},
    {0x57d1, 0x10}, {0x57d4, 0x10}, {0x57d9, 0x00},
    // Clock generators released, streaming on, and time for the first frame.
    {0x36e9, 0x20}, {0x36f9, 0x27}, {SC2335_REG_STREAM, 0x01}, {REG_PAUSE, 100},
};

CusRegEntry expo_reg[3] = {
    {SC2335_REG_EXPO_H, 0x00}, {SC2335_REG_EXPO_M, 0x02}, {SC2335_REG_EXPO_L, 0x00}};
CusRegEntry vts_reg[2] = {{SC2335_REG_VTS_H, 0x04}, {SC2335_REG_VTS_L, 0x65}};
CusRegEntry nr_reg[1] = {{SC2335_REG_NOISE, 0x0e}};
CusRegEntry temperature_reg_1[5] = {
    {0x5787, 0x00}, {0x5788, 0x00}, {0x5790, 0x00}, {0x5791, 0x00}, {0x5799, 0x07}};
CusRegEntry mirror_reg[1] = {{SC2335_REG_ORIENT, 0x00}};
CusRegEntry PatternTbl[1] = {{SC2335_REG_PATTERN, PATTERN_OFF}};

// The build stamp, 46 characters: magic, stamp version, revision, module and branch fields.
// Tools that inspect the installed file find it by its magic.
#define SC2335_STAMP "QTV2####" SC2335_SOURCE_REVISION "Q9_ISP######[BR:Q9_master]#VTQ"
static_assert(sizeof(SC2335_STAMP) == 47, "the build stamp is 46 characters");
__attribute__((used)) static const char *const ISP_version = SC2335_STAMP;

extern "C" {
int32_t cus_camsensor_init_handle(CusSensorHandle *handle);
int32_t cus_camsensor_release_handle(CusSensorHandle *handle);
void get_version_info(char *buf, int32_t size);
}

namespace {

CusRegEntry gain_reg[4] = {{SC2335_REG_DGAIN_COARSE, 0x00},
                           {SC2335_REG_DGAIN_FINE, 0x80},
                           {SC2335_REG_AGAIN_COARSE, 0x03},
                           {SC2335_REG_AGAIN_FINE, 0x40}};

// Module state: the driver serves one sensor.
uint16_t reg3040;         // sensor revision, read by init
uint8_t frmcount;         // gain setter calls so far, up to TEMP_WARMUP_CALLS
uint32_t reg_0x397475;    // last combined temperature reading

constexpr uint16_t orient_value[4] = {0x00, 0x06, 0x60, 0x66};
constexpr uint16_t ORIENT_MASK = 0x66;

Sc2335State *state_of(CusSensorHandle *h) {
    return h ? static_cast<Sc2335State *>(h->drv_data) : nullptr;
}

// Register access through the framework's interface; a missing interface is a failed transfer.
int32_t write_reg(CusSensorHandle *h, uint16_t reg, uint16_t value) {
    CusI2cOps *ops = h->i2c_ops;
    if (!ops || !ops->i2c_write_reg) return -1;
    return ops->i2c_write_reg(ops, h->i2c_cfg, reg, value);
}

int32_t read_reg(CusSensorHandle *h, uint16_t reg, uint16_t *value) {
    CusI2cOps *ops = h->i2c_ops;
    if (!ops || !ops->i2c_read_reg) return -1;
    return ops->i2c_read_reg(ops, h->i2c_cfg, reg, value);
}

template <size_t N>
int32_t write_table(CusSensorHandle *h, CusRegEntry (&table)[N]) {
    CusI2cOps *ops = h->i2c_ops;
    if (!ops || !ops->i2c_write_table) return -1;
    return ops->i2c_write_table(ops, h->i2c_cfg, table, N);
}

int32_t read_table(CusSensorHandle *h, CusRegEntry *table, uint32_t count) {
    CusI2cOps *ops = h->i2c_ops;
    if (!ops || !ops->i2c_read_table) return -1;
    return ops->i2c_read_table(ops, h->i2c_cfg, table, count);
}

// Services are called with the handle first; their results are not examined. A service the
// framework has not filled in is skipped.
template <class Fn, class... Args>
void service(CusSensorHandle *h, Fn fn, Args... args) {
    if (fn) fn(h, args...);
}

uint32_t inverse(uint32_t level) { return level == 0 ? 1 : 0; }

bool stage(CusRegEntry &entry, uint16_t value) {
    const bool changed = entry.data != value;
    entry.data = value;
    return changed;
}

// ---- power, init, identification -------------------------------------------------------------

int32_t pCus_poweron(CusSensorHandle *h) {
    if (!h) return -1;
    const CusSensorServices &s = h->services;
    // Reset pulse on line A.
    service(h, s.CusHW_SetPinA, 1u, h->pin_a_pol);
    usleep(RESET_HOLD_US);
    service(h, s.CusHW_SetPinA, 1u, inverse(h->pin_a_pol));
    service(h, s.CusHW_MclkSwitch, 1u, h->mclk);
    service(h, s.CusHW_Switch, 1u);
    // Two-lane MIPI receiver.
    service(h, s.CusHW_SetCsiIf, 5u);
    service(h, s.CusHW_SetCsiLane, 2u);
    usleep(SETTLE_US);
    // Power-down pulse on line B.
    service(h, s.CusHW_SetPinB, 1u, h->pin_b_pol);
    usleep(SETTLE_US);
    service(h, s.CusHW_SetPinB, 1u, inverse(h->pin_b_pol));
    service(h, s.CusHW_SetOrder, def_order);
    // Interface attributes; the second value carries nothing for this sensor.
    service(h, s.CusHW_SetAttrA, h->attr_a, 0u);
    service(h, s.CusHW_SetAttrB, h->attr_b, 0u);
    service(h, s.CusHW_SetAttrC, h->attr_c, 0u);
    service(h, s.CusHW_SetAttrD, h->attr_d, 0u);
    service(h, s.CusHW_SetAttrF, h->attr_f, 0u);
    service(h, s.CusHW_SensorDataPrecision, h->data_prec);
    service(h, s.CusHW_SetAttrE, h->attr_e, 0u);
    usleep(SETTLE_US);
    if (h->i2c_ops && h->i2c_ops->i2c_open) h->i2c_ops->i2c_open(h->i2c_ops, &h->i2c_cfg);
    return 0;
}

int32_t pCus_poweroff(CusSensorHandle *h) {
    if (!h) return -1;
    const CusSensorServices &s = h->services;
    service(h, s.CusHW_SetPinA, 1u, h->pin_a_pol);
    service(h, s.CusHW_SetPinB, 1u, h->pin_b_pol);
    service(h, s.CusHW_MclkSwitch, 0u, h->mclk);
    if (h->i2c_ops && h->i2c_ops->i2c_close) h->i2c_ops->i2c_close(h->i2c_ops);
    service(h, s.CusHW_SetCsiIf, 0u);
    return 0;
}

int32_t pCus_SetAEGain(CusSensorHandle *h, uint32_t gain);
uint32_t frame_lines(uint32_t units, uint32_t vts);

int32_t pCus_init(CusSensorHandle *h) {
    Sc2335State *st = state_of(h);
    if (!st) return -1;
    read_reg(h, SC2335_REG_REVISION, &reg3040);
    service(h, h->services.CusHW_SetPclk, 2u);

    for (const CusRegEntry &e : Sensor_init_table_2M30fps) {
        if (e.reg == REG_PAUSE) {
            usleep(static_cast<useconds_t>(e.data) * 1000);
            continue;
        }
        int attempt = 1;
        while (write_reg(h, e.reg, e.data) != 0) {
            if (attempt == INIT_WRITE_ATTEMPTS) return -1;
            ++attempt;
            usleep(INIT_RETRY_PAUSE_US);
        }
    }

    write_reg(h, SC2335_REG_NOISE, reg3040 == REVISION_A ? 0x0e : 0x0f);

    // The reset returned orientation, exposure, gain and frame length to the sensor's own
    // defaults: stage ours again and mark them, so that the next frame writes them even where
    // the staged values did not change.
    if (st->orient < 4) {
        mirror_reg[0].data = orient_value[st->orient];
        st->orient_dirty = 1;
    }
    // The frame length is the one the staged exposure needs: the group marked here is written
    // as one, and a long exposure must not land in a frame of the mode's default length.
    const uint32_t frame = frame_lines(st->expo_lines, st->vts);
    vts_reg[0].data = (frame >> 8) & 0xff;
    vts_reg[1].data = frame & 0xff;
    st->expo_dirty = 1;
    pCus_SetAEGain(h, GAIN_1X);
    return 0;
}

int32_t pCus_GetSensorID(CusSensorHandle *h, uint32_t *id) {
    if (!h || !id) return -1;
    CusRegEntry ids[2] = {{Sensor_id_table[0].reg, 0}, {Sensor_id_table[1].reg, 0}};
    for (int n = 1; n <= ID_READ_ATTEMPTS; ++n) {
        if (read_table(h, ids, 2) == 0) break;
        if (n < ID_READ_ATTEMPTS) usleep(ID_RETRY_PAUSE_US);
    }
    *id = 0;
    if (ids[0].data != Sensor_id_table[0].data) return -1;
    *id = ids[0].data;
    if (ids[1].data != Sensor_id_table[1].data) return -1;
    *id = ((static_cast<uint32_t>(ids[0].data) << 8) | ids[1].data) & 0xffffff;
    return 0;
}

int32_t pCus_GetSensorCap(CusSensorHandle *, CusSensorCap *cap) {
    if (!cap) return -1;
    *cap = sensor_cap;
    return 0;
}

// ---- exposure and gain -----------------------------------------------------------------------

// Exposure units for a request in microseconds. The product is 64-bit: a 32-bit one wraps for
// requests above 2.1 s. A count beyond the 16 bits of the registers is held at their maximum
// rather than losing its upper bits.
uint32_t exposure_units(uint32_t us) {
    const uint64_t units = static_cast<uint64_t>(us) * EXPO_UNIT_DEN / EXPO_UNIT_NUM;
    if (units < EXPO_MIN_UNITS) return EXPO_MIN_UNITS;
    return units > EXPO_MAX_UNITS ? EXPO_MAX_UNITS : static_cast<uint32_t>(units);
}

// An exposure longer than the frame stretches the frame to fit it.
uint32_t frame_lines(uint32_t units, uint32_t vts) {
    return units > 2 * vts - 10 ? (units + 11) / 2 : vts;
}

int32_t pCus_SetAEUSecs(CusSensorHandle *h, uint32_t us) {
    Sc2335State *st = state_of(h);
    if (!st) return -1;
    const uint32_t units = exposure_units(us);
    const uint16_t e0 = (units >> 12) & 0x0f;
    const uint16_t e1 = (units >> 4) & 0xff;
    const uint16_t e2 = (units & 0x0f) << 4;
    st->expo_lines = units;

    const uint32_t frame = frame_lines(units, st->vts);
    vts_reg[0].data = (frame >> 8) & 0xff;
    vts_reg[1].data = frame & 0xff;

    bool changed = stage(expo_reg[0], e0);
    changed = stage(expo_reg[1], e1) || changed;
    changed = stage(expo_reg[2], e2) || changed;
    if (changed) st->expo_dirty = 1;
    return 0;
}

int32_t pCus_GetAEUSecs(CusSensorHandle *, uint32_t *us) {
    if (!us) return -1;
    const uint32_t units = ((expo_reg[0].data & 0x0f) << 12) | (expo_reg[1].data << 4) |
                           ((expo_reg[2].data & 0xf0) >> 4);
    *us = static_cast<uint32_t>(static_cast<uint64_t>(units) * EXPO_UNIT_NUM / EXPO_UNIT_DEN);
    return 0;
}

struct GainCode {
    uint16_t dcoarse, dfine, coarse, fine;  // 0x3e06, 0x3e07, 0x3e08, 0x3e09
};

// Up to 16256 (8 x 127/64 x 1024) only the analog gain moves; above it the analog gain stays at
// its maximum and the digital gain takes the rest, each range doubling the digital coarse step.
GainCode gain_code(uint32_t gain) {
    if (gain < 2048) return {0x00, 0x80, 0x03, static_cast<uint16_t>(gain >> 4)};
    if (gain < 4096) return {0x00, 0x80, 0x07, static_cast<uint16_t>((gain * 8 / 256) & 0xff)};
    if (gain < 8192) return {0x00, 0x80, 0x0f, static_cast<uint16_t>((gain * 8 / 512) & 0xff)};
    if (gain <= 16256) return {0x00, 0x80, 0x1f, static_cast<uint16_t>(gain >> 7)};
    if (gain < 32512) return {0x00, static_cast<uint16_t>(gain * 8 / 1016), 0x1f, 0x7f};
    if (gain < 65024) return {0x01, static_cast<uint16_t>(gain * 8 / 2032), 0x1f, 0x7f};
    if (gain < 130048) return {0x03, static_cast<uint16_t>(gain * 8 / 4064), 0x1f, 0x7f};
    if (gain < 260096) return {0x07, static_cast<uint16_t>(gain * 8 / 8128), 0x1f, 0x7f};
    if (gain < GAIN_MAX) return {0x0f, static_cast<uint16_t>(gain * 8 / 16256), 0x1f, 0x7f};
    return {0x0f, 0xf7, 0x1f, 0x7f};
}

uint16_t noise_value(uint16_t previous_coarse) {
    if (previous_coarse > 6) return 0x07;
    if (reg3040 == REVISION_A) return 0x0e;
    if (reg3040 == REVISION_B) return 0x0f;
    return 0x07;
}

int32_t pCus_SetAEGain(CusSensorHandle *h, uint32_t gain) {
    Sc2335State *st = state_of(h);
    if (!st) return -1;
    if (gain < GAIN_MIN) gain = GAIN_MIN;
    if (gain > GAIN_MAX) gain = GAIN_MAX;

    const uint16_t previous_coarse = gain_reg[2].data;
    const GainCode code = gain_code(gain);
    bool changed = stage(gain_reg[0], code.dcoarse);
    changed = stage(gain_reg[1], code.dfine) || changed;
    changed = stage(gain_reg[2], code.coarse) || changed;
    changed = stage(gain_reg[3], code.fine) || changed;
    if (changed) st->expo_dirty = 1;

    if (stage(nr_reg[0], noise_value(previous_coarse))) st->nr_dirty = 1;

    if (frmcount < TEMP_WARMUP_CALLS) {
        ++frmcount;
        return 0;
    }

    // A read that fails leaves zero; the reading is used only when both reads of the high byte
    // agree.
    uint16_t a = 0, b = 0, a2 = 0;
    read_reg(h, SC2335_REG_TEMP_H, &a);
    read_reg(h, SC2335_REG_TEMP_L, &b);
    read_reg(h, SC2335_REG_TEMP_H, &a2);
    reg_0x397475 = ((static_cast<uint32_t>(a) << 8) & 0xffff) | (b & 0xff);
    if (a != a2) return 0;

    static constexpr uint16_t hot[5] = {0x00, 0x00, 0x00, 0x00, 0x07};
    static constexpr uint16_t high_gain[5] = {0x10, 0x06, 0x10, 0x10, 0x07};
    static constexpr uint16_t cool[5] = {0x10, 0x06, 0x10, 0x10, 0x00};
    const uint16_t *values = nullptr;
    if (reg_0x397475 > TEMP_HOT) {
        values = hot;
    } else if (gain >= TEMP_HIGH_GAIN) {
        values = high_gain;
    } else if (reg_0x397475 <= TEMP_COOL && gain <= TEMP_COOL_MAX_GAIN) {
        values = cool;
    }
    if (values) {
        bool temp_changed = false;
        for (int i = 0; i < 5; ++i) temp_changed = stage(temperature_reg_1[i], values[i]) || temp_changed;
        if (temp_changed) st->temp_dirty = 1;
    }
    return 0;
}

// The ISP does not ask the sensor for the gain it applies: the output is left as it is.
int32_t pCus_GetAEGain(CusSensorHandle *, uint32_t *) { return 0; }

int32_t pCus_AEStatusNotify(CusSensorHandle *h, uint32_t value) {
    Sc2335State *st = state_of(h);
    if (!st) return -1;
    if (value != 1) return 0;
    // Write results are not examined: a failed write is not repeated until the value changes.
    if (st->orient_dirty) {
        write_table(h, mirror_reg);
        st->orient_dirty = 0;
    }
    if (st->expo_dirty) {
        write_table(h, expo_reg);
        write_table(h, gain_reg);
        write_table(h, vts_reg);
        st->expo_dirty = 0;
    }
    if (st->nr_dirty || st->temp_dirty) {
        // The tuning registers land together, in one group.
        write_reg(h, SC2335_REG_GROUP, GROUP_OPEN);
        if (st->nr_dirty) {
            write_table(h, nr_reg);
            st->nr_dirty = 0;
        }
        if (st->temp_dirty) {
            write_table(h, temperature_reg_1);
            st->temp_dirty = 0;
        }
        write_reg(h, SC2335_REG_GROUP, GROUP_LAND);
    }
    return 0;
}

int32_t pCus_GetAEMinMaxUSecs(CusSensorHandle *, uint32_t *min, uint32_t *max) {
    if (!min || !max) return -1;
    *min = EXPO_MIN_US;
    *max = EXPO_MAX_US;
    return 0;
}

int32_t pCus_GetAEMinMaxGain(CusSensorHandle *, uint32_t *min, uint32_t *max) {
    if (!min || !max) return -1;
    *min = GAIN_MIN;
    *max = GAIN_MAX;
    return 0;
}

int32_t sc2335_GetShutterInfo(CusSensorHandle *, CusShutterInfo *info) {
    if (!info) return -1;
    info->max_ns = SHUTTER_MAX_NS;
    info->min_ns = SHUTTER_MIN_NS;
    info->step_ns = SHUTTER_STEP_NS;
    return 0;
}

int32_t pCus_setCaliData_gain_linearity(CusSensorHandle *, uint32_t, uint32_t) { return 0; }

// ---- orientation, pattern, resolution, frame rate --------------------------------------------

int32_t pCus_SetOrien(CusSensorHandle *h, uint32_t orient) {
    Sc2335State *st = state_of(h);
    if (!st) return -1;
    if (orient > 3) return 0;
    mirror_reg[0].data = orient_value[orient];
    st->orient = orient;
    st->orient_dirty = 1;
    return 0;
}

int32_t pCus_GetOrien(CusSensorHandle *, uint32_t *orient) {
    if (!orient) return -1;
    const uint16_t masked = mirror_reg[0].data & ORIENT_MASK;
    for (uint32_t code = 0; code < 4; ++code) {
        if (orient_value[code] == masked) {
            *orient = code;
            break;
        }
    }
    return 0;
}

int32_t sc2335_SetPatternMode(CusSensorHandle *h, uint32_t mode) {
    if (!h) return -1;
    PatternTbl[0].data = mode == 1 ? PATTERN_ON : PATTERN_OFF;
    return write_reg(h, PatternTbl[0].reg, PatternTbl[0].data) == 0 ? 0 : -1;
}

int32_t pCus_GetVideoRes(CusSensorHandle *h, CusVideoRes **res) {
    if (!h || !res) return -1;
    *res = &h->res[0];
    return 0;
}

// There is one mode; the ISP is told to reload its settings for it.
constexpr uint32_t CTX_RELOAD_MODE = 50;

int32_t pCus_SetVideoRes(CusSensorHandle *h, uint32_t) {
    if (!h) return -1;
    service(h, h->services.CusHW_CtxCallB, CTX_RELOAD_MODE, 0u);
    return 0;
}

int32_t pCus_GetFPS(CusSensorHandle *h) {
    Sc2335State *st = state_of(h);
    return st ? static_cast<int32_t>(st->fps) : -1;
}

// The mode runs at its fixed 30 frames per second.
int32_t pCus_SetFPS(CusSensorHandle *, int32_t) { return -1; }

}  // namespace

// ---- entry points ----------------------------------------------------------------------------

int32_t cus_camsensor_init_handle(CusSensorHandle *handle) {
    puts("cus_camsensor_init_handle...........\r");
    if (!handle) return -1;
    auto *st = static_cast<Sc2335State *>(calloc(1, sizeof(Sc2335State)));
    if (!st) return -1;  // the handle is left as it was handed in
    st->vts = VTS_30FPS;
    st->fps = FPS_NOMINAL;

    CusSensorHandle &h = *handle;
    snprintf(h.name, sizeof h.name, "%s", "sc2335_MIPI");
    h.drv_data = st;
    h.i2c_cfg = CusI2cCfg{1, 1, 200000, 0x60, 0};
    h.isp_param0 = 2;
    h.isp_param1 = 2;
    h.pin_b_pol = 1;
    h.pin_a_pol = 1;
    h.attr_a = 0;
    h.attr_b = 1;
    h.attr_c = 0;
    h.attr_d = 2;
    h.attr_e = 5;
    h.attr_f = 1;
    h.isp_param2 = 1;
    h.isp_param3 = 0;
    h.data_prec = 1;
    h.mclk = 3;  // ISP_27M
    h.param_u16 = 0x1212;
    h.res_count = 1;
    h.res[0] = CusVideoRes{1920, 1080, 30, 3};
    h.gain_param = 1024;

    h.poweron = pCus_poweron;
    h.poweroff = pCus_poweroff;
    h.init = pCus_init;
    h.release = cus_camsensor_release_handle;
    h.SetPatternMode = sc2335_SetPatternMode;
    h.GetSensorID = pCus_GetSensorID;
    h.GetVideoRes = pCus_GetVideoRes;
    h.SetVideoRes = pCus_SetVideoRes;
    h.GetOrien = pCus_GetOrien;
    h.SetOrien = pCus_SetOrien;
    h.GetSensorCap = pCus_GetSensorCap;
    h.AEStatusNotify = pCus_AEStatusNotify;
    h.GetAEUSecs = pCus_GetAEUSecs;
    h.SetAEUSecs = pCus_SetAEUSecs;
    h.GetAEGain = pCus_GetAEGain;
    h.SetAEGain = pCus_SetAEGain;
    h.SetAEGain_cal = pCus_SetAEGain;
    h.GetAEMinMaxUSecs = pCus_GetAEMinMaxUSecs;
    h.GetAEMinMaxGain = pCus_GetAEMinMaxGain;
    h.GetFPS = pCus_GetFPS;
    h.SetFPS = pCus_SetFPS;
    h.setCaliData_gain_linearity = pCus_setCaliData_gain_linearity;
    h.GetShutterInfo = sc2335_GetShutterInfo;
    return 0;
}

int32_t cus_camsensor_release_handle(CusSensorHandle *handle) {
    if (!handle) return -1;
    service(handle, handle->services.CusHW_SetPclk, 0u);
    service(handle, handle->services.CusHW_SetCsiIf, 0u);
    free(handle->drv_data);
    handle->drv_data = nullptr;
    return 0;
}

void get_version_info(char *buf, int32_t size) {
    if (!buf || size <= 0) return;
    const size_t whole = strlen(ISP_version) + 1;
    const size_t n = whole < static_cast<size_t>(size) ? whole : static_cast<size_t>(size);
    memcpy(buf, ISP_version, n);
    buf[n - 1] = '\0';
}
