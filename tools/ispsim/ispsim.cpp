// ispsim: a stand-in of the ISP service. It loads libquorel with dlopen as the service does, gives
// it the service's context, register access and IQ handle, and runs one sensor session from the
// command line, printing one timeline line per event.
#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "bus_model.h"
#include "format.h"
#include "isp_platform.h"
#include "isp_iq_control.h"
#include "isp_platform_control.h"
#include "pictures.h"
#include "quorel/camsensor.h"
#include "plugin_check.h"
#include "testsupport/recording_context.h"
#include "tool_files.h"

namespace {

// ---- timeline ----

unsigned g_seq = 0;

// Each event's line is printed here, numbered from 1 in the order of the calls. The flush after
// each line keeps the timeline complete up to the last event should a plug-in or driver crash the
// process.
void timeline(const char *kind, const std::string &text)
{
    // One line per event: inner newlines of a log text become spaces, outer ones are dropped.
    std::string t = text;
    while (!t.empty() && t.front() == '\n')
        t.erase(t.begin());
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    for (char &c : t)
        if (c == '\n')
            c = ' ';
    printf("%04u %-6s %s\n", ++g_seq, kind, t.c_str());
    fflush(stdout);
}

char letter(int prio) { return prio == 2 ? 'V' : prio == 3 ? 'D' : prio == 6 ? 'E' : '?'; }

// What the probe told the platform, kept while it runs, so that a failed probe can be explained
// in one line: per section given up, why.
struct ProbeStory {
    // Set by run just around the probe; the story functions do nothing outside it, so later reads
    // and log texts do not add to the reasons.
    bool active = false;
    std::string reasons;      // "; "-separated, one per section given up
    std::string refused;      // the reason logged for the last refused plug-in file
    std::string id_reads;     // register reads since the sensor was powered
    bool any_answer = false;  // a read since power-up returned something other than 0
    void add(const std::string &r) { reasons += (reasons.empty() ? "" : "; ") + r; }
};
// Filled from three sides: log texts through story_log, stream lines through story_stream and
// register reads through story_read. run prints the collected reasons when the probe fails.
ProbeStory g_story;

// Recognises the stages of the probe by the wording of its log texts, so a text reworded in the
// library no longer matches here and its reason is lost. The order of the tests matters, because
// the second one takes nearly any "[sensor_probe] " text with a colon and has to leave out those
// that later branches handle.
void story_log(const std::string &text)
{
    if (!g_story.active)
        return;
    auto has = [&](const char *s) { return text.find(s) != std::string::npos; };
    if (has("[sensor_probe] Power up sensor")) {
        // A new power-up begins a new identification; reads from the section before must not show
        // up in this one's reason.
        g_story.id_reads.clear();
        g_story.any_answer = false;
    } else if (has("[sensor_probe] ") && text.find(": ") != std::string::npos &&
               !has("failed to read") && !has("fail\n") && !has("too long")) {
        // Only remembered at this point: it becomes a reason when story_stream sees the "Failed to
        // load" line that belongs to it.
        g_story.refused = text.substr(text.find(": ") + 2);
    } else if (has("too long")) {
        g_story.add(text.substr(text.find("] ") + 2));
    } else if (has("Init cus handle fail")) {
        g_story.add("the driver's cus_camsensor_init_handle failed");
    } else if (has("No sensor id implemented")) {
        g_story.add("the driver has no identification");
    } else if (has("failed to read sensor ID")) {
        // Both cases log the same text, and the reads tell them apart: if every value was 0,
        // nothing seems to be on the bus, otherwise the values read are quoted.
        if (!g_story.any_answer)
            g_story.add("no sensor answered on the bus (every read gave 0: is a --bus-model "
                        "needed?)");
        else
            g_story.add("the sensor answered with an id the driver does not accept (" +
                        g_story.id_reads + ")");
    } else if (has("open fail")) {
        g_story.add("the configuration could not be loaded");
    } else if (has("does not exist.")) {
        // The key is the second word of the text: "x LIB does not exist." gives "LIB".
        std::string key = text.substr(text.find(' ') + 1);
        key = key.substr(0, key.find(' '));
        g_story.add("no " + key + ", so no further section");
    }
    // A reason copied from a log text may end in a newline, which would break the one-line
    // explanation.
    while (!g_story.reasons.empty() && g_story.reasons.back() == '\n')
        g_story.reasons.pop_back();
}

// Adds a reason for a plug-in that did not load. The rest of the line after the prefix names the
// plug-in, and the cause is the one last stored in refused, by story_log or by platform_event.
void story_stream(const std::string &line)
{
    const std::string failed = "Failed to load ";
    if (!g_story.active || line.compare(0, failed.size(), failed) != 0)
        return;
    std::string why = g_story.refused.empty() ? "the loader refused it" : g_story.refused;
    while (!why.empty() && why.back() == '\n')
        why.pop_back();
    if (why == "No such file or directory")
        why = "no such plug-in";
    g_story.add("plug-in " + line.substr(failed.size()) + ": " + why);
    // Cleared so that the next plug-in's failure cannot be explained with this one's cause.
    g_story.refused.clear();
}

// Appends one read to the list that is quoted for a refused id: the first gives "read
// 0x0010=0xab", the next adds " 0x0011=0xcd". A single non-zero value is enough to count as an
// answer.
void story_read(uint16_t reg, uint16_t value)
{
    if (!g_story.active)
        return;
    char buf[32];
    snprintf(buf, sizeof buf, "%s0x%04x=0x%02x", g_story.id_reads.empty() ? "read " : " ", reg,
             value);
    g_story.id_reads += buf;
    g_story.any_answer |= value != 0;
}

// The platform's hook, through which its events reach the timeline. Log texts go to the story
// first, since a failed probe is explained from them, and are printed with their priority's letter
// in front.
void platform_event(IspEventKind kind, int prio, const char *text, void *)
{
    if (kind == ISP_EVENT_LOG) {
        story_log(text);
        timeline("log", std::string(1, letter(prio)) + " " + text);
    }
    else if (kind == ISP_EVENT_KMSG)
        timeline("marker", text);
    else {
        const char *failed = strstr(text, "-> failed: ");
        // 13 is the length of "IspSysDlOpen(". Failures of other calls are printed but do not
        // replace the stored cause, which story_stream uses for the plug-in it reports next.
        if (g_story.active && failed && strncmp(text, "IspSysDlOpen(", 13) == 0)
            g_story.refused = failed + strlen("-> failed: ");
        timeline("call", text);
    }
}

// The platform's log stream: each line written to it becomes one timeline line.
std::string g_stream_line;

// A write may carry part of a line or several lines, so the characters are gathered in
// g_stream_line until a newline comes; an unfinished line waits there for the next write. The full
// size is returned because stdio takes a smaller count for a failed write.
ssize_t stream_write(void *, const char *buf, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (buf[i] == '\n') {
            story_stream(g_stream_line);
            timeline("stream", g_stream_line);
            g_stream_line.clear();
        } else {
            g_stream_line += buf[i];
        }
    }
    return static_cast<ssize_t>(size);
}

