// Fuzz target: the command-line tool's image readers (PNG, JPEG, PGM/PPM,
// told apart by their first bytes) on arbitrary file contents.
//
// A file must decode into a consistent grey image or be refused with an
// image_error; anything else escaping, a sanitizer report, a leak or a
// time-out is a finding.  Every decoded image is also written back as an
// 8-bit PNG of its display bytes and read again, which must give those
// bytes exactly.
//
// Bound: images are limited to 2^20 pixels (the readers' own pixel limit,
// set lower than the tool's default), so that a small file declaring a
// huge image is refused instead of exhausting the fuzzer's memory.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "image_io.h"

namespace {

constexpr std::uint64_t max_pixels = 1 << 20;

[[noreturn]] void finding(const char *what, double a = 0, double b = 0) {
  std::fprintf(stderr, "image_reader_fuzz: %s (%.17g, %.17g)\n", what, a, b);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  cli::grey_image img;
  try {
    img = cli::decode_image(data, size, max_pixels);
  } catch (const cli::image_error &e) {
    if (e.what()[0] == '\0') finding("refused without a message");
    return 0;
  }

  if (img.width <= 0 || img.height <= 0) finding("empty image accepted", img.width, img.height);
  const std::uint64_t n = static_cast<std::uint64_t>(img.width) * static_cast<std::uint64_t>(img.height);
  if (n > max_pixels) finding("pixel limit passed", img.width, img.height);
  if (img.pixels.size() != n) finding("pixel count differs from the sizes", static_cast<double>(img.pixels.size()),
                                      static_cast<double>(n));
  if (img.bit_depth != 8 && img.bit_depth != 16) finding("bit depth", img.bit_depth);
  if (!(img.maxval >= 1.0 && img.maxval <= 65535.0)) finding("maxval", img.maxval);
  if (img.format != cli::file_format::pnm && img.maxval != (img.bit_depth == 16 ? 65535.0 : 255.0))
    finding("maxval does not match the bit depth", img.maxval, img.bit_depth);
  for (double v : img.pixels)
    if (!(v >= 0.0 && v <= img.maxval)) finding("pixel outside 0..maxval", v, img.maxval);

  const std::vector<unsigned char> display = cli::to_display_bytes(img);
  std::vector<unsigned char> png;
  try {
    png = cli::encode_png(img.width, img.height, 1, 8, display);
  } catch (const cli::image_error &e) {
    finding("a decoded image could not be encoded");
  }
  cli::grey_image back;
  try {
    back = cli::decode_image(png.data(), png.size(), max_pixels);
  } catch (const cli::image_error &) {
    finding("an encoded image could not be read back");
  }
  if (back.width != img.width || back.height != img.height) finding("round trip changed the size");
  for (std::size_t i = 0; i < display.size(); i++)
    if (back.pixels[i] != display[i]) finding("round trip changed a pixel", back.pixels[i], display[i]);
  return 0;
}
