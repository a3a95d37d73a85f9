/*
 * lsd.cpp - a contrario line segment detection.
 *
 * The detector computes a 2x2 gradient of the (optionally Gaussian
 * sub-sampled) image, grows regions of connected pixels that share a
 * level-line orientation up to a tolerance, approximates each region by an
 * oriented rectangle and keeps the rectangle when its number of false alarms
 * is small enough.
 *
 * Every floating-point operation below is written in the order that fixes
 * its result to the last bit: sums accumulate in the stated visiting order,
 * products and quotients are grouped as written, and the build never
 * contracts a*b+c into a fused multiply-add.  Reordering any of them changes
 * the detections.
 *
 * Failures throw lsd_error.  Every function releases what it allocated
 * before the exception leaves it (owners below), so a failed detection
 * leaks nothing; the C entry points at the end turn the exception into the
 * documented "LSD Error: ..." line and exit status 1.
 */
#include "lsd.h"
#include "lsd_detail.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace lsdcore {

namespace {

constexpr double M_PI_D = 3.141592653589793;
/* 3pi/2 and 2pi rounded to eleven decimals; the angle folds use these
 * values, not the doubles nearest to 3pi/2 and 2pi. */
constexpr double M_3_2_PI = 4.71238898038;
constexpr double M_2__PI = 6.28318530718;
/* log10(11), correctly rounded (what compilers fold log10(11.0) to; the
 * run-time libm value is one ulp lower). */
constexpr double LOG10_11 = 1.0413926851582251;
/* sqrt(6 ln 10): a Gaussian falls to 1/1000 at this many sigmas. */
constexpr double GAUSS_REACH = 3.7169221888498387;
constexpr double LN_10 = 2.302585092994046;
/* 100 times the machine epsilon 2^-52 */
constexpr double RELATIVE_TOLERANCE = 2.220446049250313e-14;

/* The longest half-kernel the sub-sampler accepts.  A Gaussian wider than
 * a million pixels has no use on any image that fits in memory, and an
 * unbounded one (an infinite or absurd sigma_scale) would exhaust memory
 * or time instead of failing. */
constexpr double MAX_KERNEL_HALF = 1048576.0;

/* Corners farther out than this are outside any image the detector can
 * hold; a rectangle reaching there (only non-finite or overflowing
 * geometry does) is scanned as empty, which is also what scanning it
 * would give once positions outside the image are skipped. */
constexpr double MAX_SCAN_COORD = 1073741824.0; /* 2^30 */

/* Owners used on the error paths: each releases its object without the
 * argument checks of the free_* functions, which must not throw here. */
struct heap_deleter {
  void operator()(void *p) const { std::free(p); }
};
struct image_double_deleter {
  void operator()(image_double_s *i) const {
    std::free(i->data);
    std::free(i);
  }
};
struct image_char_deleter {
  void operator()(image_char_s *i) const {
    std::free(i->data);
    std::free(i);
  }
};
struct image_int_deleter {
  void operator()(image_int_s *i) const {
    std::free(i->data);
    std::free(i);
  }
};
struct ntuple_deleter {
  void operator()(ntuple_list_s *l) const {
    std::free(l->values);
    std::free(l);
  }
};
using image_double_owner = std::unique_ptr<image_double_s, image_double_deleter>;
using image_char_owner = std::unique_ptr<image_char_s, image_char_deleter>;
using image_int_owner = std::unique_ptr<image_int_s, image_int_deleter>;
using ntuple_owner = std::unique_ptr<ntuple_list_s, ntuple_deleter>;
template <class T> using heap_owner = std::unique_ptr<T, heap_deleter>;

/* Pixel count of an image whose sizes passed the constructors' checks. */
inline size_t pixels(unsigned int xsize, unsigned int ysize) {
  return static_cast<size_t>(xsize) * static_cast<size_t>(ysize);
}

} // namespace

/* ================================================================== */
/* Threads                                                             */

/* LSD_THREADS=n (n >= 1) fixes the number of threads of a detection;
 * without it, or with anything else, every core the system reports is
 * used.  Threads only ever share out work whose items are independent
 * (pixels of the sub-sampling and gradient passes, columns of the
 * ordering), so the results are the same for any number of them. */
unsigned int thread_count() {
  const char *s = std::getenv("LSD_THREADS");
  if (s && *s) {
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end && *end == '\0' && v >= 1) return static_cast<unsigned int>(std::min(v, 1024L));
  }
  unsigned int h = std::thread::hardware_concurrency();
  return h ? h : 1;
}

namespace {

/* Runs f(begin, end) on consecutive parts of [0, n), in up to `threads`
 * threads, each part holding at least `min_part` items; the calling
 * thread takes the first part.  f must not throw.  A thread that cannot
 * be started leaves its part to the calling thread. */
template <class F> void parallel_for(unsigned int threads, size_t n, size_t min_part, F f) {
  size_t parts = std::min<size_t>(threads, min_part ? n / min_part : n);
  if (parts <= 1) {
    f(size_t(0), n);
    return;
  }
  const size_t chunk = (n + parts - 1) / parts;
  std::vector<std::thread> pool;
  std::vector<std::pair<size_t, size_t>> left;
  pool.reserve(parts - 1);
  left.reserve(parts - 1);
  for (size_t t = 1; t < parts; t++) {
    const size_t b = t * chunk, e = std::min(n, b + chunk);
    if (b >= e) break;
    try {
      pool.emplace_back([&f, b, e] { f(b, e); });
    } catch (const std::system_error &) {
      left.emplace_back(b, e);
    }
  }
  f(size_t(0), std::min(n, chunk));
  for (const auto &part : left) f(part.first, part.second);
  for (std::thread &th : pool) th.join();
}

/* Smallest share of a pass worth a thread of its own, in pixels. */
constexpr size_t MIN_PIXELS_PER_THREAD = 1 << 15;

} // namespace

/* ================================================================== */
/* Errors                                                              */

void error(const char *msg) { throw lsd_error(msg); }

/* ================================================================== */
/* Lists                                                               */

ntuple_list new_ntuple_list(unsigned int dim) {
  if (dim == 0) error("new_ntuple_list: 'dim' must be positive.");

  ntuple_owner n_tuple(static_cast<ntuple_list>(std::malloc(sizeof(ntuple_list_s))));
  if (!n_tuple) error("not enough memory.");
  n_tuple->size = 0;
  n_tuple->max_size = 1;
  n_tuple->dim = dim;
  n_tuple->values = static_cast<double *>(std::malloc(static_cast<size_t>(dim) * sizeof(double)));
  if (!n_tuple->values) error("not enough memory.");
  return n_tuple.release();
}

