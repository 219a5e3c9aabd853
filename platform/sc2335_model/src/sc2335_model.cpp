/*
 * Simulates an image sensor on an I2C bus: register writes and reads act on a 64K register array,
 * with failures and scripted answers on request and a journal of the traffic. Writes take effect
 * at once or are held while a group is open. frame_boundary() latches the live registers into a
 * ring, and frame() renders from latches picked by the exposure and gain delays, so a write shows
 * in a picture only after a later boundary. make_model() builds a model from an option string;
 * finish() must run with keep set for a journal file to be put in place.
 */
#include "sc2335_model/sc2335_model.h"

#include "tool_files.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace sc2335model {

namespace {

constexpr uint16_t REG_SOFT_RESET = 0x0103;
constexpr uint16_t REG_STREAM = 0x0100;
constexpr uint16_t REG_ID_H = 0x3107;
constexpr uint16_t REG_ID_L = 0x3108;
constexpr uint16_t REG_REVISION = 0x3040;
constexpr uint16_t REG_GROUP = 0x3812;
constexpr uint16_t REG_TEMP_H = 0x3974;
constexpr uint16_t REG_TEMP_L = 0x3975;
constexpr uint16_t REG_EXPO[3] = {0x3e00, 0x3e01, 0x3e02};
constexpr uint16_t REG_VTS[2] = {0x320e, 0x320f};
constexpr uint16_t REG_GAIN[4] = {0x3e06, 0x3e07, 0x3e08, 0x3e09};
constexpr uint16_t REG_ORIENT = 0x3221;
constexpr uint16_t REG_PATTERN = 0x4501;

constexpr uint8_t ORIENT_MIRROR = 0x06;
constexpr uint8_t ORIENT_FLIP = 0x60;
constexpr uint8_t PATTERN_BARS = 0xbc;
// Exposure units the readout of a frame leaves no room for: a frame of L lines exposes at most
// 2 x L - 10 units (two units per line).
constexpr uint32_t FRAME_MARGIN_UNITS = 10;
// One line of the 1125-line frame at 30 frames per second.
constexpr double kLineUs = 1e6 / (30.0 * 1125.0);

constexpr uint8_t GROUP_OPEN = 0x00;
constexpr uint8_t GROUP_LAND = 0x30;

// Coarse gain codes are runs of ones: analog 0x03, 0x07, 0x0f, 0x1f for x1 to x8, digital 0x00,
// 0x01, 0x03, 0x07, 0x0f for x1 to x16. Any other code is not a gain the sensor knows.
bool coarse_factor(uint8_t code, uint32_t lowest, uint32_t *factor) {
    // A run of ones plus one shares no bit with the run, so the AND finds codes with gaps. With
    // lowest 4, code 0x07 gives 8 / 4 = 2; code 0x05 fails because 6 & 5 is 4, and code 0x01 fails
    // because 2 is below 4.
    const uint32_t next = static_cast<uint32_t>(code) + 1;
    if ((next & code) != 0 || next < lowest) return false;
    *factor = next / lowest;
    return true;
}

}  // namespace

Applied Applied::from_registers(const uint8_t expo[3], const uint8_t vts[2], const uint8_t gain[4]) {
    Applied a;
    // The exposure is a 20-bit number spread over a low nibble, a whole byte and a high nibble:
    // 0x00, 0x8c, 0x00 gives 0x8c << 4 = 2240 units.
    a.units = ((expo[0] & 0x0fu) << 12) | (static_cast<uint32_t>(expo[1]) << 4) |
              ((expo[2] & 0xf0u) >> 4);
    a.exposure_us = a.units * 29630.0 / 2000.0;
    a.frame_lines = (static_cast<uint32_t>(vts[0]) << 8) | vts[1];
    std::memcpy(a.gain_regs, gain, 4);
    uint32_t analog = 0, digital = 0;
    // Both fine gains must be at least x1: 0x40 in 64ths, 0x80 in 128ths. Registers 00 80 0f 50
    // give analog 16 / 4 = 4, times 80 / 64 = 1.25, times digital 1 and 1.0, which is x5. Readers
    // check gain_valid before they use gain.
    a.gain_valid = coarse_factor(gain[2], 4, &analog) && coarse_factor(gain[0], 1, &digital) &&
                   gain[3] >= 0x40 && gain[1] >= 0x80;
    if (a.gain_valid) a.gain = analog * (gain[3] / 64.0) * digital * (gain[1] / 128.0);
    return a;
}

