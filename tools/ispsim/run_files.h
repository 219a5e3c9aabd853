// The files of one ispsim run beyond its own outputs: what it reads, so that nothing it writes
// lands on one of them, the bus model's files, and the platform's marker log.
#pragma once

#include <string>

#include "bus_model.h"
#include "command_line.h"

namespace ispsim {

// An input of the run (the configuration, a library, the IQ text): no output may be the same
// file (device and inode, under any name).
void note_input(const std::string &path);
// The input that `output` is the same file as, or an empty text.
std::string input_behind(const std::string &output);

// The bus model's files as the run begins: each pending file is removed by a signal, and a
// target that is an input is refused. False with the reason on stderr.
bool model_files_begin(BusModel *model);
// At the end: the model's files are put in place, unless keep is false or a target has become
// the same file as an input (the IQ text and the plug-in are known after the probe) or as
// `other_output`. False with the reason on stderr and on the timeline.
bool model_files_finish(BusModel *model, bool keep, const std::string &other_output);

// Before the session: the configuration and the libraries as inputs, an --iq-dump that is none
// of them, a usable ISP_KMSG_LOG. False with the reason on stderr.
bool run_inputs_usable(const Options &o, const std::string &lib_path);
// After a probe that loaded its plug-in: the plug-in (and the IQ text, with --iq-load) are
// inputs too.
void note_probe_inputs(const Options &o);
// At the end: the bus model's files in place and every marker written; false (said on stderr
// and the timeline) when not.
bool run_files_complete(BusModel *model, const Options &o);

// The --frames-out folder, made when missing (a link to a folder is followed). False with the
// reason on stderr: not a folder, a link to nothing or a loop, no such parent.
bool frames_folder_ready(const std::string &dir);
// The bytes of one raw frame file.
uint64_t raw_frame_bytes(const RawFrame &f);
// Whether `frames` raw frames of `bytes` each fit in the free space of dir's file system
// (which cannot be read: they do not). False with the figures on stderr.
bool raw_frames_fit(const std::string &dir, uint32_t frames, uint64_t bytes);

// ISP_KMSG_LOG, before the first marker: unset or empty (markers are dropped), a regular file
// or a new one in an existing folder. A FIFO would block the first marker's open, a missing
// folder drop every marker. False with the reason on stderr.
bool kmsg_log_usable();
// After the session: false, with how many markers were lost and why on stderr, when a marker
// could not be written.
bool kmsg_log_complete();

}  // namespace ispsim
