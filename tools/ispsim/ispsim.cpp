// ispsim: a stand-in of the ISP service. It loads libquorel with dlopen as the service does, gives
// it the service's context, register access and IQ handle, and runs one sensor session from the
// command line, printing one timeline line per event.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "bus_model.h"
#include "command_line.h"
#include "delayed_controls.h"
#include "format.h"
#include "iq_session.h"
#include "isp_platform.h"
#include "isp_iq_control.h"
#include "isp_platform_control.h"
#include "pictures.h"
#include "run_files.h"
#include "quorel/camsensor.h"
#include "sensor_bus.h"
#include "testsupport/recording_context.h"
#include "timeline.h"
#include "pending_files.h"
#include "tool_files.h"

namespace {

using ispsim::fmt;
using ispsim::Options;
using ispsim::timeline;

// ---- the service's context and IQ handle: every member records its call ----

void note_ctx(void *, const std::string &call) { timeline("ctx", call); }

// Accepts whatever mode it is given: the call is recorded, and nothing else is done with it.
int32_t iq_set_mode(IqHandle *, uint8_t mode)
{
    timeline("iq", fmt("set_mode(%u)", mode));
    return 0;
}

// The folder of the running program, from which run derives the default library path; "." when the
// link cannot be read.
std::string own_folder()
{
    char buf[4096];
    // readlink does not terminate the text, so one byte is kept back for the zero added below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string path = buf;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Looks up a function as the type the caller names, which is not checked against the library. A
// missing name gives null, so callers test the result before use.
template <typename T> T sym(void *lib, const char *name)
{
    return reinterpret_cast<T>(dlsym(lib, name));
}

// The frames of the session, one pass per frame: the request (the ramp, the exposure loop's or
// the delay measurement's), the sensor (each control written early by its own delay, the
// driver's frame notification, then the frame boundary), the frame the sensor delivered, its
// statistics, and the loop's next step.
void run_frames(const Options &o, SensorHandle *h, ispsim::BusModel *model,
                ispsim::PictureSession &pictures)
{
    using ispsim::DelayedControls;
    // The delay measurement steps the sensor's own delays: it writes each request at once.
    const std::array<uint32_t, DelayedControls::kControls> delays =
        o.pictures.measure_delays
            ? std::array<uint32_t, DelayedControls::kControls>{1, 1}
            : std::array<uint32_t, DelayedControls::kControls>{o.pictures.ae_expo_delay,
                                                               o.pictures.ae_gain_delay};
    std::unique_ptr<DelayedControls> controls;
    for (unsigned f = 1; f <= o.frames; ++f) {
        // Request.
        uint32_t us = o.exposure + (f - 1) * o.exposure_step;
        uint32_t gain = o.gain + (f - 1) * o.gain_step;
        pictures.request(f, &us, &gain);
        timeline("step", fmt("frame %u: exposure %u us, gain %u", f, us, gain));
        if (!controls)
            controls.reset(new DelayedControls(delays, {us, gain}));
        const uint32_t lands = controls->push(f, {us, gain});
        // Sensor.
        if (f == o.pictures.orien_at) {
            timeline("step", fmt("frame %u: orientation %u", f, o.orien));
            h->sen_SetOrien(h, o.orien);
        }
        if (f == o.pictures.pattern_at) {
            timeline("step", fmt("frame %u: pattern %u", f, o.pattern));
            h->sen_SetPattern(h, o.pattern);
        }
        const DelayedControls::Values write = controls->to_write(f);
        timeline("sensor", fmt("%u: exposure %u us, gain %u written; the request lands in frame %u",
                               f, write[DelayedControls::kExposure],
                               write[DelayedControls::kGain], lands));
        h->sen_SetAEUSecs(h, write[DelayedControls::kExposure]);
        h->sen_SetAEGain(h, write[DelayedControls::kGain]);
        h->sen_AEStatusNotify(h, 1);
        h->sen_AEStatusNotify(h, 0);
        model->frame_boundary(f);
        // Frame, statistics, loop.
        std::string report = model->frame_report();
        timeline("frame", fmt("%u: ", f) + (report.empty() ? "-" : report));
        if (o.pictures.active())
            pictures.after_frame(f, model);
        if (pictures.failed())
            break;
    }
}

// After the frames: orientation, pattern, IQ handle and resolution, as the service ends a
// session's set-up.
void run_settings(const Options &o, SensorHandle *h, IqHandle *iq)
{
    timeline("step", fmt("orientation %u", o.orien));
    h->sen_SetOrien(h, o.orien);
    uint32_t orien = 0;
    int rc = h->sen_GetOrien(h, &orien);
    timeline("step", fmt("orientation staged in the driver: %u (rc %d)", orien, rc));

    timeline("step", fmt("pattern %u", o.pattern));
    h->sen_SetPattern(h, o.pattern);

    timeline("step", "IQ handle registration");
    h->sen_RegIQHandle(h, iq);
    timeline("step", fmt("resolution %u", o.mode));
    h->sen_SetVideoRes(h, o.mode);
}

// A sensor configuration is a few hundred bytes; anything near this is not one.
constexpr size_t kConfigMaxBytes = 1u << 20;

int run(const Options &o)
{
    // The platform holds the configuration's path in a file-manager entry; a longer one would
    // be cut. The file is checked (and read once) before the probe opens it by name.
    if (o.config.size() >= FILEMGR_PATH_MAX) {
        fprintf(stderr, "ispsim: the configuration path is too long for the platform (%zu bytes, "
                        "at most %d): %s\n", o.config.size(), FILEMGR_PATH_MAX - 1,
                o.config.c_str());
        return 2;
    }
    std::string config_text, why;
    if (!toolfiles::read_whole(o.config.c_str(), kConfigMaxBytes, config_text, why)) {
        fprintf(stderr, "ispsim: cannot read the configuration %s: %s\n", o.config.c_str(),
                why.c_str());
        return 2;
    }
    std::string here = own_folder();
    std::string lib_path = o.lib.empty() ? here + "/../lib/libquorel.so" : o.lib;
    if (!ispsim::run_inputs_usable(o, lib_path))
        return 2;
    setenv("ISP_SENSOR_CONFIG", o.config.c_str(), 1);
    if (!getenv("ISP_PLUGIN_DIR")) {
        std::string dir = lib_path.substr(0, lib_path.rfind('/') == std::string::npos
                                                 ? 0
                                                 : lib_path.rfind('/'));
        setenv("ISP_PLUGIN_DIR", dir.empty() ? "." : dir.c_str(), 1);
    }

    std::unique_ptr<ispsim::BusModel> model;
    void *model_lib = nullptr;
    if (o.bus_model.empty()) {
        model.reset(new ispsim::RegisterFile);
    } else {
        model.reset(ispsim::load_bus_model(o.bus_model, &model_lib));
        if (!model || !ispsim::model_files_begin(model.get()))
            return 2;
    }

    isp_platform_set_stderr_log(0);
    isp_platform_set_hook(ispsim::platform_event, nullptr);
    cookie_io_functions_t io = {nullptr, ispsim::stream_write, nullptr, nullptr};
    g_log_fd = fopencookie(nullptr, "w", io);
    if (g_log_fd)
        setvbuf(g_log_fd, nullptr, _IONBF, 0);

    if (!ispsim::loadable("", lib_path))
        return 2;
    void *quorel = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!quorel) {
        fprintf(stderr, "ispsim: cannot load %s: %s\n", lib_path.c_str(), dlerror());
        return 2;
    }
    using Probe = int (*)(SensorHandle **, CusI2cOps *, IspContext *);
    using Release = int (*)(SensorHandle *);
    auto probe = sym<Probe>(quorel, "camsensor_probe");
    auto release = sym<Release>(quorel, "camsensor_release");
    if (!probe || !release) {
        fprintf(stderr, "ispsim: %s does not export camsensor_probe and camsensor_release\n",
                lib_path.c_str());
        return 2;
    }

    IspContext *ctx = testsupport::make_recording_context(note_ctx, nullptr);
    auto *iq = static_cast<IqHandle *>(calloc(1, sizeof(IqHandle)));
    if (!ctx || !iq) {
        fprintf(stderr, "ispsim: out of memory\n");
        return 2;
    }
    iq->set_mode = iq_set_mode;
    ispsim::Bus bus;
    ispsim::bus_init(&bus, model.get());

    timeline("step", "probe " + o.config);
    SensorHandle *h = nullptr;
    ispsim::story_begin();
    int rc = probe(&h, &bus.ops, ctx);
    ispsim::story_end();
    timeline("step", fmt("probe -> %d", rc));
    if (rc != 0 || !h) {
        const std::string &reasons = ispsim::story_reasons();
        fprintf(stderr, "ispsim: probe failed with %s: %s\n", o.config.c_str(),
                reasons.empty() ? "no reason logged" : reasons.c_str());
        free(iq);
        testsupport::free_recording_context(ctx);
        return ispsim::run_files_complete(model.get(), o) ? 1 : 2;
    }
    ispsim::note_probe_inputs(o);
    timeline("step", fmt("sensor %s, %u resolution(s), first %ux%u", h->cus_embedded.name,
                         h->cus_embedded.res_count, h->cus_embedded.res[0].width,
                         h->cus_embedded.res[0].height));

    if (o.init) {
        timeline("step", "init");
        rc = h->sen_init(h);
        timeline("step", fmt("init -> %d", rc));
    }

    if (!o.init && o.frames > 0)
        timeline("step", "the sensor is not initialised (no --init): its register set is not "
                         "loaded, the frames run on the sensor's reset state");

    // The loops and the picture path run on the IQ text's parameters: load it before the first
    // frame.
    const bool iq_early = o.pictures.active() && o.iq_load;
    int iq_result = 0;
    if (iq_early) {
        Options load = o;
        load.iq_dump.clear();
        iq_result = ispsim::iq_session(quorel, load);
    }
    ispsim::PictureSession pictures(o.pictures, timeline);
    if (iq_result != 0 || (o.pictures.active() && !pictures.begin(h, iq_early, o.exposure, o.gain))) {
        release(h);
        free(iq);
        testsupport::free_recording_context(ctx);
        return 2;
    }

    run_frames(o, h, model.get(), pictures);
    const int pictures_rc = pictures.finish();

    run_settings(o, h, iq);

    Options late = o;
    if (iq_early)
        late.iq_load = false;
    if (late.iq_load || !late.iq_dump.empty())
        iq_result = ispsim::iq_session(quorel, late);

    h->sen_UnRegIQHandle(h);
    timeline("step", "release");
    release(h);
    const bool files_complete = ispsim::run_files_complete(model.get(), o);
    timeline("step", files_complete ? "session done" : "session failed");

    free(iq);
    testsupport::free_recording_context(ctx);
    model.reset();
    if (model_lib)
        dlclose(model_lib);
    return !files_complete ? 2 : iq_result != 0 ? iq_result : pictures_rc;
}

} // namespace

int main(int argc, char **argv)
{
    // An interrupted run leaves none of its half-written files.
    toolfiles::remove_pending_on_signals();
    Options o;
    int rc = ispsim::parse_args(argc, argv, &o);
    if (rc >= 0)
        return rc;
    return run(o);
}