void enlarge_ntuple_list(ntuple_list n_tuple) {
  if (!n_tuple || !n_tuple->values || n_tuple->max_size == 0)
    error("enlarge_ntuple_list: invalid n-tuple.");

  /* The list counts its doubles in 32 bits: refuse to grow beyond that
   * rather than wrap the count and write past the array. */
  unsigned long long new_max = 2ULL * n_tuple->max_size;
  if (new_max * n_tuple->dim > UINT_MAX) error("not enough memory.");
  void *p = std::realloc(n_tuple->values, static_cast<size_t>(new_max * n_tuple->dim) * sizeof(double));
  if (!p) error("not enough memory."); /* the list keeps its old array */
  n_tuple->values = static_cast<double *>(p);
  n_tuple->max_size = static_cast<unsigned int>(new_max);
}

void free_ntuple_list(ntuple_list in) {
  if (!in || !in->values) error("free_ntuple_list: invalid n-tuple input.");
  std::free(in->values);
  std::free(in);
}

void add_7tuple(ntuple_list out, double v1, double v2, double v3, double v4,
                double v5, double v6, double v7) {
  if (!out) error("add_7tuple: invalid n-tuple input.");
  if (out->dim != 7) error("add_7tuple: the n-tuple must be a 7-tuple.");
  if (out->size == out->max_size) enlarge_ntuple_list(out);
  if (!out->values) error("add_7tuple: invalid n-tuple input.");

  double *t = out->values + static_cast<size_t>(out->size) * 7;
  t[0] = v1;
  t[1] = v2;
  t[2] = v3;
  t[3] = v4;
  t[4] = v5;
  t[5] = v6;
  t[6] = v7;
  out->size++;
}

/* ================================================================== */
/* Images                                                              */

namespace {

/* Shared steps of the three image constructors. */
template <class Image, class Pixel>
Image *new_image(unsigned int xsize, unsigned int ysize, const char *size_msg) {
  /* A pixel count that does not fit the 32-bit model is as invalid as a
   * zero side: indices would wrap around a too small array. */
  if (xsize == 0 || ysize == 0 || pixels(xsize, ysize) > UINT_MAX) error(size_msg);

  std::unique_ptr<Image, heap_deleter> image(static_cast<Image *>(std::malloc(sizeof(Image))));
  if (!image) error("not enough memory.");
  image->data = static_cast<Pixel *>(std::calloc(pixels(xsize, ysize), sizeof(Pixel)));
  if (!image->data) error("not enough memory.");
  image->xsize = xsize;
  image->ysize = ysize;
  return image.release();
}

} // namespace

image_char new_image_char(unsigned int xsize, unsigned int ysize) {
  return new_image<image_char_s, unsigned char>(xsize, ysize, "new_image_char: invalid image size.");
}

image_char new_image_char_ini(unsigned int xsize, unsigned int ysize, unsigned char fill_value) {
  image_char image = new_image_char(xsize, ysize);
  std::memset(image->data, fill_value, pixels(xsize, ysize));
  return image;
}

void free_image_char(image_char i) {
  if (!i || !i->data) error("free_image_char: invalid input image.");
  std::free(i->data);
  std::free(i);
}

image_int new_image_int(unsigned int xsize, unsigned int ysize) {
  return new_image<image_int_s, int>(xsize, ysize, "new_image_int: invalid image size.");
}

image_double new_image_double(unsigned int xsize, unsigned int ysize) {
  return new_image<image_double_s, double>(xsize, ysize, "new_image_double: invalid image size.");
}

image_double new_image_double_ptr(unsigned int xsize, unsigned int ysize, double *data) {
  if (xsize == 0 || ysize == 0) error("new_image_double_ptr: invalid image size.");
  if (!data) error("new_image_double_ptr: NULL data pointer.");

  image_double image = static_cast<image_double>(std::malloc(sizeof(image_double_s)));
  if (!image) error("not enough memory.");
  image->xsize = xsize;
  image->ysize = ysize;
  image->data = data;
  return image;
}

void free_image_double(image_double i) {
  if (!i || !i->data) error("free_image_double: invalid input image.");
  std::free(i->data);
  std::free(i);
}

int double_equal(double a, double b) {
  if (a == b) return 1;

  double abs_diff = std::fabs(a - b);
  double aa = std::fabs(a);
  double bb = std::fabs(b);
  double abs_max = aa > bb ? aa : bb;
  if (abs_max < DBL_MIN) abs_max = DBL_MIN;
  return (abs_diff / abs_max) <= RELATIVE_TOLERANCE;
}

/* ================================================================== */
/* Gaussian sub-sampling                                               */

void gaussian_kernel(ntuple_list kernel, double sigma, double mean) {
  if (!kernel || !kernel->values) error("gaussian_kernel: invalid n-tuple 'kernel'.");
  if (sigma <= 0.0) error("gaussian_kernel: 'sigma' must be positive.");

  if (kernel->max_size < 1) enlarge_ntuple_list(kernel);
  kernel->size = 1;
  double sum = 0.0;
  for (unsigned int i = 0; i < kernel->dim; i++) {
    double val = (static_cast<double>(i) - mean) / sigma;
    kernel->values[i] = std::exp(-0.5 * val * val);
    sum += kernel->values[i];
  }
  if (sum >= 0.0)
    for (unsigned int i = 0; i < kernel->dim; i++) kernel->values[i] /= sum;
}

namespace {

/* Mirror reflection that repeats the edge pixel, for a side of length
 * `side` (period 2 * side).  Computed in 64 bits with a remainder instead
 * of repeated steps: the same index, without overflow or long loops when
 * the kernel is much longer than the side. */
inline long long reflect(long long j, long long side) {
  long long period = 2 * side;
  j %= period;
  if (j < 0) j += period;
  if (j >= side) j = period - 1 - j;
  return j;
}

/* The taps of every output column (or row) of one pass, and the source
 * index each tap reads: kernel i of output o is taps[o * n + i] and reads
 * source index index[o * n + i].  The kernel of each output is computed by
 * gaussian_kernel exactly as it would be inside the pass. */
struct pass_kernels {
  std::vector<double> taps;
  std::vector<unsigned int> index;
};

void make_pass_kernels(pass_kernels &pk, ntuple_list kernel, unsigned int outputs,
                       unsigned int side, double scale, double sigma, unsigned int h) {
  const unsigned int n = kernel->dim;
  pk.taps.resize(static_cast<size_t>(outputs) * n);
  pk.index.resize(static_cast<size_t>(outputs) * n);
  for (unsigned int o = 0; o < outputs; o++) {
    double oo = static_cast<double>(o) / scale;
    /* nearest source pixel; a position half-way goes to the higher one */
    int oc = static_cast<int>(std::floor(oo + 0.5));
    gaussian_kernel(kernel, sigma, static_cast<double>(h) + oo - static_cast<double>(oc));
    for (unsigned int i = 0; i < n; i++) {
      long long j = static_cast<long long>(oc) - static_cast<long long>(h) + i;
      pk.taps[static_cast<size_t>(o) * n + i] = kernel->values[i];
      pk.index[static_cast<size_t>(o) * n + i] = static_cast<unsigned int>(reflect(j, side));
    }
  }
}

} // namespace

