// Decoding of PNG, JPEG, PGM and PPM into grey doubles, and the refusal of
// damaged or oversized files.  PNG and JPEG inputs are made here with libpng
// and libjpeg; the expected grey values come from the source samples by the
// documented rules, or from libjpeg's own decoding for lossy JPEG.
#include <gtest/gtest.h>

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <jpeglib.h>
#include <png.h>

#include "image_io.h"

using namespace std::string_literals;

namespace {

using bytes = std::vector<unsigned char>;

// Copies by length, so zero bytes inside the string survive. The caller has to keep them too: a
// plain literal turned into a std::string stops at its first NUL, which is why tests with \x00 in
// a file use the s suffix or an explicit length.
bytes to_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

cli::grey_image decode(const bytes &b,
                       std::uint64_t max_pixels = cli::default_max_pixels) {
  return cli::decode_image(b.data(), b.size(), max_pixels);
}

// Returns the message of the image_error that decode throws, or the marker text when decoding
// succeeds, so a wrongly accepted file fails the caller's text comparison and not silently. Other
// exception types pass through and fail the test.
std::string decode_error(const bytes &b,
                         std::uint64_t max_pixels = cli::default_max_pixels) {
  try {
    decode(b, max_pixels);
  } catch (const cli::image_error &e) {
    return e.what();
  }
  return "(no error)";
}

// Equal channels return the value itself, because the weighted sum may miss it by a rounding error
// and the tests compare doubles exactly. Otherwise the weights apply: (10, 20, 30) gives 2.99 +
// 11.74 + 3.42 = 18.15.
double grey_of(double r, double g, double b) {
  return r == g && g == b ? r : 0.299 * r + 0.587 * g + 0.114 * b;
}

// ---- PNG made with libpng's full interface ------------------------------

struct png_layout {
  // depth counts bits per sample, not per pixel, and colour takes a PNG_COLOR_TYPE_ constant. The
  // tests fill this struct by position, so reordering the members would change what their
  // initialisers mean.
  int width, height, colour, depth;
  bool interlace = false;
  std::vector<png_color> palette;
  std::vector<png_byte> trans; // tRNS for a palette
  // Rows follow each other without gaps and have equal length. Below 8 bits a row is padded to a
  // whole byte; 16-bit samples have their most significant byte first.
  bytes samples;               // packed rows as PNG stores them
};

// libpng calls this for each piece of output. The io pointer is the vector that make_png
// registered, so the file grows in memory in the order it is written.
void append_fn(png_structp png, png_bytep data, size_t len) {
  auto *out = static_cast<bytes *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}

// Encodes one layout into a PNG held in memory. The height must not be zero, and samples must hold
// a whole number of equal rows, since the row length is derived from the two. An empty result
// means libpng reported an error, which is also recorded as a test failure.
bytes make_png(const png_layout &s) {
  bytes out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp, which comes back here with a nonzero value; the first pass
  // gets 0 and goes on.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng failed to write the test image";
    return {};
  }
  // Has to come before png_write_info, the first call that emits bytes; &out is what append_fn
  // gets back as its io pointer.
  png_set_write_fn(png, &out, append_fn, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colour,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette and transparency must be set before png_write_info, which writes their chunks ahead of
  // the image data.
  if (!s.palette.empty())
    png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
  if (!s.trans.empty())
    png_set_tRNS(png, info, s.trans.data(), int(s.trans.size()), nullptr);
  png_write_info(png, info);
  // Bytes per row, taken from the data so that no case for colour type or depth is needed: a 5 x 3
  // RGB image has 45 bytes, so 15 per row, and a 5 x 3 one-bit image has 3 bytes, so 1 per row.
  const size_t stride = s.samples.size() / s.height;
  std::vector<png_bytep> rows(s.height);
  for (int y = 0; y < s.height; ++y)
    rows[y] = const_cast<png_bytep>(s.samples.data()) + stride * y;
  // Runs all Adam7 passes itself when the image is interlaced, so the same full rows serve both
  // kinds of file.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- JPEG made and read back with libjpeg -------------------------------

bytes make_jpeg(int width, int height, int components, const bytes &samples,
                J_COLOR_SPACE space, int quality = 95, bool progressive = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager must be in place before the compressor is created, because creation can
  // already report errors. The standard one prints the message and exits the process, so a failure
  // here ends the whole test run.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 libjpeg allocates the output itself and enlarges it as needed;
  // the block comes from malloc and becomes the caller's to free.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = space;
  // The defaults depend on in_color_space, so that is set first. They also reset quality and scan
  // layout, so the two adjustments below have to follow.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive)
    jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // next_scanline is advanced by the library as it accepts rows, and doubles as the row index: row
  // 3 of a 24-pixel RGB image starts at byte 3 * 24 * 3 = 216.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data()) +
                   size_t(c.next_scanline) * width * components;
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Flushes the last bytes and stores the final address and length in buf and size; before this
  // call they don't describe the finished file.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  bytes out(buf, buf + size);
  free(buf);
  return out;
}

// libjpeg's own RGB (or grey) decoding, the reference for ours.
bytes libjpeg_decode(const bytes &jpeg, J_COLOR_SPACE out_space) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  // Must sit between the two calls around it: reading the header picks a default output space, and
  // starting the decompression fixes it along with the output dimensions used below.
  d.out_color_space = out_space;
  jpeg_start_decompress(&d);
  const size_t stride = size_t(d.output_width) * d.output_components;
  bytes out(stride * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + stride * d.output_scanline;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// Fills n bytes with a repeatable sequence, so a failing pixel is the same in each run. mod must
// be from 1 to 256 for the values to fit a byte. With mult 37, add 11 and mod 256 it starts 11,
// 48, 85, and entry 7 wraps from 270 to 14.
bytes pattern(size_t n, unsigned mult, unsigned add, unsigned mod) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = (unsigned char)((i * mult + add) % mod);
  return b;
}

// A PNG whose IHDR claims the given size, with a valid CRC, and no data.
bytes png_header_only(uint32_t w, uint32_t h) {
  // The eight signature bytes, then the chunk length 13 as a big-endian 32-bit number: 4 bytes of
  // width, 4 of height and 5 single-byte fields.
  bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  // The chunk is built apart from the length because a PNG CRC covers the type and the data but
  // not the length field.
  bytes chunk = {'I', 'H', 'D', 'R'};
  // Both sizes go out most significant byte first: 100000 becomes 00 01 86 A0.
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8)
      chunk.push_back((unsigned char)(v >> s));
  chunk.insert(chunk.end(), {8, 0, 0, 0, 0}); // 8-bit grey
  uLong crc = crc32(0, chunk.data(), uInt(chunk.size()));
  b.insert(b.end(), chunk.begin(), chunk.end());
  for (int s = 24; s >= 0; s -= 8)
    b.push_back((unsigned char)(crc >> s));
  return b;
}

} // namespace

