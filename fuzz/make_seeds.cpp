// Writes the seed corpora of the fuzz targets (corpus/<target>/), in the
// input layouts their sources describe.  Run by hand after changing a
// layout:  fuzz_make_seeds <fuzz source dir>/corpus
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image_io.h"

namespace {

using bytes = std::vector<unsigned char>;

void write(const std::string &dir, const std::string &name, const bytes &b) {
  cli::write_file(dir + "/" + name, b.data(), b.size());
}

void put_double(bytes &b, double v) {
  unsigned char raw[8];
  std::memcpy(raw, &v, 8);
  b.insert(b.end(), raw, raw + 8);
}

/* Detector layout: X-1, Y-1, flags, six parameter selectors, n_bins
 * selector, pixels.  Selector 0 is the usual value, 1 + 4i special value i,
 * 2 raw double. */
bytes detector_case(int X, int Y, unsigned char flags, const unsigned char selectors[7],
                    const std::vector<unsigned char> &pixels) {
  bytes b = {static_cast<unsigned char>(X - 1), static_cast<unsigned char>(Y - 1), flags};
  b.insert(b.end(), selectors, selectors + 7);
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

void detector_seeds(const std::string &dir) {
  const unsigned char usual[7] = {0, 0, 0, 0, 0, 0, 0};
  /* a bright square on a dark ground */
  std::vector<unsigned char> square(32 * 32);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) square[x + 32 * y] = (x > 8 && x < 24 && y > 6 && y < 26) ? 200 : 20;
  write(dir, "square-lsd", detector_case(32, 32, 0, usual, square));
  /* the same with the label image, at scale 1 and quant 0 */
  const unsigned char s1q0[7] = {1 + 4 * 2, 0, 1, 0, 0, 0, 0};
  write(dir, "square-s1-labels", detector_case(32, 32, 1, s1q0, square));
  /* a few NaN and infinite pixels on the edges */
  std::vector<unsigned char> spoilt = square;
  spoilt[9 + 32 * 10] = 224;  /* NaN */
  spoilt[23 + 32 * 20] = 225; /* +Inf */
  spoilt[15 + 32 * 7] = 226;  /* -Inf */
  spoilt[16 + 32 * 25] = 227; /* 1e300 */
  write(dir, "square-nonfinite", detector_case(32, 32, 1, usual, spoilt));
  /* oblique bands */
  std::vector<unsigned char> bands(64 * 64);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) bands[x + 64 * y] = ((x + 2 * y) / 9) % 2 ? 180 : 40;
  write(dir, "bands-64", detector_case(64, 64, 0, usual, bands));
  /* odd tuning values: scale 0.5, sigma_scale 1, ang_th 30, log_eps 1,
   * density_th 0.5, 256 bins */
  const unsigned char odd[7] = {1 + 4 * 4, 1 + 4 * 2, 0, 2, 1 + 4 * 2, 1 + 4 * 4, 1 + 4 * 6};
  bytes b = detector_case(64, 64, 0, odd, {});
  b.resize(3 + 3); /* scale, sigma_scale and quant; ang_th is a raw double */
  b.push_back(2);
  put_double(b, 30.0);
  b.push_back(1 + 4 * 2);  /* log_eps 1 */
  b.push_back(1 + 4 * 4);  /* density_th 0.5 */
  b.push_back(1 + 4 * 6);  /* n_bins 256 */
  b.insert(b.end(), bands.begin(), bands.end());
  write(dir, "bands-odd", b);
  /* tiny ang_th with quant 0: single-pixel regions */
  const unsigned char tiny[7] = {0, 0, 1, 1 + 4 * 8, 0, 0, 0};
  write(dir, "square-tiny-angle", detector_case(32, 32, 0, tiny, square));
  /* one row and one column */
  write(dir, "row", detector_case(64, 1, 0, usual, std::vector<unsigned char>(square.begin(), square.begin() + 64)));
  write(dir, "column", detector_case(1, 64, 0, usual, std::vector<unsigned char>(square.begin(), square.begin() + 64)));
  /* raw doubles, huge values next to ordinary ones */
  bytes raw = detector_case(8, 8, 2, usual, {});
  for (int i = 0; i < 64; i++) put_double(raw, i % 9 == 0 ? 1e300 : (i % 8 > 3 ? 100.0 : 0.0));
  write(dir, "raw-huge", raw);
}

/* Sweep layout: rows-1, cols-1, calls-1, failing allocation, first_column
 * selector, then per call a kind byte, seven selectors, positions' rows and
 * columns and knot bytes (b / 16), then sample bytes (b - 100). */