image_double gaussian_sampler(image_double in, double scale, double sigma_scale) {
  if (!in || !in->data || in->xsize == 0 || in->ysize == 0) error("gaussian_sampler: invalid image.");
  /* written so that a NaN is refused too: it would reach the size
   * computation below */
  if (!(scale > 0.0)) error("gaussian_sampler: 'scale' must be positive.");
  if (!(sigma_scale > 0.0)) error("gaussian_sampler: 'sigma_scale' must be positive.");
  if (static_cast<double>(in->xsize) * scale > 4294967295.0 ||
      static_cast<double>(in->ysize) * scale > 4294967295.0)
    error("gaussian_sampler: the output image size exceeds the handled size.");

  const unsigned int N = static_cast<unsigned int>(std::ceil(static_cast<double>(in->xsize) * scale));
  const unsigned int M = static_cast<unsigned int>(std::ceil(static_cast<double>(in->ysize) * scale));
  /* both images must also fit the 32-bit pixel count */
  if (pixels(N, M) > UINT_MAX || pixels(N, in->ysize) > UINT_MAX)
    error("gaussian_sampler: the output image size exceeds the handled size.");

  image_double_owner aux(new_image_double(N, in->ysize));
  image_double_owner out(new_image_double(N, M));

  /* sigma in source pixels: shrinking widens the filter */
  const double sigma = scale < 1.0 ? sigma_scale / scale : sigma_scale;
  const double reach = std::ceil(sigma * GAUSS_REACH);
  if (!(reach <= MAX_KERNEL_HALF))
    error("gaussian_sampler: the Gaussian kernel size exceeds the handled size.");
  const unsigned int h = static_cast<unsigned int>(reach);
  const unsigned int n = 1 + 2 * h;
  ntuple_owner kernel(new_ntuple_list(n));

  const unsigned int X = in->xsize, Y = in->ysize;
  const unsigned int threads = thread_count();
  pass_kernels pk;

  /* First pass, along x, into the intermediate image (N x Y).  Each output
   * pixel's sum runs over its taps in increasing order, as a direct
   * implementation would; the loops over pixels are only arranged to read
   * the images row by row, four outputs at a time so that their four
   * independent sums overlap, and rows are shared out between threads. */
  make_pass_kernels(pk, kernel.get(), N, X, scale, sigma, h);
  const double *all_taps = pk.taps.data();
  const unsigned int *all_idx = pk.index.data();
  const double *src_img = in->data;
  double *aux_img = aux->data;
  parallel_for(threads, Y, MIN_PIXELS_PER_THREAD / (static_cast<size_t>(N) * n + 1) + 1, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; y++) {
      const double *row = src_img + pixels(X, static_cast<unsigned int>(y));
      double *dst = aux_img + pixels(N, static_cast<unsigned int>(y));
      unsigned int x = 0;
      for (; x + 4 <= N; x += 4) {
        const double *t0 = all_taps + static_cast<size_t>(x) * n;
        const unsigned int *i0 = all_idx + static_cast<size_t>(x) * n;
        const double *t1 = t0 + n, *t2 = t1 + n, *t3 = t2 + n;
        const unsigned int *i1 = i0 + n, *i2 = i1 + n, *i3 = i2 + n;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (unsigned int i = 0; i < n; i++) {
          s0 += row[i0[i]] * t0[i];
          s1 += row[i1[i]] * t1[i];
          s2 += row[i2[i]] * t2[i];
          s3 += row[i3[i]] * t3[i];
        }
        dst[x] = s0;
        dst[x + 1] = s1;
        dst[x + 2] = s2;
        dst[x + 3] = s3;
      }
      for (; x < N; x++) {
        const double *taps = all_taps + static_cast<size_t>(x) * n;
        const unsigned int *idx = all_idx + static_cast<size_t>(x) * n;
        double sum = 0.0;
        for (unsigned int i = 0; i < n; i++) sum += row[idx[i]] * taps[i];
        dst[x] = sum;
      }
    }
  });

  /* Second pass, along y, into the output (N x M); the intermediate image
   * has the input's height, against which rows are reflected.  Every
   * output pixel's sum again runs over its taps in increasing order. */
  make_pass_kernels(pk, kernel.get(), M, Y, scale, sigma, h);
  all_taps = pk.taps.data();
  all_idx = pk.index.data();
  double *out_img = out->data;
  parallel_for(threads, M, MIN_PIXELS_PER_THREAD / (static_cast<size_t>(N) * n + 1) + 1, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; y++) {
      const double *taps = all_taps + y * n;
      const unsigned int *idx = all_idx + y * n;
      double *acc = out_img + pixels(N, static_cast<unsigned int>(y));
      for (unsigned int x = 0; x < N; x++) acc[x] = 0.0;
      for (unsigned int i = 0; i < n; i++) {
        const double *src = aux_img + pixels(N, idx[i]);
        const double t = taps[i];
        for (unsigned int x = 0; x < N; x++) acc[x] += src[x] * t;
      }
    }
  });

  return out.release();
}

/* ================================================================== */
/* Gradient and pseudo-ordering                                        */