using ispsim::fmt;

// ---- the service's context and IQ handle: every member records its call ----

void note_ctx(void *, const std::string &call) { timeline("ctx", call); }

// Accepts whatever mode it is given: the call is recorded, and nothing else is done with it.
int32_t iq_set_mode(IqHandle *, uint8_t mode)
{
    timeline("iq", fmt("set_mode(%u)", mode));
    return 0;
}

// ---- register access over a bus model ----

class RegisterFile : public ispsim::BusModel {
public:
    int32_t write(const CusI2cCfg &, uint16_t reg, uint16_t value) override
    {
        regs_[reg] = value;
        return 0;
    }
    // A register that was never written reads as 0 with success. That is why a driver that expects
    // another id finds no sensor on this model, and why the probe's explanation asks about
    // --bus-model.
    int32_t read(const CusI2cCfg &, uint16_t reg, uint16_t *value) override
    {
        auto it = regs_.find(reg);
        *value = it == regs_.end() ? 0 : it->second;
        return 0;
    }

private:
    std::map<uint16_t, uint16_t> regs_;
};

struct Bus {
    CusI2cOps ops; // first, so that the interface pointer is the Bus
    ispsim::BusModel *model;
};

// Valid only for the ops member of a Bus, since it goes back from that member's address to the
// whole structure. An interface made in any other way must not be handed to the bus functions.
ispsim::BusModel *model_of(CusI2cOps *ops) { return reinterpret_cast<Bus *>(ops)->model; }

std::string cfg_text(const CusI2cCfg &c)
{
    return fmt("{mode %u, fmt %u, %u Hz, 0x%02x}", c.mode, c.reg_fmt, c.speed, c.address);
}

// The model is asked first so that its result can stand in the same timeline line; the other bus
// functions keep to this order too.
int32_t bus_open(CusI2cOps *ops, CusI2cCfg *cfg)
{
    int32_t rc = model_of(ops)->open(*cfg);
    timeline("bus", "open " + cfg_text(*cfg) + fmt(" -> %d", rc));
    return rc;
}

int32_t bus_close(CusI2cOps *ops)
{
    int32_t rc = model_of(ops)->close();
    timeline("bus", fmt("close -> %d", rc));
    return rc;
}