// The journal as a file: lines gather in a buffer that goes out in large writes, so that a
// session of any length holds one buffer, not its journal. A write that fails (a full disk)
// loses the lines it carried and every line after it; they are counted for finish().
struct Sc2335Model::JournalFile {
    static constexpr size_t kBuffer = 64 * 1024;
    std::string path;
    toolfiles::Output out;
    std::string buffer;
    uint64_t lines = 0, buffered = 0, lost = 0;
    int error = 0;

    void add(const std::string &line) {
        ++lines;
        if (error) {
            ++lost;
            return;
        }
        buffer += line;
        buffer += '\n';
        ++buffered;
        if (buffer.size() >= kBuffer) flush();
    }
    void flush() {
        if (!error && !buffer.empty()) {
            // errno is cleared so that a failure that sets none is reported as EIO and not as some
            // earlier error. The fflush makes a failed write show now, while buffered still counts
            // the lines it concerns.
            errno = 0;
            if (std::fwrite(buffer.data(), 1, buffer.size(), out.stream()) != buffer.size() ||
                std::fflush(out.stream()) != 0)
                error = errno ? errno : EIO;
        }
        if (error) lost += buffered;
        buffer.clear();
        buffered = 0;
    }
};

Sc2335Model::Sc2335Model() : regs_(0x10000, 0) { reset_registers(); }

// Defined here because JournalFile is complete only in this file, and destroying a unique_ptr
// needs the full type.
Sc2335Model::~Sc2335Model() = default;

bool Sc2335Model::open_journal(const std::string &path, std::string *why) {
    // The new journal replaces the member only once it is open, so a failure leaves the one before
    // in use.
    auto file = std::make_unique<JournalFile>();
    std::string reason;
    if (!file->out.open(path.c_str(), reason)) {
        if (why) *why = reason;
        return false;
    }
    file->path = path;
    journal_file_ = std::move(file);
    return true;
}

std::vector<ispsim::BusModel::OutputFile> Sc2335Model::output_files() const {
    if (!journal_file_) return {};
    return {{journal_file_->path, journal_file_->out.temporary()}};
}

bool Sc2335Model::finish(bool keep, std::string *why) {
    if (!journal_file_) return true;
    // Taking the journal out of the member ends it whatever the result: later records no longer
    // reach the file, and a second finish() returns true.
    std::unique_ptr<JournalFile> file = std::move(journal_file_);
    if (!keep) return true;  // the Output removes its temporary file
    file->flush();
    std::string reason;
    if (file->error) {
        reason = std::to_string(file->lost) + " of " + std::to_string(file->lines) +
                 " lines not written: " + std::strerror(file->error);
    } else if (!file->out.commit(reason)) {
        reason = "not put in place: " + reason;
    } else {
        return true;
    }
    if (why) *why = "sc2335 model: the journal " + file->path + ": " + reason;
    return false;
}

// The power-on values of the registers the model gives meaning to; every other register is 0.
void Sc2335Model::reset_registers() {
    // Identity, temperature, scripted reads, latches and the frame count lie outside regs_ and
    // survive a reset.
    std::fill(regs_.begin(), regs_.end(), 0);
    regs_[REG_STREAM] = 0x00;
    regs_[REG_GROUP] = GROUP_LAND;
    const uint8_t expo[3] = {0x00, 0x8c, 0x00};  // 2240 units, one frame
    const uint8_t vts[2] = {0x04, 0x65};          // 1125 lines
    const uint8_t gain[4] = {0x00, 0x80, 0x03, 0x40};
    for (int i = 0; i < 3; ++i) regs_[REG_EXPO[i]] = expo[i];
    for (int i = 0; i < 2; ++i) regs_[REG_VTS[i]] = vts[i];
    for (int i = 0; i < 4; ++i) regs_[REG_GAIN[i]] = gain[i];
    group_open_ = false;
    group_.clear();
}

void Sc2335Model::set_id(uint8_t high, uint8_t low) {
    id_high_ = high;
    id_low_ = low;
}

void Sc2335Model::set_revision(uint8_t revision) { revision_ = revision; }

void Sc2335Model::set_temperature(uint16_t reading) { temperature_ = reading; }

void Sc2335Model::script_read(uint16_t reg, uint8_t value) { scripted_[reg].push_back(value); }

// Each register has its own queue, so a caller that reads high, low, high gets the three values in
// that order. Two unlike high bytes play a reading that changed in between.
void Sc2335Model::script_temperature(uint8_t high, uint8_t low, uint8_t high2) {
    script_read(REG_TEMP_H, high);
    script_read(REG_TEMP_L, low);
    script_read(REG_TEMP_H, high2);
}

