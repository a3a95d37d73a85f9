/*
 * image_io.cpp - PNG (libpng), JPEG (libjpeg-turbo) and PGM/PPM (own reader)
 * decoding into grey doubles, and PNG encoding.
 *
 * libpng and libjpeg report errors by longjmp.  The functions that call
 * setjmp keep every piece of state they touch after setjmp in a struct that
 * lives in the caller's frame and is reached through a pointer that never
 * changes, and they hold no C++ object with a destructor, so the jump back is
 * well defined and skips no destructor.  Buffers come from malloc and are
 * freed by the destructor of that struct, on success and failure alike.
 */
#include "image_io.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#ifdef _WIN32
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace cli {

namespace {

/* Reading into memory stops here: no supported image of an allowed size
 * needs a file this large (16-bit PPM of default_max_pixels is 600 MB). */
constexpr std::uint64_t max_file_bytes = std::uint64_t(4) << 30;

/* A PGM/PPM header number is read whole up to this much: sizes beyond the
 * limit only need to be recognised as too large. */
constexpr std::uint64_t pnm_number_cap = std::uint64_t(1) << 40;

/* MinGW's C++ headers select its own C99 printf family (with %zu and
 * %llu), not Microsoft's; the format check has to follow that choice. */
#ifdef __MINGW_PRINTF_FORMAT
#define CLI_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define CLI_PRINTF_FORMAT printf
#endif

std::string fmt(const char *format, ...)
    __attribute__((format(CLI_PRINTF_FORMAT, 1, 2)));
std::string fmt(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

/* The same weights for every colour format; the sum is taken left to right
 * so that the result does not depend on the compiler.  A grey pixel stored
 * as colour (R = G = B) keeps its value exactly, which the weighted sum
 * would miss by an ulp now and then, so a grey picture gives the same
 * detections whether it was saved as grey or as RGB. */
inline double rgb_to_grey(double r, double g, double b) {
  if (r == g && g == b)
    return r;
  return 0.299 * r + 0.587 * g + 0.114 * b;
}

/* A side or maxval as a header gave it: a PGM/PPM header's digits are
 * taken only while the number is within pnm_number_cap, so a number above
 * that is known only to be more. */
std::string side_text(std::uint64_t v) {
  return v > pnm_number_cap
             ? fmt("more than %llu", (unsigned long long)pnm_number_cap)
             : fmt("%llu", (unsigned long long)v);
}

std::uint32_t big_endian(const unsigned char *p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = v << 8 | p[i];
  return v;
}

/* A PNG's width and height from its first chunk, which must be IHDR; 0
 * and 0 when its first 24 bytes are not there or are no IHDR. */
struct png_size {
  std::uint64_t width, height;
};
png_size png_ihdr_size(const unsigned char *d, std::size_t n) {
  if (n < 24 || std::memcmp(d + 12, "IHDR", 4) != 0)
    return {0, 0};
  return {big_endian(d + 16, 4), big_endian(d + 20, 4)};
}

void check_size(std::uint64_t w, std::uint64_t h, std::uint64_t max_pixels) {
  if (w == 0 || h == 0)
    throw image_error(fmt("zero-sized image (%llu x %llu pixels)",
                          (unsigned long long)w, (unsigned long long)h));
  if (w > max_pixels || h > max_pixels || w * h > max_pixels)
    throw image_error(
        fmt("image of %s x %s pixels is larger than the limit of %llu "
            "pixels (--max-pixels)",
            side_text(w).c_str(), side_text(h).c_str(),
            (unsigned long long)max_pixels));
  /* The detector takes int sizes. */
  if (w > INT_MAX || h > INT_MAX)
    throw image_error(fmt("image of %s x %s pixels has a side beyond %d "
                          "pixels, the most the detector takes",
                          side_text(w).c_str(), side_text(h).c_str(), INT_MAX));
}

/* Samples in[0 .. w*h*channels) of one pixel type into grey doubles. */
template <typename Sample>
void fill_grey(grey_image &img, int channels, Sample sample) {
  std::size_t n = std::size_t(img.width) * std::size_t(img.height);
  resize_large(img.pixels, n);
  if (channels == 1) {
    for (std::size_t i = 0; i < n; ++i)
      img.pixels[i] = sample(i);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      img.pixels[i] =
          rgb_to_grey(sample(3 * i), sample(3 * i + 1), sample(3 * i + 2));
    img.from_colour = true;
  }
}

/* ------------------------------------------------------------------ */
/* PGM / PPM                                                           */

struct pnm_cursor {
  const unsigned char *d;
  std::size_t n;
  std::size_t pos;
};

bool pnm_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

/* Skips white space and '#' comments (to the end of the line). */
void pnm_skip(pnm_cursor &c) {
  while (c.pos < c.n) {
    if (pnm_space(c.d[c.pos])) {
      ++c.pos;
    } else if (c.d[c.pos] == '#') {
      while (c.pos < c.n && c.d[c.pos] != '\n' && c.d[c.pos] != '\r')
        ++c.pos;
    } else {
      break;
    }
  }
}

/* A decimal number of the header or of a plain (ASCII) raster.  Numbers
 * past 'limit' are reported as such instead of wrapping. */
std::uint64_t pnm_number(pnm_cursor &c, const char *what,
                         std::uint64_t limit) {
  pnm_skip(c);
  if (c.pos >= c.n)
    throw image_error(fmt("file is truncated (no %s)", what));
  /* the samples of a plain raster come after the header */
  auto not_a_number = [what] {
    return image_error(fmt("bad PGM/PPM %s: %s is not a number",
                           std::strcmp(what, "sample") == 0 ? "raster" : "header", what));
  };
  if (c.d[c.pos] < '0' || c.d[c.pos] > '9')
    throw not_a_number();
  std::uint64_t v = 0;
  while (c.pos < c.n && c.d[c.pos] >= '0' && c.d[c.pos] <= '9') {
    if (v <= limit)
      v = v * 10 + std::uint64_t(c.d[c.pos] - '0');
    ++c.pos;
  }
  if (c.pos < c.n && !pnm_space(c.d[c.pos]) && c.d[c.pos] != '#')
    throw not_a_number();
  return v;
}

/* Past a comment right after maxval: it runs to the end of its line, and
 * that line end is the one white-space byte before a binary raster. */
void pnm_skip_maxval_comment(pnm_cursor &c) {
  if (c.pos < c.n && c.d[c.pos] == '#')
    while (c.pos < c.n && c.d[c.pos] != '\n' && c.d[c.pos] != '\r')
      ++c.pos;
}

/* What the header of a PGM or PPM that arrives in pieces (a pipe) tells so
 * far: `end` is 0 while the header is not complete, SIZE_MAX when it does
 * not tell where the file ends (a plain raster), 1 for kinds that are
 * refused whatever follows (PBM, PAM), and otherwise the bytes up to the
 * end of its raster (2^40 more at most, for sizes that only need to be
 * known as too large); then `pixels` is its width times its height, in
 * the same way.  A header that is wrong already throws what decode_pnm
 * would. */
struct pnm_extent {
  std::size_t end;
  std::uint64_t pixels;
};
pnm_extent pnm_stream_size(const unsigned char *d, std::size_t n) {
  const char kind = char(d[1]);
  if (kind != '2' && kind != '3' && kind != '5' && kind != '6')
    return {1, 0}; /* refused by its kind alone */
  pnm_cursor c{d, n, 2};
  const std::uint64_t big = pnm_number_cap;
  std::uint64_t dims[3];
  const char *const what[3] = {"width", "height", "maxval"};
  for (int i = 0; i < 3; i++) {
    try {
      dims[i] = pnm_number(c, what[i], big);
    } catch (const image_error &) {
      if (c.pos >= c.n)
        return {0, 0}; /* no more bytes yet */
      throw;
    }
  }
  /* a number that reaches the end of the bytes may go on */
  if (c.pos >= c.n)
    return {0, 0};
  const bool huge = dims[0] > big || dims[1] > big ||
                    (dims[1] != 0 && dims[0] > big / dims[1]);
  const std::uint64_t pixels = huge ? big + 1 : dims[0] * dims[1];
  if (kind == '2' || kind == '3')
    return {SIZE_MAX, pixels};
  pnm_skip_maxval_comment(c);
  if (c.pos >= c.n)
    return {0, 0};
  const std::uint64_t samples = kind == '6' ? 3 : 1, bytes = dims[2] > 255 ? 2 : 1;
  if (huge)
    return {c.pos + 1 + std::size_t(big), pixels};
  return {c.pos + 1 + std::size_t(pixels * samples * bytes), pixels};
}

grey_image decode_pnm(const unsigned char *d, std::size_t n,
                      std::uint64_t max_pixels) {
  const char kind = char(d[1]);
  if (kind == '1' || kind == '4')
    throw image_error("PBM bitmaps are not supported (only PGM and PPM)");
  if (kind == '7')
    throw image_error("PAM files are not supported (only PGM and PPM)");
  if (kind != '2' && kind != '3' && kind != '5' && kind != '6')
    throw image_error("not a PNG, JPEG, PGM or PPM image");
  const bool plain = kind == '2' || kind == '3';
  const int channels = (kind == '3' || kind == '6') ? 3 : 1;

  pnm_cursor c{d, n, 2};
  const std::uint64_t big = pnm_number_cap;
  std::uint64_t w = pnm_number(c, "width", big);
  std::uint64_t h = pnm_number(c, "height", big);
  std::uint64_t maxval = pnm_number(c, "maxval", big);
  check_size(w, h, max_pixels);
  if (maxval == 0 || maxval > 65535)
    throw image_error(fmt("bad PGM/PPM header: maxval %s is not in 1..65535",
                          side_text(maxval).c_str()));

  grey_image img;
  img.format = file_format::pnm;
  img.width = int(w);
  img.height = int(h);
  img.maxval = double(maxval);
  img.bit_depth = maxval > 255 ? 16 : 8;
  const std::size_t count = std::size_t(w) * std::size_t(h) * channels;

  if (plain) {
    /* Every sample takes at least one byte; refuse before allocating. */
    if (c.n - c.pos < count)
      throw image_error("file is truncated (fewer samples than the header "
                        "declares)");
    std::vector<std::uint32_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
      pnm_skip(c);
      if (c.pos >= c.n)
        throw image_error(fmt("file is truncated (%zu of %zu samples)", i,
                              count));
      std::uint64_t v = pnm_number(c, "sample", big);
      if (v > maxval)
        throw image_error(fmt("sample value %s exceeds maxval %llu",
                              side_text(v).c_str(),
                              (unsigned long long)maxval));
      samples[i] = std::uint32_t(v);
    }
    fill_grey(img, channels, [&](std::size_t i) { return double(samples[i]); });
    return img;
  }

  /* Binary raster: exactly one white-space byte after maxval. */
  pnm_skip_maxval_comment(c);
  if (c.pos >= c.n)
    throw image_error("file is truncated (no pixel data)");
  ++c.pos;
  const std::size_t bytes_per_sample = maxval > 255 ? 2 : 1;
  const std::size_t need = count * bytes_per_sample;
  const std::size_t have = c.n - c.pos;
  if (have < need)
    throw image_error(fmt("file is truncated (%zu of %zu bytes of pixel data)",
                          have, need));
  const unsigned char *p = d + c.pos;
  if (bytes_per_sample == 1) {
    for (std::size_t i = 0; i < count; ++i)
      if (p[i] > maxval)
        throw image_error(fmt("sample value %u exceeds maxval %llu",
                              unsigned(p[i]), (unsigned long long)maxval));
    fill_grey(img, channels, [&](std::size_t i) { return double(p[i]); });
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      unsigned v = (unsigned(p[2 * i]) << 8) | p[2 * i + 1];
      if (v > maxval)
        throw image_error(fmt("sample value %u exceeds maxval %llu", v,
                              (unsigned long long)maxval));
    }
    fill_grey(img, channels, [&](std::size_t i) {
      return double((unsigned(p[2 * i]) << 8) | p[2 * i + 1]);
    });
  }
  return img;
}

/* ------------------------------------------------------------------ */
/* PNG                                                                 */

struct png_decode_state {
  const unsigned char *data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::uint64_t max_pixels = 0;
  char msg[512] = {0};
  char warning[200] = {0};
  png_uint_32 width = 0, height = 0;
  int channels = 0, bit_depth = 0;
  unsigned char *raw = nullptr;
  png_bytep *rows = nullptr;
  ~png_decode_state() {
    std::free(raw);
    std::free(rows);
  }
};

const char *const truncated_msg = "file is truncated";

/* libpng often explains a fatal error in the warning just before it
 * ("Image width is zero in IHDR", then "Invalid IHDR data"), so the last
 * warning is kept and added to the error message. */
void png_error_fn(png_structp png, png_const_charp msg) {
  auto *st = static_cast<png_decode_state *>(png_get_error_ptr(png));
  if (std::strcmp(msg, truncated_msg) == 0)
    std::snprintf(st->msg, sizeof st->msg, "%s", msg);
  else if (st->warning[0])
    std::snprintf(st->msg, sizeof st->msg, "bad PNG file: %s (%s)", msg,
                  st->warning);
  else
    std::snprintf(st->msg, sizeof st->msg, "bad PNG file: %s", msg);
  png_longjmp(png, 1);
}

/* Warnings alone (bad ancillary chunks and the like) leave the pixels
 * intact. */
void png_warning_fn(png_structp png, png_const_charp msg) {
  auto *st = static_cast<png_decode_state *>(png_get_error_ptr(png));
  std::snprintf(st->warning, sizeof st->warning, "%s", msg);
}

void png_write_warning_fn(png_structp, png_const_charp) {}

void png_read_fn(png_structp png, png_bytep out, std::size_t len) {
  auto *st = static_cast<png_decode_state *>(png_get_io_ptr(png));
  if (st->size - st->pos < len)
    png_error(png, truncated_msg);
  std::memcpy(out, st->data + st->pos, len);
  st->pos += len;
}

/* Fills st->raw with rows of 8- or 16-bit grey or RGB samples.  On failure
 * st->msg says why. */
bool png_decode_rows(png_decode_state *st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st,
                                           png_error_fn, png_warning_fn);
  if (!png) {
    std::snprintf(st->msg, sizeof st->msg, "not enough memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(st->msg, sizeof st->msg, "not enough memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, st, png_read_fn);
  /* libpng's own limit (a million pixels a side) is replaced by ours. */
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);

  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr,
               nullptr);
  if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX ||
      std::uint64_t(w) > st->max_pixels || std::uint64_t(h) > st->max_pixels ||
      std::uint64_t(w) * h > st->max_pixels) {
    std::snprintf(st->msg, sizeof st->msg,
                  "image of %lu x %lu pixels is larger than the limit of %llu "
                  "pixels (--max-pixels)",
                  (unsigned long)w, (unsigned long)h,
                  (unsigned long long)st->max_pixels);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (colour == PNG_COLOR_TYPE_PALETTE)
    png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  /* Transparency is ignored: the detector sees the stored samples. */
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  st->width = w;
  st->height = h;
  st->channels = png_get_channels(png, info);
  st->bit_depth = png_get_bit_depth(png, info);
  if ((st->channels != 1 && st->channels != 3) ||
      (st->bit_depth != 8 && st->bit_depth != 16)) {
    std::snprintf(st->msg, sizeof st->msg,
                  "unsupported PNG layout (%d channels of %d bits)",
                  st->channels, st->bit_depth);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const std::size_t rowbytes = png_get_rowbytes(png, info);
  st->raw = static_cast<unsigned char *>(std::malloc(rowbytes * h));
  want_huge_pages(st->raw, rowbytes * h);
  st->rows = static_cast<png_bytep *>(std::malloc(sizeof(png_bytep) * h));
  if (!st->raw || !st->rows) {
    std::snprintf(st->msg, sizeof st->msg, "not enough memory");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (png_uint_32 y = 0; y < h; ++y)
    st->rows[y] = st->raw + std::size_t(y) * rowbytes;
  png_read_image(png, st->rows);
  /* The chunks after the image data are not read: a file cut after its
   * last image row still gives the whole image. */
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

grey_image decode_png(const unsigned char *d, std::size_t n,
                      std::uint64_t max_pixels) {
  /* The size is checked straight from the first chunk, which must be IHDR,
   * so that a file declaring an absurd size is refused as such even when
   * it is also cut short. */
  const png_size size = png_ihdr_size(d, n);
  if (size.width != 0 && size.height != 0)
    check_size(size.width, size.height, max_pixels);
  png_decode_state st;
  st.data = d;
  st.size = n;
  st.max_pixels = max_pixels;
  if (!png_decode_rows(&st))
    throw image_error(st.msg);
  grey_image img;
  img.format = file_format::png;
  img.width = int(st.width);
  img.height = int(st.height);
  img.bit_depth = st.bit_depth;
  img.maxval = st.bit_depth == 16 ? 65535.0 : 255.0;
  const unsigned char *p = st.raw;
  if (st.bit_depth == 8)
    fill_grey(img, st.channels, [&](std::size_t i) { return double(p[i]); });
  else
    fill_grey(img, st.channels, [&](std::size_t i) {
      return double((unsigned(p[2 * i]) << 8) | p[2 * i + 1]);
    });
  return img;
}

/* ------------------------------------------------------------------ */
/* JPEG                                                                */

struct jpeg_error_ext {
  jpeg_error_mgr pub; /* first, so that cinfo->err can be cast back */
  std::jmp_buf jump;
  char msg[JMSG_LENGTH_MAX + 64];
  /* past the headers: stray bytes now follow scan data */
  bool in_scans;
  /* every row decoded: what follows is read only to check it */
  bool rows_done;
  char warning[JMSG_LENGTH_MAX + 64]; /* the first sign of damage kept */
};

/* The file's bytes as libjpeg reads them.  Where they do not end with an
 * end marker, one is served after them: a file that lacks only that marker
 * then decodes as the complete file, while one cut short in its scan data
 * meets the marker where the decoder still needs data (JWRN_HIT_MARKER)
 * rather than the end of the bytes.  Not for arithmetic coding, whose
 * decoder takes zeros after a marker without a word: there, and beyond
 * the added marker, as libjpeg's own memory source does, a warning
 * (JWRN_JPEG_EOF) and a made-up end marker. */
struct jpeg_bytes_source {
  jpeg_source_mgr pub; /* first, so that cinfo->src can be cast back */
  bool add_end;  /* the bytes do not end with an end marker */
  int past_data; /* 1: the added end marker was served; 2: beyond it */
};

const JOCTET jpeg_end_marker[2] = {0xFF, JPEG_EOI};

void jpeg_source_init(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
  auto *src = reinterpret_cast<jpeg_bytes_source *>(cinfo->src);
  if (src->add_end && src->past_data == 0 && !cinfo->arith_code) {
    src->past_data = 1;
  } else {
    src->past_data = 2;
    WARNMS(cinfo, JWRN_JPEG_EOF);
  }
  src->pub.next_input_byte = jpeg_end_marker;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
  auto *src = reinterpret_cast<jpeg_bytes_source *>(cinfo->src);
  if (count <= 0)
    return;
  std::size_t n = std::size_t(count);
  while (n > src->pub.bytes_in_buffer) {
    n -= src->pub.bytes_in_buffer;
    jpeg_source_fill(cinfo);
  }
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= n;
}

void jpeg_source_term(j_decompress_ptr) {}

/* Whether the added end marker has been read: the decoder has used every
 * byte of the file and still wanted more. */
bool jpeg_past_data(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor)
    return false;
  const auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
  return d->src && reinterpret_cast<const jpeg_bytes_source *>(d->src)->past_data != 0;
}

const char *const jpeg_truncated_msg = "file is truncated (premature end of JPEG data)";

/* The progress monitor, with the components the scans read so far have
 * coded (bit c for component c). */
struct jpeg_progress_ext {
  jpeg_progress_mgr pub; /* first, so that cinfo->progress can be cast back */
  unsigned scanned;
};

/* Once the decoder has read every scan of a file of several, whether the
 * scans coded the whole image.  A file cut between two scans decodes
 * without complaint, from the scans before the cut: in a progressive file
 * some coefficient then lacks its last bit, in a sequential one some
 * component had no scan. */
bool jpeg_scans_complete(const jpeg_decompress_struct &cinfo, unsigned scanned) {
  if (!cinfo.progressive_mode) {
    for (int c = 0; c < cinfo.num_components; c++)
      if (!(scanned >> c & 1u))
        return false;
    return true;
  }
  for (int c = 0; c < cinfo.num_components; c++)
    for (int k = 0; k < DCTSIZE2; k++)
      if (cinfo.coef_bits[c][k] != 0)
        return false;
  return true;
}

struct jpeg_decode_state {
  const unsigned char *data = nullptr;
  std::size_t size = 0;
  std::uint64_t max_pixels = 0;
  jpeg_decompress_struct cinfo;
  jpeg_error_ext err;
  jpeg_progress_ext progress;
  jpeg_bytes_source src;
  int width = 0, height = 0, channels = 0;
  unsigned char *pixels = nullptr;
  jpeg_decode_state() {
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&err, 0, sizeof err);
    std::memset(&progress, 0, sizeof progress);
    std::memset(&src, 0, sizeof src);
  }
  ~jpeg_decode_state() { std::free(pixels); }
};

[[noreturn]] void jpeg_error_exit_fn(j_common_ptr cinfo) {
  auto *e = reinterpret_cast<jpeg_error_ext *>(cinfo->err);
  if (jpeg_past_data(cinfo)) {
    /* what the file lacks at its end (a header cut short meets the end
     * marker served after it) */
    std::snprintf(e->msg, sizeof e->msg, "%s", jpeg_truncated_msg);
  } else {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    std::snprintf(e->msg, sizeof e->msg, "bad JPEG file: %s", text);
  }
  std::longjmp(e->jump, 1);
}

/* libjpeg goes on after damaged or missing entropy data and fills the rest
 * with grey; those pixels would give false edges, so such warnings end the
 * decoding.  So does a scan that codes again what earlier scans completed,
 * which no encoder writes: repeated, such scans make a small file take
 * minutes to decode.  Stray bytes after a scan's data are what damaged
 * data leaves behind when the decoder ends the scan early, but some
 * encoders write a few there too: the pixels are kept, with a warning.
 * Other warnings (stray bytes between header markers, unknown JFIF
 * revisions) leave the pixels intact and are ignored, and so is a missing
 * end marker once every row is decoded. */
void jpeg_emit_message_fn(j_common_ptr cinfo, int level) {
  if (level >= 0)
    return; /* trace messages */
  const int code = cinfo->err->msg_code;
  auto *ext = reinterpret_cast<jpeg_error_ext *>(cinfo->err);
  if (code == JWRN_EXTRANEOUS_DATA && ext->in_scans && !ext->warning[0]) {
    (*cinfo->err->format_message)(cinfo, ext->warning);
    return;
  }
  if (code == JWRN_JPEG_EOF && ext->rows_done)
    return;
  if (code != JWRN_JPEG_EOF && code != JWRN_HIT_MARKER &&
      code != JWRN_HUFF_BAD_CODE && code != JWRN_ARITH_BAD_CODE &&
      code != JWRN_MUST_RESYNC && code != JWRN_BOGUS_PROGRESSION)
    return;
  auto *e = reinterpret_cast<jpeg_error_ext *>(cinfo->err);
  if (code == JWRN_JPEG_EOF || (code == JWRN_HIT_MARKER && jpeg_past_data(cinfo))) {
    std::snprintf(e->msg, sizeof e->msg, "%s", jpeg_truncated_msg);
  } else {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    std::snprintf(e->msg, sizeof e->msg, "%s", text);
  }
  std::longjmp(e->jump, 1);
}

/* Each scan of a progressive file is a pass over the whole image: a file
 * of many small scans costs far more than its size.  Encoders write about
 * ten; more than max_jpeg_scans ends the decoding. */
constexpr int max_jpeg_scans = 500;

void jpeg_progress_fn(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor)
    return;
  const auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
  /* called as each scan begins and as it goes on: the scan of the moment
   * is the one whose header was read last */
  auto *p = reinterpret_cast<jpeg_progress_ext *>(cinfo->progress);
  for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; i++)
    if (d->cur_comp_info[i] && d->cur_comp_info[i]->component_index >= 0 &&
        d->cur_comp_info[i]->component_index < 32)
      p->scanned |= 1u << d->cur_comp_info[i]->component_index;
  if (d->input_scan_number <= max_jpeg_scans)
    return;
  auto *e = reinterpret_cast<jpeg_error_ext *>(cinfo->err);
  std::snprintf(e->msg, sizeof e->msg, "bad JPEG file: more than %d scans",
                max_jpeg_scans);
  std::longjmp(e->jump, 1);
}