int32_t bus_write(CusI2cOps *ops, CusI2cCfg cfg, uint16_t reg, uint16_t value)
{
    int32_t rc = model_of(ops)->write(cfg, reg, value);
    timeline("bus", "write " + cfg_text(cfg) + fmt(" 0x%04x=0x%02x -> %d", reg, value, rc));
    return rc;
}

// The value is read into a local that starts at 0, so the story and the timeline have a defined
// value even when the model fails without setting one, and the caller may pass null for value.
int32_t bus_read(CusI2cOps *ops, CusI2cCfg cfg, uint16_t reg, uint16_t *value)
{
    uint16_t v = 0;
    int32_t rc = model_of(ops)->read(cfg, reg, &v);
    if (value)
        *value = v;
    story_read(reg, v);
    timeline("bus", "read " + cfg_text(cfg) + fmt(" 0x%04x=0x%02x -> %d", reg, v, rc));
    return rc;
}

// Entries go through bus_write one at a time, so each has its own line in the timeline. The first
// failure ends the table and its code is returned; the entries after it are not sent. An empty
// table gives 0.
int32_t bus_write_table(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *t, uint32_t n)
{
    int32_t rc = 0;
    for (uint32_t i = 0; i < n && rc == 0; ++i)
        rc = bus_write(ops, cfg, t[i].reg, t[i].data);
    return rc;
}

// Fills the data fields in place and stops at the first failure, after which the remaining entries
// keep their old contents.
int32_t bus_read_table(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *t, uint32_t n)
{
    int32_t rc = 0;
    for (uint32_t i = 0; i < n && rc == 0; ++i)
        rc = bus_read(ops, cfg, t[i].reg, &t[i].data);
    return rc;
}

// ---- command line ----

struct Options {
    std::string config;
    std::string lib;
    std::string bus_model;
    unsigned frames = 4;
    uint32_t orien = 1;
    uint32_t pattern = 1;
    uint32_t mode = 0;
    // The first request and the step added for each further frame: with these defaults and the
    // gain's below, frame 3 asks for 14000 us and gain 2048.
    uint32_t exposure = 10000;
    uint32_t exposure_step = 2000;
    uint32_t gain = 1024;
    uint32_t gain_step = 512;
    bool init = false;
    bool iq_load = false;
    std::string iq_dump;
    ispsim::PictureOptions pictures;
};

// Goes to standard output for --help, which ends with status 0, and to standard error for a
// misused command line, which ends with 2.
void usage(FILE *to)
{
    fputs("usage: ispsim [OPTIONS] CONFIG\n"
          "Runs one sensor session through libquorel as the ISP service would: probe with the\n"
          "sensor configuration file CONFIG, auto-exposure frames, orientation, test pattern,\n"
          "IQ handle registration and resolution selection, release. One timeline line per event.\n"
          "\n"
          "  --lib PATH            libquorel to load (default: ../lib/libquorel.so beside ispsim)\n"
          "  --bus-model PATH[:OPTIONS]  sensor bus model library (default: a plain register file)\n"
          "  --init                initialise the sensor after the probe, as the ISP does before\n"
          "                        streaming (the driver loads its register set)\n"
          "  --frames N            auto-exposure frames (default 4)\n"
          "  --exposure US[:STEP]  first exposure request and its ramp per frame (10000:2000)\n"
          "  --gain G[:STEP]       first gain request (1024 = 1x) and its ramp (1024:512)\n"
          "  --orien N             orientation request 0..3 (default 1)\n"
          "  --pattern N           test pattern mode (default 1)\n"
          "  --mode N              resolution mode to select (default 0)\n"
          "  --iq-load             load the configured IQ text (file-manager entry 1)\n"
          "  --iq-dump FILE        write the IQ parameters as text to FILE\n"
          "  --stats               each frame the sensor model delivers: its statistics\n"
          "  --frames-out DIR      ... and each frame as DIR/frame-NNNN.png (simple demosaic,\n"
          "                        display gamma 2.2)\n"
          "  --raw                 ... and as DIR/frame-NNNN.raw: a text line \"RAW16LE width\n"
          "                        height bayer black white frame\", then 16-bit little-endian\n"
          "  --ae                  auto-exposure from the frames' statistics in the place of the\n"
          "                        ramp; its parameters from the IQ text with --iq-load\n"
          "  --ae-delays E:G       frames from a request to the frame that shows it, exposure\n"
          "                        and gain, as the loop assumes (2:1, the SC2335's)\n"
          "  --measure-delays      step exposure, then gain, once each and report the frames\n"
          "                        until the statistics show them (at least 22 frames)\n"
          "  --orien-at F          make the orientation request with frame F's notification\n"
          "  --pattern-at F        the same for the test pattern request\n"
          "  --help                this text\n"
          "\n"
          "CONFIG is the sensor configuration, an INI file. The probe tries its sections\n"
          "SENSOR1, SENSOR2, ... in order and stops at the first without LIB; the first whose\n"
          "plug-in loads and whose sensor answers with its id is used. Keys of a section:\n"
          "  LIB            driver plug-in; a bare name is looked up in ISP_PLUGIN_DIR (required)\n"
          "  IQ_FILE_NAME   IQ text, beside CONFIG unless it has a folder (required)\n"
          "  MCLK           master clock, ISP_5P4M .. ISP_61P7M or SCL_.. (default ISP_12M)\n"
          "  MIRROR, FLIP   1 mirrors or flips every orientation request (default 0)\n"
          "  PATTERN        test pattern after identification, 0 for none (default 0)\n"
          "  F_NUMBER, CROP_START_X, CROP_START_Y, ISP_CLK, SENSOR_IO_PAD, SENSOR_SHFT,\n"
          "  SENSOR_TYPE, CSI_PARAM_0, LDC_TABLE_DMAPPATH, LDC_TABLE_HORPATH  handed on as read\n"
          "Values are at most 127 bytes, and so is the path of CONFIG. Example (the tree's\n"
          "sensors/sc2335/sc2335.ini):\n"
          "  [SENSOR1]\n"
          "  LIB = libsc2335_mipi.so\n"
          "  IQ_FILE_NAME = sc2335_iq.xml\n"
          "  MCLK = ISP_27M\n"
          "With no --bus-model every register reads 0, so no real driver identifies a sensor:\n"
          "give the SC2335 model (--bus-model lib/libsc2335_model.so) for the SC2335 plug-in.\n"
          "\n"
          "Environment: ISP_PLUGIN_DIR (default: the folder of the library), ISP_KMSG_LOG,\n"
          "ISP_DEVICE_PATH (see the platform stand-in).\n"
          "Exit status: 0 for a complete session, 1 when the probe fails (standard error says\n"
          "why in one line), 2 for a usage or load error, or an IQ text that could not be loaded\n"
          "or dumped.\n",
          to);
}

