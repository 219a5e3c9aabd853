/*
 * Keeps what a run writes off what it reads, and turns file trouble into a refusal with its
 * reason. Inputs gather in one list as they become known: configuration, library and bus model
 * path before the session, plug-in and IQ text after the probe. A check sees only the inputs noted
 * so far, so the bus model's targets are checked when the run begins and again when it ends.
 * Between those two calls the model's pending files stay tracked.
 */
#include "run_files.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <vector>

#include "isp_platform.h"
#include "isp_platform_control.h"
#include "pending_files.h"
#include "timeline.h"
#include "tool_files.h"

namespace ispsim {

namespace {

// The file-manager entries of the plug-in and the IQ text.
constexpr int kPluginEntry = 6;
constexpr int kIqTextEntry = 1;

// Grows for the whole process. A path noted twice does no harm, as a search stops at the first
// match.
std::vector<std::string> g_inputs;
std::vector<int> g_model_slots;

// Clearing the list makes a second call do nothing, so no slot is given back twice.
void untrack_model_files() {
    for (int slot : g_model_slots) toolfiles::untrack_pending(slot);
    g_model_slots.clear();
}

}  // namespace

void note_input(const std::string &path) {
    if (!path.empty()) g_inputs.push_back(path);
}

// Gives the input as it was noted, for the message. An empty result can only mean no match,
// because note_input drops empty paths.
std::string input_behind(const std::string &output) {
    for (const std::string &input : g_inputs)
        if (toolfiles::same_file(output.c_str(), input.c_str())) return input;
    return "";
}

bool model_files_begin(BusModel *model) {
    for (const BusModel::OutputFile &f : model->output_files()) {
        // Tracked before the check, so a refused file is covered too until the model has ended its
        // files.
        g_model_slots.push_back(toolfiles::track_pending(f.temporary.c_str()));
        const std::string input = input_behind(f.target);
        if (!input.empty()) {
            fprintf(stderr, "ispsim: the bus model cannot write %s: the same file as the input %s\n",
                    f.target.c_str(), input.c_str());
            model->finish(false, nullptr);
            untrack_model_files();
            return false;
        }
    }
    return true;
}

// An empty `why` means no collision. One colliding target is enough to have the model finish with
// keep false, so none of its files is put in place.
bool model_files_finish(BusModel *model, bool keep, const std::string &other_output) {
    std::string why;
    for (const BusModel::OutputFile &f : model->output_files()) {
        const std::string input = input_behind(f.target);
        if (!input.empty())
            why = "cannot write " + f.target + ": the same file as the input " + input;
        else if (!other_output.empty() && toolfiles::same_file(f.target.c_str(),
                                                               other_output.c_str()))
            why = "cannot write " + f.target + ": the same file as the output " + other_output;
        // Stops here so that a later target cannot replace the reason.
        if (!why.empty()) break;
    }
    bool ok = why.empty();
    if (!ok) model->finish(false, nullptr);
    else ok = model->finish(keep, &why);
    // Only after finish: until then a signal must still remove the pending files.
    untrack_model_files();
    if (!ok) {
        timeline("step", "bus model files failed: " + why);
        fprintf(stderr, "ispsim: bus model: %s\n", why.c_str());
    }
    return ok;
}

bool run_inputs_usable(const Options &o, const std::string &lib_path) {
    note_input(o.config);
    note_input(lib_path);
    // The path ends at the first colon: "m.so:a=1" notes "m.so". Without a colon find gives npos
    // and substr takes the whole text.
    note_input(o.bus_model.substr(0, o.bus_model.find(':')));
    // Must follow the notes above, or the dump would not be compared with these inputs.
    const std::string input = o.iq_dump.empty() ? "" : input_behind(o.iq_dump);
    if (!input.empty()) {
        fprintf(stderr, "ispsim: cannot write the IQ dump %s: the same file as the input %s\n",
                o.iq_dump.c_str(), input.c_str());
        return false;
    }
    return kmsg_log_usable();
}

void note_probe_inputs(const Options &o) {
    char path[FILEMGR_PATH_MAX];
    if (filemgr_get_file_path_name(&g_file_mgr, kPluginEntry, path) == 0) note_input(path);
    if (o.iq_load && filemgr_get_file_path_name(&g_file_mgr, kIqTextEntry, path) == 0)
        note_input(path);
}

bool run_files_complete(BusModel *model, const Options &o) {
    // Kept in a variable so that neither check cuts the other short: the model's files are
    // finished and lost markers are reported, whichever fails.
    const bool model_ok = model_files_finish(model, true, o.iq_dump);
    return kmsg_log_complete() && model_ok;
}

bool frames_folder_ready(const std::string &dir) {
    struct stat st;
    std::string why;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        fprintf(stderr, "ispsim: --frames-out %s is not a folder\n", dir.c_str());
        return false;
    }
    if (errno != ENOENT) {
        // Taken at once, before another call can change errno.
        why = strerror(errno);  // a loop, no permission
    } else if (lstat(dir.c_str(), &st) == 0) {
        // stat found nothing but lstat finds the name itself: a link whose target is missing.
        why = toolfiles::output_place_error(toolfiles::kDanglingLink, 0);
    } else if (mkdir(dir.c_str(), 0777) != 0) {
        // mkdir makes one level only, so a missing parent ends here with ENOENT.
        why = strerror(errno);
    } else {
        return true;
    }
    fprintf(stderr, "ispsim: cannot make the frames folder %s: %s\n", dir.c_str(), why.c_str());
    return false;
}