bool jpeg_decode_rows(jpeg_decode_state *st) {
  st->cinfo.err = jpeg_std_error(&st->err.pub);
  st->err.pub.error_exit = jpeg_error_exit_fn;
  st->err.pub.emit_message = jpeg_emit_message_fn;
  if (setjmp(st->err.jump)) {
    jpeg_destroy_decompress(&st->cinfo);
    return false;
  }
  jpeg_create_decompress(&st->cinfo);
  st->progress.pub.progress_monitor = jpeg_progress_fn;
  st->cinfo.progress = &st->progress.pub;
  jpeg_bytes_source &src = st->src;
  src.pub.init_source = jpeg_source_init;
  src.pub.fill_input_buffer = jpeg_source_fill;
  src.pub.skip_input_data = jpeg_source_skip;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = jpeg_source_term;
  src.pub.next_input_byte = st->data;
  src.pub.bytes_in_buffer = st->size;
  src.add_end = !(st->size >= 2 && st->data[st->size - 2] == 0xFF && st->data[st->size - 1] == JPEG_EOI);
  st->cinfo.src = &src.pub;
  jpeg_read_header(&st->cinfo, TRUE);

  const std::uint64_t w = st->cinfo.image_width, h = st->cinfo.image_height;
  if (w == 0 || h == 0 || w > st->max_pixels || h > st->max_pixels ||
      w * h > st->max_pixels) {
    std::snprintf(st->err.msg, sizeof st->err.msg,
                  "image of %llu x %llu pixels is larger than the limit of "
                  "%llu pixels (--max-pixels)",
                  (unsigned long long)w, (unsigned long long)h,
                  (unsigned long long)st->max_pixels);
    jpeg_destroy_decompress(&st->cinfo);
    return false;
  }
  switch (st->cinfo.jpeg_color_space) {
  case JCS_GRAYSCALE:
    st->cinfo.out_color_space = JCS_GRAYSCALE;
    break;
  case JCS_YCbCr:
  case JCS_RGB:
    st->cinfo.out_color_space = JCS_RGB;
    break;
  default:
    std::snprintf(st->err.msg, sizeof st->err.msg,
                  "unsupported JPEG colour space (%s)",
                  st->cinfo.jpeg_color_space == JCS_CMYK   ? "CMYK"
                  : st->cinfo.jpeg_color_space == JCS_YCCK ? "YCCK"
                                                           : "unknown");
    jpeg_destroy_decompress(&st->cinfo);
    return false;
  }
  st->err.in_scans = true;
  jpeg_start_decompress(&st->cinfo);
  /* a file of several scans is read whole by now */
  if (src.past_data && !jpeg_scans_complete(st->cinfo, st->progress.scanned)) {
    std::snprintf(st->err.msg, sizeof st->err.msg, "%s", jpeg_truncated_msg);
    jpeg_destroy_decompress(&st->cinfo);
    return false;
  }
  st->width = int(st->cinfo.output_width);
  st->height = int(st->cinfo.output_height);
  st->channels = st->cinfo.output_components;
  const std::size_t stride = std::size_t(st->width) * st->channels;
  st->pixels = static_cast<unsigned char *>(std::malloc(stride * st->height));
  want_huge_pages(st->pixels, stride * st->height);
  if (!st->pixels) {
    std::snprintf(st->err.msg, sizeof st->err.msg, "not enough memory");
    jpeg_destroy_decompress(&st->cinfo);
    return false;
  }
  while (st->cinfo.output_scanline < st->cinfo.output_height) {
    JSAMPROW row = st->pixels + stride * st->cinfo.output_scanline;
    jpeg_read_scanlines(&st->cinfo, &row, 1);
  }
  /* The data up to the end marker is read only for the signs of damage it
   * may hold: the rows are kept whatever it is. */
  st->err.rows_done = true;
  if (setjmp(st->err.jump)) {
    if (!st->err.warning[0])
      std::snprintf(st->err.warning, sizeof st->err.warning, "%s",
                    st->err.msg);
  } else {
    jpeg_finish_decompress(&st->cinfo);
  }
  jpeg_destroy_decompress(&st->cinfo);
  return true;
}

