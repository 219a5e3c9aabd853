/*
 * Turns frames into PNG and raw files, either in the caller's thread or through a pool of workers.
 * Content goes into a temporary output first and a separate commit puts it in place, so a failed
 * encoding returns its message without a commit. In the pool, submit copies a frame into a bounded
 * queue, a worker develops and writes it, and its outcome waits in a map keyed by submission order
 * until collect hands it over. One mutex guards the queue, the outcomes and the counters; three
 * condition variables signal work, room and completion.
 */
#include "frames_out.h"

#include <errno.h>
#include <png.h>
#include <zlib.h>
#include <stdio.h>
#include <string.h>

#include <sched.h>

#include <algorithm>
#include <vector>

#include "tool_files.h"

namespace ispsim {

namespace {

std::string cannot_write(const std::string &path, const std::string &why) {
    return "cannot write " + path + ": " + why;
}

struct PngError {
    char text[200];
};

void png_fail(png_structp png, png_const_charp message) {
    auto *e = static_cast<PngError *>(png_get_error_ptr(png));
    snprintf(e->text, sizeof e->text, "%s", message);
    // libpng requires that an error handler does not return; the jump lands at the setjmp in
    // encode_png, after the message is saved in the caller's PngError.
    png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: nothing with a destructor lives in this function.
bool encode_png(FILE *file, uint32_t width, uint32_t height, png_bytep *rows, PngError *err) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, png_fail, png_warn);
    if (!png) {
        snprintf(err->text, sizeof err->text, "libpng: out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // Later libpng errors come back here. Both png and info are set before setjmp and not changed
    // until the final destroy, so their values still hold after the jump.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // Speed over size: these are frames of a session, not archives. The sensor's noise leaves
    // deflate's string matching little to find: Huffman codes of the row differences alone
    // give the same size at a fraction of the time.
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_HUFFMAN_ONLY);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::string frame_path(const std::string &dir, uint32_t number, const char *extension) {
    char name[40];
    snprintf(name, sizeof name, "frame-%04u.%s", number, extension);
    return dir + "/" + name;
}

namespace {

// Each writes its file under its temporary name, not yet in place: "" or what failed.
std::string png_into(toolfiles::Output &out, const uint8_t *rgb, uint32_t width, uint32_t height,
                     const std::string &path) {
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(rgb + size_t(y) * width * 3);
    std::string why;
    if (!out.open(path.c_str(), why)) return cannot_write(path, why);
    PngError err{};
    // Cleared so that a non-zero errno after a failure dates from the encoding and names the
    // system's reason; with 0, libpng's own message is used.
    errno = 0;
    if (!encode_png(out.stream(), width, height, rows.data(), &err))
        return cannot_write(path, errno ? strerror(errno) : err.text);
    return "";
}

std::string raw_into(toolfiles::Output &out, const RawFrame &f, const std::string &path) {
    if (!f.pixels) return "frame " + std::to_string(f.number) + " has no pixels";
    std::string why;
    if (!out.open(path.c_str(), why)) return cannot_write(path, why);
    // The precision in %.4s stops after the four order letters, so the field needs no terminator.
    fprintf(out.stream(), "RAW16LE %u %u %.4s %u %u %u\n", f.width, f.height, f.bayer,
            f.black_level, f.white_level, f.number);
    const size_t n = size_t(f.width) * f.height;
    std::vector<uint8_t> le(n * 2);
    // Splitting by shifts fixes the byte order whatever the host's: 0x1234 is stored as 34 12.
    for (size_t i = 0; i < n; ++i) {
        le[2 * i] = static_cast<uint8_t>(f.pixels[i]);
        le[2 * i + 1] = static_cast<uint8_t>(f.pixels[i] >> 8);
    }
    fwrite(le.data(), 1, le.size(), out.stream());
    return "";
}

std::string commit(toolfiles::Output &out, const std::string &path) {
    std::string why;
    return out.commit(why) ? "" : cannot_write(path, why);
}

}  // namespace

std::string write_png(const uint8_t *rgb, uint32_t width, uint32_t height,
                      const std::string &path) {
    toolfiles::Output out;
    const std::string err = png_into(out, rgb, width, height, path);
    return err.empty() ? commit(out, path) : err;
}

std::string write_raw(const RawFrame &f, const std::string &path) {
    toolfiles::Output out;
    const std::string err = raw_into(out, f, path);
    return err.empty() ? commit(out, path) : err;
}

std::string write_frame_files(const uint8_t *rgb, const RawFrame &f, const std::string &png,
                              const std::string &raw) {
    if (raw.empty()) return write_png(rgb, f.width, f.height, png);
    // Both whole before either is in place, the raw frame first: a PNG never stands without
    // its raw frame.
    toolfiles::Output png_out, raw_out;
    std::string err = png_into(png_out, rgb, f.width, f.height, png);
    if (err.empty()) err = raw_into(raw_out, f, raw);
    if (err.empty()) err = commit(raw_out, raw);
    if (err.empty()) err = commit(png_out, png);
    return err;
}

unsigned frame_workers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity cannot be read, one CPU is assumed.
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<unsigned>(std::min(4, std::max(1, cpus)));
}

FrameWriter::FrameWriter(const std::string &dir, bool raw, unsigned workers)
    : dir_(dir), raw_(raw), limit_(std::max(1u, workers)) {
    // limit_ is both the number of threads and the queue's bound. The threads start in the body,
    // when every member they use is already constructed.
    for (unsigned i = 0; i < limit_; ++i) threads_.emplace_back(&FrameWriter::work, this);
}

FrameWriter::~FrameWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so that a worker cannot check the condition, miss the change and
        // then sleep through the notification.
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
}

void FrameWriter::submit(const RawFrame &f, const PicturePath &p) {
    Job job;
    job.frame = f;
    if (f.pixels) job.pixels.assign(f.pixels, f.pixels + size_t(f.width) * f.height);
    // The copied frame still points at the caller's pixels, which may be reused once submit
    // returns; point it at the job's own copy.
    job.frame.pixels = f.pixels ? job.pixels.data() : nullptr;
    job.path = p;
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < limit_; });
    // Numbered under the same lock as the push, so order matches the queue's sequence even with
    // several submitters.
    job.order = submitted_++;
    queue_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
}

