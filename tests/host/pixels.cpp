/*
 * Makes pictures for the host tests, puts them on disk, reads back what was saved and compares the
 * two. gray_ramp and the noise makers start from blank_pixels, which sizes the buffer, and then
 * fill its bytes. write_fixture picks the file format by whether a palette is present, and
 * read_saved picks the decoding by the ending of the path. A failed write or a wrong size is
 * recorded as a test failure without stopping the test, so an odd-sized Pixels can still reach
 * same_pixels, which compares geometry and sizes before any pixel.
 */
#include "pixels.h"

#include <png.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// A small linear congruential generator: the same fixtures on every machine.
uint8_t next_byte(uint32_t &state)
{
    // Unsigned arithmetic wraps the state modulo 2^32. The top byte is the one returned because
    // the low bits of such a generator repeat quickly; the lowest merely alternates.
    state = state * 1664525u + 1013904223u;
    return uint8_t(state >> 24);
}

std::vector<uint8_t> read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty vector, which read_saved then reports through
    // its size checks.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe_pixel(const Pixels &pixels, int x, int y)
{
    std::ostringstream text;
    text << "(";
    // Without int() the stream would print each byte as a character. A gray pixel with alpha reads
    // like "(12 255)".
    for (int i = 0; i < pixels.bpp; ++i)
        text << (i ? " " : "") << int(pixels.at(x, y)[i]);
    text << ")";
    return text.str();
}

void write_png(const std::string &path, const Pixels &pixels)
{
    // libpng's simplified interface needs the structure zeroed and its version set before the
    // write call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(pixels.width);
    image.height = png_uint_32(pixels.height);
    image.format = PNG_FORMAT_RGB_COLORMAP;
    // Three palette bytes make one entry, so 48 bytes give 16 colours.
    image.colormap_entries = png_uint_32(pixels.palette.size() / 3);
    // The row stride is the width, as each pixel is one index byte and rows have no padding. A
    // zero result means failure, with the reason in image.message.
    if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.bytes.data(), pixels.width,
                                 pixels.palette.data()))
        ADD_FAILURE() << "cannot write " << path << ": " << image.message;
    png_image_free(&image);
}

// A GIMP pattern: six big-endian 32-bit words (header size, version 1,
// width, height, bytes per pixel, "GPAT"), a NUL-terminated name, pixels.
const char pattern_name[] = "lumitone";
// sizeof counts the terminating NUL: 24 + 9 = 33 bytes, the offset at which the pixels begin.
const size_t pattern_header = 24 + sizeof pattern_name;

void put_word(std::vector<uint8_t> &out, uint32_t word)
{
    // The highest byte goes first, so 33 is stored as 0, 0, 0, 33.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(word >> shift));
}

uint32_t get_word(const std::vector<uint8_t> &in, size_t at)
{
    // The caller must make sure that in[at + 3] exists. Widening before the shift keeps a top byte
    // of 128 or more out of an int's sign bit.
    return uint32_t(in[at]) << 24 | uint32_t(in[at + 1]) << 16 | uint32_t(in[at + 2]) << 8
           | in[at + 3];
}