grey_image decode_jpeg(const unsigned char *d, std::size_t n,
                       std::uint64_t max_pixels) {
  /* libjpeg takes the size as unsigned long, which has 32 bits on Windows:
   * a larger buffer would be cut to its size modulo 4 GiB. */
  if (std::size_t((unsigned long)n) != n)
    throw image_error("file is too large");
  jpeg_decode_state st;
  st.data = d;
  st.size = n;
  st.max_pixels = max_pixels;
  if (!jpeg_decode_rows(&st))
    throw image_error(st.err.msg);
  if (st.channels != 1 && st.channels != 3)
    throw image_error("unsupported JPEG layout");
  grey_image img;
  img.format = file_format::jpeg;
  img.width = st.width;
  img.height = st.height;
  img.bit_depth = 8;
  img.maxval = 255.0;
  if (st.err.warning[0])
    img.warning = std::string("the JPEG data may be damaged (") +
                  st.err.warning + "): its segments come from the pixels "
                  "as decoded";
  const unsigned char *p = st.pixels;
  fill_grey(img, st.channels, [&](std::size_t i) { return double(p[i]); });
  return img;
}

/* ------------------------------------------------------------------ */
/* PNG encoding                                                        */

struct png_encode_state {
  unsigned char *out = nullptr;
  std::size_t size = 0, capacity = 0;
  png_bytep *rows = nullptr;
  char msg[256] = {0};
  ~png_encode_state() {
    std::free(out);
    std::free(rows);
  }
};