void FrameWriter::work() {
    DevelopBuffers buffers;
    std::vector<uint8_t> rgb;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            // Stopping alone does not end a worker: it leaves only once the queue is empty, so
            // queued frames are still written during destruction.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        room_.notify_one();
        job.frame.pixels = job.pixels.empty() ? nullptr : job.pixels.data();
        Outcome out;
        out.frame = job.frame.number;
        const std::string png = frame_path(dir_, job.frame.number, "png");
        // A frame that fails here still yields an outcome; without one, collect would wait forever
        // for its number.
        if (!develop(job.frame, job.path, buffers, rgb)) {
            out.error = "frame " + std::to_string(job.frame.number) + " cannot be shown";
        } else {
            out.error = write_frame_files(rgb.data(), job.frame, png,
                                          raw_ ? frame_path(dir_, job.frame.number, "raw") : "");
            if (out.error.empty()) out.png = png;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_[job.order] = std::move(out);
        }
        done_.notify_all();
    }
}

std::vector<FrameWriter::Outcome> FrameWriter::collect(bool wait_all) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Outcomes already handed over have left the map, so with 5 submitted and 2 handed this waits
    // for 3 entries.
    if (wait_all) done_.wait(lock, [&] { return finished_.size() == submitted_ - handed_; });
    std::vector<Outcome> out;
    // Workers may finish out of order. With handed_ at 2 and outcomes 2, 3 and 5 finished, this
    // returns 2 and 3, leaves handed_ at 4 and keeps 5 until 4 is there.
    for (auto it = finished_.begin(); it != finished_.end() && it->first == handed_;
         it = finished_.erase(it), ++handed_)
        out.push_back(std::move(it->second));
    return out;
}

}  // namespace ispsim