// Formats the header just to count it, so the size depends on the digits: 1920x1080, "RGGB",
// levels 64 and 1023, frame 1 give 33 + 4147200 = 4147233 bytes. Frame 10 takes one more. The
// product is widened to 64 bits before it is multiplied.
uint64_t raw_frame_bytes(const RawFrame &f) {
    char header[96];
    const int n = snprintf(header, sizeof header, "RAW16LE %u %u %.4s %u %u %u\n", f.width,
                           f.height, f.bayer, f.black_level, f.white_level, f.number);
    return uint64_t(n > 0 ? n : 0) + uint64_t(f.width) * f.height * 2;
}

bool raw_frames_fit(const std::string &dir, uint32_t frames, uint64_t bytes) {
    struct statvfs fs;
    const uint64_t need = uint64_t(frames) * bytes;
    // The need is rounded up and the free space below rounded down, so a refusal never shows two
    // equal figures: 5000001 bytes against 5000000 read as 6 MB and 5 MB.
    auto mb = [](uint64_t b) { return static_cast<unsigned long long>((b + 999999) / 1000000); };
    if (statvfs(dir.c_str(), &fs) != 0) {
        fprintf(stderr, "ispsim: --raw: cannot tell the free space in %s (%s); %u raw frames "
                        "need %llu MB\n", dir.c_str(), strerror(errno), frames, mb(need));
        return false;
    }
    // f_bavail counts what an unprivileged process may use, without the reserved blocks, in units
    // of f_frsize.
    const uint64_t free_bytes = uint64_t(fs.f_bavail) * fs.f_frsize;
    if (need <= free_bytes) return true;
    timeline("step", "the raw frames do not fit");
    fprintf(stderr, "ispsim: --raw: %u raw frame%s need%s %llu MB, %s has %llu MB free\n", frames,
            frames == 1 ? "" : "s", frames == 1 ? "s" : "", mb(need), dir.c_str(),
            static_cast<unsigned long long>(free_bytes / 1000000));
    return false;
}

// Only looks and creates nothing; an empty `why` at the end means usable.
bool kmsg_log_usable() {
    const char *path = getenv("ISP_KMSG_LOG");
    if (!path || !*path) return true;
    struct stat st;
    std::string why;
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode))
            why = toolfiles::output_place_error(toolfiles::kNotRegular, st.st_mode);
        else if (!input_behind(path).empty())
            why = "the same file as the input " + input_behind(path);
    } else if (errno != ENOENT) {
        why = strerror(errno);
    } else if (lstat(path, &st) == 0) {
        // The open would make the file the link names, at a place the command line never shows.
        why = toolfiles::output_place_error(toolfiles::kDanglingLink, 0);
    } else {
        // A new file: its folder must be there, or every marker is lost.
        std::string dir = path;
        // "/tmp/a/k.log" gives "/tmp/a", "k.log" gives "." and "/k.log" gives "/", where cutting
        // at the slash would leave an empty name.
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (stat(dir.c_str(), &st) != 0) why = strerror(errno);
        else if (!S_ISDIR(st.st_mode)) why = strerror(ENOTDIR);
    }
    if (why.empty()) return true;
    fprintf(stderr, "ispsim: cannot write the markers to ISP_KMSG_LOG %s: %s\n", path, why.c_str());
    return false;
}

bool kmsg_log_complete() {
    int err = 0;
    const uint32_t lost = isp_platform_kmsg_lost(&err);
    if (lost == 0) return true;
    // Read again just for the message; a null pointer must not reach %s.
    const char *path = getenv("ISP_KMSG_LOG");
    timeline("step", "markers lost: " + std::to_string(lost));
    fprintf(stderr, "ispsim: %u marker%s not written to ISP_KMSG_LOG %s: %s\n", lost,
            lost == 1 ? "" : "s", path ? path : "", strerror(err));
    return false;
}

}  // namespace ispsim