void png_encode_error_fn(png_structp png, png_const_charp msg) {
  auto *st = static_cast<png_encode_state *>(png_get_error_ptr(png));
  std::snprintf(st->msg, sizeof st->msg, "%s", msg);
  png_longjmp(png, 1);
}

void png_write_fn(png_structp png, png_bytep data, std::size_t len) {
  auto *st = static_cast<png_encode_state *>(png_get_io_ptr(png));
  if (st->capacity - st->size < len) {
    std::size_t cap = st->capacity ? st->capacity : 4096;
    while (cap - st->size < len)
      cap *= 2;
    void *grown = std::realloc(st->out, cap);
    if (!grown)
      png_error(png, "not enough memory");
    st->out = static_cast<unsigned char *>(grown);
    st->capacity = cap;
  }
  std::memcpy(st->out + st->size, data, len);
  st->size += len;
}

void png_flush_fn(png_structp) {}

bool png_encode_rows(png_encode_state *st, int width, int height,
                     int channels, int bit_depth, const unsigned char *samples) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st,
                                            png_encode_error_fn,
                                            png_write_warning_fn);
  if (!png) {
    std::snprintf(st->msg, sizeof st->msg, "not enough memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(st->msg, sizeof st->msg, "not enough memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, st, png_write_fn, png_flush_fn);
  /* libpng refuses to write more than a million pixels a side unless told
   * otherwise; every image the reader takes can be drawn */
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  /* zlib's default level 6 took longer than the detection itself.  On
   * photographs and scenes of about a megapixel, level 3 took 2.3 - 2.8
   * times less for the colour pictures (files from 2 % larger to 20 %
   * smaller), and level 4 2.5 - 2.9 times less for grey and label images
   * (within 1 % of level 6's size; level 3's were 10 - 30 % larger). */
  png_set_compression_level(png, channels == 3 ? 3 : 4);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), bit_depth,
               channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride =
      std::size_t(width) * channels * (bit_depth == 16 ? 2 : 1);
  /* libpng takes non-const row pointers but only reads them when writing. */
  png_bytep base = const_cast<png_bytep>(samples);
  for (int y = 0; y < height; ++y)
    st->rows[y] = base + stride * std::size_t(y);
  png_write_image(png, st->rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

} // namespace