// Takes the whole text or nothing: an empty text, trailing characters or a value above 32 bits
// return false and leave *out as it was. Base 0 also accepts hexadecimal with 0x and octal with a
// leading zero, so "010" is 8.
bool parse_u32(const char *s, uint32_t *out)
{
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // look like a bad number.
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (errno || end == s || *end != '\0' || v > 0xffffffffUL)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Without a colon just a is set and b keeps its default: "--exposure 5000" starts at 5000 and
// still rises by 2000 a frame, while "5000:0" holds it constant.
bool parse_pair(const char *s, uint32_t *a, uint32_t *b)
{
    std::string text = s;
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return parse_u32(s, a);
    return parse_u32(text.substr(0, colon).c_str(), a) &&
           parse_u32(text.substr(colon + 1).c_str(), b);
}

// Returns -1 when the session should run; 0 or more is the exit status to end with at once, 0
// after --help and 2 for a bad command line.
int parse_args(int argc, char **argv, Options *o)
{
    // The values start at 1 and follow the order of longopts, because the error message below
    // finds the option's name at longopts[c - 1]: kFrames is 4 and entry 3 is "frames". A new
    // option has to be added at the same place in both.
    enum { kLib = 1, kBus, kInit, kFrames, kExposure, kGain, kOrien, kPattern, kMode, kIqLoad, kIqDump,
           kHelp, kStats, kFramesOut, kRaw, kAe, kAeDelays, kMeasureDelays, kOrienAt, kPatternAt };
    static const option longopts[] = {
        {"lib", required_argument, nullptr, kLib},
        {"bus-model", required_argument, nullptr, kBus},
        {"init", no_argument, nullptr, kInit},
        {"frames", required_argument, nullptr, kFrames},
        {"exposure", required_argument, nullptr, kExposure},
        {"gain", required_argument, nullptr, kGain},
        {"orien", required_argument, nullptr, kOrien},
        {"pattern", required_argument, nullptr, kPattern},
        {"mode", required_argument, nullptr, kMode},
        {"iq-load", no_argument, nullptr, kIqLoad},
        {"iq-dump", required_argument, nullptr, kIqDump},
        {"help", no_argument, nullptr, kHelp},
        {"stats", no_argument, nullptr, kStats},
        {"frames-out", required_argument, nullptr, kFramesOut},
        {"raw", no_argument, nullptr, kRaw},
        {"ae", no_argument, nullptr, kAe},
        {"ae-delays", required_argument, nullptr, kAeDelays},
        {"measure-delays", no_argument, nullptr, kMeasureDelays},
        {"orien-at", required_argument, nullptr, kOrienAt},
        {"pattern-at", required_argument, nullptr, kPatternAt},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    uint32_t n = 0;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case kLib: o->lib = optarg; break;
        case kBus: o->bus_model = optarg; break;
        case kInit: o->init = true; break;
        case kFrames: ok = parse_u32(optarg, &n) && n <= 100000; o->frames = n; break;
        case kExposure: ok = parse_pair(optarg, &o->exposure, &o->exposure_step); break;
        case kGain: ok = parse_pair(optarg, &o->gain, &o->gain_step); break;
        case kOrien: ok = parse_u32(optarg, &o->orien) && o->orien <= 3; break;
        case kPattern: ok = parse_u32(optarg, &o->pattern); break;
        case kMode: ok = parse_u32(optarg, &o->mode); break;
        case kIqLoad: o->iq_load = true; break;
        case kIqDump: o->iq_dump = optarg; break;
        case kHelp: usage(stdout); return 0;
        case kStats: o->pictures.stats = true; break;
        case kFramesOut: o->pictures.frames_out = optarg; ok = *optarg != '\0'; break;
        case kRaw: o->pictures.raw = true; break;
        case kAe: o->pictures.ae = true; break;
        case kAeDelays:
            // Delays of 0 are refused as well: a request is made after its frame was measured, so
            // the next frame is the first that could show it.
            ok = parse_pair(optarg, &o->pictures.ae_expo_delay, &o->pictures.ae_gain_delay) &&
                 o->pictures.ae_expo_delay >= 1 && o->pictures.ae_expo_delay <= 16 &&
                 o->pictures.ae_gain_delay >= 1 && o->pictures.ae_gain_delay <= 16;
            break;
        case kMeasureDelays: o->pictures.measure_delays = true; break;
        case kOrienAt: ok = parse_u32(optarg, &o->pictures.orien_at); break;
        case kPatternAt: ok = parse_u32(optarg, &o->pictures.pattern_at); break;
        default: usage(stderr); return 2;
        }
        if (!ok) {
            fprintf(stderr, "ispsim: bad value for --%s: %s\n", longopts[c - 1].name, optarg);
            return 2;
        }
    }
    // Exactly one argument must be left over, the configuration. getopt_long moves such arguments
    // behind the options, so it may also be given before them.
    if (optind + 1 != argc) {
        usage(stderr);
        return 2;
    }
    o->config = argv[optind];
    // Options that exclude or need each other are checked after the loop, so their order on the
    // command line does not matter.
    if (o->pictures.ae && o->pictures.measure_delays) {
        fprintf(stderr, "ispsim: --ae and --measure-delays each drive the exposure: one at a time\n");
        return 2;
    }
    if (o->pictures.raw && o->pictures.frames_out.empty()) {
        fprintf(stderr, "ispsim: --raw needs --frames-out\n");
        return 2;
    }
    // A smaller number of frames is raised without a message, since the measurement could not
    // finish in it.
    if (o->pictures.measure_delays && o->frames < ispsim::kMeasureFrames)
        o->frames = ispsim::kMeasureFrames;
    return -1;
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

// A library this program loads itself (libquorel, a bus model): refused before dlopen when it
// is not a complete shared object of this machine.
bool loadable(const char *what, const std::string &path)
{
    char why[160];
    if (quorel::plugin_file_usable(path.c_str(), why, sizeof why))
        return true;
    fprintf(stderr, "ispsim: cannot load %s%s%s: %s\n", what, *what ? " " : "", path.c_str(), why);
    return false;
}

// A bus model from a library of its own: PATH[:OPTIONS].
ispsim::BusModel *load_bus_model(const std::string &model_arg, void **lib_out)
{
    // Split at the first colon, so the options may contain colons and the path may not: "m.so:a:b"
    // gives "m.so" and "a:b".
    size_t colon = model_arg.find(':');
    std::string path = model_arg.substr(0, colon);
    std::string options = colon == std::string::npos ? "" : model_arg.substr(colon + 1);
    if (!loadable("bus model", path))
        return nullptr;
    // RTLD_NOW resolves all functions here, so a missing one is reported as a load error and does
    // not stop the session halfway. RTLD_LOCAL keeps the model's symbols from being used by
    // libraries loaded later.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "ispsim: cannot load bus model %s: %s\n", path.c_str(), dlerror());
        return nullptr;
    }
    auto create = reinterpret_cast<ispsim_create_bus_model_fn>(dlsym(lib, ISPSIM_CREATE_BUS_MODEL));
    if (!create) {
        fprintf(stderr, "ispsim: %s has no %s\n", path.c_str(), ISPSIM_CREATE_BUS_MODEL);
        dlclose(lib);
        return nullptr;
    }
    char err[256] = "";
    // On success the caller owns both the model and the library handle, and has to delete the
    // model first, because its code is in that library. On failure the library is closed here and
    // lib_out is not touched.
    ispsim::BusModel *model = create(options.c_str(), err, sizeof err);
    if (!model) {
        fprintf(stderr, "ispsim: bus model %s refused options \"%s\": %s\n", path.c_str(),
                options.c_str(), err[0] ? err : "no reason given");
        dlclose(lib);
        return nullptr;
    }
    *lib_out = lib;
    return model;
}

