// Fuzz target: the whole detector through its throwing C++ entry.
//
// Input layout (missing bytes read as 0):
//   byte 0        X = 1 + b % 64
//   byte 1        Y = 1 + b % 64
//   byte 2        flags: bit 0 asks for the region label image, bit 1 reads
//                 the pixels as raw 8-byte doubles instead of one byte each
//   6 parameters  scale, sigma_scale, quant, ang_th, log_eps, density_th:
//                 a selector byte each, then possibly 8 raw bytes
//                 (fuzz_input.h: usual value, special value or any double)
//   n_bins        a selector byte, then possibly 4 raw bytes
//   pixels        the rest; in byte mode b < 224 is the grey level b and
//                 the others pick one of the special pixel values below.
//                 An image longer than the data repeats it; no data at
//                 all gives a black image.
//
// A detection must end in records or an lsd_error; anything else escaping,
// a sanitizer report or a broken record is a finding, and so is any
// difference between the same detection on one thread and on three (with
// the seeds, however few, shared between the three).  So is a region the
// driver's growing (which decides most tests from the pixels' directions)
// grows differently from region_grow, on the image's own angles, and a
// seed the driver would take without growing it that region_grow grows
// beyond itself.
//
// Bounds, for values whose cost grows without limit by design and not by
// fault (the library computes what it is asked for):
//   - a sub-sampled image of more than 4096 pixels (64 x 64) is skipped.
//     Detection costs up to the square of the analysed pixel count: on a
//     smooth image (an up-sampled one, say) region refinement hands large
//     regions back pixel by pixel and each freed pixel may seed and grow
//     the same region again; a 5 x 25 image at scale 22.5 (113 x 563
//     analysed) takes seconds.  Scales whose size the library refuses
//     (beyond 32 bits) still run.
//   - a Gaussian pass of more than 2e6 multiply-adds is skipped: kernels
//     grow with sigma_scale / scale up to the library's own limit of 2^20
//     taps each side; larger ones, which the library refuses, still run.
//   - n_bins above 2^20 is folded into 1..2^20: the pseudo-ordering
//     allocates and walks one list head per bin.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "lsd_detail.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double Denorm = std::numeric_limits<double>::denorm_min();
constexpr double Max = std::numeric_limits<double>::max();

const double special_params[] = {0.0,   -0.0,    1.0,    -1.0,   0.5,    0.8,   2.0,    1e-3,
                                 1e-10, 1e-300,  Denorm, 1e300,  Max,    Inf,   -Inf,   NaN,
                                 180.0, 179.999, 90.0,   1e-5,   100.0,  1e5,   -1e300, 0.9999999999999999,
                                 1.0000000000000002, 4.0, 0.25, 3.0,  22.5, 1e10, 0.1, -NaN};
const std::int32_t special_bins[] = {0, -1, 1, 2, 3, 255, 256, 1024, 1 << 20, std::numeric_limits<std::int32_t>::max(),
                                     std::numeric_limits<std::int32_t>::min()};
const double special_pixels[32] = {NaN,   Inf,   -Inf,  1e300, -1e300, Max,    -Max,   Denorm,
                                   -0.0,  1e-300, 1e10, -1e10, 255.5,  1e308,  0.1,    -1.0,
                                   -255.0, 65535.0, 1e150, -1e150, 1e-150, 3.5, 1000.0, 1e6,
                                   -NaN,  2e300, -2e300, 1e200, 0.5, 127.5, 1e-320, 4e300};

constexpr double max_scaled_pixels = 4096.0;
constexpr double max_pass_work = 2e6;
constexpr std::int32_t max_bins = 1 << 20;

[[noreturn]] void finding(const char *what, int rec = -1, int field = -1, double v = 0.0) {
  std::fprintf(stderr, "detector_fuzz: %s (record %d field %d value %.17g)\n", what, rec, field, v);
  std::abort();
}

/* Whether the sub-sampler would be admitted and then do more work than the
 * bounds above allow. */
