#include "pictures.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "format.h"
#include "frames_out.h"
#include "run_files.h"
#include "sensor_steps.h"
#include "isp_iq_control.h"
#include "isp_platform.h"

namespace ispsim {

namespace {

// One item of the IQ store as a number, by its text name.
bool iq_number(const char *name, int64_t *out) {
    // An unknown name gives a negative index, which becomes size 0 and is refused by the same test
    // as an unsupported width. That test also keeps the read within the four-byte buffer.
    const int k = iq_item_index(name);
    const uint32_t size = k < 0 ? 0 : iq_item_size(k);
    if (size != 1 && size != 2 && size != 4) return false;
    unsigned char v[4] = {};
    if (cfg_getcfgbyenum(k, v) != 0) return false;
    // Bytes are assembled low byte first. One-byte items are unsigned, while wider ones are
    // sign-extended: bytes 9C FF give -100, not 65436.
    if (size == 1) *out = v[0];
    else if (size == 2) *out = static_cast<int16_t>(v[0] | v[1] << 8);
    else *out = static_cast<int32_t>(uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 |
                                     uint32_t(v[3]) << 24);
    return true;
}

}  // namespace

bool ae_params_from_iq(AeParams *p) {
    int64_t enable, target, tolerance, speed, bias, max_us, min_us, max_gain, min_gain, flicker;
    if (!iq_number("AE_ENABLE", &enable) || !iq_number("AE_TARGET", &target) ||
        !iq_number("AE_TOLERANCE", &tolerance) ||
        !iq_number("AE_SPEED", &speed) || !iq_number("AE_EV_BIAS", &bias) ||
        !iq_number("AE_MAX_EXPOSURE", &max_us) || !iq_number("AE_MIN_EXPOSURE", &min_us) ||
        !iq_number("AE_MAX_GAIN", &max_gain) || !iq_number("AE_MIN_GAIN", &min_gain) ||
        !iq_number("AE_FLICKER_HZ", &flicker))
        return false;
    p->enabled = enable != 0;
    p->target = static_cast<double>(target);
    p->tolerance = static_cast<double>(tolerance);
    p->speed = static_cast<uint32_t>(speed);
    p->ev_bias = static_cast<int32_t>(bias);
    // Exposures and gains are unsigned 32-bit in the text; a negative reading is a huge value.
    p->max_us = static_cast<uint32_t>(max_us);
    p->min_us = static_cast<uint32_t>(min_us);
    p->max_gain = static_cast<uint32_t>(max_gain);
    p->min_gain = static_cast<uint32_t>(min_gain);
    p->flicker_hz = static_cast<uint32_t>(flicker);
    return true;
}

// The lowest frame rate the text lets the exposure take the sensor to: of the rates it lists in
// SENSOR_MODE_FPS (one byte each), the lowest whose frame the text's longest exposure fills
// (AE_MAX_EXPOSURE at least that frame's room); the nominal rate when there is none. A text
// whose longest exposure is one nominal frame (33333 us) so keeps the nominal rate.
uint32_t lowest_fps_from_iq(uint32_t nominal, uint32_t max_us) {
    const int k = iq_item_index("SENSOR_MODE_FPS");
    const uint32_t size = k < 0 ? 0 : iq_item_size(k);
    uint32_t lowest = nominal;
    unsigned char v[IQ_VALUE_BUFFER_SIZE] = {};
    if (size == 0 || size > sizeof v || cfg_getcfgbyenum(k, v) != 0) return lowest;
    for (uint32_t i = 0; i < size; ++i) {
        if (v[i] == 0 || v[i] >= lowest) continue;
        const uint32_t lines = SensorSteps::kFrameLines * nominal / v[i];
        if (SensorSteps::frame_room_us(lines) <= max_us) lowest = v[i];
    }
    return lowest;
}

// Steps exposure, then gain, once each on a still scene, and finds the first frame that shows
// each step in the statistics.
struct PictureSession::Measure {
    // The steps are eight frames apart, so an exposure change has frames 7 to 14 in which to show.
    // Gain doubles while exposure stays doubled, so its baseline is taken at frame 14, not from
    // the first frames.
    static constexpr uint32_t kExposureStep = 7, kGainStep = 15;
    static constexpr double kShown = 1.25;  // a doubling shows as more than this
    uint32_t base_us = 0, base_gain = 0;
    double before_exposure = 0, before_gain = 0;
    // Zero means the step has not been seen; a found delay is at least 1.
    uint32_t exposure_delay = 0, gain_delay = 0;

    void request(uint32_t f, uint32_t *us, uint32_t *gain) const {
        *us = f >= kExposureStep ? base_us * 2 : base_us;
        *gain = f >= kGainStep ? base_gain * 2 : base_gain;
    }
    // The most clipped frame of each step's frames: a doubling cannot show in a frame whose
    // pixels are mostly at the white level.
    double clipped_exposure = 0, clipped_gain = 0;
    uint32_t clipped_exposure_frame = 0, clipped_gain_frame = 0;