// ---- PGM / PPM ------------------------------------------------------------

TEST(pnm_decode, grey_and_colour_variants_give_the_stored_values) {
  struct tc {
    const char *name;
    std::string file;
    int width, height;
    double maxval;
    std::vector<double> grey;
  };
  // About 18.15 and 118.5: the weighted greys of the pixels 0a 14 1e and c8 64 00 in the colour
  // cases below.
  const double g1 = grey_of(10, 20, 30), g2 = grey_of(200, 100, 0);
  // A maxval above 255 makes each binary sample two bytes, so 03 e8 reads as 1000. The expected
  // values stay on the file's own scale: 1000 out of maxval 1000 is not stretched to 255 or 65535.
  const tc cases[] = {
      {"binary 8-bit", "P5\n3 2\n255\n\x00\x01\x7f\x80\xfe\xff"s,
       3, 2, 255, {0, 1, 127, 128, 254, 255}},
      {"comments and odd white space",
       "P5 # made by hand\n#second\n 3\t2\r255\n\x00\x01\x7f\x80\xfe\xff"s,
       3, 2, 255, {0, 1, 127, 128, 254, 255}},
      {"binary 16-bit, most significant byte first",
       std::string("P5\n2 1\n65535\n") + std::string("\x01\x02\xff\xfe", 4), 2,
       1, 65535, {258, 65534}},
      {"maxval kept as the scale", std::string("P5\n2 1\n1000\n") +
                                       std::string("\x03\xe8\x00\x07", 4),
       2, 1, 1000, {1000, 7}},
      {"plain grey", "P2\n2 2\n15\n0 15\n 7 # comment\n 8\n", 2, 2, 15,
       {0, 15, 7, 8}},
      {"binary colour", "P6\n2 1\n255\n\x0a\x14\x1e\xc8\x64\x00"s,
       2, 1, 255, {g1, g2}},
      {"plain colour with a grey pixel", "P3 2 1 255  10 20 30  9 9 9", 2, 1,
       255, {g1, 9}},
      {"a comment right after maxval ends with its line",
       "P5\n4 1\n255#c\n\x10\x20\x30\x40"s, 4, 1, 255, {16, 32, 48, 64}},
      {"the same in a colour file, its line ended by CR",
       "P6\n1 1\n255# x\r\x0a\x14\x1e"s, 1, 1, 255, {g1}},
      {"trailing data after the raster is ignored",
       std::string("P5\n1 1\n255\n\x05") + "P5 more", 1, 1, 255, {5}},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    cli::grey_image img = decode(to_bytes(c.file));
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.height);
    EXPECT_EQ(img.maxval, c.maxval);
    // Fatal on purpose: the loop below indexes both vectors with one counter, and a shorter pixels
    // vector would be read past its end.
    ASSERT_EQ(img.pixels.size(), c.grey.size());
    for (size_t i = 0; i < c.grey.size(); ++i)
      EXPECT_EQ(img.pixels[i], c.grey[i]) << "pixel " << i;
  }
}