image_double ll_angle(image_double in, double threshold, coord_list **list_p,
                      void **mem_p, image_double *modgrad, unsigned int n_bins) {
  if (!in || !in->data || in->xsize == 0 || in->ysize == 0) error("ll_angle: invalid image.");
  if (threshold < 0.0) error("ll_angle: 'threshold' must be positive.");
  if (!list_p) error("ll_angle: NULL pointer 'list_p'.");
  if (!mem_p) error("ll_angle: NULL pointer 'mem_p'.");
  if (!modgrad) error("ll_angle: NULL pointer 'modgrad'.");
  if (n_bins == 0) error("ll_angle: 'n_bins' must be positive.");

  const unsigned int p = in->xsize, q = in->ysize;

  image_double_owner g(new_image_double(p, q));
  image_double_owner mg(new_image_double(p, q));
  heap_owner<coord_list> list(static_cast<coord_list *>(std::calloc(pixels(p, q), sizeof(coord_list))));
  heap_owner<coord_list *> range_l_s(static_cast<coord_list **>(std::calloc(n_bins, sizeof(coord_list *))));
  heap_owner<coord_list *> range_l_e(static_cast<coord_list **>(std::calloc(n_bins, sizeof(coord_list *))));
  if (!list || !range_l_s || !range_l_e) error("not enough memory.");

  double *angles = g->data;
  double *mod = mg->data;

  /* the last row and the last column have no 2x2 neighbourhood */
  for (unsigned int x = 0; x < p; x++) angles[pixels(p, q - 1) + x] = NOTDEF;
  for (unsigned int y = 0; y < q; y++) angles[pixels(p, y) + p - 1] = NOTDEF;

  /* Gradient.  Each pixel is independent of the others and the maximum
   * does not depend on the order, so the image is read row by row. */
  double max_grad = 0.0;
  for (unsigned int y = 0; y + 1 < q; y++) {
    const double *r0 = in->data + pixels(p, y);
    const double *r1 = r0 + p;
    for (unsigned int x = 0; x + 1 < p; x++) {
      double com1 = r1[x + 1] - r0[x];
      double com2 = r0[x + 1] - r1[x];
      double gx = com1 + com2;
      double gy = com1 - com2;
      double norm = std::sqrt((gx * gx + gy * gy) * 0.25);
      size_t adr = pixels(p, y) + x;
      mod[adr] = norm;
      if (norm <= threshold) {
        angles[adr] = NOTDEF;
      } else {
        angles[adr] = std::atan2(gx, -gy);
        if (norm > max_grad) max_grad = norm;
      }
    }
  }

  /* Pseudo-ordering by bucket sort, visiting x in the outer loop and y in
   * the inner one; within a bin the nodes keep that order. */
  const double bins = static_cast<double>(n_bins);
  coord_list *node = list.get();
  for (unsigned int x = 0; x + 1 < p; x++)
    for (unsigned int y = 0; y + 1 < q; y++) {
      double v = bins * mod[pixels(p, y) + x] / max_grad;
      unsigned int i;
      if (!std::isfinite(v)) i = 0;             /* zero maximum or NaN magnitude */
      else if (v >= bins) i = n_bins - 1;       /* the maximum itself */
      else i = static_cast<unsigned int>(v);

      node->x = static_cast<int>(x);
      node->y = static_cast<int>(y);
      node->next = nullptr;
      if (!range_l_e.get()[i]) {
        range_l_s.get()[i] = range_l_e.get()[i] = node;
      } else {
        range_l_e.get()[i]->next = node;
        range_l_e.get()[i] = node;
      }
      ++node;
    }

  /* chain the bins from the highest magnitudes to the lowest */
  unsigned int i = n_bins - 1;
  for (; i > 0 && !range_l_s.get()[i]; i--) {
  }
  coord_list *head = range_l_s.get()[i];
  coord_list *tail = range_l_e.get()[i];
  if (head)
    while (i > 0) {
      --i;
      if (range_l_s.get()[i]) {
        tail->next = range_l_s.get()[i];
        tail = range_l_e.get()[i];
      }
    }

  *list_p = head;
  *mem_p = list.release();
  *modgrad = mg.release();
  return g.release();
}

/* ================================================================== */
/* Region growing                                                      */

int isaligned(int x, int y, image_double angles, double theta, double prec) {
  if (!angles || !angles->data) error("isaligned: invalid image 'angles'.");
  if (x < 0 || y < 0 || x >= static_cast<int>(angles->xsize) || y >= static_cast<int>(angles->ysize))
    error("isaligned: (x,y) out of the image.");
  if (prec < 0.0) error("isaligned: 'prec' must be positive.");

  double a = angles->data[static_cast<size_t>(x) + static_cast<size_t>(y) * angles->xsize];
  if (a == NOTDEF) return 0;

  theta -= a;
  if (theta < 0.0) theta = -theta;
  if (theta > M_3_2_PI) {
    theta -= M_2__PI;
    if (theta < 0.0) theta = -theta;
  }
  return theta <= prec;
}

double angle_diff_signed(double a, double b) {
  a -= b;
  while (a <= -M_PI_D) a += M_2__PI;
  while (a > M_PI_D) a -= M_2__PI;
  return a;
}

double angle_diff(double a, double b) {
  a = angle_diff_signed(a, b);
  if (a < 0.0) a = -a;
  return a;
}

void region_grow(int x, int y, image_double angles, point *reg, int *reg_size,
                 double *reg_angle, image_char used, double prec) {
  if (!angles) error("region_grow: invalid image 'angles'.");
  if (x < 0 || y < 0 || x >= static_cast<int>(angles->xsize) || y >= static_cast<int>(angles->ysize))
    error("region_grow: (x,y) out of the image.");
  if (!angles->data) error("region_grow: invalid image 'angles'.");
  if (!reg) error("region_grow: invalid 'reg'.");
  if (!reg_size) error("region_grow: invalid pointer 'reg_size'.");
  if (!reg_angle) error("region_grow: invalid pointer 'reg_angle'.");
  if (!used || !used->data) error("region_grow: invalid image 'used'.");

  const size_t ux = used->xsize;
  const int uxs = static_cast<int>(used->xsize), uys = static_cast<int>(used->ysize);

  *reg_size = 1;
  reg[0].x = x;
  reg[0].y = y;
  *reg_angle = angles->data[static_cast<size_t>(x) + static_cast<size_t>(y) * angles->xsize];
  double sumdx = std::cos(*reg_angle);
  double sumdy = std::sin(*reg_angle);
  used->data[static_cast<size_t>(x) + static_cast<size_t>(y) * ux] = USED;

  for (int i = 0; i < *reg_size; i++)
    for (int xx = reg[i].x - 1; xx <= reg[i].x + 1; xx++)
      for (int yy = reg[i].y - 1; yy <= reg[i].y + 1; yy++)
        if (xx >= 0 && yy >= 0 && xx < uxs && yy < uys &&
            used->data[static_cast<size_t>(xx) + static_cast<size_t>(yy) * ux] != USED &&
            isaligned(xx, yy, angles, *reg_angle, prec)) {
          used->data[static_cast<size_t>(xx) + static_cast<size_t>(yy) * ux] = USED;
          reg[*reg_size].x = xx;
          reg[*reg_size].y = yy;
          ++(*reg_size);

          double a = angles->data[static_cast<size_t>(xx) + static_cast<size_t>(yy) * angles->xsize];
          sumdx += std::cos(a);
          sumdy += std::sin(a);
          *reg_angle = std::atan2(sumdy, sumdx);
        }
}

/* ================================================================== */
/* Region to rectangle                                                 */