    void observe(uint32_t f, const FrameStats &s) {
        const double luma = s.luma;
        if (f == kExposureStep - 1) before_exposure = luma;
        if (f == kGainStep - 1) before_gain = luma;
        if (f >= kExposureStep - 1 && f < kGainStep - 1 && s.clipped > clipped_exposure) {
            clipped_exposure = s.clipped;
            clipped_exposure_frame = f;
        }
        if (f >= kGainStep - 1 && s.clipped > clipped_gain) {
            clipped_gain = s.clipped;
            clipped_gain_frame = f;
        }
        if (f >= kExposureStep && f < kGainStep && !exposure_delay && luma > before_exposure * kShown)
            exposure_delay = f - kExposureStep + 1;
        if (f >= kGainStep && !gain_delay && luma > before_gain * kShown)
            gain_delay = f - kGainStep + 1;
    }
    static std::string shown(uint32_t delay, double clipped, uint32_t frame) {
        if (delay) return fmt("%u frame%s", delay, delay == 1 ? "" : "s");
        if (clipped > AeLoop::kMostlyClipped)
            return fmt("not measurable, frame %u is clipped (%.0f%% of its pixels at white)",
                       frame, clipped * 100);
        return "not seen";
    }
};

PictureSession::PictureSession(const PictureOptions &options, TimelineFn timeline)
    : o_(options), timeline_(timeline) {}

// Defined here, where Measure is a complete type, so the owning pointer can delete it.
PictureSession::~PictureSession() = default;

// The outcome of each frame file, in frame order, as the writer's threads finish them.
void PictureSession::files_done(bool wait_all) {
    if (!writer_) return;
    for (const FrameWriter::Outcome &o : writer_->collect(wait_all)) {
        if (!o.error.empty()) {
            timeline_("file", fmt("%u: %s", o.frame, o.error.c_str()));
            // The first failure is the reason; frames already queued behind it fail alike.
            if (!write_failed_) fprintf(stderr, "ispsim: %s\n", o.error.c_str());
            write_failed_ = true;
        } else {
            timeline_("file", fmt("%u: %s", o.frame, o.png.c_str()));
        }
    }
}

bool PictureSession::begin(SensorHandle *h, bool iq_loaded, uint32_t start_us,
                           uint32_t start_gain) {
    if (!o_.frames_out.empty() && !frames_folder_ready(o_.frames_out)) return false;
    colour_ = colour_settings();
    awb_.reset(new AwbLoop(colour_.awb));
    timeline_("awb", describe(colour_));
    if (!o_.frames_out.empty()) writer_.reset(new FrameWriter(o_.frames_out, o_.raw, frame_workers()));
    if (o_.measure_delays) {
        measure_.reset(new Measure);
        measure_->base_us = start_us;
        measure_->base_gain = start_gain;
        timeline_("delays", fmt("stepping exposure %u -> %u us at frame %u, gain %u -> %u at "
                                "frame %u",
                                start_us, start_us * 2, Measure::kExposureStep, start_gain,
                                start_gain * 2, Measure::kGainStep));
    }
    if (!o_.ae) return true;
    AeParams p;
    if (iq_loaded && !ae_params_from_iq(&p)) {
        fprintf(stderr, "ispsim: the IQ store has no AE items\n");
        return false;
    }
    timeline_("ae", iq_loaded ? "parameters from the IQ text" : "parameters: ispsim's defaults");
    uint32_t min_us = 0, max_us = 0, min_gain = 0, max_gain = 0;
    h->sen_GetAEMinMaxUSecs(h, &min_us, &max_us);
    h->sen_GetAEMinMaxGain(h, &min_gain, &max_gain);
    // The longest exposure keeps the frame at its length (2 x lines - 10 units), unless the IQ
    // text lets the frame rate go lower: then the frame may stretch to the lowest rate's length.
    const int32_t fps = h->sen_GetFPS(h);
    const uint32_t nominal = fps > 0 ? static_cast<uint32_t>(fps) : 30;
    const uint32_t lowest = iq_loaded ? lowest_fps_from_iq(nominal, p.max_us) : nominal;
    const uint32_t lines = SensorSteps::kFrameLines * nominal / lowest;
    const uint32_t frame_units = 2 * lines - SensorSteps::kFrameMarginUnits;
    const uint32_t frame_us = SensorSteps::request_us(frame_units);
    // On the sensor's steps: the shortest exposure it gives at or above the minimum, the longest
    // within the maximum.
    const uint32_t min_units = static_cast<uint32_t>(
        std::ceil(std::max(p.min_us, min_us) / SensorSteps::kUnitUs));
    p.min_us = SensorSteps::request_us(min_units);
    p.max_us = SensorSteps::request_us(std::min(
        {SensorSteps::units(p.max_us), SensorSteps::units(max_us), frame_units}));
    p.min_gain = std::max(p.min_gain, min_gain);
    p.max_gain = std::min(p.max_gain, max_gain);
    if (p.min_us > p.max_us || p.min_gain > p.max_gain || p.max_us == 0 || p.min_gain == 0) {
        fprintf(stderr, "ispsim: no exposure or gain is within the limits: exposure %u..%u us, "
                        "gain %u..%u\n", p.min_us, p.max_us, p.min_gain, p.max_gain);
        return false;
    }
    p.expo_delay = o_.ae_expo_delay;
    p.gain_delay = o_.ae_gain_delay;
    timeline_("ae", fmt("target %.2f +- %.2f (AE_TARGET %.0f, EV bias %d/100), speed %u, "
                        "exposure %u..%u us, gain %u..%u, flicker %u Hz, delays %u/%u, "
                        "frame %u us (%u fps at the lowest)%s",
                        p.target_brightness(), p.tolerance, p.target, p.ev_bias, p.speed,
                        p.min_us, p.max_us, p.min_gain, p.max_gain, p.flicker_hz, p.expo_delay,
                        p.gain_delay, frame_us, lowest, p.enabled ? "" : ", AE_ENABLE=0"));
    ae_.reset(new AeLoop(p, AeRequest{start_us, start_gain}));
    return true;
}

// The delay measurement takes precedence over the loop. With neither active, the outputs are left
// untouched and the caller's values stand.
void PictureSession::request(uint32_t f, uint32_t *us, uint32_t *gain) {
    if (measure_) {
        measure_->request(f, us, gain);
    } else if (ae_) {
        *us = ae_->request().us;
        *gain = ae_->request().gain;
    }
}

void PictureSession::after_frame(uint32_t f, BusModel *model) {
    const RawFrame *raw = model->frame();
    if (!raw) {
        timeline_("image", fmt("%u: none (%s)", f, model->why_no_frame().c_str()));
        return;
    }
    const FrameTime when = clock_.next(f, raw->frame_lines);
    timeline_("image", fmt("%u: %ux%u %.4s exposure %.1f us gain %.4fx frame %u lines%s%s%s, "
                           "at %.3f ms for %.3f ms, %.2f fps",
                           f, raw->width, raw->height, raw->bayer, raw->exposure_us, raw->gain,
                           raw->frame_lines, raw->mirror ? " mirrored" : "",
                           raw->flip ? " flipped" : "", raw->test_pattern ? " test pattern" : "",
                           when.start_us / 1000, when.duration_us / 1000, when.fps()));
    // The scene's light when the model says it, on the first frame and at every change.
    if (raw->scene_lux > 0 && raw->scene_lux != scene_lux_)
        timeline_("scene", fmt("%u: light %.4g lux", f, raw->scene_lux));
    scene_lux_ = raw->scene_lux;
    const FrameStats s = frame_stats(*raw);
    timeline_("stats", format_stats(s));
    // Before the first file: the raw frames of the whole session must fit.
    if (writer_ && o_.raw && !room_checked_) {
        room_checked_ = true;
        const uint32_t left = o_.frames >= f ? o_.frames - f + 1 : 1;
        if (!raw_frames_fit(o_.frames_out, left, raw_frame_bytes(*raw))) {
            write_failed_ = true;
            return;
        }
    }
    if (writer_) {
        PicturePath path = colour_.path_for(*raw, awb_->gains(), awb_->cct());
        // The sensor's test pattern is made after its pixel array: it shows without the balance
        // and the correction that are tuned for the array.
        if (raw->test_pattern) {
            const std::vector<double> gamma = path.gamma;
            path = PicturePath::plain(*raw);
            path.gamma = gamma;
        }
        writer_->submit(*raw, path);
        files_done(false);
    }
    if (raw->test_pattern) {
        timeline_("awb", fmt("%u: test pattern, the gains hold", f));
    } else {
        double black[4];
        colour_.black_for(*raw, black);
        awb_->observe(awb_stats(*raw, black, awb_->params()));
        timeline_("awb", fmt("%u: ", f) + awb_->decision());
    }
    if (measure_) measure_->observe(f, s);
    // The test pattern says nothing about the scene's light: the loop holds while it shows.
    if (ae_ && raw->test_pattern) {
        timeline_("ae", fmt("%u: test pattern, the request holds", f));
    } else if (ae_) {
        ae_->observe(f, s, AeShown{raw->exposure_us, raw->gain});
        timeline_("ae", ae_->decision());
    }
}

int PictureSession::finish() {
    files_done(true);
    if (measure_) {
        const Measure &m = *measure_;
        timeline_("delays", "measured: exposure " +
                                Measure::shown(m.exposure_delay, m.clipped_exposure,
                                               m.clipped_exposure_frame) +
                                ", gain " +
                                Measure::shown(m.gain_delay, m.clipped_gain, m.clipped_gain_frame));
    }
    if (clock_.frames())
        timeline_("timing", fmt("%u frames in %.3f ms: %.2f fps, the lowest %.2f fps",
                                clock_.frames(), clock_.elapsed_us() / 1000, clock_.mean_fps(),
                                clock_.lowest_fps()));
    return write_failed_ ? 2 : 0;
}

}  // namespace ispsim
