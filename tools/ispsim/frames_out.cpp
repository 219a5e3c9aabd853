/*
 * Writes raw frames to disk as viewable PNGs or as unprocessed samples. write_png checks the
 * frame, turns each 2x2 block into one colour through a gamma table, and hands row pointers to
 * encode_png; write_raw puts a header before the samples. Both write through a toolfiles::Output
 * and count as successful only after its commit. Failures come back as text, with libpng's errors
 * carried out through PngError.
 */
#include "frames_out.h"

#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "frame_stats.h"
#include "tool_files.h"

namespace ispsim {

namespace {

std::string cannot_write(const std::string &path, const std::string &why) {
    return "cannot write " + path + ": " + why;
}

// -1 marks a letter that is no colour; write_png refuses such a frame before it uses the index.
int colour_index(char c) { return c == 'R' ? 0 : c == 'G' ? 1 : c == 'B' ? 2 : -1; }

struct PngError {
    char text[200];
};

// libpng does not allow its error handler to return. The message is copied first, then the jump
// lands at the setjmp in encode_png.
void png_fail(png_structp png, png_const_charp message) {
    auto *e = static_cast<PngError *>(png_get_error_ptr(png));
    snprintf(e->text, sizeof e->text, "%s", message);
    png_longjmp(png, 1);
}

// Without this handler libpng would print its warnings to standard error.
void png_warn(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: nothing with a destructor lives in this function.
bool encode_png(FILE *file, uint32_t width, uint32_t height, png_bytep *rows, PngError *err) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, png_fail, png_warn);
    if (!png) {
        snprintf(err->text, sizeof err->text, "libpng: out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp gives 0 the first time; an error in a later libpng call comes back here with 1, and
    // both structures are freed on this one path.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // Speed over size: these are frames of a session, not archives.
    png_set_compression_level(png, 1);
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

std::string write_png(const RawFrame &f, const std::string &path) {
    int colour[4];
    for (int i = 0; i < 4; ++i) colour[i] = colour_index(f.bayer[i]);
    // Odd sizes are refused because the picture is painted in whole blocks: the last row or column
    // would stay unpainted.
    if (!f.pixels || f.width < 2 || f.height < 2 || f.width % 2 || f.height % 2 ||
        f.white_level <= f.black_level || colour[0] < 0 || colour[1] < 0 || colour[2] < 0 ||
        colour[3] < 0)
        return "frame " + std::to_string(f.number) + " cannot be shown";
    // Display value of each sensor value above black: the range to 0..1, then the gamma.
    const uint32_t range = f.white_level - f.black_level;
    std::vector<uint8_t> display(range + 1);
    for (uint32_t v = 0; v <= range; ++v)
        display[v] = static_cast<uint8_t>(std::lround(brightness_of(double(v) / range)));
    std::vector<uint8_t> rgb(size_t(f.width) * f.height * 3);
    for (uint32_t by = 0; by < f.height / 2; ++by) {
        const uint16_t *r0 = f.pixels + size_t(2 * by) * f.width;
        const uint16_t *r1 = r0 + f.width;
        uint8_t *o0 = &rgb[size_t(2 * by) * f.width * 3];
        uint8_t *o1 = o0 + size_t(f.width) * 3;
        for (uint32_t bx = 0; bx < f.width / 2; ++bx) {
            const uint16_t v[4] = {r0[2 * bx], r0[2 * bx + 1], r1[2 * bx], r1[2 * bx + 1]};
            uint32_t sum[3] = {}, n[3] = {};
            for (int i = 0; i < 4; ++i) {
                const uint32_t above = v[i] > f.black_level ? v[i] - f.black_level : 0;
                // Values above white are held at range, so the average below stays a valid index
                // into display.
                sum[colour[i]] += above < range ? above : range;
                ++n[colour[i]];
            }
            uint8_t px[3];
            // A colour that the block's order lacks is shown as black, which also avoids a
            // division by zero.
            for (int c = 0; c < 3; ++c) px[c] = display[n[c] ? sum[c] / n[c] : 0];
            // A block covers two pixels of 3 bytes in each of two rows, hence 6 bytes per block:
            // block 1 starts at byte 6 of both rows.
            for (uint8_t *o : {o0 + bx * 6, o0 + bx * 6 + 3, o1 + bx * 6, o1 + bx * 6 + 3})
                memcpy(o, px, 3);
        }
    }
    // The rows point into rgb, which must not be resized until the encoder is done.
    std::vector<png_bytep> rows(f.height);
    for (uint32_t y = 0; y < f.height; ++y) rows[y] = &rgb[size_t(y) * f.width * 3];
    toolfiles::Output out;
    std::string why;
    if (!out.open(path.c_str(), why)) return cannot_write(path, why);
    PngError err{};
    // Cleared so that an error number found after a failure comes from the encoding; the system's
    // reason is then preferred to libpng's general text.
    errno = 0;
    if (!encode_png(out.stream(), f.width, f.height, rows.data(), &err))
        return cannot_write(path, errno ? strerror(errno) : err.text);
    if (!out.commit(why)) return cannot_write(path, why);
    return "";
}

std::string write_raw(const RawFrame &f, const std::string &path) {
    if (!f.pixels) return "frame " + std::to_string(f.number) + " has no pixels";
    toolfiles::Output out;
    std::string why;
    if (!out.open(path.c_str(), why)) return cannot_write(path, why);
    // The precision takes at most four characters, so the colour order needs no terminating zero.
    fprintf(out.stream(), "RAW16LE %u %u %.4s %u %u %u\n", f.width, f.height, f.bayer,
            f.black_level, f.white_level, f.number);
    const size_t n = size_t(f.width) * f.height;
    std::vector<uint8_t> le(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // The bytes are split by hand, so the file is little-endian on any host: 0x0123 is stored
        // as 23 01.
        le[2 * i] = static_cast<uint8_t>(f.pixels[i]);
        le[2 * i + 1] = static_cast<uint8_t>(f.pixels[i] >> 8);
    }
    fwrite(le.data(), 1, le.size(), out.stream());
    if (!out.commit(why)) return cannot_write(path, why);
    return "";
}

}  // namespace ispsim
