/*
 * image_io.h - reading image files into grey-level doubles for the detector,
 * and writing the PNG files the command-line tool produces.
 *
 * Pixel (x, y) of a grey_image is pixels[x + y * width]: x runs along the
 * width, y down the height, which is the detector's img[x + y * X] with X the
 * width.  Values keep the file's own scale: 0..255 for 8-bit files,
 * 0..65535 for 16-bit PNG, 0..maxval for PGM/PPM.  Colour is turned into grey
 * as 0.299 R + 0.587 G + 0.114 B (ITU-R BT.601 luma weights), in double,
 * without rounding; a pixel with R = G = B keeps that value exactly.
 */
#ifndef TORVAN_CLI_IMAGE_IO_H
#define TORVAN_CLI_IMAGE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

/* Raised for every file that cannot be read or written; what() is a message
 * for the user, without the file name. */
class image_error : public std::runtime_error {
public:
  explicit image_error(const std::string &msg) : std::runtime_error(msg) {}
};

enum class file_format { png, jpeg, pnm };

struct grey_image {
  int width = 0;
  int height = 0;
  double maxval = 255.0;       /* white: 255, 65535 or the PNM maxval */
  int bit_depth = 8;           /* 8 or 16, as stored in the file */
  bool from_colour = false;    /* converted from RGB */
  file_format format = file_format::pnm;
  std::vector<double> pixels;  /* width * height, index x + y * width */
  std::string warning;         /* what may be wrong with a file read all the
                                  same, or empty */
};

/* For a large buffer about to be written whole: where the system has
 * huge pages on request (Linux), asks for them over its 2 MiB-aligned
 * interior.  Mapping fresh memory 4 KiB at a time cost about 3 us a page
 * here, 95 ms for the 134 MB of a 4096 x 4096 image's samples, against
 * 15 ms in 2 MiB pages.  Refused or unavailable, nothing changes. */
void want_huge_pages(const void *p, std::size_t bytes);

/* v resized to n value-initialised elements, in huge pages where a large
 * buffer gets them (want_huge_pages). */
template <class T> void resize_large(std::vector<T> &v, std::size_t n) {
  v.reserve(n);
  want_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
}

/* Files declaring more pixels than this are refused before any pixel buffer
 * is allocated; the detector needs about 50 bytes of working memory a pixel. */
constexpr std::uint64_t default_max_pixels = 100000000;

/* Decodes a PNG, JPEG, PGM or PPM held in memory; the format is told by the
 * file's first bytes, not by its name.  Throws image_error. */
grey_image decode_image(const unsigned char *data, std::size_t size,
                        std::uint64_t max_pixels = default_max_pixels);

/* Reads a whole file ("-": standard input) and decodes it.  Throws
 * image_error with the system's reason for a file that cannot be opened or
 * read. */
grey_image read_image(const std::string &path,
                      std::uint64_t max_pixels = default_max_pixels);

/* The whole content of a file, "-" being standard input.  Throws
 * image_error; with images_only, as soon as the first bytes are those of
 * no image format read_image knows, without reading the rest; and from a
 * pipe, as soon as a PGM or PPM header is wrong.  From a pipe, an image
 * of more than max_pixels pixels is read only up to the end of the header
 * that gives its size (a PGM's or PPM's, a PNG's IHDR chunk, a JPEG's
 * segments up to its first scan), and a binary PGM or PPM otherwise up to
 * the end of its raster. */
std::vector<unsigned char> read_file(const std::string &path,
                                     bool images_only = false,
                                     std::uint64_t max_pixels = UINT64_MAX);

/* A file name as the C library's file functions read it, for
 * std::filesystem.  On Windows that is the process code page (UTF-8
 * through the program's manifest), which std::filesystem's own conversion
 * of narrow strings does not follow. */
std::filesystem::path native_path(const std::string &name);

/* What tells one file from another whatever path leads to it: the device
 * and inode numbers, or on Windows the volume serial number and file
 * index. */
struct file_id {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator<(const file_id &o) const {
    return device != o.device ? device < o.device : file < o.file;
  }
  bool operator==(const file_id &o) const {
    return device == o.device && file == o.file;
  }
};

/* Fills id for an existing file or directory; false when the path cannot
 * be examined. */
bool file_identity(const std::string &path, file_id &id);

/* The same for the file standard input reads (the input "-"); false when
 * it is no regular file or cannot be examined. */
bool stdin_identity(file_id &id);

/* The same for what standard output writes to, when it is a file or a
 * pipe that another output could also be written to; false for a terminal
 * or another device, or when it cannot be examined. */
bool stdout_identity(file_id &id);

/* Opens an output for writing, as fopen with `mode` does.  A file or pipe
 * that standard output or standard error already writes to (named as
 * /dev/stdout, or by its own name) is written through a copy of that
 * descriptor instead, and `shared` is set: the bytes go where the caller's
 * stream is, after what was written there, and a file the caller opened
 * for appending is not emptied. */
std::FILE *open_output(const std::string &path, const char *mode,
                       bool &shared);

/* Records that descriptor fd (1 or 2), closed by the caller, is held by a
 * placeholder: open_output then refuses its names (/dev/stdout, ...) with
 * EBADF, as writing to the closed stream itself fails. */
void note_closed_standard_stream(int fd);

/* Whether note_closed_standard_stream recorded fd. */
bool closed_by_caller(int fd);

/* Writes bytes to a file, replacing it (or to a standard stream's, see
 * open_output).  Throws image_error. */
void write_file(const std::string &path, const void *data, std::size_t size);

/* Encodes rows of samples as a PNG: channels 1 (grey) or 3 (RGB), bit_depth
 * 8 or 16.  For 16 bits, samples holds two bytes a sample, most significant
 * first, as PNG stores them.  Throws image_error. */
std::vector<unsigned char> encode_png(int width, int height, int channels,
                                      int bit_depth,
                                      const std::vector<unsigned char> &samples);

/* The grey image scaled to 0..255 and rounded, one byte a pixel, for
 * pictures of the result. */
std::vector<unsigned char> to_display_bytes(const grey_image &img);

/* Library versions, for --version. */
std::string image_library_versions();

} // namespace cli

#endif