double get_theta(point *reg, int reg_size, double x, double y,
                 image_double modgrad, double reg_angle, double prec) {
  if (!reg) error("get_theta: invalid region.");
  if (reg_size <= 1) error("get_theta: region size <= 1.");
  if (!modgrad || !modgrad->data) error("get_theta: invalid 'modgrad'.");
  if (prec < 0.0) error("get_theta: 'prec' must be positive.");

  /* inertia matrix; note that Ixx sums the y deviations and Iyy the x
   * deviations */
  double Ixx = 0.0, Iyy = 0.0, Ixy = 0.0;
  for (int i = 0; i < reg_size; i++) {
    double weight = modgrad->data[static_cast<size_t>(reg[i].x) + static_cast<size_t>(reg[i].y) * modgrad->xsize];
    Ixx += (static_cast<double>(reg[i].y) - y) * (static_cast<double>(reg[i].y) - y) * weight;
    Iyy += (static_cast<double>(reg[i].x) - x) * (static_cast<double>(reg[i].x) - x) * weight;
    Ixy -= (static_cast<double>(reg[i].x) - x) * (static_cast<double>(reg[i].y) - y) * weight;
  }
  if (double_equal(Ixx, 0.0) && double_equal(Iyy, 0.0) && double_equal(Ixy, 0.0))
    error("get_theta: null inertia matrix.");

  /* smaller eigenvalue and the direction of its eigenvector */
  double lambda = 0.5 * (Ixx + Iyy - std::sqrt((Ixx - Iyy) * (Ixx - Iyy) + 4.0 * Ixy * Ixy));
  double theta = std::fabs(Ixx) > std::fabs(Iyy) ? std::atan2(lambda - Ixx, Ixy)
                                                 : std::atan2(Ixy, lambda - Iyy);

  /* point the axis the way of the region angle */
  if (angle_diff(theta, reg_angle) > prec) theta += M_PI_D;
  return theta;
}

void region2rect(point *reg, int reg_size, image_double modgrad,
                 double reg_angle, double prec, double p, rect *rec) {
  if (!reg) error("region2rect: invalid region.");
  if (reg_size <= 1) error("region2rect: region size <= 1.");
  if (!modgrad || !modgrad->data) error("region2rect: invalid image 'modgrad'.");
  if (!rec) error("region2rect: invalid 'rec'.");

  /* centre of mass, weighted by the gradient magnitude */
  double x = 0.0, y = 0.0, sum = 0.0;
  for (int i = 0; i < reg_size; i++) {
    double weight = modgrad->data[static_cast<size_t>(reg[i].x) + static_cast<size_t>(reg[i].y) * modgrad->xsize];
    x += static_cast<double>(reg[i].x) * weight;
    y += static_cast<double>(reg[i].y) * weight;
    sum += weight;
  }
  if (sum <= 0.0) error("region2rect: weights sum equal to zero.");
  x /= sum;
  y /= sum;

  double theta = get_theta(reg, reg_size, x, y, modgrad, reg_angle, prec);
  double dx = std::cos(theta);
  double dy = std::sin(theta);

  /* extents along and across the direction, from the centre */
  double l_min = 0.0, l_max = 0.0, w_min = 0.0, w_max = 0.0;
  for (int i = 0; i < reg_size; i++) {
    double l = (static_cast<double>(reg[i].x) - x) * dx + (static_cast<double>(reg[i].y) - y) * dy;
    double w = (static_cast<double>(reg[i].y) - y) * dx - (static_cast<double>(reg[i].x) - x) * dy;
    if (l > l_max) l_max = l;
    if (l < l_min) l_min = l;
    if (w > w_max) w_max = w;
    if (w < w_min) w_min = w;
  }

  rec->x1 = x + l_min * dx;
  rec->y1 = y + l_min * dy;
  rec->x2 = x + l_max * dx;
  rec->y2 = y + l_max * dy;
  rec->width = w_max - w_min;
  rec->x = x;
  rec->y = y;
  rec->theta = theta;
  rec->dx = dx;
  rec->dy = dy;
  rec->prec = prec;
  rec->p = p;

  /* at least one pixel wide */
  if (rec->width < 1.0) rec->width = 1.0;
}

/* ================================================================== */
/* Rectangle scan iterator                                             */

double inter_low(double x, double x1, double y1, double x2, double y2) {
  if (x1 > x2 || x < x1 || x > x2)
    error("inter_low: unsuitable input, 'x1>x2' or 'x<x1' or 'x>x2'.");
  if (double_equal(x1, x2)) return y2 < y1 ? y2 : y1; /* side parallel to y */
  return y1 + ((x - x1) * (y2 - y1)) / (x2 - x1);
}

double inter_hi(double x, double x1, double y1, double x2, double y2) {
  if (x1 > x2 || x < x1 || x > x2)
    error("inter_hi: unsuitable input, 'x1>x2' or 'x<x1' or 'x>x2'.");
  if (double_equal(x1, x2)) return y2 > y1 ? y2 : y1; /* side parallel to y */
  return y1 + ((x - x1) * (y2 - y1)) / (x2 - x1);
}

void ri_del(rect_iter *iter) { std::free(iter); }

int ri_end(const rect_iter *i) {
  if (!i) error("ri_end: NULL iterator.");
  return static_cast<double>(i->x) > i->vx[2];
}

void ri_inc(rect_iter *i) {
  if (!i) error("ri_inc: NULL iterator.");

  if (!ri_end(i)) i->y++;

  while (static_cast<double>(i->y) > i->ye && !ri_end(i)) {
    i->x++;
    if (ri_end(i)) return;

    const double xd = static_cast<double>(i->x);
    if (xd < i->vx[3])
      i->ys = inter_low(xd, i->vx[0], i->vy[0], i->vx[3], i->vy[3]);
    else
      i->ys = inter_low(xd, i->vx[3], i->vy[3], i->vx[2], i->vy[2]);

    if (xd < i->vx[1])
      i->ye = inter_hi(xd, i->vx[0], i->vy[0], i->vx[1], i->vy[1]);
    else
      i->ye = inter_hi(xd, i->vx[1], i->vy[1], i->vx[2], i->vy[2]);

    i->y = static_cast<int>(std::ceil(i->ys));
  }
}