namespace {

enum class image_format { png, jpeg, pnm, unknown };

image_format format_of(const unsigned char *data, std::size_t size) {
  static const unsigned char png_sig[8] = {0x89, 'P', 'N', 'G',
                                           '\r', '\n', 0x1a, '\n'};
  if (size >= 8 && std::memcmp(data, png_sig, 8) == 0)
    return image_format::png;
  if (size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
    return image_format::jpeg;
  if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7')
    return image_format::pnm;
  return image_format::unknown;
}

/* The bytes format_of needs at most. */
constexpr std::size_t signature_bytes = 8;

/* What the first bytes of a PNG or JPEG that arrives in pieces (a pipe)
 * tell of its size: `known` once what the decoder takes the size from is
 * there (a PNG's IHDR fields; a JPEG's segments up to the header of its
 * first scan), and then `pixels`, its width times its height.  `bad` where
 * the decoder refuses them whatever follows (a PNG whose first chunk is no
 * IHDR, or whose size is zero): nothing more is read.  Other bytes that do
 * not look as expected leave it unknown, for the decoder to judge (libjpeg
 * passes over stray bytes between markers). */
struct stream_size {
  bool known;
  std::uint64_t pixels;
  bool bad;
};

stream_size png_stream_size(const unsigned char *d, std::size_t n) {
  if (n >= 16 && std::memcmp(d + 12, "IHDR", 4) != 0)
    return {false, 0, true};
  const png_size size = png_ihdr_size(d, n);
  if (n >= 24 && (size.width == 0 || size.height == 0))
    return {false, 0, true};
  return {size.width != 0 && size.height != 0, size.width * size.height, false};
}

/* How far jpeg_stream_size has walked the segments of a JPEG that arrives
 * in pieces: each call goes on from the marker the last one stopped at,
 * so that a long run of segments before the first scan is walked once,
 * not again at every read. */
struct jpeg_walk {
  std::size_t pos = 2; /* the next marker, past the start of image */
  std::uint64_t pixels = 0;
  bool frame = false;
};

stream_size jpeg_stream_size(const unsigned char *d, std::size_t n,
                             jpeg_walk &walk) {
  std::size_t &pos = walk.pos;
  std::uint64_t &pixels = walk.pixels;
  bool &frame = walk.frame;
  for (;;) {
    if (pos + 2 > n || d[pos] != 0xff)
      return {false, 0, false};
    const unsigned int m = d[pos + 1];
    if (m == 0xff) { /* fill byte */
      ++pos;
      continue;
    }
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) { /* no length */
      pos += 2;
      continue;
    }
    if (m == 0xd8 || m == 0xd9 || pos + 4 > n)
      return {false, 0, false};
    const std::size_t length = big_endian(d + pos + 2, 2);
    if (length < 2)
      return {false, 0, false};
    /* a frame header: precision, height, width */
    if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
      if (pos + 9 > n)
        return {false, 0, false};
      pixels = std::uint64_t(big_endian(d + pos + 5, 2)) *
               big_endian(d + pos + 7, 2);
      frame = true;
    }
    if (m == 0xda) /* the first scan: its header whole */
      return {frame && pos + 2 + length <= n, pixels, false};
    /* a segment not all there yet is looked at again once it is */
    if (pos + 2 + length > n)
      return {false, 0, false};
    pos += 2 + length;
  }
}

