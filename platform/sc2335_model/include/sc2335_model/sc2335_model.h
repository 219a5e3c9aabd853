// A register-level model of the SC2335 image sensor, for ispsim and the driver's tests.
//
// It answers on the bus the way the sensor does: 16-bit register addresses with 8-bit values,
// identification and revision registers, a temperature reading that can be scripted read by
// read, software reset, streaming, and the group window (0x3812 = 0x00 holds writes, 0x30 lands
// them). It checks the bus configuration it is addressed with, can be told to fail transfers, and
// keeps a journal of every transfer and frame boundary. At each frame boundary it latches the
// exposure, frame-length and gain registers and computes what the sensor applies from them.
//
// While streaming it also delivers one raw frame per frame boundary (render.h has the picture).
// A control written to the sensor shows in a later frame, as on the real sensor: a write made
// before frame boundary N with a delay of D frames is first seen in frame N + D - 1, so a delay
// of 1 is the next frame delivered. Exposure and frame length share one delay (default 2), the
// gain has its own (default 1); orientation (0x3221: 0x06 mirrors, 0x60 flips) and the test
// pattern (0x4501 = 0xbc) show in the next frame. The frame length limits the exposure as the
// sensor's readout does: at most 2 x frame lines - 10 units are exposed, longer exposures are
// cut. In standby (0x0100 bit 0 clear, as before init) no frame is delivered.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus_model.h"
#include "sc2335_model/render.h"

namespace sc2335model {

constexpr uint16_t SC2335_I2C_ADDRESS = 0x60;
constexpr uint32_t SC2335_I2C_SPEED = 200000;

struct JournalEntry {
    enum class Kind { Write, Read, Frame };
    Kind kind;
    uint16_t reg;    // Write, Read
    uint16_t value;  // Write: the value written; Read: the value answered
    bool ok;         // false: the transfer failed
    uint32_t frame;  // Frame: the frame's number
};

// What the sensor applies, computed from its exposure, frame-length and gain registers.
struct Applied {
    uint32_t units = 0;        // exposure in units of 29630/2000 us
    double exposure_us = 0;    // units x 29630 / 2000
    uint32_t frame_lines = 0;  // 0x320e/0x320f
    double gain = 0;           // factor (1.0 = 1x); 0 when a coarse code is not one the sensor knows
    uint8_t gain_regs[4] = {}; // 0x3e06, 0x3e07, 0x3e08, 0x3e09
    bool gain_valid = false;

    static Applied from_registers(const uint8_t expo[3], const uint8_t vts[2],
                                  const uint8_t gain[4]);
};

// Which transfers fail.
struct Failure {
    enum class Mode { None, All, FirstN, Register };
    Mode mode = Mode::None;
    uint32_t count = 0;  // FirstN: how many transfers fail, from the next one on
    uint16_t reg = 0;    // Register: every transfer to this register fails
};

class Sc2335Model : public ispsim::BusModel {
public:
    Sc2335Model();
    ~Sc2335Model() override;

    // Identity: what 0x3107/0x3108 and the revision register 0x3040 answer.
    void set_id(uint8_t high, uint8_t low);
    void set_revision(uint8_t revision);
    // The temperature reading 0x3974/0x3975 answered when nothing is scripted.
    void set_temperature(uint16_t reading);
    // The next read of reg answers value (one value per read, in order), before the register.
    void script_read(uint16_t reg, uint8_t value);
    // One reading as the driver takes it: 0x3974 (high), 0x3975 (low), 0x3974 again (high2).
    // A high2 different from high is a reading that changed in between.
    void script_temperature(uint8_t high, uint8_t low, uint8_t high2);

    void fail_writes(Failure f) { write_failure_ = f; }
    void fail_reads(Failure f) { read_failure_ = f; }

    // Also writes every journal entry to this file as a text line, as it happens: to a
    // temporary file beside it, put in place by finish(). False (why says why) when the file
    // cannot be written: a folder, FIFO or device, a link to nothing, no such folder.
    bool open_journal(const std::string &path, std::string *why);
    // Whether entries are also kept in journal() (the default; a long session with a journal
    // file needs no copy in memory).
    void keep_journal(bool keep) { keep_journal_ = keep; }

    // ispsim::BusModel
    int32_t open(const CusI2cCfg &cfg) override;
    int32_t close() override;
    int32_t write(const CusI2cCfg &cfg, uint16_t reg, uint16_t value) override;
    int32_t read(const CusI2cCfg &cfg, uint16_t reg, uint16_t *value) override;
    void frame_boundary(uint32_t frame) override;
    std::string frame_report() const override;
    // Renders the frame of the last boundary on first use.
    const ispsim::RawFrame *frame() override;
    std::string why_no_frame() const override;
    std::vector<OutputFile> output_files() const override;
    // The journal file: false when an entry could not be written (how many, and why).
    bool finish(bool keep, std::string *why) override;