rect_iter *ri_ini(const rect *r) {
  if (!r) error("ri_ini: invalid rectangle.");

  rect_iter *i = static_cast<rect_iter *>(std::malloc(sizeof(rect_iter)));
  if (!i) error("ri_ini: Not enough memory.");
  heap_owner<rect_iter> guard(i);

  /* the four corners, in order along the border */
  const double hx = r->width * r->dy * 0.5;
  const double hy = r->width * r->dx * 0.5;
  double vx[4], vy[4];
  vx[0] = r->x1 - hx;
  vy[0] = r->y1 + hy;
  vx[1] = r->x2 - hx;
  vy[1] = r->y2 + hy;
  vx[2] = r->x2 + hx;
  vy[2] = r->y2 - hy;
  vx[3] = r->x1 + hx;
  vy[3] = r->y1 - hy;

  int offset;
  if (r->x1 < r->x2 && r->y1 <= r->y2) offset = 0;
  else if (r->x1 >= r->x2 && r->y1 < r->y2) offset = 1;
  else if (r->x1 > r->x2 && r->y1 >= r->y2) offset = 2;
  else offset = 3;

  bool scannable = true;
  for (int n = 0; n < 4; n++) {
    i->vx[n] = vx[(offset + n) % 4];
    i->vy[n] = vy[(offset + n) % 4];
    if (!(std::fabs(vx[n]) <= MAX_SCAN_COORD) || !(std::fabs(vy[n]) <= MAX_SCAN_COORD)) scannable = false;
  }

  if (!scannable) {
    /* nothing to scan: the end test holds at once */
    for (int n = 0; n < 4; n++) i->vx[n] = i->vy[n] = 0.0;
    i->x = 1;
    i->y = 0;
    i->ys = i->ye = -DBL_MAX;
    return guard.release();
  }

  /* start one column to the left of the first one, with empty limits, so
   * that the first increment opens the first column */
  i->x = static_cast<int>(std::ceil(i->vx[0])) - 1;
  i->y = static_cast<int>(std::ceil(i->vy[0]));
  i->ys = i->ye = -DBL_MAX;

  ri_inc(i);
  return guard.release();
}

/* ================================================================== */
/* NFA validation                                                      */

double log_gamma_lanczos(double x) {
  static const double q[7] = {75122.6331530, 80916.6278952, 36308.2951477, 8687.24529705,
                              1168.92649479, 83.8676043424, 2.50662827511};
  double a = (x + 0.5) * std::log(x + 5.5) - (x + 5.5);
  double b = 0.0;
  for (int n = 0; n < 7; n++) {
    a -= std::log(x + static_cast<double>(n));
    b += q[n] * std::pow(x, static_cast<double>(n));
  }
  return a + std::log(b);
}

double log_gamma_windschitl(double x) {
  return ((x - 0.5) * std::log(x) + 0.918938533204673 - x) +
         (0.5 * x) * std::log(x * std::sinh(1.0 / x) + 1.0 / (810.0 * std::pow(x, 6.0)));
}

namespace {

inline double log_gamma(double x) { return x > 15.0 ? log_gamma_windschitl(x) : log_gamma_lanczos(x); }

constexpr int TABSIZE = 100000;

/* Reciprocals 1/i for i < TABSIZE.  The table is filled once, on first
 * use, under the guarantee that a function-local static is initialised
 * exactly once even when several threads detect at the same time; every
 * entry equals the quotient computed in its place, so results are the
 * same as computing each on demand. */
const double *reciprocals() {
  static const std::vector<double> table = [] {
    std::vector<double> t(TABSIZE, 0.0);
    for (int i = 2; i < TABSIZE; i++) t[i] = 1.0 / static_cast<double>(i);
    return t;
  }();
  return table.data();
}

} // namespace

double nfa(int n, int k, double p, double logNT) {
  if (n < 0 || k < 0 || k > n || p <= 0.0 || p >= 1.0) error("nfa: wrong n, k or p values.");

  if (n == 0 || k == 0) return -logNT;
  if (n == k) return -logNT - static_cast<double>(n) * std::log10(p);

  const double *inv = reciprocals();
  double p_term = p / (1.0 - p);

  /* first term of the binomial tail, through the Gamma function */
  double log1term = log_gamma(static_cast<double>(n) + 1.0) - log_gamma(static_cast<double>(k) + 1.0) -
                    log_gamma(static_cast<double>(n - k) + 1.0) + static_cast<double>(k) * std::log(p) +
                    static_cast<double>(n - k) * std::log(1.0 - p);
  double term = std::exp(log1term);

  if (double_equal(term, 0.0)) {
    if (static_cast<double>(k) > static_cast<double>(n) * p)
      return -log1term / LN_10 - logNT;
    return -logNT;
  }

  double bin_tail = term;
  double tolerance = 0.1;
  for (int i = k + 1; i <= n; i++) {
    double bin_term = static_cast<double>(n - i + 1) * (i < TABSIZE ? inv[i] : 1.0 / static_cast<double>(i));
    double mult_term = bin_term * p_term;
    term *= mult_term;
    bin_tail += term;
    if (bin_term < 1.0) {
      /* bound on the terms not yet added, from the geometric series */
      double err = term * ((1.0 - std::pow(mult_term, static_cast<double>(n - i + 1))) / (1.0 - mult_term) - 1.0);
      if (err < tolerance * std::fabs(-std::log10(bin_tail) - logNT) * bin_tail) break;
    }
  }
  return -std::log10(bin_tail) - logNT;
}

double rect_nfa(const rect *rec, image_double angles, double logNT) {
  if (!rec) error("rect_nfa: invalid rectangle.");
  if (!angles) error("rect_nfa: invalid 'angles'.");

  int pts = 0, alg = 0;
  heap_owner<rect_iter> i(ri_ini(rec));
  const int xs = static_cast<int>(angles->xsize), ysz = static_cast<int>(angles->ysize);
  for (; !ri_end(i.get()); ri_inc(i.get()))
    if (i->x >= 0 && i->y >= 0 && i->x < xs && i->y < ysz) {
      ++pts;
      if (isaligned(i->x, i->y, angles, rec->theta, rec->prec)) ++alg;
    }
  ri_del(i.release());
  return nfa(pts, alg, rec->p, logNT);
}

/* ================================================================== */
/* Rectangle improvement                                               */

void rect_copy(const rect *in, rect *out) {
  if (!in || !out) error("rect_copy: invalid 'in' or 'out'.");
  out->x1 = in->x1;
  out->y1 = in->y1;
  out->x2 = in->x2;
  out->y2 = in->y2;
  out->width = in->width;
  out->x = in->x;
  out->y = in->y;
  out->theta = in->theta;
  out->dx = in->dx;
  out->dy = in->dy;
  out->prec = in->prec;
  out->p = in->p;
}

