// ispsim's pictures: what the sensor model delivers at each frame boundary becomes statistics on
// the timeline, PNG and raw files (--frames-out, --raw), the input of the auto-exposure loop
// (--ae) or of the delay measurement (--measure-delays). ispsim's frame loop calls in here; this
// module never touches the bus itself, only the framework's wrappers on the sensor handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ae_loop.h"
#include "awb.h"
#include "colour_iq.h"
#include "bus_model.h"
#include "frame_timing.h"
#include "quorel/camsensor.h"

namespace ispsim {

struct PictureOptions {
    std::string frames_out;       // folder for the PNGs (and raw frames)
    bool raw = false;
    uint32_t frames = 0;          // frames of the session: the room its raw frames need
    bool stats = false;
    bool ae = false;
    uint32_t ae_expo_delay = 2, ae_gain_delay = 1;  // what the loop knows of the sensor
    bool measure_delays = false;
    uint32_t orien_at = 0;        // frame whose notification carries the orientation request
    uint32_t pattern_at = 0;      // the same for the test pattern

    bool active() const { return !frames_out.empty() || stats || ae || measure_delays; }
};

// Frames the delay measurement needs.
constexpr uint32_t kMeasureFrames = 22;

using TimelineFn = void (*)(const char *kind, const std::string &text);

// The parameters of the AE items in the loaded IQ text (the store's values); false when the
// store has no such items.
bool ae_params_from_iq(AeParams *params);

class PictureSession {
public:
    PictureSession(const PictureOptions &options, TimelineFn timeline);
    ~PictureSession();

    // Before the first frame: the output folder, the colour settings and the white balance
    // (from the IQ text's items where it has them), and for the loop its limits from the driver
    // (through the wrappers) and the frame time, its parameters from the IQ text when loaded.
    // False when the session cannot run (the reason is on stderr).
    bool begin(SensorHandle *h, bool iq_loaded, uint32_t start_us, uint32_t start_gain);
    // The exposure and gain to request for frame f (left alone when neither loop runs).
    void request(uint32_t f, uint32_t *us, uint32_t *gain);
    // After frame f's boundary: statistics, files (queued to the writer's threads), and the
    // loops' next step. A frame is developed with the white balance of the frames before it.
    void after_frame(uint32_t f, BusModel *model);
    // A frame file could not be written: the session stops at that frame.
    bool failed() const { return write_failed_; }
    // After the last frame: the files' outcomes and what was measured. 0, or 2 when a file
    // could not be written.
    int finish();

private:
    struct Measure;
    void files_done(bool wait_all);
    PictureOptions o_;
    TimelineFn timeline_;
    ColourSettings colour_;
    std::unique_ptr<AwbLoop> awb_;
    std::unique_ptr<class FrameWriter> writer_;
    std::unique_ptr<AeLoop> ae_;
    std::unique_ptr<Measure> measure_;
    FrameClock clock_;
    double scene_lux_ = 0;
    bool write_failed_ = false;
    bool room_checked_ = false;
};

}  // namespace ispsim