bool too_costly(int X, int Y, double scale, double sigma_scale) {
  if (!(scale > 0.0) || scale == 1.0 || !(sigma_scale > 0.0)) return false; /* refused or not sampled */
  const double fx = X * scale, fy = Y * scale;
  if (!(fx <= 4294967295.0) || !(fy <= 4294967295.0)) return false;          /* refused by size */
  const double N = std::ceil(fx), M = std::ceil(fy);
  if (N * M > 4294967295.0 || N * Y > 4294967295.0) return false;            /* refused by size */
  if (N * M > max_scaled_pixels) return true;
  const double sigma = scale < 1.0 ? sigma_scale / scale : sigma_scale;
  const double reach = std::ceil(sigma * 3.7169221888498387);
  if (!(reach <= 1048576.0)) return false;                                   /* kernel refused */
  const double taps = 2.0 * reach + 1.0;
  return (N * Y + N * M + N + M) * taps > max_pass_work;
}

struct detection {
  bool refused = false;
  std::string message;
  int n = -1;
  std::vector<double> records;
  std::vector<int> labels;
  int reg_x = -1, reg_y = -1;
};

/* A detection on a copy of img with LSD_THREADS set to `threads`. */
detection detect(std::vector<double> &img, int X, int Y, double scale, double sigma_scale, double quant,
                 double ang_th, double log_eps, double density_th, int n_bins, bool want_region,
                 const char *threads) {
  setenv("LSD_THREADS", threads, 1);
  setenv("LSD_SEED_THREADS", threads, 1);
  /* the seeds of these small images go to every thread, however few */
  lsdcore::set_min_seeds_per_thread(1);
  detection d;
  int *labels = nullptr;
  try {
    double *out = lsdcore::line_segment_detection(&d.n, img.data(), X, Y, scale, sigma_scale, quant, ang_th,
                                                  log_eps, density_th, n_bins, want_region ? &labels : nullptr,
                                                  want_region ? &d.reg_x : nullptr, want_region ? &d.reg_y : nullptr);
    if (d.n < 0) finding("negative record count", d.n);
    d.records.assign(out, out + 7 * static_cast<std::size_t>(d.n));
    std::free(out);
    if (labels) d.labels.assign(labels, labels + static_cast<std::size_t>(d.reg_x) * d.reg_y);
    std::free(labels);
  } catch (const lsdcore::lsd_error &e) {
    d.refused = true;
    d.message = e.what();
  }
  return d;
}

/* The driver's growing against region_grow from up to 32 seeds of the
 * image's angles (threshold 0: every pixel with a gradient has one), at the
 * input's tolerance, two others, and tolerances on and near the edge of
 * the seed's first test (its angle's difference from its right
 * neighbour's), with and without directions for some pixels: the same
 * pixels in the same order, the same angle bit for bit. */