double rect_improve(rect *rec, image_double angles, double logNT, double log_eps) {
  const double delta = 0.5;
  const double delta_2 = delta / 2.0;
  rect r;

  double log_nfa = rect_nfa(rec, angles, logNT);
  if (log_nfa > log_eps) return log_nfa;

  auto try_variant = [&](void) {
    double log_nfa_new = rect_nfa(&r, angles, logNT);
    if (log_nfa_new > log_nfa) {
      log_nfa = log_nfa_new;
      rect_copy(&r, rec);
    }
  };

  /* finer precision */
  rect_copy(rec, &r);
  for (int n = 0; n < 5; n++) {
    r.p *= 0.5;
    r.prec = r.p * M_PI_D;
    try_variant();
  }
  if (log_nfa > log_eps) return log_nfa;

  /* narrower */
  rect_copy(rec, &r);
  for (int n = 0; n < 5; n++) {
    if ((r.width - delta) >= 0.5) {
      r.width -= delta;
      try_variant();
    }
  }
  if (log_nfa > log_eps) return log_nfa;

  /* first side inwards */
  rect_copy(rec, &r);
  for (int n = 0; n < 5; n++) {
    if ((r.width - delta) >= 0.5) {
      r.x1 += -r.dy * delta_2;
      r.y1 += r.dx * delta_2;
      r.x2 += -r.dy * delta_2;
      r.y2 += r.dx * delta_2;
      r.width -= delta;
      try_variant();
    }
  }
  if (log_nfa > log_eps) return log_nfa;

  /* second side inwards */
  rect_copy(rec, &r);
  for (int n = 0; n < 5; n++) {
    if ((r.width - delta) >= 0.5) {
      r.x1 += r.dy * delta_2;
      r.y1 -= r.dx * delta_2;
      r.x2 += r.dy * delta_2;
      r.y2 -= r.dx * delta_2;
      r.width -= delta;
      try_variant();
    }
  }
  if (log_nfa > log_eps) return log_nfa;

  /* even finer precision */
  rect_copy(rec, &r);
  for (int n = 0; n < 5; n++) {
    r.p *= 0.5;
    r.prec = r.p * M_PI_D;
    try_variant();
  }
  return log_nfa;
}

/* ================================================================== */
/* Region refinement                                                   */

double dist(double x1, double y1, double x2, double y2) {
  return std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
}

namespace {
inline double region_density(int reg_size, const rect *rec) {
  return static_cast<double>(reg_size) / (dist(rec->x1, rec->y1, rec->x2, rec->y2) * rec->width);
}
inline size_t at(image_char im, const point &pt) {
  return static_cast<size_t>(pt.x) + static_cast<size_t>(pt.y) * im->xsize;
}
inline double angle_at(image_double im, const point &pt) {
  return im->data[static_cast<size_t>(pt.x) + static_cast<size_t>(pt.y) * im->xsize];
}
} // namespace

int reduce_region_radius(point *reg, int *reg_size, image_double modgrad,
                         double reg_angle, double prec, double p, rect *rec,
                         image_char used, image_double angles, double density_th) {
  if (!reg) error("reduce_region_radius: invalid pointer 'reg'.");
  if (!reg_size) error("reduce_region_radius: invalid pointer 'reg_size'.");
  if (prec < 0.0) error("reduce_region_radius: 'prec' must be positive.");
  if (!rec) error("reduce_region_radius: invalid pointer 'rec'.");
  if (!used || !used->data) error("reduce_region_radius: invalid image 'used'.");
  if (!angles || !angles->data) error("reduce_region_radius: invalid image 'angles'.");

  double density = region_density(*reg_size, rec);
  if (density >= density_th) return 1;

  double xc = static_cast<double>(reg[0].x);
  double yc = static_cast<double>(reg[0].y);
  double rad1 = dist(xc, yc, rec->x1, rec->y1);
  double rad2 = dist(xc, yc, rec->x2, rec->y2);
  double rad = rad1 > rad2 ? rad1 : rad2;
  /* A radius that is not finite never shrinks, so the loop below would
   * not end; only overflowing geometry gives one. */
  if (!(rad <= DBL_MAX)) return 0;

  while (density < density_th) {
    rad *= 0.75;

    for (int i = 0; i < *reg_size; i++)
      if (dist(xc, yc, static_cast<double>(reg[i].x), static_cast<double>(reg[i].y)) > rad) {
        used->data[at(used, reg[i])] = NOTUSED;
        reg[i].x = reg[*reg_size - 1].x;
        reg[i].y = reg[*reg_size - 1].y;
        --(*reg_size);
        --i; /* look at the moved pixel again */
      }

    if (*reg_size < 2) return 0;

    region2rect(reg, *reg_size, modgrad, reg_angle, prec, p, rec);
    density = region_density(*reg_size, rec);
  }
  return 1;
}

int refine(point *reg, int *reg_size, image_double modgrad, double reg_angle,
           double prec, double p, rect *rec, image_char used,
           image_double angles, double density_th) {
  if (!reg) error("refine: invalid pointer 'reg'.");
  if (!reg_size) error("refine: invalid pointer 'reg_size'.");
  if (prec < 0.0) error("refine: 'prec' must be positive.");
  if (!rec) error("refine: invalid pointer 'rec'.");
  if (!used || !used->data) error("refine: invalid image 'used'.");
  if (!angles || !angles->data) error("refine: invalid image 'angles'.");

  double density = region_density(*reg_size, rec);
  if (density >= density_th) return 1;

  /* new tolerance from the angles of the pixels near the seed */
  double xc = static_cast<double>(reg[0].x);
  double yc = static_cast<double>(reg[0].y);
  double ang_c = angle_at(angles, reg[0]);
  double sum = 0.0, s_sum = 0.0;
  int n = 0;
  for (int i = 0; i < *reg_size; i++) {
    used->data[at(used, reg[i])] = NOTUSED;
    if (dist(xc, yc, static_cast<double>(reg[i].x), static_cast<double>(reg[i].y)) < rec->width) {
      double ang_d = angle_diff_signed(angle_at(angles, reg[i]), ang_c);
      sum += ang_d;
      s_sum += ang_d * ang_d;
      ++n;
    }
  }
  double mean_angle = sum / static_cast<double>(n);
  double tau = 2.0 * std::sqrt((s_sum - 2.0 * mean_angle * sum) / static_cast<double>(n) + mean_angle * mean_angle);

  region_grow(reg[0].x, reg[0].y, angles, reg, reg_size, &reg_angle, used, tau);

  if (*reg_size < 2) return 0;

  region2rect(reg, *reg_size, modgrad, reg_angle, prec, p, rec);
  density = region_density(*reg_size, rec);

  if (density < density_th)
    return reduce_region_radius(reg, reg_size, modgrad, reg_angle, prec, p, rec, used, angles, density_th);
  return 1;
}

/* ================================================================== */
/* Detection                                                           */