    // The scene and the control delays (frames, 1 to kMaxDelay).
    static constexpr uint32_t kMaxDelay = 6;
    void set_scene(const SceneConfig &scene);
    const SceneConfig &scene() const { return scene_; }
    bool set_delays(uint32_t exposure, uint32_t gain);
    uint32_t exposure_delay() const { return expo_delay_; }
    uint32_t gain_delay() const { return gain_delay_; }
    // Exposed units: what the frame length lets through of the units requested.
    static uint32_t exposed_units(uint32_t units, uint32_t frame_lines);

    // The register as the sensor holds it (writes held in an open group are not in it yet).
    uint8_t reg(uint16_t r) const { return regs_[r]; }
    bool streaming() const { return (regs_[0x0100] & 0x01) != 0; }
    bool group_open() const { return group_open_; }
    uint32_t resets() const { return resets_; }
    // A transfer addressed with a configuration other than the sensor's own, so far.
    uint32_t bad_config_transfers() const { return bad_config_; }

    // Latched at the last frame boundary; current() computes from the registers as they are now.
    const Applied &applied() const { return applied_; }
    Applied current() const;
    uint32_t frames() const { return frames_; }

    const std::vector<JournalEntry> &journal() const { return journal_; }
    void clear_journal() { journal_.clear(); }
    static std::string format(const JournalEntry &e);

private:
    void reset_registers();
    void apply(uint16_t reg, uint8_t value);
    bool fails(Failure &f, uint16_t reg);
    bool config_ok(const CusI2cCfg &cfg);
    void record(const JournalEntry &e);

    std::vector<uint8_t> regs_;
    uint8_t id_high_ = 0xcb, id_low_ = 0x14, revision_ = 0x40;
    uint16_t temperature_ = 0x1000;
    std::map<uint16_t, std::deque<uint8_t>> scripted_;
    bool group_open_ = false;
    std::vector<std::pair<uint16_t, uint8_t>> group_;
    Failure write_failure_, read_failure_;
    uint32_t resets_ = 0, bad_config_ = 0, frames_ = 0;
    Applied applied_;
    std::vector<JournalEntry> journal_;
    bool keep_journal_ = true;
    struct JournalFile;
    std::unique_ptr<JournalFile> journal_file_;

    // What each frame boundary latched, the latest at history_[(latched_ - 1) % size].
    struct Latch {
        Applied applied;
        uint8_t orient = 0, pattern = 0;
        bool streaming = false;
    };
    const Latch &latched_ago(uint32_t frames) const;
    std::array<Latch, kMaxDelay> history_{};
    uint32_t latched_ = 0;
    SceneConfig scene_;
    uint32_t expo_delay_ = 2, gain_delay_ = 1;
    std::unique_ptr<Renderer> renderer_;
    SceneSchedule schedule_;
    std::vector<float> row_light_;
    // The start of the last frame's readout, from the first frame's, and its length in lines.
    double frame_start_us_ = 0;
    uint32_t frame_lines_ = 0;
    std::vector<uint16_t> pixels_;
    ispsim::RawFrame raw_;
    bool rendered_ = false;
};

// Builds a model from an option text, "key=value" items separated by commas:
//   id=HHLL         identification bytes (default cb14)
//   rev=HH          revision register 0x3040 (default 40)
//   temp=HHHH       temperature reading 0x3974/0x3975 (default 1000)
//   journal=PATH    write the journal to this file as it happens (in place at finish())
//   fail-write=all | first:N | reg:HHHH    and fail-read= the same
//   lux=L           light on the scene (default 400; 0.01 to 1000000)
//   cct=K           colour temperature of the light in kelvin (default 5000; 2500 to 7500)
//   motion=P        the scene pans P pixels per frame (default 0, still)
//   seed=N          seed of the noise (default 1)
//   expo-delay=D    frames from an exposure or frame-length write to the first frame showing it
//                   (default 2, 1 to 6)
//   gain-delay=D    the same for the gain (default 1, 1 to 6)
// Returns null and a message in *err on a bad option; a picture option out of its range is
// named with the range.
std::unique_ptr<Sc2335Model> make_model(const std::string &options, std::string *err);

// The picture options with their ranges, for the messages and the tools' help.
struct PictureOption {
    const char *name;
    double min, max;
    bool whole;
    const char *unit;
    const char *what;
};
constexpr int kPictureOptionCount = 6;
extern const PictureOption kPictureOptions[kPictureOptionCount];
const PictureOption *picture_option(const std::string &name);

}  // namespace sc2335model