// The failure is taken by reference because FirstN uses up its count: with count 2 the first two
// calls fail and later ones pass.
bool Sc2335Model::fails(Failure &f, uint16_t reg) {
    switch (f.mode) {
    case Failure::Mode::None: return false;
    case Failure::Mode::All: return true;
    case Failure::Mode::Register: return reg == f.reg;
    case Failure::Mode::FirstN:
        if (f.count == 0) return false;
        --f.count;
        return true;
    }
    return false;
}

bool Sc2335Model::config_ok(const CusI2cCfg &cfg) {
    if (cfg.address == SC2335_I2C_ADDRESS && cfg.speed == SC2335_I2C_SPEED) return true;
    ++bad_config_;
    return false;
}

void Sc2335Model::record(const JournalEntry &e) {
    if (keep_journal_) journal_.push_back(e);
    if (journal_file_) journal_file_->add(format(e));
}

int32_t Sc2335Model::open(const CusI2cCfg &cfg) { return config_ok(cfg) ? 0 : -1; }

int32_t Sc2335Model::close() { return 0; }

void Sc2335Model::apply(uint16_t reg, uint8_t value) {
    if (reg == REG_SOFT_RESET) {
        if (value & 0x01) {
            reset_registers();
            ++resets_;
        }
        return;
    }
    regs_[reg] = value;
}

int32_t Sc2335Model::write(const CusI2cCfg &cfg, uint16_t reg, uint16_t value) {
    const bool ok = config_ok(cfg) && !fails(write_failure_, reg) && value <= 0xff;
    // Journalled before it takes effect, failures included, so a write held in a group appears
    // where it was sent and not where it lands.
    record({JournalEntry::Kind::Write, reg, value, ok, frames_});
    if (!ok) return -1;
    const uint8_t v = static_cast<uint8_t>(value);
    if (reg == REG_GROUP) {
        // Opening an open group keeps what it already holds. A landing code with no open group is
        // merely stored, as is any other value, which leaves an open group open.
        if (v == GROUP_OPEN) {
            group_open_ = true;
        } else if (v == GROUP_LAND && group_open_) {
            // Everything held in the group lands at once.
            group_open_ = false;
            for (const auto &w : group_) apply(w.first, w.second);
            group_.clear();
        }
        regs_[REG_GROUP] = v;
        return 0;
    }
    // Held writes stay out of regs_, so until the group lands a read returns the old value and a
    // frame boundary latches it.
    if (group_open_) {
        group_.emplace_back(reg, v);
    } else {
        apply(reg, v);
    }
    return 0;
}

int32_t Sc2335Model::read(const CusI2cCfg &cfg, uint16_t reg, uint16_t *value) {
    const bool ok = config_ok(cfg) && !fails(read_failure_, reg);
    uint16_t answer = 0;
    if (ok) {
        // A scripted value comes before the model's own answer and is used once; when the queue is
        // empty the usual answer returns. A failed read takes nothing from the queue and leaves
        // *value alone.
        auto s = scripted_.find(reg);
        if (s != scripted_.end() && !s->second.empty()) {
            answer = s->second.front();
            s->second.pop_front();
        } else if (reg == REG_ID_H) {
            answer = id_high_;
        } else if (reg == REG_ID_L) {
            answer = id_low_;
        } else if (reg == REG_REVISION) {
            answer = revision_;
        } else if (reg == REG_TEMP_H) {
            answer = temperature_ >> 8;
        } else if (reg == REG_TEMP_L) {
            answer = temperature_ & 0xff;
        } else {
            answer = regs_[reg];
        }
        if (value) *value = answer;
    }
    record({JournalEntry::Kind::Read, reg, answer, ok, frames_});
    return ok ? 0 : -1;
}

Applied Sc2335Model::current() const {
    uint8_t expo[3], vts[2], gain[4];
    for (int i = 0; i < 3; ++i) expo[i] = regs_[REG_EXPO[i]];
    for (int i = 0; i < 2; ++i) vts[i] = regs_[REG_VTS[i]];
    for (int i = 0; i < 4; ++i) gain[i] = regs_[REG_GAIN[i]];
    return Applied::from_registers(expo, vts, gain);
}