void write_pattern(const std::string &path, const Pixels &pixels)
{
    std::vector<uint8_t> file;
    put_word(file, uint32_t(pattern_header));
    put_word(file, 1);
    put_word(file, uint32_t(pixels.width));
    put_word(file, uint32_t(pixels.height));
    put_word(file, uint32_t(pixels.bpp));
    file.insert(file.end(), {'G', 'P', 'A', 'T'});
    file.insert(file.end(), pattern_name, pattern_name + sizeof pattern_name);
    file.insert(file.end(), pixels.bytes.begin(), pixels.bytes.end());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    // A stream that failed to open is in a failed state here too, so one check covers both the
    // open and the write call.
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

bool ends_with(const std::string &text, const std::string &end)
{
    // The size test must come first, or the subtraction would wrap for a text shorter than the
    // ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

Pixels blank_pixels(int width, int height, int bpp)
{
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.bpp = bpp;
    pixels.bytes.assign(size_t(width) * height * bpp, 0);
    return pixels;
}

Pixels gray_ramp(int width, int height, int bpp)
{
    Pixels pixels = blank_pixels(width, height, bpp);
    const bool has_alpha = bpp == 2 || bpp == 4;
    for (int n = 0; n < width * height; ++n) {
        uint8_t *p = &pixels.bytes[size_t(n) * bpp];
        for (int i = 0; i < bpp; ++i)
            p[i] = uint8_t(n % 256);
        // The loop above has put the ramp level into the alpha byte as well; this overwrites it.
        if (has_alpha)
            p[bpp - 1] = 255;
    }
    return pixels;
}

Pixels noise(int width, int height, int bpp, uint32_t seed)
{
    Pixels pixels = blank_pixels(width, height, bpp);
    // The seed is a by-value copy that advances with each byte, so equal arguments give equal
    // pictures.
    for (uint8_t &byte : pixels.bytes)
        byte = next_byte(seed);
    return pixels;
}

Pixels with_alpha(Pixels pixels, const std::vector<uint8_t> &alphas)
{
    // `alphas` must not be empty, since its size is the divisor. Two alphas alternate pixel by
    // pixel, running on across row ends.
    for (size_t n = 0; n < size_t(pixels.width) * pixels.height; ++n)
        pixels.bytes[n * pixels.bpp + pixels.bpp - 1] = alphas[n % alphas.size()];
    return pixels;
}

Pixels indexed_noise(int width, int height, int colors, uint32_t seed)
{
    Pixels pixels = blank_pixels(width, height, 1);
    pixels.palette.resize(size_t(colors) * 3);
    // The palette uses up the first 3 * colors bytes of the sequence and the indices continue from
    // there, so another `colors` changes the indices too.
    for (uint8_t &byte : pixels.palette)
        byte = next_byte(seed);
    // The remainder keeps each index inside the palette: with 16 colours, byte 200 becomes index
    // 8. `colors` must be at least 1, and an index byte can reach no more than 256 entries.
    for (uint8_t &index : pixels.bytes)
        index = uint8_t(next_byte(seed) % colors);
    return pixels;
}

std::string write_fixture(const std::string &base, const Pixels &pixels)
{
    if (!pixels.palette.empty()) {
        write_png(base + ".png", pixels);
        return base + ".png";
    }
    write_pattern(base + ".pat", pixels);
    return base + ".pat";
}

Pixels read_saved(const std::string &path, int width, int height, int bpp)
{
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.bpp = bpp;
    pixels.bytes = read_file(path);
    if (ends_with(path, ".pat")) {
        // The length test guards the get_word calls, which read within the 24 fixed bytes: width
        // at offset 8, height at 12.
        if (pixels.bytes.size() < 24 || get_word(pixels.bytes, 8) != uint32_t(width)
            || get_word(pixels.bytes, 12) != uint32_t(height)) {
            ADD_FAILURE() << path << " is not a " << width << " x " << height << " pattern";
            return pixels;
        }
        // The pattern's own pixel size replaces the `bpp` argument, so same_pixels can notice a
        // picture saved with another one.
        pixels.bpp = int(get_word(pixels.bytes, 16));
        // The header size comes from the file, so it is capped at the file's length to keep the
        // erased range valid.
        pixels.bytes.erase(pixels.bytes.begin(),
                           pixels.bytes.begin() + std::min<size_t>(get_word(pixels.bytes, 0),
                                                                   pixels.bytes.size()));
    } else {
        pixels.palette = read_file(path + ".pal");
    }
    if (pixels.bytes.size() != size_t(width) * height * pixels.bpp)
        ADD_FAILURE() << path << " holds " << pixels.bytes.size() << " pixel bytes, not "
                      << width << " x " << height << " x " << pixels.bpp;
    return pixels;
}

::testing::AssertionResult same_pixels(const Pixels &actual, const Pixels &expected)
{
    // Equal sizes and geometry let the loop below use the same offsets in both buffers.
    if (actual.width != expected.width || actual.height != expected.height
        || actual.bpp != expected.bpp || actual.bytes.size() != expected.bytes.size())
        return ::testing::AssertionFailure()
               << "got " << actual.width << " x " << actual.height << " x " << actual.bpp
               << ", expected " << expected.width << " x " << expected.height << " x "
               << expected.bpp;
    if (actual.palette != expected.palette)
        return ::testing::AssertionFailure() << "the palettes differ";

    int differing = 0, first_x = 0, first_y = 0;
    for (int y = 0; y < actual.height; ++y)
        for (int x = 0; x < actual.width; ++x)
            if (!std::equal(actual.at(x, y), actual.at(x, y) + actual.bpp, expected.at(x, y))) {
                // Only the first difference in reading order is remembered; later ones are just
                // counted.
                if (differing == 0) {
                    first_x = x;
                    first_y = y;
                }
                ++differing;
            }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << differing << " of " << actual.width * actual.height << " pixels differ; first at ("
           << first_x << ", " << first_y << "): got " << describe_pixel(actual, first_x, first_y)
           << ", expected " << describe_pixel(expected, first_x, first_y);
}