TEST(pnm_decode, damaged_headers_and_rasters_are_refused_with_a_reason) {
  struct tc {
    const char *name;
    std::string file;
    const char *message; // a part of the message
  };
  // The expected texts carry the numbers worked out from each file: 0x65 is 101 against maxval
  // 100, and maxval 300 needs two bytes for one pixel, so a single byte is "1 of 2". A header that
  // ends right after maxval counts as complete and lacks pixel data, while one that ends earlier
  // is "truncated".
  const tc cases[] = {
      {"magic only", "P5", "truncated"},
      {"no maxval", "P5\n3 2\n", "truncated"},
      {"width not a number", "P5\nx 2\n255\n", "width is not a number"},
      {"height glued to junk", "P5\n3 2x\n255\n", "height is not a number"},
      {"zero width", "P5\n0 2\n255\n", "zero-sized"},
      {"zero height", "P2\n4 0\n255\n", "zero-sized"},
      {"maxval 0", "P5\n1 1\n0\n\x01", "maxval 0"},
      {"maxval above 16 bits", "P5\n1 1\n65536\n\x01\x01", "maxval 65536"},
      {"no raster", "P5\n2 2\n255", "no pixel data"},
      {"no raster after a comment", "P5\n2 2\n255#c", "no pixel data"},
      {"raster one byte short", "P5\n2 2\n255\n\x01\x02\x03", "3 of 4 bytes"},
      {"16-bit raster one byte short", "P5\n1 1\n300\n\x01", "1 of 2 bytes"},
      {"colour raster short", "P6\n1 1\n255\n\x01\x02", "2 of 3 bytes"},
      {"sample above maxval", "P5\n2 1\n100\n\x05\x65", "101 exceeds maxval 100"},
      {"plain sample above maxval", "P2 2 1 10 3 11", "11 exceeds maxval 10"},
      {"plain sample beyond any maxval", "P2 2 1 10 3 99999999999999999999999",
       "sample value more than 1099511627776 exceeds maxval 10"},
      {"plain raster short", "P2 2 2 10 1 2 3", "truncated"},
      {"plain raster with junk", "P2 2 1 10 1 z", "bad PGM/PPM raster: sample is not a number"},
      {"bitmap", "P4\n8 1\n\x01", "PBM"},
      {"PAM", "P7\nWIDTH 1\n", "PAM"},
      {"unknown P digit", "P8\n", "not a PNG, JPEG, PGM or PPM"},
      {"text file", "hello world\n", "not a PNG, JPEG, PGM or PPM"},
      {"empty", "", "empty file"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    // Looks for a part of the message, so surrounding wording may change freely; the file is
    // decoded a second time to print the whole text on failure.
    EXPECT_NE(decode_error(to_bytes(c.file)).find(c.message), std::string::npos)
        << decode_error(to_bytes(c.file));
  }
}

TEST(pnm_decode, absurd_sizes_are_refused_before_reading_the_raster) {
  // None of the files holds the pixels it declares; the size alone refuses
  // them.  A side too long to read whole is given as what is known of it.
  struct tc {
    const char *file, *message;
  };
  // 1099511627776 is 2^40, the largest value the messages give exactly; one more is reported as
  // "more than". 4294967296 is 2^32, which would turn into 0 in a 32-bit variable and slip under a
  // limit on the pixel count.
  const tc cases[] = {
      {"P5\n100000 100000\n255\n\x01", "image of 100000 x 100000 pixels is larger than the limit"},
      {"P6 99999999999999999999 2 255\n", "image of more than 1099511627776 x 2 pixels is larger than the limit"},
      {"P5 3 1099511627777 255\n", "image of 3 x more than 1099511627776 pixels"},
      {"P5 1099511627776 1 255\n", "image of 1099511627776 x 1 pixels"},
      {"P2\n4294967296 1\n255\n1", "image of 4294967296 x 1 pixels is larger than the limit"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string msg = decode_error(to_bytes(c.file));
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
  // within a raised pixel limit, but wider than the detector's int sizes
  const std::string wide = decode_error(to_bytes("P5 2147483648 2 255\n"), std::uint64_t(1) << 40);
  // 2147483648 x 2 is 2^32 pixels, well under the raised limit of 2^40, so it must be the separate
  // check on each side, at 2147483647, that refuses the file.
  EXPECT_NE(wide.find("image of 2147483648 x 2 pixels has a side beyond 2147483647 pixels"), std::string::npos)
      << wide;
}

TEST(image_limit, holds_at_exactly_max_pixels_for_every_format) {
  // A 10 x 10 image passes a limit of 100 pixels and fails one of 99.
  const bytes samples = pattern(100, 37, 11, 256);
  const bytes pgm = [&] {
    bytes b = to_bytes("P5\n10 10\n255\n");
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
  }();
  const bytes png = make_png({10, 10, PNG_COLOR_TYPE_GRAY, 8, false, {}, {}, samples});
  const bytes jpeg = make_jpeg(10, 10, 1, samples, JCS_GRAYSCALE);
  // The pairs hold references to the three vectors above, so the files are not copied and must
  // outlive the loop.
  for (const auto &[name, file] :
       {std::pair<const char *, const bytes &>{"pgm", pgm}, {"png", png},
        {"jpeg", jpeg}}) {
    SCOPED_TRACE(name);
    // The limit is inclusive: 10 * 10 equals 100 and is accepted, and the next check lowers the
    // limit by one.
    EXPECT_EQ(decode(file, 100).pixels.size(), 100u);
    EXPECT_NE(decode_error(file, 99).find("10 x 10 pixels is larger than the "
                                          "limit of 99"),
              std::string::npos)
        << decode_error(file, 99);
  }
}

// ---- PNG --------------------------------------------------------------------

TEST(png_decode, every_layout_gives_grey_on_its_own_scale) {
  const int w = 5, h = 3;
  const bytes grey8 = pattern(w * h, 53, 7, 256);
  const bytes rgb8 = pattern(w * h * 3, 71, 3, 256);
  // Two bytes per sample. The first two bytes are 5 and 102, so the first expected value is 5 *
  // 256 + 102 = 1382.
  bytes grey16(w * h * 2);
  for (size_t i = 0; i < grey16.size(); ++i)
    grey16[i] = (unsigned char)(i * 97 + 5);
  // Reads sample i, counted in samples and not bytes, with the most significant byte first as PNG
  // stores it.
  auto s16 = [](const bytes &b, size_t i) {
    return double((unsigned(b[2 * i]) << 8) | b[2 * i + 1]);
  };

  std::vector<double> want_grey8(w * h), want_rgb(w * h), want16(w * h);
  for (int i = 0; i < w * h; ++i) {
    want_grey8[i] = grey8[i];
    want_rgb[i] = grey_of(rgb8[3 * i], rgb8[3 * i + 1], rgb8[3 * i + 2]);
    want16[i] = s16(grey16, i);
  }

  // Grey + alpha and RGBA: the alpha channel is dropped.
  bytes ga(w * h * 2), rgba(w * h * 4);
  // Alpha differs from pixel to pixel, so blending with a background or multiplying by alpha would
  // change the greys and fail the comparison with the opaque images' values.
  for (int i = 0; i < w * h; ++i) {
    ga[2 * i] = grey8[i];
    ga[2 * i + 1] = (unsigned char)(i * 13);
    for (int c = 0; c < 3; ++c)
      rgba[4 * i + c] = rgb8[3 * i + c];
    rgba[4 * i + 3] = (unsigned char)(255 - i);
  }
  // RGB 16-bit: each sample twice the 8-bit byte pattern.
  bytes rgb16(w * h * 6);
  std::vector<double> want_rgb16(w * h);
  // The low byte is the complement of the high one, so swapped bytes cannot go unnoticed: the
  // first sample is 3 and 252, which is 1020, but 64515 when read the wrong way round.
  for (int i = 0; i < w * h * 3; ++i) {
    rgb16[2 * i] = rgb8[i];
    rgb16[2 * i + 1] = (unsigned char)(255 - rgb8[i]);
  }
  for (int i = 0; i < w * h; ++i)
    want_rgb16[i] = grey_of(s16(rgb16, 3 * i), s16(rgb16, 3 * i + 1),
                            s16(rgb16, 3 * i + 2));
  // 1-bit grey: a row of 5 pixels packs into one byte, 1 becomes 255.
  bytes bits = {0xA8, 0x50, 0xF8}; // 10101, 01010, 11111
  // Pixels start at the top bit, so the three low bits of each byte are padding and must not show
  // up as pixels.
  std::vector<double> want_bits = {255, 0, 255, 0, 255, 0, 255, 0, 255, 0,
                                   255, 255, 255, 255, 255};
  // Palette of three colours with transparency, which is ignored.
  std::vector<png_color> pal = {{10, 20, 30}, {40, 40, 40}, {255, 0, 128}};
  bytes idx(w * h);
  std::vector<double> want_pal(w * h);
  // The indices run 0, 1, 2, 0, and so on, so each palette entry is used, including the one with
  // equal channels, which has to come out as exactly 40.
  for (int i = 0; i < w * h; ++i) {
    idx[i] = (unsigned char)(i % 3);
    const png_color &c = pal[i % 3];
    want_pal[i] = grey_of(c.red, c.green, c.blue);
  }

  struct tc {
    const char *name;
    png_layout layout;
    double maxval;
    // A reference, so the expected vectors must outlive the cases; the plain, interlaced and alpha
    // variants of the 8-bit grey image share one vector because they have to decode to the same
    // pixels.
    const std::vector<double> &want;
  };
  const tc cases[] = {
      {"grey 8", {w, h, PNG_COLOR_TYPE_GRAY, 8, false, {}, {}, grey8}, 255,
       want_grey8},
      {"grey 8 interlaced", {w, h, PNG_COLOR_TYPE_GRAY, 8, true, {}, {}, grey8},
       255, want_grey8},
      {"grey 16", {w, h, PNG_COLOR_TYPE_GRAY, 16, false, {}, {}, grey16}, 65535,
       want16},
      {"grey + alpha", {w, h, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {}, {}, ga},
       255, want_grey8},
      {"RGB 8", {w, h, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, rgb8}, 255,
       want_rgb},
      {"RGBA 8", {w, h, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {}, {}, rgba}, 255,
       want_rgb},
      {"RGB 16 interlaced", {w, h, PNG_COLOR_TYPE_RGB, 16, true, {}, {}, rgb16},
       65535, want_rgb16},
      {"grey 1-bit", {w, h, PNG_COLOR_TYPE_GRAY, 1, false, {}, {}, bits}, 255,
       want_bits},
      {"palette with tRNS",
       {w, h, PNG_COLOR_TYPE_PALETTE, 8, false, pal, {0, 128, 255}, idx}, 255,
       want_pal},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    cli::grey_image img = decode(make_png(c.layout));
    EXPECT_EQ(img.format, cli::file_format::png);
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    EXPECT_EQ(img.maxval, c.maxval);
    ASSERT_EQ(img.pixels.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(img.pixels[i], c.want[i]) << "pixel " << i;
  }
}

TEST(png_decode, damaged_files_are_refused_with_a_reason) {
  const bytes samples = pattern(40 * 30, 7, 1, 251);
  const bytes good =
      make_png({40, 30, PNG_COLOR_TYPE_GRAY, 8, false, {}, {}, samples});
  // The signature takes bytes 0 to 7, the length 8 to 11, the type 12 to 15 and the header data 16
  // to 28, so the CRC fills bytes 29 to 32. Changing one of those leaves the header fields intact
  // and just the checksum wrong.
  bytes bad_crc = good;
  bad_crc[29] ^= 0xff; // last byte of the IHDR CRC
  // The good file with its IHDR (signature and IHDR are 33 bytes) replaced.
  bytes huge = png_header_only(100000, 100000);
  // Copies what follows the header in the good file, so the declared size is the one thing wrong
  // and must be refused although image data is present.
  huge.insert(huge.end(), good.begin() + 33, good.end());
  struct tc {
    const char *name;
    bytes file;
    const char *message;
  };
  // The 20-byte cut ends after the width field and before the height, so the header chunk has
  // started but cannot be completed.
  const tc cases[] = {
      {"signature only", bytes(good.begin(), good.begin() + 8), "truncated"},
      {"cut inside the header", bytes(good.begin(), good.begin() + 20),
       "truncated"},
      {"cut inside the image data",
       bytes(good.begin(), good.begin() + good.size() / 2), "truncated"},
      {"IHDR checksum wrong", bad_crc, "CRC"},
      {"zero width", png_header_only(0, 10), "Image width is zero in IHDR"},
      {"size beyond the limit, header only", png_header_only(100000, 100000),
       "100000 x 100000 pixels is larger than the limit"},
      {"size beyond the limit, with image data", huge,
       "100000 x 100000 pixels is larger than the limit"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = decode_error(c.file);
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

TEST(png_encode, images_over_a_million_pixels_a_side_are_written) {
  // One more than libpng's default limit of 1000000 pixels a side, so the image passes through
  // only if that limit is raised for both writing and reading.
  const int w = 1000001;
  const bytes row = pattern(w, 13, 7, 256);
  const cli::grey_image g = decode(cli::encode_png(w, 1, 1, 8, row));
  // Stops the test before the last pixel is indexed if the width is wrong.
  ASSERT_EQ(g.width, w);
  EXPECT_EQ(g.pixels[w - 1], row[w - 1]);
}

TEST(png_encode, round_trips_grey_and_colour_samples) {
  const int w = 7, h = 4;
  const bytes grey = pattern(w * h, 29, 3, 256);
  const bytes rgb = pattern(w * h * 3, 31, 9, 256);
  bytes grey16(w * h * 2);
  for (size_t i = 0; i < grey16.size(); ++i)
    grey16[i] = (unsigned char)(i * 101 + 1);
  cli::grey_image g = decode(cli::encode_png(w, h, 1, 8, grey));
  cli::grey_image c = decode(cli::encode_png(w, h, 3, 8, rgb));
  cli::grey_image g16 = decode(cli::encode_png(w, h, 1, 16, grey16));
  for (int i = 0; i < w * h; ++i) {
    EXPECT_EQ(g.pixels[i], grey[i]);
    EXPECT_EQ(c.pixels[i], grey_of(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
    // encode_png takes 16-bit samples with the most significant byte first: the first pair, 1 and
    // 102, has to come back as 358.
    EXPECT_EQ(g16.pixels[i], (unsigned(grey16[2 * i]) << 8) | grey16[2 * i + 1]);
  }
  // A 7 x 4 grey image needs 28 bytes; a buffer of 5 has to be refused with an image_error.
  EXPECT_THROW(cli::encode_png(w, h, 1, 8, bytes(5)), cli::image_error);
}

// ---- JPEG -------------------------------------------------------------------

TEST(jpeg_decode, grey_and_colour_match_libjpeg_with_the_stated_weights) {
  const int w = 24, h = 16;
  const bytes grey = pattern(w * h, 3, 40, 200);
  bytes rgb(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Red grows by 10 per column, green by 15 per row, and blue drops from 200 to 30 at column
      // 12. Pixel (2, 1) starts at byte 3 * 26 = 78 and holds 20, 15, 200.
      unsigned char *p = &rgb[3 * (y * w + x)];
      p[0] = (unsigned char)(x * 10);
      p[1] = (unsigned char)(y * 15);
      p[2] = (unsigned char)(x < 12 ? 200 : 30);
    }
  const bytes gj = make_jpeg(w, h, 1, grey, JCS_GRAYSCALE);
  const bytes cj = make_jpeg(w, h, 3, rgb, JCS_RGB);

  cli::grey_image g = decode(gj);
  // The comparison is exact, so a decoder setting that changes samples, such as another DCT method
  // or chroma upsampling, shows up as a failure; libjpeg_decode leaves those at the library's
  // defaults.
  const bytes gref = libjpeg_decode(gj, JCS_GRAYSCALE);
  ASSERT_EQ(g.pixels.size(), gref.size());
  for (size_t i = 0; i < gref.size(); ++i)
    EXPECT_EQ(g.pixels[i], gref[i]) << "pixel " << i;

  cli::grey_image c = decode(cj);
  const bytes cref = libjpeg_decode(cj, JCS_RGB);
  EXPECT_EQ(c.format, cli::file_format::jpeg);
  EXPECT_TRUE(c.from_colour);
  ASSERT_EQ(c.pixels.size(), size_t(w * h));
  for (int i = 0; i < w * h; ++i)
    EXPECT_EQ(c.pixels[i],
              grey_of(cref[3 * i], cref[3 * i + 1], cref[3 * i + 2]))
        << "pixel " << i;
}

TEST(jpeg_decode, damaged_files_are_refused_with_a_reason) {
  const int w = 64, h = 64;
  const bytes grey = pattern(w * h, 17, 5, 256);
  const bytes good = make_jpeg(w, h, 1, grey, JCS_GRAYSCALE);
  bytes cmyk_samples(w * h * 4, 100);
  // a progressive file whose last scan (a refinement) comes four times:
  // repeated, such scans make a small file decode for minutes
  const bytes prog = make_jpeg(w, h, 1, grey, JCS_GRAYSCALE, 95, true);
  // Ends up as the offset of the last start-of-scan marker, ff da. The search cannot stop inside
  // compressed data, because JPEG follows an ff data byte there with 00.
  size_t last_scan = 0;
  for (size_t i = 0; i + 1 < prog.size(); ++i)
    if (prog[i] == 0xff && prog[i + 1] == 0xda)
      last_scan = i;
  ASSERT_GT(last_scan, 0u);
  // Everything except the two-byte end marker. The last scan is then appended three more times,
  // again without the end marker, which goes back on once at the very end.
  bytes repeated(prog.begin(), prog.end() - 2);
  for (int k = 0; k < 3; ++k)
    repeated.insert(repeated.end(), prog.begin() + last_scan, prog.end() - 2);
  repeated.insert(repeated.end(), prog.end() - 2, prog.end());
  // The untouched progressive file decodes, so the refusal below is due to the repeated scans and
  // not to progressive coding as such.
  EXPECT_NO_THROW(decode(prog));
  struct tc {
    const char *name;
    bytes file;
    const char *message;
  };
  // The empty text for the three-byte file matches any message, since its wording is left open;
  // the length check in the handler still demands that there is one.
  const tc cases[] = {
      {"scan repeated", repeated, "progression"},
      {"cut inside the scan", bytes(good.begin(), good.begin() + good.size() / 2),
       "truncated"},
      {"start of image only", bytes(good.begin(), good.begin() + 3), ""},
      {"CMYK", make_jpeg(w, h, 4, cmyk_samples, JCS_CMYK),
       "unsupported JPEG colour space (CMYK)"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    // decode returning normally would skip the handler and its checks, so the refusal is recorded
    // and tested after the try block. The check is not fatal, so the remaining cases still run.
    bool refused = false;
    try {
      decode(c.file);
    } catch (const cli::image_error &e) {
      refused = true;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
      EXPECT_GT(std::strlen(e.what()), 0u);
    }
    EXPECT_TRUE(refused);
  }
}

// Damaged scan data often ends the scan early and leaves stray bytes
// before the end marker, which some encoders also write: the pixels are
// kept, with a warning.
TEST(jpeg_decode, stray_bytes_after_the_scan_warn_and_keep_the_pixels) {
  const int w = 40, h = 24;
  const bytes good = make_jpeg(w, h, 1, pattern(w * h, 7, 11, 256), JCS_GRAYSCALE);
  ASSERT_GE(good.size(), 2u);
  // Confirms that the file ends with the marker ff d9, because the code below cuts off the last
  // two bytes by position.
  ASSERT_EQ(good[good.size() - 2], 0xff);
  ASSERT_EQ(good[good.size() - 1], 0xd9);
  // Puts 31 filler bytes between the scan and the end marker. They contain no ff, so they cannot
  // be taken for a marker.
  bytes stray(good.begin(), good.end() - 2);
  stray.insert(stray.end(), 31, 0x12);
  stray.insert(stray.end(), good.end() - 2, good.end());

  const cli::grey_image ref = decode(good);
  // The clean file gives no warning, which ties the one below to the added bytes.
  EXPECT_EQ(ref.warning, "");
  const cli::grey_image a = decode(stray);
  EXPECT_NE(a.warning.find("may be damaged"), std::string::npos) << a.warning;
  EXPECT_NE(a.warning.find("extraneous bytes before marker 0xd9"), std::string::npos) << a.warning;
  EXPECT_EQ(a.pixels, ref.pixels);
}

TEST(jpeg_decode, a_buffer_larger_than_libjpeg_takes_is_refused) {
  // libjpeg's sizes are unsigned long; on Windows that is 32 bits.
  if (sizeof(unsigned long) >= sizeof(std::size_t))
    GTEST_SKIP() << "unsigned long holds every buffer size here";
  // Where unsigned long has 32 bits this is 2^32, the first size it cannot hold. Where it is as
  // wide as size_t the sum would wrap to 0, but the skip above has already left the test.
  const std::size_t too_large = std::size_t(ULONG_MAX) + 1;
  // Only the first bytes are looked at before the size is refused.
  const unsigned char start[16] = {0xff, 0xd8, 0xff, 0xe0};
  try {
    cli::decode_image(start, too_large);
    FAIL() << "no error";
  } catch (const cli::image_error &e) {
    EXPECT_STREQ(e.what(), "file is too large");
  }
}

// ---- files ------------------------------------------------------------------

class image_files : public ::testing::Test {
protected:
  // Gives each test a directory of its own. create_directory returns false when the name already
  // exists, so a directory left by or in use by another run is not taken over; the loop then tries
  // another random name, up to 100 in all.
  void SetUp() override {
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937_64 rng(seed());
    const fs::path tmp = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100 && dir.empty(); ++attempt) {
      const fs::path d = tmp / ("cli_image_io_" + std::to_string(rng()));
      std::error_code ec;
      if (fs::create_directory(d, ec))
        dir = d.string();
    }
    ASSERT_FALSE(dir.empty()) << "no temporary directory in " << tmp;
  }
  // googletest runs this even after a fatal failure in SetUp, so dir can still be empty here and
  // there is nothing to delete.
  void TearDown() override {
    if (dir.empty())
      return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_FALSE(ec) << dir << ": " << ec.message();
  }
  // Writes the file through cli::write_file, so the tests using it depend on that function too.
  // The length is passed explicitly, which keeps zero bytes in the content.
  std::string put(const std::string &name, const std::string &content) {
    std::string path = dir + "/" + name;
    cli::write_file(path, content.data(), content.size());
    return path;
  }
  std::string read_error(const std::string &path) {
    try {
      cli::read_image(path);
    } catch (const cli::image_error &e) {
      return e.what();
    }
    return "(no error)";
  }
  // Stays empty until SetUp has created the directory; TearDown uses that to tell whether there is
  // one to remove.
  std::string dir;
};

TEST_F(image_files, unreadable_paths_report_the_system_reason) {
  EXPECT_EQ(read_error(dir + "/missing.png"), "No such file or directory");
  EXPECT_EQ(read_error(dir), "is a directory");
  EXPECT_EQ(read_error(put("empty.pgm", "")), "empty file");
  const std::string locked = put("locked.pgm", "P5\n1 1\n255\n\x01");
#ifdef _WIN32
  // A file another program holds open without sharing cannot be read.
  HANDLE h = CreateFileA(locked.c_str(), GENERIC_READ, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_error(locked), "Permission denied");
  CloseHandle(h);
#else
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  // Permission bits don't stop the superuser, so the refusal can be expected only for other users.
  if (geteuid() != 0) { // root reads it all the same
    EXPECT_EQ(read_error(locked), "Permission denied");
  }
  ASSERT_EQ(chmod(locked.c_str(), 0600), 0);
#endif
  // Reached on both platforms once the lock is undone: the same file now reads, so the earlier
  // refusal came from the lock and not from its content.
  EXPECT_EQ(read_error(locked), "(no error)");
}

TEST_F(image_files, every_byte_value_is_read_back_as_written) {
  // Line ends and Ctrl-Z among the bytes: no text-mode translation.
  std::string content = "\r\n\n\r\x1a\x00\r\n";
  // Appends each value from 0 to 255, so the file holds NUL bytes as well, and its length must
  // come from the size and not from a terminator.
  for (int b = 0; b < 256; ++b)
    content += char(b);
  const std::string path = put("bytes.bin", content);
  EXPECT_EQ(cli::read_file(path), to_bytes(content));
  // A binary PGM whose samples are CR, LF and Ctrl-Z.
  cli::grey_image img =
      cli::read_image(put("crlf.pgm", "P5\n4 1\n255\n\r\n\x1a\n"s));
  // A single white space character after maxval ends the header, so the CR that follows the line
  // feed is already the first sample, 13.
  EXPECT_EQ(img.pixels, (std::vector<double>{13, 10, 26, 10}));
}

TEST_F(image_files, identity_tells_files_apart_whatever_the_path) {
  const std::string a = put("a.pgm", "P2 1 1 255 1");
  const std::string b = put("b.pgm", "P2 1 1 255 2");
  cli::file_id ia, ia2, ib, id;
  // Fatal, because the comparisons below mean something only if all three ids were filled in.
  ASSERT_TRUE(cli::file_identity(a, ia));
  ASSERT_TRUE(cli::file_identity(dir + "/./a.pgm", ia2));
  ASSERT_TRUE(cli::file_identity(b, ib));
  EXPECT_EQ(ia, ia2);
  EXPECT_FALSE(ia == ib);
  // A directory has an identity too, distinct from that of a file inside it; a path that does not
  // exist yields false.
  EXPECT_TRUE(cli::file_identity(dir, id));
  EXPECT_FALSE(id == ia);
  EXPECT_FALSE(cli::file_identity(dir + "/missing.pgm", id));
}

TEST_F(image_files, what_is_no_image_is_refused_from_its_first_bytes) {
  // an endless device or a file of gigabytes is not read to its end first
  const std::string zero = "/dev/zero";
  if (!std::filesystem::exists(zero))
    GTEST_SKIP() << "no " << zero;
  // /dev/zero has no end, so this returns only if the refusal comes from a bounded prefix.
  EXPECT_EQ(read_error(zero), "not a PNG, JPEG, PGM or PPM image");
}

TEST_F(image_files, a_file_is_read_whole_and_decoded) {
  cli::grey_image img = cli::read_image(put("a.pgm", "P2 2 1 255 4 250"));
  EXPECT_EQ(img.pixels, (std::vector<double>{4, 250}));
}

TEST_F(image_files, write_file_reports_a_missing_directory) {
  // write_file is not expected to create the missing parent directories, so the system's own
  // reason must reach the message.
  try {
    cli::write_file(dir + "/no/such/dir/out.png", "x", 1);
    FAIL() << "no error";
  } catch (const cli::image_error &e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"),
              std::string::npos)
        << e.what();
  }
}

TEST(display_bytes, scale_every_depth_to_0_255) {
  cli::grey_image img;
  img.width = 4;
  img.height = 1;
  img.maxval = 65535;
  // One display step is 65535 / 255 = 257. 128 / 257 is just under 0.5 and gives 0; 32895.5 / 257
  // is about 127.998 and gives 128, where cutting off the fraction would give 127.
  img.pixels = {0, 128, 32767.5 + 128, 65535};
  EXPECT_EQ(cli::to_display_bytes(img), (bytes{0, 0, 128, 255}));
  img.maxval = 1000;
  // At maxval 1000 the factor is 0.255: 1.9 becomes 0.4845 and gives 0, and 500 becomes the tie
  // 127.5, expected as 128.
  img.pixels = {0, 1.9, 500, 1000};
  EXPECT_EQ(cli::to_display_bytes(img), (bytes{0, 0, 128, 255}));
}