// Looks up a function as the type the caller names, which is not checked against the library. A
// missing name gives null, so callers test the result before use.
template <typename T> T sym(void *lib, const char *name)
{
    return reinterpret_cast<T>(dlsym(lib, name));
}

// The IQ text through libquorel's exports, on the file the configuration named. Returns 0, or
// 2 when the text could not be loaded or the dump not written (the session still ends cleanly).
int iq_session(void *quorel, const Options &o)
{
    using Close = int (*)(CfgHandle *);
    using Parse = int (*)(CfgHandle *);
    using Dump = void (*)(CfgHandle *);
    auto close = sym<Close>(quorel, "ispcfg_close");
    auto parse = sym<Parse>(quorel, "ispcfg_parse");
    auto dump = sym<Dump>(quorel, "ispcfg_DumpDBGBuffer");
    if (!close || !parse || !dump) {
        timeline("step", "IQ text: libquorel lacks the ispcfg functions");
        fprintf(stderr, "ispsim: libquorel lacks the ispcfg functions\n");
        return 2;
    }
    int result = 0;
    if (o.iq_load) {
        char path[FILEMGR_PATH_MAX];
        std::string text, why;
        const char *named = filemgr_get_file_name_ref(&g_file_mgr, 1);
        if (named && strlen(named) >= FILEMGR_PATH_MAX) {
            // Named, but longer than the platform hands on: refused whole, never cut.
            timeline("step", fmt("IQ load: the path is too long (%zu bytes)", strlen(named)));
            fprintf(stderr, "ispsim: the IQ text path is too long for the platform (%zu bytes, "
                            "at most %d): %s\n", strlen(named), FILEMGR_PATH_MAX - 1, named);
            result = 2;
        } else if (filemgr_get_file_path_name(&g_file_mgr, 1, path) != 0) {
            timeline("step", "IQ load: no IQ text configured");
            fprintf(stderr, "ispsim: --iq-load: the configuration names no IQ text\n");
            result = 2;
        } else if (!toolfiles::read_whole(path, IQ_TEXT_MAX_BYTES, text, why)) {
            // Read whole first: the reader then sees exactly the checked file, and a FIFO or
            // device never reaches it.
            timeline("step", fmt("IQ load %s: %s", path, why.c_str()));
            fprintf(stderr, "ispsim: cannot read the IQ text %s: %s\n", path, why.c_str());
            result = 2;
        } else {
            timeline("step", fmt("IQ load %s", path));
            // fmemopen may refuse a size of zero, so an empty text is read from an empty temporary
            // file instead. The stream reads straight from text, which therefore has to stay
            // unchanged until the stream is closed.
            FILE *f = text.empty() ? tmpfile() : fmemopen(&text[0], text.size(), "rb");
            CfgHandle *h = f ? cfg_open_stream(f) : nullptr;
            if (!h) {
                timeline("step", "IQ load: ispcfg_open failed");
                fprintf(stderr, "ispsim: cannot read the IQ text %s: %s\n", path, strerror(errno));
                result = 2;
            } else {
                int rc = parse(h);
                timeline("step", fmt("IQ load: ispcfg_parse -> %d", rc));
                close(h);
            }
            // The stream is closed after the handle that reads from it, and also when no handle
            // could be made.
            if (f)
                fclose(f);
        }
    }
    if (!o.iq_dump.empty()) {
        timeline("step", "IQ dump " + o.iq_dump);
        toolfiles::Output out;
        std::string why;
        // The handle is null when the file could not be opened and also when no handle could be
        // made on it; the test after the dump covers both.
        CfgHandle *h = out.open(o.iq_dump.c_str(), why) ? cfg_open_stream(out.stream()) : nullptr;
        if (h) {
            dump(h);
            close(h);
        }
        // The handle is closed before the commit, so nothing is written through it afterwards;
        // without a handle there is no commit at all.
        if (!h || !out.commit(why)) {
            timeline("step", "IQ dump failed: " + why);
            fprintf(stderr, "ispsim: cannot write the IQ dump %s: %s\n", o.iq_dump.c_str(),
                    why.c_str());
            result = 2;
        } else {
            timeline("step", "IQ dump done");
        }
    }
    return result;
}