void Sc2335Model::frame_boundary(uint32_t frame) {
    frames_ = frame;
    applied_ = current();
    // A ring in which the newest latch overwrites the oldest. It must hold at least kMaxDelay
    // entries, because latched_ago() is asked for up to kMaxDelay - 1 boundaries back.
    Latch &l = history_[latched_ % history_.size()];
    l.applied = applied_;
    l.orient = regs_[REG_ORIENT];
    l.pattern = regs_[REG_PATTERN];
    l.streaming = streaming();
    // Counted before latched_ago() is called below, which needs at least one latch.
    ++latched_;
    // Frames follow each other without a gap: this one starts when the one before ended.
    frame_start_us_ += frame_lines_ * kLineUs;
    // Replaced only after the start has moved on by the old length. The new length comes from the
    // latch that supplies the exposure: with a delay of 2, boundary 7 uses the registers latched
    // at boundary 6.
    frame_lines_ = latched_ago(expo_delay_ - 1).applied.frame_lines;
    rendered_ = false;
    record({JournalEntry::Kind::Frame, 0, 0, true, frame});
}

// The latch of `frames` boundaries before the last one; the oldest kept before there were so many.
const Sc2335Model::Latch &Sc2335Model::latched_ago(uint32_t frames) const {
    // Needs latched_ >= 1, or the subtraction wraps. With 3 latches, asking for 5 back is cut to 2
    // and gives index 0, the first latch.
    const uint32_t back = std::min(frames, latched_ - 1);
    return history_[(latched_ - 1 - back) % history_.size()];
}

uint32_t Sc2335Model::exposed_units(uint32_t units, uint32_t frame_lines) {
    // Compared before subtracting, as the unsigned difference would wrap below 5 lines. 2699 units
    // in 1125 lines are cut to 2240; in 1355 lines the room is 2700 and they stay whole.
    const uint32_t room =
        2 * frame_lines > FRAME_MARGIN_UNITS ? 2 * frame_lines - FRAME_MARGIN_UNITS : 0;
    return std::min(units, room);
}

void Sc2335Model::set_scene(const SceneConfig &scene) {
    scene_ = scene;
    schedule_ = SceneSchedule(scene.lux, scene.light);
    // The renderer is built from the scene, so it goes with the old one and frame() makes another
    // when needed. Clearing rendered_ makes the current frame render again.
    renderer_.reset();
    rendered_ = false;
}

bool Sc2335Model::set_delays(uint32_t exposure, uint32_t gain) {
    // Both are checked before either is stored, so a refusal changes nothing. Zero is refused
    // because frame() and frame_boundary() use the delay minus one in unsigned arithmetic.
    if (exposure < 1 || exposure > kMaxDelay || gain < 1 || gain > kMaxDelay) return false;
    expo_delay_ = exposure;
    gain_delay_ = gain;
    return true;
}

// Tests the same conditions as frame(), in the same order, so change the two together. An empty
// string means that frame() has a picture.
std::string Sc2335Model::why_no_frame() const {
    if (latched_ == 0) return "no frame boundary yet";
    if (!latched_ago(0).streaming) return "sensor in standby";
    return "";
}

const ispsim::RawFrame *Sc2335Model::frame() {
    if (latched_ == 0 || !latched_ago(0).streaming) return nullptr;
    // Asking again in the same frame returns the same picture. The pointer leads to members, so
    // the next render overwrites what an earlier caller still holds.
    if (rendered_) return &raw_;
    if (!renderer_) renderer_ = std::make_unique<Renderer>(scene_);
    pixels_.resize(static_cast<size_t>(kFrameWidth) * kFrameHeight);
    const Latch &now = latched_ago(0);
    // Orientation, pattern and standby come from the newest latch; exposure and gain each look
    // back by their own delay. With delays 2 and 1, frame 7 shows the exposure latched at 6 and
    // the gain latched at 7.
    const Applied &expo = latched_ago(expo_delay_ - 1).applied;
    const Applied &gain = latched_ago(gain_delay_ - 1).applied;
    const uint32_t units = exposed_units(expo.units, expo.frame_lines);
    Exposure e;
    e.exposure_us = units * 29630.0 / 2000.0;
    e.gain = gain.gain_valid ? gain.gain : 1.0;
    // Both bits of a mask must be set: 0x02 alone does not mirror.
    e.mirror = (now.orient & ORIENT_MIRROR) == ORIENT_MIRROR;
    e.flip = (now.orient & ORIENT_FLIP) == ORIENT_FLIP;
    e.test_pattern = now.pattern == PATTERN_BARS;
    e.lux = schedule_.lux(frames_);
    if (scene_.flicker_hz > 0) {
        // Row y is read y line times after the frame starts and exposed for the time before.
        row_light_.resize(kFrameHeight);
        for (uint32_t y = 0; y < kFrameHeight; ++y) {
            const double read = frame_start_us_ + y * kLineUs;
            // flicker_light() takes the start of the window, hence the subtraction. Row 540 is
            // read 16000 us after the frame starts; with an 8000 us exposure its window runs from
            // 8000 to 16000 us.
            row_light_[y] = static_cast<float>(flicker_light(
                scene_.flicker_hz, scene_.flicker_depth, read - e.exposure_us, e.exposure_us));
        }
        e.row_light = row_light_.data();
    }
    renderer_->render(e, frames_, pixels_.data());
    raw_ = ispsim::RawFrame();
    raw_.number = frames_;
    raw_.width = kFrameWidth;
    raw_.height = kFrameHeight;
    raw_.pixels = pixels_.data();
    std::snprintf(raw_.bayer, sizeof raw_.bayer, "%s", bayer_order(e.mirror, e.flip));
    raw_.black_level = kBlackLevel;
    raw_.white_level = kWhiteLevel;
    raw_.bits = 10;
    raw_.exposure_us = e.exposure_us;
    raw_.gain = e.gain;
    raw_.frame_lines = expo.frame_lines;
    raw_.mirror = e.mirror;
    raw_.flip = e.flip;
    raw_.test_pattern = e.test_pattern;
    raw_.scene_lux = e.lux;
    rendered_ = true;
    return &raw_;
}