const char *const not_an_image = "not a PNG, JPEG, PGM or PPM image";

} // namespace

grey_image decode_image(const unsigned char *data, std::size_t size,
                        std::uint64_t max_pixels) {
  if (size == 0)
    throw image_error("empty file");
  switch (format_of(data, size)) {
  case image_format::png: return decode_png(data, size, max_pixels);
  case image_format::jpeg: return decode_jpeg(data, size, max_pixels);
  case image_format::pnm: return decode_pnm(data, size, max_pixels);
  case image_format::unknown: break;
  }
  throw image_error(not_an_image);
}

namespace {

/* Flags for reading an input: no descriptor left open in programs started
 * meanwhile, and on Windows the bytes as they are (no CRLF translation, no
 * end at a Ctrl-Z). */
int read_flags() {
  int flags = O_RDONLY;
#ifdef O_CLOEXEC
  flags |= O_CLOEXEC;
#endif
#ifdef O_NOINHERIT
  flags |= O_NOINHERIT;
#endif
#ifdef O_BINARY
  flags |= O_BINARY;
#endif
  return flags;
}

#ifdef _WIN32
/* 64-bit sizes: the plain struct stat of Windows holds 32. */
using file_status = struct _stat64;
int status_of(int fd, file_status *sb) { return ::_fstat64(fd, sb); }
#else
using file_status = struct stat;
int status_of(int fd, file_status *sb) { return ::fstat(fd, sb); }
#endif

} // namespace