// A sensor configuration is a few hundred bytes; anything near this is not one.
constexpr size_t kConfigMaxBytes = 1u << 20;

// Runs the whole session in a fixed order: check the files, make the bus model, hook up the
// platform, load libquorel, probe, run the frames, make the closing requests, release. Problems
// before the probe return 2 and a failed probe returns 1; after that the sensor handle is released
// on each way out.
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
    // Hands the configuration's path to the platform through the environment, replacing any value
    // there. The plug-in folder is different: a value set by the user stays in force.
    setenv("ISP_SENSOR_CONFIG", o.config.c_str(), 1);
    if (!getenv("ISP_PLUGIN_DIR")) {
        // The folder part of the library's path: "lib/libquorel.so" gives "lib", and a bare file
        // name gives an empty text, which becomes "." below.
        std::string dir = lib_path.substr(0, lib_path.rfind('/') == std::string::npos
                                                 ? 0
                                                 : lib_path.rfind('/'));
        setenv("ISP_PLUGIN_DIR", dir.empty() ? "." : dir.c_str(), 1);
    }

    // Owned here for the whole session. On the early returns the model is deleted while its
    // library is still loaded, because only the end of a full session closes that library.
    std::unique_ptr<ispsim::BusModel> model;
    void *model_lib = nullptr;
    if (o.bus_model.empty()) {
        model.reset(new RegisterFile);
    } else {
        model.reset(load_bus_model(o.bus_model, &model_lib));
        if (!model)
            return 2;
    }

    isp_platform_set_stderr_log(0);
    // The hook and the log stream are in place before libquorel is loaded, so that whatever it
    // logs while loading can reach the timeline too.
    isp_platform_set_hook(platform_event, nullptr);
    // Only writing is provided; reading from this stream gives end of file, and closing it needs
    // no work.
    cookie_io_functions_t io = {nullptr, stream_write, nullptr, nullptr};
    g_log_fd = fopencookie(nullptr, "w", io);
    // Unbuffered, so that a stream line takes its place among the other events at once, and
    // story_stream sees a plug-in's failure before the next one is tried.
    if (g_log_fd)
        setvbuf(g_log_fd, nullptr, _IONBF, 0);

    if (!loadable("", lib_path))
        return 2;
    // RTLD_GLOBAL lets libraries loaded later, such as driver plug-ins, resolve their symbols from
    // libquorel.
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
    // calloc leaves the members that are not set here at zero.
    auto *iq = static_cast<IqHandle *>(calloc(1, sizeof(IqHandle)));
    if (!ctx || !iq) {
        fprintf(stderr, "ispsim: out of memory\n");
        return 2;
    }
    iq->set_mode = iq_set_mode;
    // Lives on run's stack while the driver side works with its address, so the sensor has to be
    // released before run returns.
    Bus bus;
    // Clears every member of the interface, so that one not assigned below is null and not a stray
    // address.
    memset(&bus.ops, 0, sizeof bus.ops);
    bus.ops.i2c_open = bus_open;
    bus.ops.i2c_close = bus_close;
    bus.ops.i2c_write_reg = bus_write;
    bus.ops.i2c_read_reg = bus_read;
    bus.ops.i2c_write_table = bus_write_table;
    bus.ops.i2c_read_table = bus_read_table;
    bus.model = model.get();

    timeline("step", "probe " + o.config);
    SensorHandle *h = nullptr;
    g_story.active = true;
    int rc = probe(&h, &bus.ops, ctx);
    g_story.active = false;
    timeline("step", fmt("probe -> %d", rc));
    // A probe that reports success but gives no handle counts as failed too, since everything
    // below calls through h. There is nothing to release in that case.
    if (rc != 0 || !h) {
        fprintf(stderr, "ispsim: probe failed with %s: %s\n", o.config.c_str(),
                g_story.reasons.empty() ? "no reason logged" : g_story.reasons.c_str());
        free(iq);
        testsupport::free_recording_context(ctx);
        return 1;
    }
    timeline("step", fmt("sensor %s, %u resolution(s), first %ux%u", h->cus_embedded.name,
                         h->cus_embedded.res_count, h->cus_embedded.res[0].width,
                         h->cus_embedded.res[0].height));

    if (o.init) {
        timeline("step", "init");
        // A failed init is shown in the timeline but does not end the session; the frames still
        // run.
        rc = h->sen_init(h);
        timeline("step", fmt("init -> %d", rc));
    }

    if (!o.init && o.frames > 0)
        timeline("step", "the sensor is not initialised (no --init): its register set is not "
                         "loaded, the frames run on the sensor's reset state");

    // The loop runs on the IQ text's parameters: load it before the first frame.
    const bool iq_early = o.pictures.ae && o.iq_load;
    int iq_result = 0;
    if (iq_early) {
        // The early call loads only. The dump is taken out of this copy and done after the frames
        // by the second iq_session call.
        Options load = o;
        load.iq_dump.clear();
        iq_result = iq_session(quorel, load);
    }
    ispsim::PictureSession pictures(o.pictures, timeline);
    // begin is called only when a picture option is active and the IQ text did not fail. Either
    // failure ends the session with 2, after the sensor is released.
    if (iq_result != 0 || (o.pictures.active() && !pictures.begin(h, iq_early, o.exposure, o.gain))) {
        release(h);
        free(iq);
        testsupport::free_recording_context(ctx);
        return 2;
    }

    // Frames count from 1, so the first one gets the starting values without a step. By default
    // frame 4 asks for 16000 us and gain 2560.
    for (unsigned f = 1; f <= o.frames; ++f) {
        uint32_t us = o.exposure + (f - 1) * o.exposure_step;
        uint32_t gain = o.gain + (f - 1) * o.gain_step;
        // Takes the ramp's values by address and may replace them, as --ae and --measure-delays
        // need, so it has to run before the values are logged and sent.
        pictures.request(f, &us, &gain);
        timeline("step", fmt("frame %u: exposure %u us, gain %u", f, us, gain));
        // An orientation or pattern request for this frame is made ahead of its exposure, so both
        // fall before the same frame boundary.
        if (f == o.pictures.orien_at) {
            timeline("step", fmt("frame %u: orientation %u", f, o.orien));
            h->sen_SetOrien(h, o.orien);
        }
        if (f == o.pictures.pattern_at) {
            timeline("step", fmt("frame %u: pattern %u", f, o.pattern));
            h->sen_SetPattern(h, o.pattern);
        }
        // Exposure and gain are set before the two notifications, and the model's boundary comes
        // last, so whatever the driver writes during these calls is in the registers when the
        // model latches them.
        h->sen_SetAEUSecs(h, us);
        h->sen_SetAEGain(h, gain);
        h->sen_AEStatusNotify(h, 1);
        h->sen_AEStatusNotify(h, 0);
        model->frame_boundary(f);
        std::string report = model->frame_report();
        // A model without a report, such as the plain register file, still gets a line with "-",
        // so each frame can be found in the timeline.
        timeline("frame", fmt("%u: ", f) + (report.empty() ? "-" : report));
        if (o.pictures.active())
            pictures.after_frame(f, model.get());
    }
    // Kept until the end, since the remaining steps run whatever the pictures gave.
    const int pictures_rc = pictures.finish();

    timeline("step", fmt("orientation %u", o.orien));
    h->sen_SetOrien(h, o.orien);
    // Starts at 0, so the line below prints a defined value even if the driver does not fill it
    // in.
    uint32_t orien = 0;
    rc = h->sen_GetOrien(h, &orien);
    timeline("step", fmt("orientation staged in the driver: %u (rc %d)", orien, rc));

    timeline("step", fmt("pattern %u", o.pattern));
    h->sen_SetPattern(h, o.pattern);

    timeline("step", "IQ handle registration");
    h->sen_RegIQHandle(h, iq);
    timeline("step", fmt("resolution %u", o.mode));
    h->sen_SetVideoRes(h, o.mode);

    // The load is dropped when it was already done before the frames; a dump that was asked for is
    // still made here, with the parameters as they stand after the session's requests.
    Options late = o;
    if (iq_early)
        late.iq_load = false;
    if (late.iq_load || !late.iq_dump.empty())
        iq_result = iq_session(quorel, late);

    // The driver was given the address of iq, so it is unregistered before the release, and the
    // memory is freed only after that.
    h->sen_UnRegIQHandle(h);
    timeline("step", "release");
    // The handle was made with the context and the bus interface, so it goes first, while both
    // still exist and the bus can still record what the driver does on the way out.
    release(h);
    timeline("step", "session done");

    free(iq);
    testsupport::free_recording_context(ctx);
    // The model's destructor is code in its own library, so the model is deleted before dlclose.
    // libquorel itself stays loaded until the process ends.
    model.reset();
    if (model_lib)
        dlclose(model_lib);
    // A failure with the IQ text takes precedence; otherwise the picture session's result is the
    // exit status.
    return iq_result != 0 ? iq_result : pictures_rc;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    int rc = parse_args(argc, argv, &o);
    // 0 is an exit status here as well, the one after --help, so only a negative result goes on to
    // the session.
    if (rc >= 0)
        return rc;
    return run(o);
}
