/*
 * output.h - the forms in which the command-line tool hands out detections:
 * records as text, CSV or JSON, an SVG of the image with the segments over
 * it, a PNG with the segments drawn, and the region label image as a 16-bit
 * PNG.
 *
 * A record is seven doubles x1 y1 x2 y2 width p log_nfa, in pixels of the
 * input image with the centre of the top-left pixel as the origin, x along
 * the width and y down the height.  Every number is printed with %.17g, which
 * reads back to the same double.
 */
#ifndef TORVAN_CLI_OUTPUT_H
#define TORVAN_CLI_OUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

#include "image_io.h"

namespace cli {

struct detector_params {
  double scale = 0.8;
  double sigma_scale = 0.6;
  double quant = 2.0;
  double ang_th = 22.5;
  double log_eps = 0.0;
  double density_th = 0.7;
  int n_bins = 1024;
};

constexpr int record_fields = 7;

/* What the tool found in one image. */
struct detection {
  std::vector<double> records; /* count * 7 doubles */
  int count = 0;
  /* Region label image, when asked for: the analysed image's size, which is
   * the input's size times scale, rounded up. */
  int label_width = 0;
  int label_height = 0;
  std::vector<int> labels;
};

/* One image's entry in a records stream: either its detections or why it
 * failed. */
struct image_result {
  std::string file;
  bool ok = false;
  std::string error;
  int width = 0;
  int height = 0;
  const detection *found = nullptr; /* when ok */
};

/* %.17g (C locale), or "null" in JSON for a value that is not finite. */
std::string format_double(double v);
/* The same text, appended to out. */
void append_double(std::string &out, double v);

/* ---- records ---------------------------------------------------- */

/* One record a line, the seven fields separated by single spaces. */
void append_text_records(std::string &out, const detection &d);

/* Header line of the CSV form. */
void append_csv_header(std::string &out);
/* One row a record, the image's file name in the first column. */
void append_csv_records(std::string &out, const std::string &file,
                        const detection &d);
/* A CSV field, quoted when it holds a comma, a quote or a line break. */
std::string csv_field(const std::string &s);

/* The JSON form is one document: a header with the program, its version and
 * the tuning values, then an "images" array with one object an image. */
void append_json_begin(std::string &out, const std::string &version,
                       const detector_params &params);
void append_json_image(std::string &out, const image_result &r, bool first);
void append_json_end(std::string &out);
std::string json_string(const std::string &s);

/* ---- pictures ---------------------------------------------------- */

/* An SVG as large as the image, the grey image embedded as a PNG data URI,
 * each segment a line over it with its record as a tooltip. */
std::string make_svg(const grey_image &img, const detection &d,
                     const std::string &title);

/* The grey image as an RGB PNG with the segments drawn in red. */
std::vector<unsigned char> make_overlay_png(const grey_image &img,
                                            const detection &d);

/* Largest label a 16-bit PNG holds; labels above it are stored as it. */
constexpr int max_png_label = 65535;

/* The label image as a 16-bit grey PNG, label k of record k stored as
 * min(k, 65535).  Sets *saturated when some label had to be capped. */
std::vector<unsigned char> make_label_png(const detection &d, bool *saturated);

/* Pixels of the segment from (x1, y1) to (x2, y2), in the pixel-centre
 * frame, that fall inside a width x height image: one pixel for every
 * column (or row, when the segment is steeper than 45 degrees) it crosses,
 * from the first end point to the second. */
std::vector<std::pair<int, int>> segment_pixels(double x1, double y1,
                                                double x2, double y2,
                                                int width, int height);

std::string base64(const std::vector<unsigned char> &bytes);

} // namespace cli

#endif