std::vector<unsigned char> read_file(const std::string &path, bool images_only,
                                     std::uint64_t max_pixels) {
  const bool from_stdin = path == "-";
#ifdef _WIN32
  if (from_stdin)
    ::_setmode(_fileno(stdin), _O_BINARY);
#endif
  int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), read_flags());
  if (fd < 0) {
    const int err = errno;
#ifdef _WIN32
    /* Windows does not open a directory as a file (EACCES). */
    struct _stat64 ds;
    if (err == EACCES && ::_stat64(path.c_str(), &ds) == 0 &&
        S_ISDIR(ds.st_mode))
      throw image_error("is a directory");
#endif
    throw image_error(std::strerror(err));
  }
  struct fd_closer {
    int fd;
    bool owned;
    ~fd_closer() {
      if (owned)
        ::close(fd);
    }
  } closer{fd, !from_stdin};
  file_status sb;
  if (status_of(fd, &sb) != 0)
    throw image_error(std::strerror(errno));
  if (S_ISDIR(sb.st_mode))
    throw image_error("is a directory");
  std::vector<unsigned char> bytes;
  const bool regular = S_ISREG(sb.st_mode);
  if (regular) {
    if (std::uint64_t(sb.st_size) > max_file_bytes)
      throw image_error("file is too large");
  }
  /* a file's whole size is set aside once its first bytes show an image */
  bool reserved = !regular;
  unsigned char buf[65536];
  bool size_known = false; /* a PNG's or JPEG's, from a pipe */
  jpeg_walk walk;
  std::size_t pnm_unfinished = 0; /* bytes when a PGM header was last found unfinished */
  for (;;) {
    const auto got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      throw image_error(std::strerror(errno));
    }
    if (got == 0)
      break;
    if (bytes.size() + std::size_t(got) > max_file_bytes)
      throw image_error("file is too large");
    const bool had_signature = bytes.size() >= signature_bytes;
    bytes.insert(bytes.end(), buf, buf + got);
    /* what is no image is known from its first bytes: the rest of it
     * (up to 4 GiB, or endless from a device) is not read */
    if (images_only && !had_signature && bytes.size() >= signature_bytes &&
        format_of(bytes.data(), bytes.size()) == image_format::unknown)
      throw image_error(not_an_image);
    if (!reserved) {
      reserved = true;
      if (std::uint64_t(sb.st_size) > bytes.size()) {
        bytes.reserve(std::size_t(sb.st_size));
        want_huge_pages(bytes.data(), bytes.capacity());
      }
    }
    /* From a pipe, a PGM or PPM whose header is wrong is refused at once,
     * and one whose header gives its size is read no further than its
     * raster (what follows is not looked at anyway); a PNG or JPEG is
     * read on once the header giving its size is there.  An image of more
     * pixels than allowed is read only up to that header, for the
     * decoder to refuse. */
    if (images_only && !regular && bytes.size() >= signature_bytes) {
      const image_format f = format_of(bytes.data(), bytes.size());
      /* the header is parsed again from its start at every read: beyond
       * a megabyte of it still unfinished (an endless number, comment or
       * run of spaces), only each time the bytes have doubled */
      if (f == image_format::pnm &&
          (bytes.size() < (std::size_t(1) << 20) || bytes.size() >= 2 * pnm_unfinished)) {
        const pnm_extent e = pnm_stream_size(bytes.data(), bytes.size());
        if (e.end == 0)
          pnm_unfinished = bytes.size();
        if (e.end != 0 && e.pixels > max_pixels)
          break;
        if (e.end != 0 && e.end != SIZE_MAX) {
          if (e.end > max_file_bytes)
            throw image_error("file is too large");
          if (bytes.size() >= e.end)
            break;
        }
      } else if (!size_known &&
                 (f == image_format::png || f == image_format::jpeg)) {
        const stream_size z =
            f == image_format::png
                ? png_stream_size(bytes.data(), bytes.size())
                : jpeg_stream_size(bytes.data(), bytes.size(), walk);
        if (z.bad)
          break;
        if (z.known) {
          size_known = true;
          if (z.pixels > max_pixels)
            break;
        }
      }
    }
  }
  return bytes;
}

std::filesystem::path native_path(const std::string &name) {
#ifdef _WIN32
  if (name.empty())
    return {};
  const int n = ::MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()),
                                      nullptr, 0);
  if (n <= 0)
    return std::filesystem::path(name);
  std::wstring wide(std::size_t(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), &wide[0], n);
  return std::filesystem::path(wide);
#else
  return std::filesystem::path(name);
#endif
}

namespace {
#ifdef _WIN32
/* The st_ino of Windows' stat is always 0; the volume serial number and
 * the file index tell files apart instead. */
bool handle_identity(HANDLE h, file_id &id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info))
    return false;
  id.device = info.dwVolumeSerialNumber;
  id.file = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}
#else
bool stat_identity(int status, const struct stat &sb, file_id &id) {
  if (status != 0)
    return false;
  id.device = std::uint64_t(sb.st_dev);
  id.file = std::uint64_t(sb.st_ino);
  return true;
}
#endif
} // namespace