std::string Sc2335Model::frame_report() const {
    char line[160];
    // These values are from the last boundary, without the delays and without the cut to the frame
    // length, so they can differ from what frame() shows.
    const Applied &a = applied_;
    if (a.gain_valid) {
        std::snprintf(line, sizeof line,
                      "sc2335: %s exposure %.1f us (%" PRIu32 " units) frame %" PRIu32
                      " lines gain %.4fx",
                      streaming() ? "streaming" : "standby", a.exposure_us, a.units,
                      a.frame_lines, a.gain);
    } else {
        std::snprintf(line, sizeof line,
                      "sc2335: %s exposure %.1f us (%" PRIu32 " units) frame %" PRIu32
                      " lines gain invalid (%02x %02x %02x %02x)",
                      streaming() ? "streaming" : "standby", a.exposure_us, a.units,
                      a.frame_lines, a.gain_regs[0], a.gain_regs[1], a.gain_regs[2],
                      a.gain_regs[3]);
    }
    return line;
}

std::string Sc2335Model::format(const JournalEntry &e) {
    char line[64];
    switch (e.kind) {
    case JournalEntry::Kind::Frame:
        std::snprintf(line, sizeof line, "F %" PRIu32, e.frame);
        break;
    case JournalEntry::Kind::Write:
        std::snprintf(line, sizeof line, "W %04x=%02x%s", e.reg, e.value, e.ok ? "" : " fail");
        break;
    case JournalEntry::Kind::Read:
        if (e.ok) {
            std::snprintf(line, sizeof line, "R %04x=%02x", e.reg, e.value);
        } else {
            std::snprintf(line, sizeof line, "R %04x fail", e.reg);
        }
        break;
    }
    return line;
}