void check_growth(std::vector<double> &img, int X, int Y, double ang_th) {
  const double pi = 3.141592653589793;
  const double own = ang_th * pi / 180.0;
  lsdcore::image_double_s view{img.data(), static_cast<unsigned int>(X), static_cast<unsigned int>(Y)};
  lsdcore::coord_list *list = nullptr;
  void *mem = nullptr;
  lsdcore::image_double mod = nullptr, ang = nullptr;
  try {
    ang = lsdcore::ll_angle(&view, 0.0, &list, &mem, &mod, 1024);
  } catch (const lsdcore::lsd_error &) {
    return;
  }
  const std::size_t N = static_cast<std::size_t>(X) * Y;
  std::vector<lsdcore::point> want(N), got(N);
  std::vector<unsigned char> undirected(N);
  for (std::size_t i = 0; i < N; i++) undirected[i] = i % 5 == 2;
  lsdcore::image_char used = lsdcore::new_image_char(static_cast<unsigned int>(X), static_cast<unsigned int>(Y));
  std::vector<double> lone_precs = {own > 0.0 && own <= pi ? own : 22.5 * pi / 180.0, 0.05, 1.2, 1.49};
  for (std::size_t s = 0; s < N; s += N / 32 + 1) {
    if (ang->data[s] == lsdcore::NOTDEF) continue;
    const int x = static_cast<int>(s % X), y = static_cast<int>(s / X);
    std::vector<double> precs = {own > 0.0 && own <= pi ? own : 22.5 * pi / 180.0, 0.05, 1.2};
    if (x + 1 < X && ang->data[s + 1] != lsdcore::NOTDEF) {
      const double edge = lsdcore::angle_diff(ang->data[s], ang->data[s + 1]);
      for (double d : {0.0, 5e-6, -5e-6, 1.5e-5, -1.5e-5})
        if (edge + d >= 0.0) precs.push_back(edge + d);
      precs.push_back(std::nextafter(edge, 0.0));
      /* a few of these for the lone seeds too: a neighbour on the edge */
      if (lone_precs.size() < 16)
        for (double d : {0.0, 5e-6, -1.5e-5})
          if (edge + d >= 0.0) lone_precs.push_back(edge + d);
    }
    for (double prec : precs) {
      std::memset(used->data, lsdcore::NOTUSED, N);
      int nw = 0;
      double aw = 0.0;
      lsdcore::region_grow(x, y, ang, want.data(), &nw, &aw, used, prec);
      const unsigned char *const marks[] = {nullptr, undirected.data()};
      for (const unsigned char *u : marks) {
        int ng = 0;
        double ag = 0.0;
        lsdcore::driver_region_grow(x, y, ang, u, prec, got.data(), &ng, &ag);
        if (ng != nw || std::memcmp(&ag, &aw, sizeof ag) != 0) finding("driver's growing differs", nw, ng, ag);
        for (int k = 0; k < nw; k++)
          if (got[k].x != want[k].x || got[k].y != want[k].y) finding("driver's growing differs", k, nw, prec);
      }
    }
  }
  /* the seeds the driver takes without growing them, at four tolerances
   * and at some on the edge of a seed's first test: each grows alone with
   * region_grow, and the 256-bit pass marks what the plain one does */
  std::vector<unsigned char> lone(N), plain(N);
  for (double prec : lone_precs) {
    const unsigned char *const marks[] = {nullptr, undirected.data()};
    for (const unsigned char *u : marks) {
      lsdcore::set_wide_vectors(false);
      lsdcore::driver_lone_seeds(ang, u, prec, 1, plain.data());
      lsdcore::set_wide_vectors(true);
      lsdcore::driver_lone_seeds(ang, u, prec, 1, lone.data());
      if (lone != plain) finding("lone seeds differ between the passes", X, Y, prec);
      int checked = 0;
      for (std::size_t s = 0; s < N && checked < 32; s++) {
        if (!lone[s]) continue;
        ++checked;
        std::memset(used->data, lsdcore::NOTUSED, N);
        int nw = 0;
        double aw = 0.0;
        lsdcore::region_grow(static_cast<int>(s % X), static_cast<int>(s / X), ang, want.data(), &nw, &aw, used, prec);
        if (nw != 1) finding("a lone seed grows", static_cast<int>(s), nw, prec);
      }
    }
  }
  lsdcore::free_image_char(used);
  lsdcore::free_image_double(ang);
  lsdcore::free_image_double(mod);
  std::free(mem);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzing::input in(data, size);
  const int X = 1 + in.byte() % 64;
  const int Y = 1 + in.byte() % 64;
  const std::uint8_t flags = in.byte();
  const bool want_region = flags & 1;
  const bool raw_pixels = flags & 2;

  const double scale = in.choose_double(0.8, special_params);
  const double sigma_scale = in.choose_double(0.6, special_params);
  const double quant = in.choose_double(2.0, special_params);
  const double ang_th = in.choose_double(22.5, special_params);
  const double log_eps = in.choose_double(0.0, special_params);
  const double density_th = in.choose_double(0.7, special_params);
  std::int32_t n_bins = in.choose_int(1024, special_bins);
  if (n_bins > max_bins) n_bins = 1 + n_bins % max_bins;

  if (too_costly(X, Y, scale, sigma_scale)) return -1;

  std::vector<double> given;
  while (in.remaining() > 0 && given.size() < static_cast<std::size_t>(X) * Y) {
    if (raw_pixels) {
      given.push_back(in.raw_double());
    } else {
      const std::uint8_t b = in.byte();
      given.push_back(b < 224 ? static_cast<double>(b) : special_pixels[b - 224]);
    }
  }
  std::vector<double> img(static_cast<std::size_t>(X) * Y, 0.0);
  if (!given.empty())
    for (std::size_t i = 0; i < img.size(); i++) img[i] = given[i % given.size()];
  const std::vector<double> original = img;

  /* The same detection on one thread and on three must agree bit for bit
   * (the detector splits its passes between LSD_THREADS threads). */
  const detection one = detect(img, X, Y, scale, sigma_scale, quant, ang_th, log_eps, density_th, n_bins,
                               want_region, "1");
  for (std::size_t i = 0; i < img.size(); i++)
    if (std::memcmp(&img[i], &original[i], sizeof(double)) != 0) finding("input image was written to");
  const detection three = detect(img, X, Y, scale, sigma_scale, quant, ang_th, log_eps, density_th, n_bins,
                                 want_region, "3");
  if (one.refused != three.refused || one.message != three.message)
    finding("one thread and three disagree on refusing");
  if (one.records.size() != three.records.size() ||
      (!one.records.empty() &&
       std::memcmp(one.records.data(), three.records.data(), one.records.size() * sizeof(double)) != 0) ||
      one.labels != three.labels || one.reg_x != three.reg_x || one.reg_y != three.reg_y)
    finding("one thread and three give different detections");
  check_growth(img, X, Y, ang_th);
  if (one.refused) return 0;

  const int n_out = one.n;
  const double *out = one.records.data();
  const int *labels = one.labels.data();
  const int reg_x = one.reg_x, reg_y = one.reg_y;
  if (n_out < 0) finding("negative record count", n_out);
  /* size of the analysed image, the frame of the records before the shift
   * and the division by scale */
  const double ax = scale == 1.0 ? X : std::ceil(X * scale);
  const double ay = scale == 1.0 ? Y : std::ceil(Y * scale);
  for (int i = 0; i < n_out; i++) {
    const double *r = out + 7 * static_cast<std::size_t>(i);
    for (int k = 0; k < 7; k++)
      if (!std::isfinite(r[k])) finding("non-finite field", i, k, r[k]);
    const double width = r[4] * (scale == 1.0 ? 1.0 : scale);
    if (!(width >= 0.5 * (1.0 - 1e-12))) finding("rectangle narrower than half a pixel", i, 4, r[4]);
    /* end points lie on the rectangle's axis, within its width (and the
     * improvement's side moves) of a region pixel */
    const double margin = width + 2.0;
    for (int k = 0; k < 4; k++) {
      const double v = r[k] * (scale == 1.0 ? 1.0 : scale) - 0.5;
      const double side = (k % 2 == 0) ? ax : ay;
      if (!(v >= -margin && v <= side - 1.0 + margin)) finding("end point outside the image", i, k, r[k]);
    }
    if (!(r[5] > 0.0 && r[5] < 1.0)) finding("precision outside (0,1)", i, 5, r[5]);
    if (!(r[6] > log_eps)) finding("accepted record not above log_eps", i, 6, r[6]);
  }
  if (want_region) {
    if (reg_x != ax || reg_y != ay) finding("label image of the wrong size", reg_x, reg_y);
    std::vector<int> seen(static_cast<std::size_t>(n_out) + 1, 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(reg_x) * reg_y; i++) {
      if (labels[i] < 0 || labels[i] > n_out) finding("label out of range", labels[i]);
      seen[labels[i]] = 1;
    }
    for (int k = 1; k <= n_out; k++)
      if (!seen[k]) finding("record without labelled pixels", k);
  }
  return 0;
}