double *line_segment_detection(int *n_out, double *img, int X, int Y,
                               double scale, double sigma_scale, double quant,
                               double ang_th, double log_eps,
                               double density_th, int n_bins, int **reg_img,
                               int *reg_x, int *reg_y) {
  ntuple_owner out(new_ntuple_list(7));

  /* The count is written at the end; without it there is nowhere to say
   * how many records came out. */
  if (!n_out) error("invalid 'n_out' pointer.");
  /* Each test is written so that a NaN fails it, with the message of its
   * own parameter. */
  if (!img || X <= 0 || Y <= 0) error("invalid image input.");
  if (!(scale > 0.0)) error("'scale' value must be positive.");
  if (!(sigma_scale > 0.0)) error("'sigma_scale' value must be positive.");
  if (!(quant >= 0.0)) error("'quant' value must be positive.");
  if (!(ang_th > 0.0 && ang_th < 180.0)) error("'ang_th' value must be in the range (0,180).");
  if (!(density_th >= 0.0 && density_th <= 1.0)) error("'density_th' value must be in the range [0,1].");
  if (n_bins <= 0) error("'n_bins' value must be positive.");

  const double prec = M_PI_D * ang_th / 180.0;
  const double p = ang_th / 180.0;
  const double rho = quant / std::sin(prec); /* gradient threshold */

  heap_owner<image_double_s> image(new_image_double_ptr(static_cast<unsigned int>(X),
                                                        static_cast<unsigned int>(Y), img));
  coord_list *list_p = nullptr;
  void *mem = nullptr;
  image_double mg = nullptr;
  image_double_owner angles;
  if (scale != 1.0) {
    image_double_owner scaled(gaussian_sampler(image.get(), scale, sigma_scale));
    angles.reset(ll_angle(scaled.get(), rho, &list_p, &mem, &mg, static_cast<unsigned int>(n_bins)));
  } else {
    angles.reset(ll_angle(image.get(), rho, &list_p, &mem, &mg, static_cast<unsigned int>(n_bins)));
  }
  image_double_owner modgrad(mg);
  heap_owner<void> mem_p(mem);
  const unsigned int xsize = angles->xsize;
  const unsigned int ysize = angles->ysize;

  /* number of tests, 11 * (xsize * ysize)^(5/2), and the smallest region
   * that can be meaningful at that many tests */
  const double logNT = 5.0 * (std::log10(static_cast<double>(xsize)) + std::log10(static_cast<double>(ysize))) / 2.0 +
                       LOG10_11;
  const double min_size = -logNT / std::log10(p);
  /* p close to 1 gives a bound beyond any int: no region reaches it */
  const int min_reg_size = min_size < static_cast<double>(INT_MAX) ? static_cast<int>(min_size) : INT_MAX;

  image_int_owner region;
  if (reg_img && reg_x && reg_y) region.reset(new_image_int(xsize, ysize));

  image_char_owner used(new_image_char_ini(xsize, ysize, NOTUSED));
  heap_owner<point> reg(static_cast<point *>(std::calloc(pixels(xsize, ysize), sizeof(point))));
  if (!reg) error("not enough memory!");

  int ls_count = 0;
  int reg_size = 0;
  double reg_angle = 0.0;
  rect rec;
  for (; list_p; list_p = list_p->next) {
    const size_t adr = static_cast<size_t>(list_p->x) + static_cast<size_t>(list_p->y) * xsize;
    if (used->data[adr] != NOTUSED || angles->data[adr] == NOTDEF) continue;

    region_grow(list_p->x, list_p->y, angles.get(), reg.get(), &reg_size, &reg_angle, used.get(), prec);
    if (reg_size < min_reg_size) continue;

    region2rect(reg.get(), reg_size, modgrad.get(), reg_angle, prec, p, &rec);
    if (!refine(reg.get(), &reg_size, modgrad.get(), reg_angle, prec, p, &rec, used.get(), angles.get(),
                density_th))
      continue;

    double log_nfa = rect_improve(&rec, angles.get(), logNT, log_eps);
    /* accepted only above log_eps, so a NaN log_eps accepts nothing */
    if (!(log_nfa > log_eps)) continue;

    ++ls_count;

    /* gradients come from 2x2 blocks: move the end points to the block
     * centres, then back to the input image's pixels */
    rec.x1 += 0.5;
    rec.y1 += 0.5;
    rec.x2 += 0.5;
    rec.y2 += 0.5;
    if (scale != 1.0) {
      rec.x1 /= scale;
      rec.y1 /= scale;
      rec.x2 /= scale;
      rec.y2 /= scale;
      rec.width /= scale;
    }

    add_7tuple(out.get(), rec.x1, rec.y1, rec.x2, rec.y2, rec.width, rec.p, log_nfa);

    if (region)
      for (int i = 0; i < reg_size; i++)
        region->data[static_cast<size_t>(reg.get()[i].x) + static_cast<size_t>(reg.get()[i].y) * region->xsize] = ls_count;
  }

  /* the working images go as their owners leave scope; the two blocks
   * handed to the caller are checked before either is handed over */
  if (region && (region->xsize > static_cast<unsigned int>(INT_MAX) || region->ysize > static_cast<unsigned int>(INT_MAX)))
    error("region image to big to fit in INT sizes.");
  if (out->size > static_cast<unsigned int>(INT_MAX)) error("too many detections to fit in an INT.");

  if (region) {
    *reg_img = region->data;
    *reg_x = static_cast<int>(region->xsize);
    *reg_y = static_cast<int>(region->ysize);
    region->data = nullptr;
  }
  *n_out = static_cast<int>(out->size);
  double *values = out->values;
  out->values = nullptr;
  return values;
}

} // namespace lsdcore

/* ==================================================================== */
/* C entry points                                                        */

namespace {

/* C callers cannot catch: report the failure and end the process, as the
 * library has always done for them. */
[[noreturn]] void fail(const char *msg) {
  std::fprintf(stderr, "LSD Error: %s\n", msg);
  std::exit(EXIT_FAILURE);
}

} // namespace

extern "C" {

double *LineSegmentDetection(int *n_out, double *img, int X, int Y,
                             double scale, double sigma_scale, double quant,
                             double ang_th, double log_eps, double density_th,
                             int n_bins, int **reg_img, int *reg_x, int *reg_y) {
  try {
    return lsdcore::line_segment_detection(n_out, img, X, Y, scale, sigma_scale, quant, ang_th, log_eps,
                                           density_th, n_bins, reg_img, reg_x, reg_y);
  } catch (const lsdcore::lsd_error &e) {
    fail(e.what());
  } catch (const std::bad_alloc &) {
    fail("not enough memory.");
  }
}

double *lsd_scale_region(int *n_out, double *img, int X, int Y, double scale,
                         int **reg_img, int *reg_x, int *reg_y) {
  return LineSegmentDetection(n_out, img, X, Y, scale, 0.6, 2.0, 22.5, 0.0, 0.7, 1024, reg_img, reg_x, reg_y);
}

double *lsd_scale(int *n_out, double *img, int X, int Y, double scale) {
  return lsd_scale_region(n_out, img, X, Y, scale, nullptr, nullptr, nullptr);
}

double *lsd(int *n_out, double *img, int X, int Y) { return lsd_scale(n_out, img, X, Y, 0.8); }

} // extern "C"