void sweep_seeds(const std::string &dir) {
  /* samples of 6 rows and 5 columns with element (r, c) = 10 r + c, two
   * paths with knot rows (0, 1, 2) and (2.5, 2, 1); the usual values are
   * start_level 2, num_levels 2, max_slope 1, offsets 0 and 1, 2 strips */
  const unsigned char knots[6] = {0, 40, 16, 32, 32, 16}; /* column-major */
  std::vector<unsigned char> samples;
  for (int c = 0; c < 5; c++)
    for (int r = 0; r < 6; r++) samples.push_back(static_cast<unsigned char>(100 + 10 * r + c));
  auto call = [&](bytes &b, unsigned char reset_selector) {
    b.push_back(1);
    for (int i = 0; i < 6; i++) b.push_back(0);
    b.push_back(reset_selector);
    b.push_back(2);
    b.push_back(3);
    b.insert(b.end(), knots, knots + 6);
  };
  bytes one = {5, 4, 0, 0, 0};
  call(one, 0);
  one.insert(one.end(), samples.begin(), samples.end());
  write(dir, "worked-example", one);

  /* compute, again from the table, again with reset 1, release, compute */
  bytes seq = {5, 4, 4, 0, 0};
  call(seq, 0);
  call(seq, 0);
  call(seq, 1 + 4 * 2);
  seq.push_back(0);
  call(seq, 0);
  seq.insert(seq.end(), samples.begin(), samples.end());
  write(dir, "cache-lifecycle", seq);

  /* three levels, max_slope 0.5, the second allocation failing first */
  bytes lv = {5, 16, 1, 2, 0};
  lv.push_back(1);
  lv.push_back(1 + 4 * 4); /* start_level 3 */
  lv.push_back(1 + 4 * 4); /* num_levels 3 */
  lv.push_back(1 + 4 * 8); /* max_slope 0.5 */
  lv.push_back(0);
  lv.push_back(1 + 4 * 2); /* num_offsets 1 */
  lv.push_back(0);
  lv.push_back(0);
  lv.push_back(1);
  lv.push_back(3);
  const unsigned char k3[3] = {16, 32, 48};
  lv.insert(lv.end(), k3, k3 + 3);
  lv.push_back(1); /* the same call again, now with a cache */
  lv.push_back(1 + 4 * 4);
  lv.push_back(1 + 4 * 4);
  lv.push_back(1 + 4 * 8);
  lv.push_back(0);
  lv.push_back(1 + 4 * 2);
  lv.push_back(0);
  lv.push_back(0);
  lv.push_back(1);
  lv.push_back(3);
  lv.insert(lv.end(), k3, k3 + 3);
  for (int i = 0; i < 6 * 17; i++) lv.push_back(static_cast<unsigned char>(100 + (i * 7) % 50));
  write(dir, "three-levels", lv);
}

enum class jpeg_scans { one, progressive, per_component };

bytes jpeg(int w, int h, int components, int quality, jpeg_scans scans) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (scans == jpeg_scans::progressive) jpeg_simple_progression(&c);
  jpeg_scan_info per_component[MAX_COMPONENTS];
  if (scans == jpeg_scans::per_component) {
    for (int i = 0; i < components; i++) {
      per_component[i].comps_in_scan = 1;
      per_component[i].component_index[0] = i;
      per_component[i].Ss = 0;
      per_component[i].Se = DCTSIZE2 - 1;
      per_component[i].Ah = per_component[i].Al = 0;
    }
    c.scan_info = per_component;
    c.num_scans = components;
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * components);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w * components; x++)
      row[x] = static_cast<unsigned char>((x * 13 + static_cast<int>(c.next_scanline) * 29) % 256);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  bytes b(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return b;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

void image_seeds(const std::string &dir) {
  bytes p5 = text("P5\n# grey\n8 6\n255\n");
  for (int i = 0; i < 48; i++) p5.push_back(static_cast<unsigned char>(i * 5));
  write(dir, "grey.pgm", p5);
  write(dir, "plain.pgm", text("P2\n4 3\n15\n0 1 2 3\n4 5 6 7\n8 9 10 15\n"));
  bytes p6 = text("P6 4 4 255\n");
  for (int i = 0; i < 48; i++) p6.push_back(static_cast<unsigned char>(i * 3));
  write(dir, "colour.ppm", p6);
  write(dir, "plain.ppm", text("P3\n2 2\n255\n255 0 0  0 255 0\n0 0 255  9 9 9\n"));
  bytes p5w = text("P5\n3 2\n1000\n");
  for (int i = 0; i < 6; i++) {
    p5w.push_back(static_cast<unsigned char>((i * 150) >> 8));
    p5w.push_back(static_cast<unsigned char>((i * 150) & 255));
  }
  write(dir, "wide.pgm", p5w);

  std::vector<unsigned char> g8(12 * 9), rgb16(5 * 4 * 3 * 2);
  for (size_t i = 0; i < g8.size(); i++) g8[i] = static_cast<unsigned char>(i * 7);
  for (size_t i = 0; i < rgb16.size(); i++) rgb16[i] = static_cast<unsigned char>(i * 31);
  write(dir, "grey8.png", cli::encode_png(12, 9, 1, 8, g8));
  write(dir, "rgb16.png", cli::encode_png(5, 4, 3, 16, rgb16));

  write(dir, "grey.jpg", jpeg(16, 16, 1, 75, jpeg_scans::one));
  write(dir, "colour.jpg", jpeg(24, 16, 3, 90, jpeg_scans::one));
  write(dir, "progressive.jpg", jpeg(16, 24, 3, 50, jpeg_scans::progressive));
  write(dir, "sequential-scans.jpg", jpeg(16, 16, 3, 80, jpeg_scans::per_component));
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  try {
    detector_seeds(root + "/detector_fuzz");
    sweep_seeds(root + "/sweep_fuzz");
    image_seeds(root + "/image_reader_fuzz");
  } catch (const cli::image_error &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