namespace {

bool parse_hex(const std::string &text, uint32_t max, uint32_t *out) {
    // Eight characters at most keep the value within 32 bits, so strtoul cannot overflow.
    if (text.empty() || text.size() > 8) return false;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0' || v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_double(const std::string &text, double min, double max, double *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (*end != '\0' || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

bool parse_whole(const std::string &text, double min, double max, double *out) {
    // On 1.5 this returns false with *out already set, so a caller uses *out only on true.
    return parse_double(text, min, max, out) && *out == std::floor(*out);
}

std::string range_text(const PictureOption &o) {
    char text[120];
    // %.10g prints the largest seed as 4294967295, where %g would give 4.29497e+09.
    std::snprintf(text, sizeof text, "%s is %s%g to %.10g%s%s", o.name, o.whole ? "a whole number " : "",
                  o.min, o.max, *o.unit ? " " : "", o.unit);
    return text;
}

bool parse_failure(const std::string &text, Failure *f) {
    uint32_t v = 0;
    if (text == "all") {
        f->mode = Failure::Mode::All;
        return true;
    }
    if (text.rfind("first:", 0) == 0) {
        char *end = nullptr;
        const std::string n = text.substr(6);
        const unsigned long count = std::strtoul(n.c_str(), &end, 10);
        // The empty check is needed because strtoul on empty text stops at the terminator, just as
        // after a good number. first:0 is accepted and fails nothing.
        if (n.empty() || *end != '\0' || count > 0xffffffffUL) return false;
        f->mode = Failure::Mode::FirstN;
        f->count = static_cast<uint32_t>(count);
        return true;
    }
    if (text.rfind("reg:", 0) == 0 && parse_hex(text.substr(4), 0xffff, &v)) {
        f->mode = Failure::Mode::Register;
        f->reg = static_cast<uint16_t>(v);
        return true;
    }
    return false;
}

}  // namespace

// The bounds serve both the parsing and the error text in make_model(). A new row also needs a
// branch there, since the last else takes whatever is left as gain-delay.
const PictureOption kPictureOptions[kPictureOptionCount] = {
    {"lux", 0.01, 1e6, false, "lux", "light on the scene"},
    {"cct", kMinCct, kMaxCct, false, "K", "colour temperature of the light"},
    {"motion", 0, kFrameWidth, false, "pixels a frame", "pan to the left"},
    {"seed", 0, 4294967295.0, true, "", "of the noise"},
    {"expo-delay", 1, Sc2335Model::kMaxDelay, true, "frames", "exposure and frame length"},
    {"gain-delay", 1, Sc2335Model::kMaxDelay, true, "frames", "gain"},
};

const PictureOption *picture_option(const std::string &name) {
    for (const PictureOption &o : kPictureOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// Options are taken from left to right, and a repeated one replaces the earlier value. A bad
// option returns null and drops the model, with a journal opened by then left uncommitted.
std::unique_ptr<Sc2335Model> make_model(const std::string &options, std::string *err) {
    auto model = std::make_unique<Sc2335Model>();
    SceneConfig scene;
    uint32_t expo_delay = model->exposure_delay(), gain_delay = model->gain_delay();
    size_t at = 0;
    while (at < options.size()) {
        size_t comma = options.find(',', at);
        if (comma == std::string::npos) comma = options.size();
        const std::string item = options.substr(at, comma - at);
        at = comma + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        uint32_t v = 0;
        double d = 0;
        Failure f;
        // A key from the table gets an error that names its range. For the other keys the parse is
        // part of the condition, so a bad value falls through to the last else. The light branch
        // is empty because parsing has already filled scene.light.
        const PictureOption *range = picture_option(key);
        if (range) {
            const bool ok = range->whole ? parse_whole(value, range->min, range->max, &d)
                                         : parse_double(value, range->min, range->max, &d);
            if (!ok) {
                if (err) *err = "sc2335 model: bad option '" + item + "': " + range_text(*range);
                return nullptr;
            }
            if (key == "lux") scene.lux = d;
            else if (key == "cct") scene.cct = d;
            else if (key == "motion") scene.motion = d;
            else if (key == "seed") scene.seed = static_cast<uint64_t>(d);
            else if (key == "expo-delay") expo_delay = static_cast<uint32_t>(d);
            else gain_delay = static_cast<uint32_t>(d);
        } else if (key == "light" && SceneSchedule::parse(value, 0.01, 1e6, &scene.light)) {
        } else if (key == "flicker" && (value == "50" || value == "60")) {
            scene.flicker_hz = value == "50" ? 50 : 60;
        } else if (key == "flicker-depth" && parse_double(value, 0, 1, &d)) {
            scene.flicker_depth = d;
        } else if (key == "id" && parse_hex(value, 0xffff, &v)) {
            model->set_id(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
        } else if (key == "rev" && parse_hex(value, 0xff, &v)) {
            model->set_revision(static_cast<uint8_t>(v));
        } else if (key == "temp" && parse_hex(value, 0xffff, &v)) {
            model->set_temperature(static_cast<uint16_t>(v));
        } else if (key == "fail-write" && parse_failure(value, &f)) {
            model->fail_writes(f);
        } else if (key == "fail-read" && parse_failure(value, &f)) {
            model->fail_reads(f);
        } else if (key == "journal" && !value.empty()) {
            std::string why;
            if (!model->open_journal(value, &why)) {
                if (err) *err = "sc2335 model: cannot write the journal " + value + ": " + why;
                return nullptr;
            }
        } else {
            if (err) *err = "sc2335 model: bad option '" + item + "'";
            return nullptr;
        }
    }
    model->set_scene(scene);
    // The table has already held delays given as options to 1 to kMaxDelay, so set_delays() does
    // not refuse them.
    model->set_delays(expo_delay, gain_delay);
    return model;
}

}  // namespace sc2335model