bool file_identity(const std::string &path, file_id &id) {
#ifdef _WIN32
  /* Opening with no access right reads only the attributes, and works on
   * directories too. */
  HANDLE h = ::CreateFileA(path.c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE |
                               FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  const bool ok = handle_identity(h, id);
  ::CloseHandle(h);
  return ok;
#else
  struct stat sb;
  return stat_identity(::stat(path.c_str(), &sb), sb, id);
#endif
}

namespace {
/* Standard input (fd 0), output (1) or error (2): a file, or with `pipes`
 * a pipe too. */
bool standard_identity(int fd, bool pipes, file_id &id) {
#ifdef _WIN32
  (void)pipes;
  HANDLE h = ::GetStdHandle(fd == 0   ? STD_INPUT_HANDLE
                            : fd == 1 ? STD_OUTPUT_HANDLE
                                      : STD_ERROR_HANDLE);
  return h != INVALID_HANDLE_VALUE && h != nullptr &&
         ::GetFileType(h) == FILE_TYPE_DISK && handle_identity(h, id);
#else
  struct stat sb;
  return stat_identity(::fstat(fd, &sb), sb, id) &&
         (S_ISREG(sb.st_mode) || (pipes && S_ISFIFO(sb.st_mode)));
#endif
}
} // namespace

/* only a file can be overwritten: a terminal or a pipe is no input an
 * output could replace */
bool stdin_identity(file_id &id) { return standard_identity(0, false, id); }

/* what the records are written to, which no other output may also be */
bool stdout_identity(file_id &id) { return standard_identity(1, true, id); }

namespace {
/* Removes the part written of an output whose writing failed: a file of
 * its own, not a symbolic link, a pipe or a device. */
void remove_output(const std::string &path) {
  std::error_code ec;
  const std::filesystem::path p = native_path(path);
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec)))
    std::filesystem::remove(p, ec);
}
} // namespace

void want_huge_pages(const void *p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t page = std::uintptr_t(1) << 21;
  const std::uintptr_t first = (std::uintptr_t(p) + page - 1) & ~(page - 1);
  const std::uintptr_t last = (std::uintptr_t(p) + bytes) & ~(page - 1);
  if (p && last > first)
    (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

grey_image read_image(const std::string &path, std::uint64_t max_pixels) {
  std::vector<unsigned char> bytes = read_file(path, true, max_pixels);
  return decode_image(bytes.data(), bytes.size(), max_pixels);
}

namespace {
/* What holds standard output and error where the caller closed them. */
bool placeholder_set[3] = {false, false, false};
file_id placeholder_id[3];
} // namespace

void note_closed_standard_stream(int fd) {
#ifndef _WIN32
  struct stat sb;
  if (fd >= 0 && fd <= 2 && stat_identity(::fstat(fd, &sb), sb, placeholder_id[fd]))
    placeholder_set[fd] = true;
#else
  (void)fd;
#endif
}

bool closed_by_caller(int fd) { return fd >= 0 && fd <= 2 && placeholder_set[fd]; }

std::FILE *open_output(const std::string &path, const char *mode,
                       bool &shared) {
  shared = false;
  file_id id, stream;
  if (file_identity(path, id))
    for (int fd : {1, 2}) {
      /* /dev/stdout of a stream the caller closed stays closed */
      if (placeholder_set[fd] && placeholder_id[fd] == id) {
        errno = EBADF;
        return nullptr;
      }
      if (standard_identity(fd, true, stream) && stream == id) {
        const int copy = ::dup(fd);
#ifdef _WIN32
        /* bytes as they are, like the records on standard output */
        if (copy >= 0)
          ::_setmode(copy, _O_BINARY);
#endif
        std::FILE *f = copy < 0 ? nullptr : ::fdopen(copy, "wb");
        if (f) {
          shared = true;
          return f;
        }
        const int err = errno;
        if (copy >= 0)
          ::close(copy);
        /* A stream the caller opened for reading only is none to write
         * through: a file is opened again by its name, unless the other
         * stream writes to it; a pipe is not, as this program would be
         * its only reader. */
        struct stat sb;
        if (::fstat(fd, &sb) == 0 && !S_ISREG(sb.st_mode)) {
          errno = err;
          return nullptr;
        }
      }
    }
  return std::fopen(path.c_str(), mode);
}

void write_file(const std::string &path, const void *data, std::size_t size) {
  bool shared = false;
  std::FILE *f = open_output(path, "wb", shared);
  if (!f)
    throw image_error("cannot write '" + path + "': " + std::strerror(errno));
  bool ok = std::fwrite(data, 1, size, f) == size;
  int saved = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    /* a part of a file is no picture; a file the caller's stream goes to
     * is the caller's */
    if (!shared)
      remove_output(path);
    throw image_error("cannot write '" + path + "': " + std::strerror(saved));
  }
}

std::vector<unsigned char>
encode_png(int width, int height, int channels, int bit_depth,
           const std::vector<unsigned char> &samples) {
  const std::size_t need = std::size_t(width) * std::size_t(height) *
                           std::size_t(channels) * (bit_depth == 16 ? 2 : 1);
  if (width <= 0 || height <= 0 || (channels != 1 && channels != 3) ||
      (bit_depth != 8 && bit_depth != 16) || samples.size() != need)
    throw image_error("internal error: bad PNG layout");
  png_encode_state st;
  st.rows = static_cast<png_bytep *>(std::malloc(sizeof(png_bytep) * height));
  if (!st.rows)
    throw image_error("not enough memory");
  if (!png_encode_rows(&st, width, height, channels, bit_depth,
                       samples.data()))
    throw image_error(std::string("cannot encode PNG: ") + st.msg);
  return std::vector<unsigned char>(st.out, st.out + st.size);
}

std::vector<unsigned char> to_display_bytes(const grey_image &img) {
  std::vector<unsigned char> out;
  resize_large(out, img.pixels.size());
  const double k = 255.0 / img.maxval;
  for (std::size_t i = 0; i < out.size(); ++i) {
    double v = std::round(img.pixels[i] * k);
    out[i] = (unsigned char)(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v);
  }
  return out;
}

#define TORVAN_STR2(x) #x
#define TORVAN_STR(x) TORVAN_STR2(x)

std::string image_library_versions() {
  std::string s = "libpng ";
  s += png_get_libpng_ver(nullptr);
#ifdef LIBJPEG_TURBO_VERSION
  s += ", libjpeg-turbo " TORVAN_STR(LIBJPEG_TURBO_VERSION);
#endif
  s += " (libjpeg API " TORVAN_STR(JPEG_LIB_VERSION) ")";
  return s;
}

} // namespace cli
