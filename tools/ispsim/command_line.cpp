/*
 * Turns the command line into the Options that the rest of ispsim reads, and prints the help text.
 * Each option is first checked on its own as it is read, then the combinations are checked once
 * the whole line is known, because options may come in any order. A caller acts on the result of
 * parse_args: a value of 0 or above ends the program with that exit status, and -1 lets the
 * session go on. Errors go to standard error and asked-for help goes to standard output.
 */
#include "command_line.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>

#include "numbers.h"

namespace ispsim {

// The caller picks the stream: parse_args passes stdout for --help, so that the text can be piped,
// and stderr when the arguments are wrong.
void usage(FILE *to)
{
    // One string literal, joined from its pieces by the compiler, so each line needs its own \n.
    // It goes out through fputs, not as a printf format, so a percent sign in it would need no
    // doubling. The limits quoted here, such as 100000 frames or orientation 0 to 3, are written
    // out by hand and must be changed together with the calls in parse_args.
    fputs("usage: ispsim [OPTIONS] CONFIG\n"
          "Runs one sensor session through libquorel as the ISP service would: probe with the\n"
          "sensor configuration file CONFIG, auto-exposure frames, orientation, test pattern,\n"
          "IQ handle registration and resolution selection, release. One timeline line per event.\n"
          "\n"
          "  --lib PATH            libquorel to load (default: ../lib/libquorel.so beside ispsim)\n"
          "  --bus-model PATH[:OPTIONS]  sensor bus model library (default: a plain register file)\n"
          "  --init                initialise the sensor after the probe, as the ISP does before\n"
          "                        streaming (the driver loads its register set)\n"
          "  --frames N            auto-exposure frames (default 4, at most 100000)\n"
          "  --exposure US[:STEP]  first exposure request and its ramp per frame (10000:2000)\n"
          "  --gain G[:STEP]       first gain request (1024 = 1x) and its ramp (1024:512)\n"
          "  --orien N             orientation request 0..3 (default 1)\n"
          "  --pattern N           test pattern mode (default 1)\n"
          "  --mode N              resolution mode to select (default 0)\n"
          "  --iq-load             load the configured IQ text (file-manager entry 1)\n"
          "  --iq-dump FILE        write the IQ parameters as text to FILE\n"
          "  --stats               each frame the sensor model delivers: its statistics\n"
          "  --frames-out DIR      ... and each frame as DIR/frame-NNNN.png, through the picture\n"
          "                        path: black level, white balance (auto or manual), a\n"
          "                        full-resolution demosaic, colour correction and gamma, from\n"
          "                        the IQ text's BLC_, AWB_, CCM_ and GAMMA_ items with\n"
          "                        --iq-load (ispsim's defaults for an item the text lacks: the\n"
          "                        frame's black level, auto white balance, no correction,\n"
          "                        gamma 2.2); written on worker threads, one per CPU up to 4\n"
          "  --raw                 ... and as DIR/frame-NNNN.raw: a text line \"RAW16LE width\n"
          "                        height bayer black white frame\", then 16-bit little-endian\n"
          "  --ae                  auto-exposure from the frames' statistics in the place of the\n"
          "                        ramp; its parameters from the IQ text with --iq-load\n"
          "  --ae-delays E:G       the sensor's delays as ispsim knows them: frames from a write\n"
          "                        to the frame that shows it, exposure and gain (2:1, the\n"
          "                        SC2335's). Each control is written that early, so that one\n"
          "                        request lands in one frame; the loop waits that long\n"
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
          "give the SC2335 model (--bus-model lib/libsc2335_model.so) for the SC2335 plug-in.\n"          "The SC2335 model's picture options (comma-separated after the colon), with ranges:\n"
          "  lux=L          light on the scene, 0.01 to 1000000 lux (default 400)\n"
          "  cct=K          colour temperature of the light, 2500 to 7500 K (default 5000)\n"
          "  motion=P       pan to the left, 0 to 1920 pixels a frame (default 0)\n"
          "  seed=N         seed of the noise, a whole number 0 to 4294967295 (default 1)\n"
          "  expo-delay=D, gain-delay=D  frames until a write shows, 1 to 6 (default 2, 1)\n"
          "  light=F:L[~R]/...  from frame F the light is L lux, at once or over R frames\n"
          "  flicker=50|60, flicker-depth=D  mains flicker of the lamps, depth 0 to 1 (0.5)\n"
          "  (platform/sc2335_model/README.md has them all.)\n"
          "\n"
          "Environment: ISP_PLUGIN_DIR (default: the folder of the library), ISP_KMSG_LOG,\n"
          "ISP_DEVICE_PATH (see the platform stand-in).\n"
          "ISP_KMSG_LOG is a regular file or a new one in an existing folder; markers that\n"
          "cannot be written to it fail the session.\n"
          "No output (--iq-dump, the bus model's journal) may be one of the session's inputs\n"
          "(the configuration, the libraries, the plug-in, the IQ text), under any name. An\n"
          "output or --frames-out named by a symbolic link goes where the link points (the\n"
          "link stays); a link to nothing or a loop is refused. Outputs are written whole or\n"
          "not at all; SIGINT, SIGTERM and SIGHUP remove those not yet complete.\n"
          "Exit status: 0 for a complete session, 1 when the probe fails (standard error says\n"
          "why in one line), 2 for a usage or load error, an IQ text that could not be loaded,\n"
          "or an output that could not be written whole.\n",
          to);
}

// Fills *o in place, so fields without an option keep what the caller put there, and a field may
// already be changed when an error is returned. Returns -1 to go on, 0 after --help and 2 for a
// usage error. The first problem found ends the parse: a bad value before --help gives 2, while
// whatever follows --help is not looked at.
int parse_args(int argc, char **argv, Options *o)
{
    // The codes start at 1 and follow the order of longopts exactly, since the error message below
    // finds an option's name at longopts[code - 1]: kOrien is 7 and "orien" is entry 6. A new
    // option therefore goes to the same place in both lists. The codes must also stay below 63,
    // the '?' that getopt_long returns for an error.
    enum { kLib = 1, kBus, kInit, kFrames, kExposure, kGain, kOrien, kPattern, kMode, kIqLoad, kIqDump,
           kHelp, kStats, kFramesOut, kRaw, kAe, kAeDelays, kMeasureDelays, kOrienAt, kPatternAt };
    // The null flag pointer makes getopt_long return the code in the last column. The all-zero
    // entry ends the table and must stay last.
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
    // The upper bound for numbers that have no tighter limit here: the full range of 32 bits.
    constexpr uint32_t kAny = UINT32_MAX;
    int c;
    std::string why;
    // The empty string means that there are no short options. getopt_long reports an unknown
    // option or a missing argument itself, as '?', which lands in the default case.
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case kLib: o->lib = optarg; break;
        // Kept as one piece: the options after the colon are not split off or checked here.
        case kBus: o->bus_model = optarg; break;
        case kInit: o->init = true; break;
        case kFrames: ok = parse_number(optarg, 0, 100000, &o->frames, why); break;
        case kExposure:
            // The value before the colon is the first request, the one after it the ramp:
            // 10000:2000 gives exposure 10000 and step 2000. The lower bound of 0 on the step
            // means that a ramp cannot go down.
            ok = parse_number_pair(optarg, 0, kAny, 0, kAny, &o->exposure, &o->exposure_step, why);
            break;
        case kGain:
            ok = parse_number_pair(optarg, 0, kAny, 0, kAny, &o->gain, &o->gain_step, why);
            break;
        case kOrien: ok = parse_number(optarg, 0, 3, &o->orien, why); break;
        case kPattern: ok = parse_number(optarg, 0, kAny, &o->pattern, why); break;
        case kMode: ok = parse_number(optarg, 0, kAny, &o->mode, why); break;
        case kIqLoad: o->iq_load = true; break;
        case kIqDump: o->iq_dump = optarg; break;
        case kHelp: usage(stdout); return 0;
        case kStats: o->pictures.stats = true; break;
        // An empty folder name is refused, because further down an empty frames_out stands for
        // "option not given".
        case kFramesOut: o->pictures.frames_out = optarg; ok = *optarg != '\0'; break;
        case kRaw: o->pictures.raw = true; break;
        case kAe: o->pictures.ae = true; break;
        case kAeDelays:
            // Exposure comes first, then gain: 2:1 sets ae_expo_delay to 2 and ae_gain_delay to 1.
            // Both must be 1 to 16.
            ok = parse_number_pair(optarg, 1, 16, 1, 16, &o->pictures.ae_expo_delay,
                                   &o->pictures.ae_gain_delay, why);
            break;
        case kMeasureDelays: o->pictures.measure_delays = true; break;
        case kOrienAt: ok = parse_number(optarg, 0, kAny, &o->pictures.orien_at, why); break;
        case kPatternAt: ok = parse_number(optarg, 0, kAny, &o->pictures.pattern_at, why); break;
        default: usage(stderr); return 2;
        }
        if (!ok) {
            // Reached only by options that take an argument, so optarg is set. An empty
            // --frames-out leaves no reason in why, hence the word "empty".
            fprintf(stderr, "ispsim: bad value for --%s: %s (%s)\n", longopts[c - 1].name, optarg,
                    why.empty() ? "empty" : why.c_str());
            return 2;
        }
    }
    // Exactly one argument must be left over, CONFIG. With "ispsim --init a.ini" argc is 3 and
    // optind 2, which passes; no CONFIG, or two, fails.
    if (optind + 1 != argc) {
        usage(stderr);
        return 2;
    }
    o->config = argv[optind];
    if (o->pictures.ae && o->pictures.measure_delays) {
        fprintf(stderr, "ispsim: --ae and --measure-delays each drive the exposure: one at a time\n");
        return 2;
    }
    if (o->pictures.raw && o->pictures.frames_out.empty()) {
        fprintf(stderr, "ispsim: --raw needs --frames-out\n");
        return 2;
    }
    // Raises a count that is too small for the measurement instead of refusing it, so the default
    // works too; a larger --frames is kept. This has to come before the two uses of o->frames
    // below.
    if (o->pictures.measure_delays && o->frames < kMeasureFrames)
        o->frames = kMeasureFrames;
    // The picture settings carry their own copy of the count, taken after the raise so that the
    // two agree.
    o->pictures.frames = o->frames;
    // Start values, ramps and frame count are judged together here, since each can be within its
    // own range and still not fit the others. An empty string means no fault.
    const std::string fault = request_fault(o->exposure, o->exposure_step, o->gain, o->gain_step,
                                            o->frames, o->pictures.ae, o->pictures.measure_delays);
    if (!fault.empty()) {
        fprintf(stderr, "ispsim: %s\n", fault.c_str());
        return 2;
    }
    // Before the init the sensor does not stream: the loop would meter nothing and the session
    // would look as if it had run.
    if (o->pictures.ae && !o->init) {
        fprintf(stderr, "ispsim: --ae needs --init: the sensor is in standby until it is "
                        "initialised and delivers no frame to meter\n");
        return 2;
    }
    return -1;
}

}  // namespace ispsim
