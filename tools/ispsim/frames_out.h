// Frames as files: a PNG of what the camera sees (the picture path of picture_path.h), and the
// raw frame as 16-bit little-endian words behind a one-line text header:
//   "RAW16LE <width> <height> <bayer order> <black level> <white level> <frame number>\n"
// Each file is written under a temporary name and renamed when complete.
//
// FrameWriter keeps up with the sensor: each frame's picture path, PNG encoding (zlib's fastest
// level) and files are the work of one of a few worker threads, while the session goes on with
// the next frame; the outcomes are handed back in frame order.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_model.h"
#include "picture_path.h"

namespace ispsim {

// "frame-0001.png", "frame-0001.raw" in dir.
std::string frame_path(const std::string &dir, uint32_t number, const char *extension);

// Both return an empty text on success, else what failed.
std::string write_png(const uint8_t *rgb, uint32_t width, uint32_t height,
                      const std::string &path);
std::string write_raw(const RawFrame &f, const std::string &path);
// A frame's PNG and, unless `raw` is empty, its raw frame: both or neither put in place.
std::string write_frame_files(const uint8_t *rgb, const RawFrame &f, const std::string &png,
                              const std::string &raw);

// Worker threads for a session: one per CPU this process may run on, at least 1, at most 4.
unsigned frame_workers();

class FrameWriter {
public:
    struct Outcome {
        uint32_t frame = 0;
        std::string png;    // the PNG written, or empty
        std::string error;  // what failed, or empty
    };

    FrameWriter(const std::string &dir, bool raw, unsigned workers);
    // Waits for the frames queued.
    ~FrameWriter();
    FrameWriter(const FrameWriter &) = delete;
    FrameWriter &operator=(const FrameWriter &) = delete;

    // Queues a frame (its pixels are copied) for the picture path p. Waits while as many frames
    // as there are workers wait already, so memory stays bounded.
    void submit(const RawFrame &f, const PicturePath &p);
    // The outcomes of the frames finished so far without a gap, in frame order; with wait_all,
    // after every queued frame is done.
    std::vector<Outcome> collect(bool wait_all);

private:
    struct Job {
        RawFrame frame;
        std::vector<uint16_t> pixels;
        PicturePath path;
        uint64_t order;
    };
    void work();

    std::string dir_;
    bool raw_;
    unsigned limit_;
    std::mutex mutex_;
    std::condition_variable wake_, room_, done_;
    std::deque<Job> queue_;
    std::map<uint64_t, Outcome> finished_;
    uint64_t submitted_ = 0, handed_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ispsim
