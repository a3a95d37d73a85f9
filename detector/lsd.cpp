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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

/* std::thread exists wherever the C++ library has a thread layer (not in
 * MinGW's win32 thread model); without one every pass runs on the
 * calling thread. */
#if !defined(__GLIBCXX__) || defined(_GLIBCXX_HAS_GTHREADS)
#define LSD_HAVE_THREADS 1
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
/* Passes with a 256-bit form, chosen at run time where the processor has
 * AVX2 (each lane does the very operations of the 128-bit form). */
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__)) && !defined(LSD_NO_AVX2)
#define LSD_HAVE_AVX2 1
#include <immintrin.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

/* A hint to fetch memory that is read soon, and the lowest set bit of a
 * non-zero word; plain code where the compiler has no builtins. */
#if defined(__GNUC__) || defined(__clang__)
#define LSD_PREFETCH(p) __builtin_prefetch(p)
#define LSD_LIKELY(c) __builtin_expect(!!(c), 1)
#define LSD_NOINLINE __attribute__((noinline))
#define LSD_COLD __attribute__((noinline, cold))
#define LSD_ALWAYS_INLINE inline __attribute__((always_inline))
static inline int lsd_lowest_bit(unsigned int v) { return __builtin_ctz(v); }
static inline int lsd_bit_count(std::uint64_t v) { return __builtin_popcountll(v); }
#else
#define LSD_PREFETCH(p) ((void)(p))
#define LSD_LIKELY(c) (c)
#define LSD_NOINLINE
#define LSD_COLD
#define LSD_ALWAYS_INLINE inline
static inline int lsd_lowest_bit(unsigned int v) {
  int i = 0;
  while (!(v & 1u)) {
    v >>= 1;
    ++i;
  }
  return i;
}
static inline int lsd_bit_count(std::uint64_t v) {
  int n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}
#endif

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
 * used.  Threads share out work whose items are independent (pixels of
 * the sub-sampling and gradient passes, columns of the ordering).  With
 * LSD_SEED_THREADS=n (n >= 2) up to n of them also process seeds
 * speculatively, committed in order and checked against the sequential
 * state (see parallel_seeds); without it the seeds run on the calling
 * thread.  The results are the same for any number of threads. */
namespace {
std::atomic<unsigned long> min_seeds_per_thread{2048};
} // namespace

void set_min_seeds_per_thread(unsigned long n) { min_seeds_per_thread.store(n); }

namespace {
/* SIZE_MAX: the sub-sampler's own limit (see gaussian_sampler) */
std::atomic<size_t> kernel_table_limit{SIZE_MAX};
} // namespace

void set_kernel_table_limit(size_t bytes) { kernel_table_limit.store(bytes); }

#ifdef LSD_HAVE_AVX2
namespace {
/* -1 until asked: whether the 256-bit passes run */
std::atomic<int> wide_vectors{-1};

bool use_wide_vectors() {
  int v = wide_vectors.load(std::memory_order_relaxed);
  if (v < 0) {
    __builtin_cpu_init();
    v = __builtin_cpu_supports("avx2") ? 1 : 0;
    wide_vectors.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}
} // namespace
#endif

void set_wide_vectors(bool on) {
#ifdef LSD_HAVE_AVX2
  wide_vectors.store(on ? -1 : 0);
#else
  (void)on;
#endif
}

#ifdef LSD_HAVE_THREADS
namespace {
/* A whole number of at least 1 (at most 1024) from the environment
 * variable `name`, or 0 when it holds anything else or is not set. */
unsigned int count_from_env(const char *name) {
  const char *s = std::getenv(name);
  if (!s || !*s) return 0;
  char *end = nullptr;
  long v = std::strtol(s, &end, 10);
  return end && *end == '\0' && v >= 1 ? static_cast<unsigned int>(std::min(v, 1024L)) : 0;
}
} // namespace
#endif

unsigned int seed_thread_count() {
#ifndef LSD_HAVE_THREADS
  return 1;
#else
  const unsigned int n = count_from_env("LSD_SEED_THREADS");
  return n ? n : 1;
#endif
}

unsigned int thread_count() {
#ifndef LSD_HAVE_THREADS
  return 1;
#else
  const unsigned int n = count_from_env("LSD_THREADS");
  if (n) return n;
  /* asked once: the C library reads a file of the system for it, which
   * cost a small image's detection about a fifth of its time */
  static const unsigned int h = std::thread::hardware_concurrency();
  return h ? h : 1;
#endif
}

namespace {

/* Number of parts parallel_for splits n items into. */
inline size_t part_count(unsigned int threads, size_t n, size_t min_part) {
  size_t parts = std::min<size_t>(threads, min_part ? n / min_part : n);
  return parts ? parts : 1;
}

/* Runs f(part, begin, end) on consecutive parts of [0, n), part_count()
 * of them, in as many threads; the calling thread takes part 0.  f must
 * not throw.  A thread that cannot be started leaves its part to the
 * calling thread. */
template <class F> void parallel_parts(unsigned int threads, size_t n, size_t min_part, F f) {
  const size_t parts = part_count(threads, n, min_part);
  if (parts <= 1) {
    f(size_t(0), size_t(0), n);
    return;
  }
  const size_t chunk = (n + parts - 1) / parts;
#ifdef LSD_HAVE_THREADS
  std::vector<std::thread> pool;
  std::vector<size_t> left;
  pool.reserve(parts - 1);
  left.reserve(parts - 1);
  for (size_t t = 1; t < parts; t++) {
    const size_t b = std::min(n, t * chunk), e = std::min(n, b + chunk);
    try {
      pool.emplace_back([&f, t, b, e] { f(t, b, e); });
    } catch (...) {
      /* refused by the system, or no memory for its state (left has
       * room for every part) */
      left.push_back(t);
    }
  }
  f(size_t(0), size_t(0), std::min(n, chunk));
  for (size_t t : left) f(t, std::min(n, t * chunk), std::min(n, std::min(n, t * chunk) + chunk));
  for (std::thread &th : pool) th.join();
#else
  for (size_t t = 0; t < parts; t++) f(t, std::min(n, t * chunk), std::min(n, std::min(n, t * chunk) + chunk));
#endif
}

/* parallel_parts without the part number. */
template <class F> void parallel_for(unsigned int threads, size_t n, size_t min_part, F f) {
  parallel_parts(threads, n, min_part, [&f](size_t, size_t b, size_t e) { f(b, e); });
}

/* Runs f(worker, begin, end) on the chunks [k chunk, (k + 1) chunk) of
 * [0, n), for passes whose rows cost unevenly (a pixel with an angle
 * costs an atan2, one without nothing): as many workers as
 * parallel_parts would start each take the next chunk not yet taken
 * until none is left, so that none waits long for the others.  f must
 * not throw and must not depend on which worker runs a chunk, except for
 * the worker's own buffers (workers are numbered from 0, fewer than
 * part_count(threads, n, min_part)). */
template <class F> void parallel_chunks(unsigned int threads, size_t n, size_t min_part, size_t chunk, F f) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  std::atomic<size_t> next{0};
  const size_t chunks = (n - 1) / chunk + 1;
  parallel_parts(threads, n, min_part, [&](size_t worker, size_t, size_t) {
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
      f(worker, k * chunk, std::min(n, (k + 1) * chunk));
  });
}

/* Smallest shares of the passes worth a thread of their own, about a
 * millisecond of work each: multiply-adds of the sub-sampling, pixels of
 * the gradient (an atan2 each), pixels of the ordering. */
constexpr size_t MIN_TAPS_PER_THREAD = size_t(1) << 20;
constexpr size_t MIN_GRADIENTS_PER_THREAD = size_t(1) << 16;
constexpr size_t MIN_BINS_PER_THREAD = size_t(1) << 17;
/* Sampled rows whose gradients the sub-sampled gradient pass takes at once. */
constexpr size_t GRADIENT_STEP = 8;
/* Rows a thread takes at a time in a gradient pass of its own. */
constexpr size_t GRADIENT_CHUNK_ROWS = 16;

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

namespace {

/* malloc for a large working block that is written whole soon after:
 * where the system has huge pages on request (Linux), asks for them over
 * the block's 2 MiB-aligned interior.  Faulting fresh memory in 4 KiB
 * pages costs about as much per byte as a detection's lighter passes;
 * without the request, or where it is refused, the block is plain memory
 * all the same. */
void *malloc_large(size_t bytes) {
  void *p = std::malloc(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
  if (p && bytes >= 2 * HUGE_PAGE) {
    const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE_PAGE - 1);
    if (e > b) (void)madvise(reinterpret_cast<void *>(b), e - b, MADV_HUGEPAGE);
  }
#endif
  return p;
}

/* The sizes an image of doubles may have. */
void check_double_image_size(size_t xsize, size_t ysize) {
  if (xsize == 0 || ysize == 0 || pixels(xsize, ysize) > UINT_MAX) error("new_image_double: invalid image size.");
}

/* new_image_double without zero-filling, for images the driver writes in
 * full before reading them. */
image_double new_image_double_unfilled(unsigned int xsize, unsigned int ysize) {
  check_double_image_size(xsize, ysize);
  heap_owner<image_double_s> image(static_cast<image_double>(std::malloc(sizeof(image_double_s))));
  if (!image) error("not enough memory.");
  image->data = static_cast<double *>(malloc_large(pixels(xsize, ysize) * sizeof(double)));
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

/* The kernel of output o (column or row) of one pass: its n taps and the
 * source index each reads, computed by gaussian_kernel in `kernel`. */
void output_kernel(ntuple_list kernel, unsigned int o, unsigned int side, double scale, double sigma,
                   unsigned int h, double *taps, unsigned int *index) {
  const unsigned int n = kernel->dim;
  double oo = static_cast<double>(o) / scale;
  /* nearest source pixel; a position half-way goes to the higher one */
  int oc = static_cast<int>(std::floor(oo + 0.5));
  gaussian_kernel(kernel, sigma, static_cast<double>(h) + oo - static_cast<double>(oc));
  for (unsigned int i = 0; i < n; i++) {
    long long j = static_cast<long long>(oc) - static_cast<long long>(h) + i;
    taps[i] = kernel->values[i];
    index[i] = static_cast<unsigned int>(reflect(j, side));
  }
}

void make_pass_kernels(pass_kernels &pk, ntuple_list kernel, unsigned int outputs,
                       unsigned int side, double scale, double sigma, unsigned int h) {
  const unsigned int n = kernel->dim;
  pk.taps.resize(static_cast<size_t>(outputs) * n);
  pk.index.resize(static_cast<size_t>(outputs) * n);
  for (unsigned int o = 0; o < outputs; o++)
    output_kernel(kernel, o, side, scale, sigma, h, pk.taps.data() + static_cast<size_t>(o) * n,
                  pk.index.data() + static_cast<size_t>(o) * n);
}

/* The two passes with each output's kernel computed where it is used, and
 * the whole intermediate image (N x Y): the same kernels and the same sums
 * in the same order as the passes of gaussian_sampler, in memory that does
 * not grow with the kernel.  For kernels so long that the tables of every
 * output's taps would outweigh the images. */
void sample_direct(const image_double in, image_double out, ntuple_list kernel, double scale, double sigma,
                   unsigned int h) {
  const unsigned int X = in->xsize, Y = in->ysize, N = out->xsize, M = out->ysize;
  const unsigned int n = kernel->dim;
  std::vector<double> taps(n);
  std::vector<unsigned int> index(n);
  heap_owner<double> aux(static_cast<double *>(malloc_large(pixels(N, Y) * sizeof(double))));
  if (!aux) error("not enough memory.");
  for (unsigned int x = 0; x < N; x++) {
    output_kernel(kernel, x, X, scale, sigma, h, taps.data(), index.data());
    for (unsigned int y = 0; y < Y; y++) {
      const double *row = in->data + pixels(X, y);
      double sum = 0.0;
      for (unsigned int i = 0; i < n; i++) sum += row[index[i]] * taps[i];
      aux.get()[static_cast<size_t>(x) + pixels(N, y)] = sum;
    }
  }
  for (unsigned int y = 0; y < M; y++) {
    output_kernel(kernel, y, Y, scale, sigma, h, taps.data(), index.data());
    for (unsigned int x = 0; x < N; x++) {
      double sum = 0.0;
      for (unsigned int i = 0; i < n; i++) sum += aux.get()[static_cast<size_t>(x) + pixels(N, index[i])] * taps[i];
      out->data[static_cast<size_t>(x) + pixels(N, y)] = sum;
    }
  }
}

} // namespace

namespace {

/* The sub-sampler of one image, for gaussian_sampler and for the driver,
 * which samples the rows its gradient pass reads as it goes.  The
 * constructor makes the checks up to the output size; kernels() the
 * kernel's, and the tables of every output's taps. */
#ifdef LSD_HAVE_AVX2
/* The y pass of sampler::band on one output row, sixteen outputs at a
 * time in four 256-bit registers, each summed over the taps in the same
 * order as the 128-bit loop there.  Returns the first output it left. */
__attribute__((target("avx2"))) unsigned int y_pass_wide(const double *buf, size_t N, const double *taps,
                                                         const unsigned int *idx, unsigned int n, size_t lo,
                                                         double *acc) {
  unsigned int x0 = 0;
  for (; x0 + 16 <= N; x0 += 16) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (unsigned int i = 0; i < n; i++) {
      const double *src = buf + (idx[i] - lo) * N + x0;
      const __m256d t = _mm256_set1_pd(taps[i]);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(src), t));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(src + 4), t));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(src + 8), t));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(src + 12), t));
    }
    _mm256_storeu_pd(acc + x0, a0);
    _mm256_storeu_pd(acc + x0 + 4, a1);
    _mm256_storeu_pd(acc + x0 + 8, a2);
    _mm256_storeu_pd(acc + x0 + 12, a3);
  }
  return x0;
}
#endif

class sampler {
public:
  static constexpr size_t BAND = 64;

  sampler(image_double in, double scale, double sigma_scale) : in_(in), scale_(scale), sigma_scale_(sigma_scale) {
    if (!in || !in->data || in->xsize == 0 || in->ysize == 0) error("gaussian_sampler: invalid image.");
    /* written so that a NaN is refused too: it would reach the size
     * computation below */
    if (!(scale > 0.0)) error("gaussian_sampler: 'scale' must be positive.");
    if (!(sigma_scale > 0.0)) error("gaussian_sampler: 'sigma_scale' must be positive.");
    size_of(in->xsize, in->ysize, scale, &N, &M);
    X_ = in->xsize;
    Y_ = in->ysize;
  }

  /* The output size of an X x Y image at `scale` (positive), refused
   * where it exceeds what the sampler handles. */
  static void size_of(size_t X, size_t Y, double scale, unsigned int *N, unsigned int *M) {
    if (static_cast<double>(X) * scale > 4294967295.0 || static_cast<double>(Y) * scale > 4294967295.0)
      error("gaussian_sampler: the output image size exceeds the handled size.");
    *N = static_cast<unsigned int>(std::ceil(static_cast<double>(X) * scale));
    *M = static_cast<unsigned int>(std::ceil(static_cast<double>(Y) * scale));
    /* both images must also fit the 32-bit pixel count */
    if (pixels(*N, *M) > UINT_MAX || pixels(*N, Y) > UINT_MAX)
      error("gaussian_sampler: the output image size exceeds the handled size.");
  }

  /* sigma in source pixels (shrinking widens the filter), and the reach
   * of its kernel, refused beyond the handled size */
  static double sigma_of(double scale, double sigma_scale) {
    return scale < 1.0 ? sigma_scale / scale : sigma_scale;
  }
  static double reach_of(double sigma) {
    const double reach = std::ceil(sigma * GAUSS_REACH);
    if (!(reach <= MAX_KERNEL_HALF))
      error("gaussian_sampler: the Gaussian kernel size exceeds the handled size.");
    return reach;
  }

  /* The kernel's size and its check; the tables, unless they would take
   * more than the output image's size and 64 MiB (12 bytes a tap of every
   * output): then direct() is true and run_direct samples. */
  void kernels() {
    sigma_ = sigma_of(scale_, sigma_scale_);
    h_ = static_cast<unsigned int>(reach_of(sigma_));
    n_ = 1 + 2 * h_;
    kernel_.reset(new_ntuple_list(n_));
    const double table_bytes = 12.0 * n_ * (static_cast<double>(N) + M);
    const size_t limit = kernel_table_limit.load();
    direct_ = limit == SIZE_MAX ? table_bytes > std::max(64.0 * 1024 * 1024, 8.0 * static_cast<double>(pixels(N, M)))
                                : table_bytes > static_cast<double>(limit);
    if (direct_) return;
    make_pass_kernels(px_, kernel_.get(), N, X_, scale_, sigma_, h_);
    make_pass_kernels(py_, kernel_.get(), M, Y_, scale_, sigma_, h_);
    pair_x_outputs();
  }
  bool direct() const { return direct_; }

  /* f(b0, b1) for the bands that cover the rows [y0, y1): they end at
   * multiples of BAND whatever row y0 is, so that each lies within one of
   * the bands span() was measured on (with its `extra` rows after it) and
   * reads no more intermediate rows than span() says. */
  template <class F> static void for_bands(size_t y0, size_t y1, F f) {
    for (size_t b0 = y0, b1; b0 < y1; b0 = b1) {
      b1 = std::min(y1, (b0 / BAND + 1) * BAND);
      f(b0, b1);
    }
  }
  void run_direct(image_double out) { sample_direct(in_, out, kernel_.get(), scale_, sigma_, h_); }

  /* Output rows a thread should have at least. */
  size_t min_rows() const { return MIN_TAPS_PER_THREAD / (static_cast<size_t>(N) * n_ + 1) + 1; }

  /* The most intermediate rows a band of output rows [b, b + BAND +
   * extra) starting at a multiple of BAND reads: the buffer a band needs,
   * for any band that lies within one of them. */
  size_t span(size_t extra) const {
    size_t most = 0;
    for (size_t b0 = 0; b0 < M; b0 += BAND) {
      size_t lo, hi;
      rows_of(b0, std::min<size_t>(M, b0 + BAND + extra), &lo, &hi);
      most = std::max(most, hi - lo + 1);
    }
    return most;
  }

  /* Output rows [b0, b1) by the two passes: first along x, the
   * intermediate rows the band reads (rows are reflected against the
   * input's height) into buf, then along y, row y into dst(y).  Every
   * output pixel's sum runs over its taps in increasing order, as a direct
   * implementation would; rows two bands share are made twice, the same
   * way, so that the whole intermediate image never exists. */
  template <class Dst> void band(size_t b0, size_t b1, double *buf, Dst dst) const {
    size_t lo, hi;
    rows_of(b0, b1, &lo, &hi);
    for (size_t r = lo; r <= hi; r++) x_pass(r, buf + (r - lo) * N);
    const unsigned int n = n_;
#ifdef LSD_HAVE_AVX2
    const bool wide = use_wide_vectors();
#endif
    for (size_t y = b0; y < b1; y++) {
      const double *taps = py_.taps.data() + y * n;
      const unsigned int *idx = py_.index.data() + y * n;
      double *acc = dst(y);
      unsigned int x0 = 0;
#ifdef LSD_HAVE_AVX2
      if (wide) x0 = y_pass_wide(buf, N, taps, idx, n, lo, acc);
#endif
#if defined(__SSE2__)
      /* eight outputs at a time kept in registers over all the taps, each
       * summed in the same order as below */
      for (; x0 + 8 <= N; x0 += 8) {
        __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (unsigned int i = 0; i < n; i++) {
          const double *src = buf + (idx[i] - lo) * N + x0;
          const __m128d t = _mm_set1_pd(taps[i]);
          a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(src), t));
          a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(src + 2), t));
          a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(src + 4), t));
          a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(src + 6), t));
        }
        _mm_storeu_pd(acc + x0, a0);
        _mm_storeu_pd(acc + x0 + 2, a1);
        _mm_storeu_pd(acc + x0 + 4, a2);
        _mm_storeu_pd(acc + x0 + 6, a3);
      }
#endif
      for (unsigned int x = x0; x < N; x++) acc[x] = 0.0;
      for (unsigned int i = 0; i < n; i++) {
        const double *src = buf + (idx[i] - lo) * N;
        const double t = taps[i];
        for (unsigned int x = x0; x < N; x++) acc[x] += src[x] * t;
      }
    }
  }

  unsigned int N = 0, M = 0; /* output size */

private:
  void rows_of(size_t b0, size_t b1, size_t *lo, size_t *hi) const {
    const unsigned int *y_idx = py_.index.data();
    *lo = Y_;
    *hi = 0;
    for (size_t i = b0 * n_; i < b1 * n_; i++) {
      *lo = std::min<size_t>(*lo, y_idx[i]);
      *hi = std::max<size_t>(*hi, y_idx[i]);
    }
  }

  /* Groups of eight outputs of the x pass whose taps each read
   * consecutive input pixels (all but those near the ends): their first
   * pixels, and their taps two outputs at a time, interleaved, so that
   * the pass loads a pair of taps at once.  Only for short kernels (those
   * of the usual scales, 7 taps at 0.8): the pairs take 8 bytes a tap of
   * every output, on top of the tables' 12. */
  void pair_x_outputs() {
    const unsigned int n = n_;
    if (n > 16) return;
    const size_t groups = N / 8;
    x_fast_.assign(groups, 0);
    x_first_.assign(groups * 8, 0);
    x_pairs_.assign(groups * 8 * static_cast<size_t>(n), 0.0);
    for (size_t g = 0; g < groups; g++) {
      bool consecutive = true;
      for (size_t o = 8 * g; o < 8 * g + 8; o++) {
        const unsigned int *idx = px_.index.data() + o * n;
        for (unsigned int i = 1; i < n; i++) consecutive = consecutive && idx[i] == idx[0] + i;
        x_first_[o] = idx[0];
        const double *taps = px_.taps.data() + o * n;
        double *pair = x_pairs_.data() + (o / 2) * 2 * n + (o & 1);
        for (unsigned int i = 0; i < n; i++) pair[2 * i] = taps[i];
      }
      x_fast_[g] = consecutive;
    }
  }

  /* Row y of the intermediate image (N x Y): the loop reads the input row
   * once, four outputs at a time so that their four independent sums
   * overlap (eight, two to a register, where their taps are paired). */
  void x_pass(size_t y, double *dst) const {
    const unsigned int n = n_;
    const double *x_taps = px_.taps.data();
    const unsigned int *x_idx = px_.index.data();
    const double *row = in_->data + pixels(X_, static_cast<unsigned int>(y));
    unsigned int x = 0;
    for (; x + 4 <= N; x += 4) {
#if defined(__SSE2__)
      if (x % 8 == 0 && x / 8 < x_fast_.size() && x_fast_[x / 8]) {
        const unsigned int *first = x_first_.data() + x;
        const double *r0 = row + first[0], *r1 = row + first[1], *r2 = row + first[2], *r3 = row + first[3];
        const double *r4 = row + first[4], *r5 = row + first[5], *r6 = row + first[6], *r7 = row + first[7];
        const double *tp = x_pairs_.data() + static_cast<size_t>(x) * n;
        const size_t n2 = 2 * static_cast<size_t>(n);
        __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (unsigned int i = 0; i < n; i++) {
          const double *t = tp + 2 * i;
          a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(r0 + i), r1 + i), _mm_loadu_pd(t)));
          a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(r2 + i), r3 + i), _mm_loadu_pd(t + n2)));
          a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(r4 + i), r5 + i), _mm_loadu_pd(t + 2 * n2)));
          a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadh_pd(_mm_load_sd(r6 + i), r7 + i), _mm_loadu_pd(t + 3 * n2)));
        }
        _mm_storeu_pd(dst + x, a0);
        _mm_storeu_pd(dst + x + 2, a1);
        _mm_storeu_pd(dst + x + 4, a2);
        _mm_storeu_pd(dst + x + 6, a3);
        x += 4;
        continue;
      }
#endif
      const double *t0 = x_taps + static_cast<size_t>(x) * n;
      const unsigned int *i0 = x_idx + static_cast<size_t>(x) * n;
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
      const double *taps = x_taps + static_cast<size_t>(x) * n;
      const unsigned int *idx = x_idx + static_cast<size_t>(x) * n;
      double sum = 0.0;
      for (unsigned int i = 0; i < n; i++) sum += row[idx[i]] * taps[i];
      dst[x] = sum;
    }
  }

  image_double in_;
  double scale_, sigma_scale_, sigma_ = 0.0;
  unsigned int X_ = 0, Y_ = 0, h_ = 0, n_ = 0;
  ntuple_owner kernel_;
  bool direct_ = false;
  pass_kernels px_, py_;
  std::vector<unsigned char> x_fast_;  /* per group of eight x outputs */
  std::vector<unsigned int> x_first_;  /* per output of those groups */
  std::vector<double> x_pairs_;        /* taps of outputs 2k and 2k + 1, interleaved */
};

} // namespace

image_double gaussian_sampler(image_double in, double scale, double sigma_scale) {
  sampler s(in, scale, sigma_scale);
  const unsigned int N = s.N, M = s.M;
  /* written whole below: no zero-filling first */
  image_double_owner out(new_image_double_unfilled(N, M));
  s.kernels();
  if (s.direct()) {
    s.run_direct(out.get());
    return out.release();
  }

  const unsigned int threads = thread_count();
  const size_t span = s.span(0);
  const size_t min_rows = s.min_rows();
  const size_t parts = part_count(threads, M, min_rows);
  /* the buffers are taken here, so that the threads allocate nothing */
  heap_owner<double> bands(static_cast<double *>(malloc_large(parts * span * N * sizeof(double))));
  if (!bands) error("not enough memory.");
  double *out_img = out->data;
  parallel_parts(threads, M, min_rows, [&](size_t part, size_t y0, size_t y1) {
    double *buf = bands.get() + part * span * N;
    sampler::for_bands(y0, y1, [&](size_t b0, size_t b1) {
      s.band(b0, b1, buf, [&](size_t y) { return out_img + pixels(N, static_cast<unsigned int>(y)); });
    });
  });

  return out.release();
}

/* ================================================================== */
/* Gradient and pseudo-ordering                                        */

namespace {

/* A pixel's direction, the cosine and sine of its angle rounded to whole
 * multiples of 1 / DIR_SCALE, as two 16-bit integers (cosine in the low
 * half).  Each differs from the cosine or sine of the angle by less than
 * DIR_ERROR / DIR_SCALE.  0 stands for no direction: the pixel has no
 * angle, or one whose direction could not be formed that precisely (NaN,
 * gradients too large or too small to normalise); a direction is never 0
 * otherwise, as one of its parts is at least 0.7 in size. */
using direction = std::uint32_t;
constexpr double DIR_SCALE = 32767.0;
constexpr double DIR_ERROR = 0.5000001;

inline double dir_cos(direction d) { return static_cast<double>(static_cast<std::int16_t>(d & 0xffffu)); }
inline double dir_sin(direction d) { return static_cast<double>(static_cast<std::int16_t>(d >> 16)); }

/* The direction of the unit vector (c, s), or 0 if it is not one to well
 * within the precision of a direction. */
inline direction make_direction(double c, double s) {
  const double r = c * c + s * s;
  if (!(std::fabs(r - 1.0) <= 1e-12)) return 0;
  /* to nearest, halves away from 0, by truncation: the same in any
   * rounding mode to well within the bound */
  const long ci = static_cast<long>(c * DIR_SCALE + (c < 0.0 ? -0.5 : 0.5));
  const long si = static_cast<long>(s * DIR_SCALE + (s < 0.0 ? -0.5 : 0.5));
  return static_cast<direction>(static_cast<std::uint16_t>(ci)) |
         (static_cast<direction>(static_cast<std::uint16_t>(si)) << 16);
}

/* The direction of the angle atan2(gx, -gy), from the gradient itself:
 * (-gy, gx) over its length (2 * norm).  The rounding of the division and
 * of the angle differ from the exact direction by a few units of 1e-16. */
inline direction gradient_direction(double gx, double gy, double norm) {
  const double inv = 0.5 / norm;
  return make_direction(-gy * inv, gx * inv);
}

/* Gradient of the rows [y0, y1) of the domain of ll_angle (y1 <= ysize -
 * 1): every magnitude, and the angle or NOTDEF; with `dirs`, every
 * direction too.  Returns the largest magnitude above the threshold, or
 * 0.0. */
#ifdef LSD_HAVE_AVX2
/* The two-pixel loop of gradient_rows below on one row, four pixels at a
 * time: each lane with the same operations in the same order (the same
 * compares, NaN included, as the 128-bit ones), so the same values.
 * Returns the first pixel it left to that loop and raises *max_grad. */
__attribute__((target("avx2"))) unsigned int gradient_row_wide(const double *r0, const double *r1, unsigned int p,
                                                               double threshold, double *ang, double *mg,
                                                               direction *dr, double *max_grad) {
  const __m256d quarter = _mm256_set1_pd(0.25), half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d sign_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL)));
  const __m256d unit_tol = _mm256_set1_pd(1e-12), scale = _mm256_set1_pd(DIR_SCALE), zero = _mm256_setzero_pd();
  const __m256d th = _mm256_set1_pd(threshold);
  __m256d most = _mm256_setzero_pd();
  unsigned int x = 0;
  for (; x + 4 < p; x += 4) {
    const __m256d com1 = _mm256_sub_pd(_mm256_loadu_pd(r1 + x + 1), _mm256_loadu_pd(r0 + x));
    const __m256d com2 = _mm256_sub_pd(_mm256_loadu_pd(r0 + x + 1), _mm256_loadu_pd(r1 + x));
    const __m256d gx = _mm256_add_pd(com1, com2);
    const __m256d gy = _mm256_sub_pd(com1, com2);
    const __m256d norm =
        _mm256_sqrt_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(gx, gx), _mm256_mul_pd(gy, gy)), quarter));
    _mm256_storeu_pd(mg + x, norm);
    /* cmpnle (true for a NaN), as _mm_cmpnle_pd */
    const __m256d defined = _mm256_cmp_pd(norm, th, _CMP_NLE_UQ);
    most = _mm256_max_pd(_mm256_and_pd(norm, defined), most);
    const __m256d inv =
        _mm256_div_pd(half, _mm256_or_pd(_mm256_and_pd(defined, norm), _mm256_andnot_pd(defined, one)));
    const __m256d c = _mm256_mul_pd(_mm256_xor_pd(gy, sign_mask), inv);
    const __m256d sn = _mm256_mul_pd(gx, inv);
    const __m256d r = _mm256_add_pd(_mm256_mul_pd(c, c), _mm256_mul_pd(sn, sn));
    /* cmple and cmplt (false for a NaN), as _mm_cmple_pd and _mm_cmplt_pd */
    const __m256d unit = _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(r, one), abs_mask), unit_tol, _CMP_LE_OS);
    const __m256d c_half = _mm256_or_pd(half, _mm256_and_pd(_mm256_cmp_pd(c, zero, _CMP_LT_OS), sign_mask));
    const __m256d s_half = _mm256_or_pd(half, _mm256_and_pd(_mm256_cmp_pd(sn, zero, _CMP_LT_OS), sign_mask));
    /* a lane without an angle, or no unit vector, converted as 0: the
     * 128-bit form clears such a lane after converting it */
    const __m256d keep = _mm256_and_pd(unit, defined);
    const __m128i ci = _mm256_cvttpd_epi32(_mm256_and_pd(_mm256_add_pd(_mm256_mul_pd(c, scale), c_half), keep));
    const __m128i si = _mm256_cvttpd_epi32(_mm256_and_pd(_mm256_add_pd(_mm256_mul_pd(sn, scale), s_half), keep));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dr + x),
                     _mm_or_si128(_mm_and_si128(ci, _mm_set1_epi32(0xffff)), _mm_slli_epi32(si, 16)));
    const int def = _mm256_movemask_pd(defined);
    alignas(32) double gxs[4], gys[4];
    _mm256_store_pd(gxs, gx);
    _mm256_store_pd(gys, gy);
    for (int k = 0; k < 4; k++) ang[x + k] = (def >> k & 1) ? std::atan2(gxs[k], -gys[k]) : NOTDEF;
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, most);
  for (double m : lanes)
    if (m > *max_grad) *max_grad = m;
  return x;
}
#endif

double gradient_rows(const double *in, unsigned int p, double threshold, double *angles, double *mod,
                     direction *dirs, size_t rows) {
#ifdef LSD_HAVE_AVX2
  const bool wide = dirs && use_wide_vectors();
#endif
  double max_grad = 0.0;
  for (size_t y = 0; y < rows; y++) {
    const double *r0 = in + y * p;
    const double *r1 = r0 + p;
    double *ang = angles + y * p;
    double *mg = mod + y * p;
    direction *dr = dirs ? dirs + y * p : nullptr;
    unsigned int x = 0;
#ifdef LSD_HAVE_AVX2
    if (wide) x = gradient_row_wide(r0, r1, p, threshold, ang, mg, dr, &max_grad);
#endif
#if defined(__SSE2__)
    if (dr) {
      /* Two pixels at a time, each lane with the very operations of the
       * loop below; only the angle is taken pixel by pixel.  The largest
       * magnitude does not depend on the order it is taken in: each lane
       * keeps its own (a value replaces it only when strictly larger, a
       * NaN never does), of the pixels with an angle only. */
      const __m128d quarter = _mm_set1_pd(0.25), half = _mm_set1_pd(0.5), one = _mm_set1_pd(1.0);
      const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
      const __m128d sign_mask = _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(0x8000000000000000ULL)));
      const __m128d unit_tol = _mm_set1_pd(1e-12), scale = _mm_set1_pd(DIR_SCALE), zero = _mm_setzero_pd();
      const __m128d th = _mm_set1_pd(threshold);
      __m128d most = _mm_setzero_pd();
      for (; x + 2 < p; x += 2) {
        const __m128d com1 = _mm_sub_pd(_mm_loadu_pd(r1 + x + 1), _mm_loadu_pd(r0 + x));
        const __m128d com2 = _mm_sub_pd(_mm_loadu_pd(r0 + x + 1), _mm_loadu_pd(r1 + x));
        const __m128d gx = _mm_add_pd(com1, com2);
        const __m128d gy = _mm_sub_pd(com1, com2);
        const __m128d norm = _mm_sqrt_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(gx, gx), _mm_mul_pd(gy, gy)), quarter));
        _mm_storeu_pd(mg + x, norm);
        /* an angle unless norm <= threshold (a NaN magnitude has one) */
        const __m128d defined = _mm_cmpnle_pd(norm, th);
        most = _mm_max_pd(_mm_and_pd(norm, defined), most);
        /* gradient_direction and make_direction (on 1 where there is no
         * angle, so that no lane divides by zero) */
        const __m128d inv = _mm_div_pd(half, _mm_or_pd(_mm_and_pd(defined, norm), _mm_andnot_pd(defined, one)));
        const __m128d c = _mm_mul_pd(_mm_xor_pd(gy, sign_mask), inv);
        const __m128d sn = _mm_mul_pd(gx, inv);
        const __m128d r = _mm_add_pd(_mm_mul_pd(c, c), _mm_mul_pd(sn, sn));
        const __m128d unit = _mm_cmple_pd(_mm_and_pd(_mm_sub_pd(r, one), abs_mask), unit_tol);
        const __m128d c_half = _mm_or_pd(half, _mm_and_pd(_mm_cmplt_pd(c, zero), sign_mask));
        const __m128d s_half = _mm_or_pd(half, _mm_and_pd(_mm_cmplt_pd(sn, zero), sign_mask));
        /* lanes that are no unit vector (NaN among them) converted as 0 */
        const __m128i ci = _mm_cvttpd_epi32(_mm_and_pd(_mm_add_pd(_mm_mul_pd(c, scale), c_half), unit));
        const __m128i si = _mm_cvttpd_epi32(_mm_and_pd(_mm_add_pd(_mm_mul_pd(sn, scale), s_half), unit));
        /* lanes 0 and 1 of each: the cosine in the low 16 bits */
        const __m128i packed = _mm_or_si128(_mm_and_si128(ci, _mm_set1_epi32(0xffff)), _mm_slli_epi32(si, 16));
        const __m128i keep = _mm_shuffle_epi32(_mm_castpd_si128(_mm_and_pd(unit, defined)), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dr + x), _mm_and_si128(packed, keep));
        const int def = _mm_movemask_pd(defined);
        alignas(16) double gxs[2], gys[2];
        _mm_store_pd(gxs, gx);
        _mm_store_pd(gys, gy);
        ang[x] = (def & 1) ? std::atan2(gxs[0], -gys[0]) : NOTDEF;
        ang[x + 1] = (def & 2) ? std::atan2(gxs[1], -gys[1]) : NOTDEF;
      }
      double lanes[2];
      _mm_storeu_pd(lanes, most);
      for (double m : lanes)
        if (m > max_grad) max_grad = m;
    }
#endif
    for (; x + 1 < p; x++) {
      double com1 = r1[x + 1] - r0[x];
      double com2 = r0[x + 1] - r1[x];
      double gx = com1 + com2;
      double gy = com1 - com2;
      double norm = std::sqrt((gx * gx + gy * gy) * 0.25);
      mg[x] = norm;
      if (norm <= threshold) {
        ang[x] = NOTDEF;
        if (dr) dr[x] = 0;
      } else {
        ang[x] = std::atan2(gx, -gy);
        if (dr) dr[x] = gradient_direction(gx, gy, norm);
        if (norm > max_grad) max_grad = norm;
      }
    }
    /* the last column has no 2x2 neighbourhood */
    ang[p - 1] = NOTDEF;
    mg[p - 1] = 0.0;
    if (dr) dr[p - 1] = 0;
  }
  return max_grad;
}

/* The last row of a gradient pass, which has no 2x2 neighbourhood either,
 * and the largest magnitude of the parts'. */
double last_gradient_row(unsigned int p, unsigned int q, double *angles, double *mod, direction *dirs,
                         const std::vector<double> &part_max) {
  for (unsigned int x = 0; x < p; x++) {
    angles[pixels(p, q - 1) + x] = NOTDEF;
    mod[pixels(p, q - 1) + x] = 0.0;
    if (dirs) dirs[pixels(p, q - 1) + x] = 0;
  }
  double max_grad = 0.0;
  for (double m : part_max)
    if (m > max_grad) max_grad = m;
  return max_grad;
}

/* The bitmap of free pixels: bit a of word a / 64 for pixel a (x + y *
 * xsize).  A word more than the pixels need, so that three consecutive
 * bits, and the eight bytes from the byte of any pixel (see
 * bitmap::three), can always be read. */
inline size_t free_words(size_t pixel_count) { return pixel_count / 64 + 2; }

/* The bits of the n <= 64 pixels from `angles`: set where an angle is
 * defined. */
inline std::uint64_t free_word(const double *angles, size_t n) {
  std::uint64_t v = 0;
  size_t i = 0;
#if defined(__SSE2__)
  /* unordered compares as different, as != does */
  const __m128d notdef = _mm_set1_pd(NOTDEF);
  for (; i + 2 <= n; i += 2)
    v |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(angles + i), notdef))) << i;
#endif
  for (; i < n; i++) v |= static_cast<std::uint64_t>(angles[i] != NOTDEF) << i;
  return v;
}

/* The words of the free bitmap that lie wholly within pixels [a0, a1),
 * set from the angles there: what a chunk of rows of a gradient pass adds
 * to the bitmap while its angles are still at hand. */
void free_words_within(const double *angles, size_t a0, size_t a1, std::uint64_t *bits) {
  for (size_t w = (a0 + 63) / 64; (w + 1) * 64 <= a1; w++) bits[w] = free_word(angles + w * 64, 64);
}

/* The rest of the free bitmap of a p x q image after a gradient pass by
 * chunks of `chunk` rows that each set their own words: the words across
 * the chunks' ends, those of the last row (written after the pass) and
 * the spare words past the pixels. */
void finish_free_bits(const double *angles, unsigned int p, unsigned int q, size_t chunk, std::uint64_t *bits) {
  const size_t n = pixels(p, q);
  auto word = [&](size_t w) {
    const size_t a0 = w * 64;
    bits[w] = a0 >= n ? 0 : free_word(angles + a0, std::min<size_t>(64, n - a0));
  };
  for (size_t y = chunk; y + 1 < q; y += chunk) word(y * p / 64);
  for (size_t w = pixels(p, q - 1) / 64; w < free_words(n); w++) word(w);
}

/* The gradient pass of ll_angle over the whole image, rows shared out
 * between threads: each pixel is independent of the others and the
 * maximum does not depend on the order in which it is taken. */
double gradient(const image_double in, double threshold, double *angles, double *mod, direction *dirs,
                std::uint64_t *free_bits, unsigned int threads) {
  const unsigned int p = in->xsize, q = in->ysize;

  /* The rows' own threads write the last column too, so that each image's
   * pages are first touched, and so mapped, by the threads that fill them,
   * not all of them by the calling thread beforehand. */
  const size_t rows = q - 1;
  const size_t min_rows = MIN_GRADIENTS_PER_THREAD / p + 1;
  std::vector<double> part_max(part_count(threads, rows, min_rows), 0.0);
  parallel_chunks(threads, rows, min_rows, GRADIENT_CHUNK_ROWS, [&](size_t worker, size_t y0, size_t y1) {
    part_max[worker] = std::max(part_max[worker], gradient_rows(in->data + y0 * p, p, threshold, angles + y0 * p,
                                                                mod + y0 * p, dirs ? dirs + y0 * p : nullptr, y1 - y0));
    if (free_bits) free_words_within(angles, y0 * p, y1 * p, free_bits);
  });
  const double max_grad = last_gradient_row(p, q, angles, mod, dirs, part_max);
  if (free_bits) finish_free_bits(angles, p, q, GRADIENT_CHUNK_ROWS, free_bits);
  return max_grad;
}

/* The gradient pass of the driver on the sub-sampled image, without that
 * image: each thread makes, by bands, the sampled rows its gradient rows
 * read (a band's rows and the one after, which the next band makes again
 * the same way) in a buffer of its own, and takes their gradients at
 * once.  The same values as gaussian_sampler and gradient. */
double sampled_gradient(const sampler &s, double threshold, double *angles, double *mod, direction *dirs,
                        std::uint64_t *free_bits, unsigned int threads) {
  const unsigned int p = s.N, q = s.M;
  const size_t rows = q - 1;
  /* a row costs its share of both thresholds' work: a part is worth a
   * thread once the two shares add up to one */
  const size_t sample_rows = s.min_rows(), gradient_rows_min = MIN_GRADIENTS_PER_THREAD / p + 1;
  const size_t min_rows = sample_rows * gradient_rows_min / (sample_rows + gradient_rows_min) + 1;
  const size_t parts = part_count(threads, rows, min_rows);
  std::vector<double> part_max(parts, 0.0);
  if (rows > 0) {
    const size_t span = s.span(1);
    /* Each thread's buffer: the input rows of a band, sampled along x, and
     * GRADIENT_STEP + 1 sampled rows, whose gradients are taken as soon as
     * they are made (a band's whole sampled rows, with many threads on an
     * image of few bands, would raise the detection's peak). */
    const size_t per_part = (span + GRADIENT_STEP + 1) * p;
    /* the buffers are taken here, so that the threads allocate nothing */
    heap_owner<double> bufs(static_cast<double *>(malloc_large(parts * per_part * sizeof(double))));
    if (!bufs) error("not enough memory.");
    /* one band a chunk */
    parallel_chunks(threads, rows, min_rows, sampler::BAND, [&](size_t worker, size_t b0, size_t b1) {
      double *buf = bufs.get() + worker * per_part;
      double *sampled = buf + span * p;
      double most = part_max[worker];
      /* sampled rows [first, first + GRADIENT_STEP] are in the buffer, in order */
      size_t first = b0;
      auto gradients_to = [&](size_t y) {
        most = std::max(most, gradient_rows(sampled, p, threshold, angles + first * p, mod + first * p,
                                            dirs ? dirs + first * p : nullptr, y - first));
      };
      /* the band with its next row: span(1) */
      s.band(b0, b1 + 1, buf, [&](size_t y) {
        if (y == first + GRADIENT_STEP + 1) {
          /* the buffer is full: its rows' gradients, then its last row first */
          gradients_to(y - 1);
          std::memcpy(sampled, sampled + GRADIENT_STEP * p, p * sizeof(double));
          first = y - 1;
        }
        return sampled + (y - first) * p;
      });
      gradients_to(b1);
      part_max[worker] = most;
      if (free_bits) free_words_within(angles, b0 * p, b1 * p, free_bits);
    });
  }
  const double max_grad = last_gradient_row(p, q, angles, mod, dirs, part_max);
  if (free_bits) finish_free_bits(angles, p, q, sampler::BAND, free_bits);
  return max_grad;
}

/* Bin of a magnitude in the pseudo-ordering of ll_angle. */
inline unsigned int bin_of(double mod, double bins, double max_grad, unsigned int n_bins) {
  double v = bins * mod / max_grad;
  if (!std::isfinite(v)) return 0; /* zero maximum or NaN magnitude */
  if (v >= bins) return n_bins - 1; /* the maximum itself */
  return static_cast<unsigned int>(v);
}

} // namespace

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

  const double max_grad = gradient(in, threshold, g->data, mg->data, nullptr, nullptr, thread_count());
  double *mod = mg->data;

  /* Pseudo-ordering by bucket sort, visiting x in the outer loop and y in
   * the inner one; within a bin the nodes keep that order. */
  const double bins = static_cast<double>(n_bins);
  coord_list *node = list.get();
  for (unsigned int x = 0; x + 1 < p; x++)
    for (unsigned int y = 0; y + 1 < q; y++) {
      const unsigned int i = bin_of(mod[pixels(p, y) + x], bins, max_grad, n_bins);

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

namespace {

/* The rectangle of a region from its centre, direction and extents along
 * and across that direction; at least one pixel wide. */
void set_rect(rect *rec, double x, double y, double theta, double dx, double dy, double l_min, double l_max,
              double w_min, double w_max, double prec, double p) {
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
  if (rec->width < 1.0) rec->width = 1.0;
}

} // namespace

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

  set_rect(rec, x, y, theta, dx, dy, l_min, l_max, w_min, w_max, prec, p);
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

namespace {

/* The four corners of a rectangle in scan order: corner 0 has the smallest
 * x (the larger y of two such), corner 2 is opposite it, and the chains
 * 0-1-2 and 0-3-2 give the upper and lower y limits of every column.
 * False when a corner is not finite or lies beyond any image the detector
 * can hold: such a rectangle is scanned as empty. */
bool scan_corners(const rect *r, double vx[4], double vy[4]) {
  /* the four corners, in order along the border */
  const double hx = r->width * r->dy * 0.5;
  const double hy = r->width * r->dx * 0.5;
  double cx[4], cy[4];
  cx[0] = r->x1 - hx;
  cy[0] = r->y1 + hy;
  cx[1] = r->x2 - hx;
  cy[1] = r->y2 + hy;
  cx[2] = r->x2 + hx;
  cy[2] = r->y2 - hy;
  cx[3] = r->x1 + hx;
  cy[3] = r->y1 - hy;

  int offset;
  if (r->x1 < r->x2 && r->y1 <= r->y2) offset = 0;
  else if (r->x1 >= r->x2 && r->y1 < r->y2) offset = 1;
  else if (r->x1 > r->x2 && r->y1 >= r->y2) offset = 2;
  else offset = 3;

  bool scannable = true;
  for (int c = 0; c < 4; c++) {
    vx[c] = cx[(offset + c) % 4];
    vy[c] = cy[(offset + c) % 4];
    if (!(std::fabs(cx[c]) <= MAX_SCAN_COORD) || !(std::fabs(cy[c]) <= MAX_SCAN_COORD)) scannable = false;
  }
  return scannable;
}

} // namespace

rect_iter *ri_ini(const rect *r) {
  if (!r) error("ri_ini: invalid rectangle.");

  rect_iter *i = static_cast<rect_iter *>(std::malloc(sizeof(rect_iter)));
  if (!i) error("ri_ini: Not enough memory.");
  heap_owner<rect_iter> guard(i);

  if (!scan_corners(r, i->vx, i->vy)) {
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
 * same as computing each on demand.  It has no destructor: it lives as
 * long as the library, so that detections still running while the
 * process ends (on other threads, or in exit handlers) read it intact. */
struct reciprocal_table {
  double v[TABSIZE];
  reciprocal_table() {
    v[0] = v[1] = 0.0;
    for (int i = 2; i < TABSIZE; i++) v[i] = 1.0 / static_cast<double>(i);
  }
};
static_assert(std::is_trivially_destructible<reciprocal_table>::value, "the table must outlive every detection");

const double *reciprocals() {
  static const reciprocal_table table;
  return table.v;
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

namespace {

/* The three geometric stages of the improvement, each starting from the
 * best rectangle so far: narrower, then the first and the second long side
 * moved inwards, half a pixel of width a trial.  `trial` scores the
 * working copy `r` and keeps it in `rec` (updating `log_nfa`) when it
 * scores strictly better.  True as soon as a stage beats log_eps. */
template <class Trial>
bool improve_geometry(rect *rec, rect &r, Trial &trial, const double &log_nfa, double log_eps) {
  const double delta = 0.5;
  const double delta_2 = delta / 2.0;

  /* narrower */
  rect_copy(rec, &r);
  for (int n = 0; n < 5; n++) {
    if ((r.width - delta) >= 0.5) {
      r.width -= delta;
      trial();
    }
  }
  if (log_nfa > log_eps) return true;

  /* first side inwards */
  rect_copy(rec, &r);
  for (int n = 0; n < 5; n++) {
    if ((r.width - delta) >= 0.5) {
      r.x1 += -r.dy * delta_2;
      r.y1 += r.dx * delta_2;
      r.x2 += -r.dy * delta_2;
      r.y2 += r.dx * delta_2;
      r.width -= delta;
      trial();
    }
  }
  if (log_nfa > log_eps) return true;

  /* second side inwards */
  rect_copy(rec, &r);
  for (int n = 0; n < 5; n++) {
    if ((r.width - delta) >= 0.5) {
      r.x1 += r.dy * delta_2;
      r.y1 -= r.dx * delta_2;
      r.x2 += r.dy * delta_2;
      r.y2 -= r.dx * delta_2;
      r.width -= delta;
      trial();
    }
  }
  return log_nfa > log_eps;
}

} // namespace

double rect_improve(rect *rec, image_double angles, double logNT, double log_eps) {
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

  if (improve_geometry(rec, r, try_variant, log_nfa, log_eps)) return log_nfa;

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
/* A rectangle whose end points or width are not finite (gradients that
 * overflowed around huge pixel values) can be neither measured nor
 * scored.  Refinement drops its region at once, leaving its pixels taken:
 * handing them back would let every later seed grow the same region again,
 * with work that grows with the square of the region. */
inline bool rect_is_finite(const rect *rec) {
  return std::isfinite(rec->x1) && std::isfinite(rec->y1) && std::isfinite(rec->x2) && std::isfinite(rec->y2) &&
         std::isfinite(rec->width);
}
/* The radius radius reduction starts from: the farther end point of the
 * rectangle from the seed (xc, yc). */
inline double seed_radius(double xc, double yc, const rect *rec) {
  double rad1 = dist(xc, yc, rec->x1, rec->y1);
  double rad2 = dist(xc, yc, rec->x2, rec->y2);
  return rad1 > rad2 ? rad1 : rad2;
}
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
  double rad = seed_radius(xc, yc, rec);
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
  if (!rect_is_finite(rec)) return 0;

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
/* The driver's forms of the stages                                    */
/*
 * The detection driver runs the stages above through internal forms that
 * give the same results to the last bit but suit its loop better:
 *
 *   - one bit per pixel tells whether it can still join a region: it has
 *     an angle and is not USED.  The bitmap stands in for `used`, turns a
 *     neighbour down without reading its angle, and is small enough to
 *     stay in the cache;
 *   - the seed list is an array of pixel indices in the order of
 *     ll_angle's list, holding only the pixels that have an angle (the
 *     others are never seeds); it is built by a counting sort over column
 *     blocks instead of a linked list;
 *   - region growing, refinement and rectangle scoring read the driver's
 *     own images without the argument checks of the public functions,
 *     which cannot fail there;
 *   - rect_improve scans a rectangle once for all its precision trials,
 *     computing each column's limits once, and remembers every NFA it has
 *     evaluated during the detection: nfa() is a function of n, k and p
 *     alone once log_nt is fixed.
 */

namespace {

using pixel_index = std::uint32_t; /* x + y * xsize; images hold at most UINT_MAX pixels */
/* Set in a seed's index in the seed list, in images of at most LONE_SEED
 * pixels, where the seed stays alone whenever it is grown (see
 * mark_lone_seeds). */
constexpr pixel_index LONE_SEED = pixel_index(1) << 31;

/* The bitmap of free pixels (see free_words): bit a of word a / 64 is
 * set while pixel a (x + y * xsize) has an angle and is not USED. */
inline bool is_free(const std::uint64_t *bits, size_t a) { return (bits[a >> 6] >> (a & 63)) & 1; }

/* The eight neighbours of a pixel in region_grow's order (x outer, y
 * inner; the centre left out), as bits 0 to 7 of a neighbourhood mask. */
constexpr int NB_DX[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int NB_DY[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
/* the bits of x - 1, x, x + 1 (bits 0, 1, 2) of the row above, of the
 * pixel's own row and of the row below, placed at their neighbour bits */
constexpr unsigned char ROW_ABOVE[8] = {0, 1, 8, 9, 32, 33, 40, 41};
constexpr unsigned char ROW_SAME[8] = {0, 2, 0, 2, 64, 66, 64, 66};
constexpr unsigned char ROW_BELOW[8] = {0, 4, 16, 20, 128, 132, 144, 148};

/* Access to a bitmap of pixels: plain, or with relaxed atomic loads and
 * stores where other threads read the bitmap while one thread writes it
 * (word loads and stores that are never torn; every cross-thread use is
 * checked afterwards, see the speculative seed loop below). */
template <bool Atomic> struct bitmap {
  std::uint64_t *b;
  std::uint64_t word(size_t i) const {
#if defined(__GNUC__) || defined(__clang__)
    if (Atomic) return __atomic_load_n(b + i, __ATOMIC_RELAXED);
#endif
    return b[i];
  }
  void set_word(size_t i, std::uint64_t v) const {
#if defined(__GNUC__) || defined(__clang__)
    if (Atomic) {
      __atomic_store_n(b + i, v, __ATOMIC_RELAXED);
      return;
    }
#endif
    b[i] = v;
  }
  bool is_free(size_t a) const { return (word(a >> 6) >> (a & 63)) & 1; }
  void take(size_t a) const { set_word(a >> 6, word(a >> 6) & ~(std::uint64_t(1) << (a & 63))); }
  void give_back(size_t a) const { set_word(a >> 6, word(a >> 6) | (std::uint64_t(1) << (a & 63))); }
  /* the same for bitmaps that mark pixels held, not free */
  bool held(size_t a) const { return is_free(a); }
  void hold(size_t a) const { give_back(a); }
  void release(size_t a) const { take(a); }
  /* 1 <= px <= xsize - 2 and the same for py, each as one comparison */
  static bool interior(int px, int py, unsigned int xsize, unsigned int ysize) {
    return xsize > 2 && ysize > 2 && static_cast<unsigned int>(px) - 1u < xsize - 2u &&
           static_cast<unsigned int>(py) - 1u < ysize - 2u;
  }
  unsigned int interior_neighbours(size_t c, size_t X) const {
    return ROW_ABOVE[three(c - 1 - X)] | ROW_SAME[three(c - 1)] | ROW_BELOW[three(c - 1 + X)];
  }
  unsigned int three(size_t a) const {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    /* On a bitmap no other thread writes, the eight bytes from the one
     * that holds bit a: pixel k is bit k % 8 of byte k / 8 on a
     * little-endian machine, so bits a to a + 2 are among the 57 lowest
     * after the shift. */
    if (!Atomic) {
      std::uint64_t v;
      std::memcpy(&v, reinterpret_cast<const unsigned char *>(b) + (a >> 3), sizeof v);
      return static_cast<unsigned int>((v >> (a & 7)) & 7);
    }
#endif
    const size_t w = a >> 6;
    const unsigned int o = static_cast<unsigned int>(a & 63);
    std::uint64_t v = word(w) >> o;
    if (o > 61) v |= word(w + 1) << (64 - o);
    return static_cast<unsigned int>(v & 7);
  }
  /* the neighbourhood mask of pixel c = (px, py): at once inside the
   * image, neighbour by neighbour on its border */
  LSD_ALWAYS_INLINE unsigned int neighbours(size_t c, int px, int py, unsigned int xsize, unsigned int ysize) const {
    if (LSD_LIKELY(interior(px, py, xsize, ysize))) return interior_neighbours(c, xsize);
    return border_neighbours(px, py, xsize, ysize);
  }
  LSD_NOINLINE unsigned int border_neighbours(int px, int py, unsigned int xsize, unsigned int ysize) const {
    const size_t X = xsize;
    unsigned int m = 0;
    for (int j = 0; j < 8; j++) {
      const int xx = px + NB_DX[j], yy = py + NB_DY[j];
      if (xx >= 0 && yy >= 0 && static_cast<unsigned int>(xx) < xsize && static_cast<unsigned int>(yy) < ysize &&
          is_free(static_cast<size_t>(xx) + static_cast<size_t>(yy) * X))
        m |= 1u << j;
    }
    return m;
  }
};

/* The free pixels as the sequential detection sees them. */
struct free_pixels {
  static constexpr bool speculative = false;
  bitmap<false> free;
  bool is_free(size_t a) const { return free.is_free(a); }
  void take(size_t a) { free.take(a); }
  void give_back(size_t a) { free.give_back(a); }
  unsigned int neighbours(size_t c, int px, int py, unsigned int xsize, unsigned int ysize) {
    return free.neighbours(c, px, py, xsize, ysize);
  }
};

/* Sets the bitmap from the angle image: free exactly where an angle is
 * defined.  Words are shared out between threads. */
void make_free_bits(const double *angles, size_t pixel_count, std::uint64_t *bits, unsigned int threads) {
  const size_t words = free_words(pixel_count);
  parallel_for(threads, words, MIN_BINS_PER_THREAD / 64 + 1, [&](size_t w0, size_t w1) {
    for (size_t w = w0; w < w1; w++) {
      const size_t a0 = w * 64;
      bits[w] = a0 >= pixel_count ? 0 : free_word(angles + a0, std::min<size_t>(64, pixel_count - a0));
    }
  });
}

/* The directions of an angle image made without them: from each angle's
 * cosine and sine.  Pixels are shared out between threads. */
void angle_directions(const double *angles, size_t pixel_count, direction *dirs, unsigned int threads) {
  parallel_for(threads, pixel_count, MIN_GRADIENTS_PER_THREAD, [&](size_t a0, size_t a1) {
    for (size_t a = a0; a < a1; a++)
      dirs[a] = angles[a] == NOTDEF ? 0 : make_direction(std::cos(angles[a]), std::sin(angles[a]));
  });
}

/* Largest n_bins ordered by order_seeds; beyond it the driver builds the
 * list with ll_angle itself. */
constexpr unsigned int MAX_FAST_BINS = 65534;

/* The seeds of the driver, in the order of ll_angle's list: every pixel of
 * the gradient domain whose angle is defined, by bin from the highest
 * magnitudes to the lowest and within a bin by x, then y.  Writes them to
 * `list` and returns their number.  Chunks of column blocks are counted
 * and placed by separate threads, each chunk into its own stretch of
 * every bin, so the list is the same for any number of threads.  The
 * bins are kept column by column, the order in which the list is made.
 * With `lone` (null: none), the seeds it marks are flagged LONE_SEED. */
size_t order_seeds(const double *mod, const std::uint64_t *free_bits, const std::uint64_t *lone, unsigned int p,
                   unsigned int q, double max_grad, unsigned int n_bins, pixel_index *list, unsigned int threads) {
  if (p < 2 || q < 2) return 0;
  const size_t cols = p - 1, rows = q - 1;
  const std::uint16_t SKIP = 0xffff;

  /* bins_of[x * rows + y]: the bin of pixel (x, y) */
  heap_owner<std::uint16_t> bin_img(static_cast<std::uint16_t *>(malloc_large(cols * rows * sizeof(std::uint16_t))));
  if (!bin_img) error("not enough memory.");
  std::uint16_t *bins_of = bin_img.get();
  const double bins = static_cast<double>(n_bins);
  /* Chunks of whole blocks of columns, each with its own count of every
   * bin, are handed out to the threads as they become free (columns cost
   * unevenly: a pixel without an angle is passed over).  The counts are
   * taken as the bins are made, each block row by row so that its rows
   * fill whole lines of its columns; even and odd columns count apart,
   * so that neighbours of the same bin (the common case) do not wait for
   * each other's count.  Four chunks a thread (one alone takes all the
   * columns at once), fewer if their counts would take more than a
   * quarter of a byte a pixel (many bins). */
  constexpr size_t BLOCK = 64;
  const size_t blocks = (cols + BLOCK - 1) / BLOCK;
  const size_t min_blocks = MIN_BINS_PER_THREAD / (BLOCK * rows) + 1;
  const size_t workers = part_count(threads, blocks, min_blocks);
  const size_t most_chunks =
      std::min(workers > 1 ? 4 * workers : 1, std::max<size_t>(1, cols * rows / (32 * size_t(n_bins))));
  const size_t chunk_blocks = (blocks - 1) / std::min(blocks, most_chunks) + 1;
  const size_t chunks = (blocks - 1) / chunk_blocks + 1;
  heap_owner<pixel_index> hist(
      static_cast<pixel_index *>(std::calloc(chunks * 2 * size_t(n_bins), sizeof(pixel_index))));
  if (!hist) error("not enough memory.");
  pixel_index *counts = hist.get();
  parallel_chunks(threads, blocks, min_blocks, chunk_blocks, [&](size_t, size_t b0, size_t b1) {
    /* copies the loop keeps in registers: it could not otherwise tell
     * that the counts it stores do not change them */
    const double *const m = mod, most = max_grad, scale = bins;
    const std::uint64_t *const fb = free_bits;
    std::uint16_t *const to = bins_of;
    const unsigned int nb = n_bins;
    const size_t P = p, R = rows;
    pixel_index *even = counts + b0 / chunk_blocks * 2 * nb, *odd = even + nb;
    for (size_t b = b0; b < b1; b++) {
      const size_t x0 = b * BLOCK, x1 = std::min(cols, x0 + BLOCK);
      for (size_t y = 0; y < R; y++) {
        const size_t row = y * P;
        /* a block reads a short run of every row, and only where pixels
         * are free: too scattered for the hardware to fetch ahead */
        if (y + 8 < R)
          for (size_t x = x0; x < x1; x += 8) LSD_PREFETCH(m + row + 8 * P + x);
        for (size_t x = x0; x < x1; x++) {
          std::uint16_t v = SKIP;
          if (is_free(fb, row + x)) {
            v = static_cast<std::uint16_t>(bin_of(m[row + x], scale, most, nb));
            ++((x & 1) ? odd : even)[v];
          }
          to[x * R + y] = v;
        }
      }
    }
    for (unsigned int v = 0; v < nb; v++) even[v] += odd[v];
  });

  /* start of every chunk's stretch: bins from the highest down, chunks by
   * increasing x inside each bin */
  size_t pos = 0;
  for (unsigned int b = n_bins; b-- > 0;)
    for (size_t c = 0; c < chunks; c++) {
      pixel_index &at = counts[c * 2 * n_bins + b];
      const pixel_index n = at;
      at = static_cast<pixel_index>(pos);
      pos += n;
    }

  parallel_chunks(threads, blocks, min_blocks, chunk_blocks, [&](size_t, size_t b0, size_t b1) {
    const std::uint16_t *const from = bins_of;
    pixel_index *const to = list;
    const size_t P = p, R = rows;
    pixel_index *cursor = counts + b0 / chunk_blocks * 2 * n_bins;
    for (size_t x = b0 * BLOCK, x1 = std::min(cols, b1 * BLOCK); x < x1; x++) {
      const std::uint16_t *col = from + x * R;
      for (size_t y = 0; y < R; y++) {
        const std::uint16_t v = col[y];
        const size_t a = y * P + x;
        if (v != SKIP) to[cursor[v]++] = static_cast<pixel_index>(a) | (lone && is_free(lone, a) ? LONE_SEED : 0);
      }
    }
  });
  return pos;
}

/* The driver's images, as region growing, refinement and scoring use them. */
struct workspace {
  const double *angles;
  const direction *dirs; /* every pixel's direction, or 0 */
  const double *mod;
  std::uint64_t *free_bits;
  point *reg;
  size_t reg_cap; /* pixels reg holds */
  unsigned int xsize, ysize;
  image_double angles_img; /* the same images as records, for region2rect */
  image_double modgrad_img;
  /* The current region as the rectangle fit reads it, pixel i of reg at
   * index i: coordinates and weight as doubles, and (while the radius is
   * reduced) the distance to the seed.  Regions larger than `fit_cap` are
   * fitted by region2rect itself. */
  double *fx, *fy, *fw, *fd;
  double *fa; /* while the radius is reduced, the angles in the order of growing */
  size_t fit_cap;
};

inline size_t index_of(const workspace &w, const point &pt) {
  return static_cast<size_t>(pt.x) + static_cast<size_t>(pt.y) * w.xsize;
}

/* The angle between a region's angle and another angle, compared with a
 * tolerance prec, is also the angle between the unit vectors of the two:
 * for a vector V of direction phi and a unit vector u at angle psi from
 * it (0 <= psi <= pi),
 *
 *     g(V, u) = sin(prec) (V . u) - cos(prec) |V x u| = |V| sin(prec - psi),
 *
 * which for 0 <= prec <= pi is >= 0 exactly when psi <= prec.  A region's
 * angle is atan2 of S, the sums of the cosines and sines of its pixels'
 * angles, so g(S, u) decides a test, and g changes by at most the change
 * of V or, times |V|, of u (sin(prec) a + |cos(prec)| b <= |(a, b)|).  The
 * sums T of the pixels' directions (whole numbers, exact) differ from the
 * computed S by at most n DIR_ERROR / DIR_SCALE in each part from the
 * directions (rounded in any rounding mode to within DIR_ERROR) and
 * n^2 2.3e-16 from the rounding of S's n additions.  So when g computed
 * from T and the candidate's direction is further from 0 than twice
 * these (sqrt(2) would do), plus the rounding of g itself (below 1e-11
 * times n and l1 below) and the exact test's own error (below 1e-11 |S|,
 * the folding by the short 2pi constant included), its sign is the
 * outcome of the exact test; otherwise the test is made exactly, on the
 * angle region_grow would hold at that point.  The pixels' angles are
 * atan2's, in [-pi, pi].  Only tolerances up to 1.5 (below pi/2, where
 * the folding of the exact test and the true angle agree) are decided
 * that way in growing; the comparison of a rectangle's angle with its
 * region's, which takes the angle in [0, pi], up to 3.  The bounds below
 * are those of g in units of DIR_SCALE^2 (a test, both vectors in
 * directions) and DIR_SCALE (a unit vector of its own: the rectangle's
 * angle, or the angle of a candidate whose test the directions left
 * undecided), n the pixels and l1 the sum of |T|'s parts. */
struct tolerance {
  double prec, sinp, cosp;
  bool directions; /* whether tests at this tolerance may be decided by directions */
  tolerance(double pr, double upto)
      : prec(pr), sinp(std::sin(pr)), cosp(std::cos(pr)), directions(pr >= 0.0 && pr <= upto) {}
};
constexpr double GROW_DIRECTIONS_UPTO = 1.5;
constexpr double FLIP_DIRECTIONS_UPTO = 3.0;

inline double test_margin(int n, double l1) {
  const double K = DIR_SCALE, nd = static_cast<double>(n);
  return nd * (2.0 * K * DIR_ERROR + 1e-11 * K * K + 4.6e-16 * K * K * nd) + l1 * (2.0 * DIR_ERROR + 1e-11 * K);
}
inline double flip_margin(int n, double l1) {
  const double K = DIR_SCALE, nd = static_cast<double>(n);
  return nd * (2.0 * DIR_ERROR + 1e-11 * K + 4.6e-16 * K * nd) + 1e-11 * l1;
}

/* A grown region's angle: the sums of its pixels' directions, and the
 * angle region_grow would hold, made from the region's pixels in the
 * order they joined only when asked for. */
struct region_angle {
  double tx = 0.0, ty = 0.0; /* sums of the directions */
  int n = 0;                 /* pixels as grown */
  bool exact_only = true;    /* a pixel without a direction is in the sums */
  /* the sums of cosines and sines of the first `done` pixels, and the
   * angle after the first `at` */
  int done = 0, at = 0;
  double sx = 0.0, sy = 0.0, ra = 0.0;
  /* the pixels' angles in the order of growing (w.fa, once the radius
   * reduction reorders w.reg), or null while w.reg holds that order */
  const double *in_order = nullptr;
};

/* The angle region_grow holds once the first n pixels of w.reg, in the
 * order they joined, are in the region: the seed's own angle for the seed
 * alone, then atan2 of the sums, added in the same order. */
inline double exact_angle(const workspace &w, region_angle &g, int n) {
  if (g.at == n) return g.ra;
  for (int k = g.done; k < n; k++) {
    const double t = g.in_order ? g.in_order[k] : w.angles[index_of(w, w.reg[k])];
    const double c = std::cos(t), s = std::sin(t);
    if (k == 0) {
      g.sx = c;
      g.sy = s;
    } else {
      g.sx += c;
      g.sy += s;
    }
  }
  if (n > g.done) g.done = n;
  g.ra = n == 1 ? (g.in_order ? g.in_order[0] : w.angles[index_of(w, w.reg[0])]) : std::atan2(g.sy, g.sx);
  g.at = n;
  return g.ra;
}

/* angle_diff(theta, the region's angle) > prec, for the region as grown,
 * theta being atan2(ay, ax).  (ax, ay) over its length is the unit vector
 * at theta to a few units of 1e-16 when that length is neither huge nor
 * tiny; otherwise the test is made on the angle. */
inline bool opposed(const workspace &w, region_angle &g, double theta, double ax, double ay, const tolerance &tol) {
  const double r = std::sqrt(ax * ax + ay * ay);
  if (tol.directions && !g.exact_only && g.at != g.n && r > 1e-150 && r < 1e150) {
    const double c = ax / r, s = ay / r;
    const double v = tol.sinp * (g.tx * c + g.ty * s) - tol.cosp * std::fabs(g.tx * s - g.ty * c);
    const double m = flip_margin(g.n, std::fabs(g.tx) + std::fabs(g.ty));
    if (v > m) return false;
    if (v < -m) return true;
  }
  return angle_diff(theta, exact_angle(w, g, g.n)) > tol.prec;
}

/* region2rect and get_theta on the workspace's copy of the region: the
 * same sums in the same order, the same checks and messages. */
void fit_rect(const workspace &w, int reg_size, region_angle &reg_angle, const tolerance &tol, double p,
              rect *rec) {
  const double prec = tol.prec;
  if (reg_size <= 1) error("region2rect: region size <= 1.");
  const double *X = w.fx, *Y = w.fy, *W = w.fw;
  const int n = reg_size;

  double x = 0.0, y = 0.0, sum = 0.0;
  for (int i = 0; i < n; i++) {
    x += X[i] * W[i];
    y += Y[i] * W[i];
    sum += W[i];
  }
  if (sum <= 0.0) error("region2rect: weights sum equal to zero.");
  x /= sum;
  y /= sum;

  /* get_theta */
  if (prec < 0.0) error("get_theta: 'prec' must be positive.");
  double Ixx = 0.0, Iyy = 0.0, Ixy = 0.0;
  for (int i = 0; i < n; i++) {
    const double ddx = X[i] - x, ddy = Y[i] - y;
    Ixx += ddy * ddy * W[i];
    Iyy += ddx * ddx * W[i];
    Ixy -= ddx * ddy * W[i];
  }
  if (double_equal(Ixx, 0.0) && double_equal(Iyy, 0.0) && double_equal(Ixy, 0.0))
    error("get_theta: null inertia matrix.");
  double lambda = 0.5 * (Ixx + Iyy - std::sqrt((Ixx - Iyy) * (Ixx - Iyy) + 4.0 * Ixy * Ixy));
  const bool by_xx = std::fabs(Ixx) > std::fabs(Iyy);
  const double ax = by_xx ? Ixy : lambda - Iyy, ay = by_xx ? lambda - Ixx : Ixy;
  double theta = std::atan2(ay, ax);
  if (opposed(w, reg_angle, theta, ax, ay, tol)) theta += M_PI_D;

  double dx = std::cos(theta);
  double dy = std::sin(theta);
  /* The extents are the largest and smallest of 0 and the pixels' values,
   * a value replacing the one kept only when strictly beyond it: in any
   * order the same numbers (a NaN never replaces, and only +0 can be kept
   * where the extreme is a zero).  So two lanes keep their own, joined at
   * the end. */
  double l_min = 0.0, l_max = 0.0, w_min = 0.0, w_max = 0.0;
  int i = 0;
#if defined(__SSE2__)
  {
    const __m128d vx = _mm_set1_pd(x), vy = _mm_set1_pd(y), vdx = _mm_set1_pd(dx), vdy = _mm_set1_pd(dy);
    __m128d lmax = _mm_setzero_pd(), lmin = _mm_setzero_pd(), wmax = _mm_setzero_pd(), wmin = _mm_setzero_pd();
    for (; i + 1 < n; i += 2) {
      const __m128d ddx = _mm_sub_pd(_mm_loadu_pd(X + i), vx), ddy = _mm_sub_pd(_mm_loadu_pd(Y + i), vy);
      const __m128d l = _mm_add_pd(_mm_mul_pd(ddx, vdx), _mm_mul_pd(ddy, vdy));
      const __m128d wd = _mm_sub_pd(_mm_mul_pd(ddy, vdx), _mm_mul_pd(ddx, vdy));
      /* maxpd(a, b) is a > b ? a : b, minpd(a, b) a < b ? a : b */
      lmax = _mm_max_pd(l, lmax);
      lmin = _mm_min_pd(l, lmin);
      wmax = _mm_max_pd(wd, wmax);
      wmin = _mm_min_pd(wd, wmin);
    }
    double lo[2];
    _mm_storeu_pd(lo, lmax);
    l_max = lo[1] > lo[0] ? lo[1] : lo[0];
    _mm_storeu_pd(lo, lmin);
    l_min = lo[1] < lo[0] ? lo[1] : lo[0];
    _mm_storeu_pd(lo, wmax);
    w_max = lo[1] > lo[0] ? lo[1] : lo[0];
    _mm_storeu_pd(lo, wmin);
    w_min = lo[1] < lo[0] ? lo[1] : lo[0];
  }
#endif
  for (; i < n; i++) {
    const double ddx = X[i] - x, ddy = Y[i] - y;
    double l = ddx * dx + ddy * dy;
    double wd = ddy * dx - ddx * dy;
    l_max = l > l_max ? l : l_max;
    l_min = l < l_min ? l : l_min;
    w_max = wd > w_max ? wd : w_max;
    w_min = wd < w_min ? wd : w_min;
  }

  set_rect(rec, x, y, theta, dx, dy, l_min, l_max, w_min, w_max, prec, p);
}

/* Copies the region into the workspace's fit arrays, when it fits there.
 * Returns whether it did. */
bool load_fit(const workspace &w, int reg_size) {
  if (static_cast<size_t>(reg_size) > w.fit_cap) return false;
  const point *reg = w.reg;
  const size_t X = w.xsize;
  for (int i = 0; i < reg_size; i++) {
    w.fx[i] = static_cast<double>(reg[i].x);
    w.fy[i] = static_cast<double>(reg[i].y);
    w.fw[i] = w.mod[static_cast<size_t>(reg[i].x) + static_cast<size_t>(reg[i].y) * X];
  }
  return true;
}

/* region2rect for the driver: on the fit arrays when the region is there. */
inline void region_rect(const workspace &w, bool loaded, int reg_size, region_angle &reg_angle, const tolerance &tol,
                        double p, rect *rec) {
  if (loaded) fit_rect(w, reg_size, reg_angle, tol, p, rec);
  else region2rect(w.reg, reg_size, w.modgrad_img, exact_angle(w, reg_angle, reg_angle.n), tol.prec, p, rec);
}

/* isaligned after its checks, for an angle that is not NOTDEF, without
 * branches (the outcome of the test is hard to predict): the folded
 * difference |theta - a|, and beyond 3pi/2 |theta - a - 2pi|, may differ
 * from isaligned's only in the sign of a zero, which no comparison sees.
 * Returns 1 or 0. */
#if defined(__SSE2__)
inline int aligned_to(double a, double theta, double prec) {
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  __m128d d = _mm_and_pd(_mm_sub_sd(_mm_set_sd(theta), _mm_set_sd(a)), abs_mask);
  __m128d f = _mm_and_pd(_mm_sub_sd(d, _mm_set_sd(M_2__PI)), abs_mask);
  __m128d beyond = _mm_cmpgt_sd(d, _mm_set_sd(M_3_2_PI));
  d = _mm_or_pd(_mm_and_pd(beyond, f), _mm_andnot_pd(beyond, d));
  return _mm_movemask_pd(_mm_cmple_sd(d, _mm_set_sd(prec))) & 1;
}
#else
inline int aligned_to(double a, double theta, double prec) {
  double d = std::fabs(theta - a);
  double f = std::fabs(d - M_2__PI);
  return (d > M_3_2_PI ? f : d) <= prec;
}
#endif

/* The growing test of the eight neighbours of the interior pixel c by
 * their directions, against sums of directions (tx, ty) over one pixel:
 * bit j of the result is set where the neighbour at off[j] joins for
 * certain, or where the directions leave the test undecided. */
inline unsigned int joining_neighbours(const direction *dirs, size_t c, size_t X, double stx, double sty,
                                       double ctx, double cty, double margin) {
  const direction *up = dirs + c - X, *mid = dirs + c, *down = dirs + c + X;
  /* the order of off[]: (-1,-1) (-1,0) (-1,1) (0,-1) (0,1) (1,-1) (1,0) (1,1) */
  const direction d[8] = {up[-1], mid[-1], down[-1], up[0], down[0], up[1], mid[1], down[1]};
  unsigned int m = 0;
#if defined(__SSE2__)
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d vstx = _mm_set1_pd(stx), vsty = _mm_set1_pd(sty), vctx = _mm_set1_pd(ctx), vcty = _mm_set1_pd(cty),
                vnm = _mm_set1_pd(-margin);
  for (int j = 0; j < 8; j += 2) {
    const __m128d dc = _mm_set_pd(dir_cos(d[j + 1]), dir_cos(d[j])), ds = _mm_set_pd(dir_sin(d[j + 1]), dir_sin(d[j]));
    const __m128d v = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(vstx, dc), _mm_mul_pd(vsty, ds)),
                                 _mm_and_pd(_mm_sub_pd(_mm_mul_pd(vctx, ds), _mm_mul_pd(vcty, dc)), abs_mask));
    /* v > margin joins; v < -margin does not; anything else is undecided */
    m |= static_cast<unsigned int>(_mm_movemask_pd(_mm_cmpnlt_pd(v, vnm))) << j;
  }
#else
  for (int j = 0; j < 8; j++) {
    const double dc = dir_cos(d[j]), ds = dir_sin(d[j]);
    const double v = (stx * dc + sty * ds) - std::fabs(ctx * ds - cty * dc);
    m |= static_cast<unsigned int>(!(v < -margin)) << j;
  }
#endif
  return m;
}

/* Seeds that stay alone whenever they are grown: interior pixels with a
 * direction none of whose neighbours with an angle joins, or is left
 * undecided, by joining_neighbours against the seed alone.  Free pixels
 * only ever become taken, so on any bitmap such a seed's region is the
 * seed itself, too small to be kept; the seed loop takes it without
 * growing it. */

/* Whether the interior pixel c, free with direction d0, is such a seed. */
inline bool lone_seed(const direction *dirs, const std::uint64_t *free_bits, size_t c, size_t X, direction d0,
                      const tolerance &tol) {
  const double tx = dir_cos(d0), ty = dir_sin(d0);
  const double margin = test_margin(1, std::fabs(tx) + std::fabs(ty));
  const unsigned int nb = bitmap<false>{const_cast<std::uint64_t *>(free_bits)}.interior_neighbours(c, X);
  return (nb & joining_neighbours(dirs, c, X, tol.sinp * tx, tol.sinp * ty, tol.cosp * tx, tol.cosp * ty, margin)) ==
         0;
}

#ifdef LSD_HAVE_AVX2
/* The eight bits of the bitmap from bit a (the bitmap has a spare word). */
inline unsigned int eight_bits(const std::uint64_t *bits, size_t a) {
  std::uint64_t v = bits[a >> 6] >> (a & 63);
  if ((a & 63) > 56) v |= bits[(a >> 6) + 1] << (64 - (a & 63));
  return static_cast<unsigned int>(v & 0xff);
}

/* lone_seed for the interior pixels c0 to c1 - 1 of one row, eight at a
 * time, setting their bits in `lone`; returns the first pixel left to the
 * plain loop.  The growing test's g of a neighbour, in units of
 * DIR_SCALE^2, is sin(prec) D - cos(prec) |C| to within 1e-5 or so, D and
 * C being the dot and cross products of the two directions, whole numbers
 * of at most about 2^30 in size that 16-bit multiplies give exactly
 * (cos(prec) > 0: directions decide tolerances up to 1.5 only).  Taken in
 * single precision, the value is within 512 of that (64 for each
 * rounding of D, C, sin(prec) times D and so on, 128 for the difference),
 * and the margin, 3e4 to 8e4, within 0.02: a neighbour below the margin
 * by more than LONE_SLACK cannot join, one above by more than that joins
 * or is undecided.  A pixel with a neighbour between the two is decided
 * by lone_seed. */
constexpr float LONE_SLACK = 4096.0f;

__attribute__((target("avx2"))) size_t mark_lone_wide(const direction *dirs, const std::uint64_t *free_bits, size_t c0,
                                                      size_t c1, size_t X, const tolerance &tol, std::uint64_t *lone) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 sinp = _mm256_set1_ps(static_cast<float>(tol.sinp)), cosp = _mm256_set1_ps(static_cast<float>(tol.cosp));
  const __m256 margin_one = _mm256_set1_ps(static_cast<float>(test_margin(1, 0.0)));
  const __m256 margin_l1 = _mm256_set1_ps(static_cast<float>(test_margin(0, 1.0)));
  const __m256 slack = _mm256_set1_ps(LONE_SLACK);
  /* (-sine, cosine) of a direction: its 16-bit madd with another is the cross product */
  const __m256i swap_sign = _mm256_set1_epi32(0x0001ffff);
  const ptrdiff_t Xs = static_cast<ptrdiff_t>(X);
  const ptrdiff_t off[8] = {-1 - Xs, -1, -1 + Xs, -Xs, Xs, 1 - Xs, 1, 1 + Xs};
  size_t c = c0;
  for (; c + 8 <= c1; c += 8) {
    const unsigned int own = eight_bits(free_bits, c);
    if (own == 0) continue;
    const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(dirs + c));
    const __m256i r0 = _mm256_sign_epi16(_mm256_or_si256(_mm256_slli_epi32(d0, 16), _mm256_srli_epi32(d0, 16)), swap_sign);
    /* the margin from |cosine| + |sine|: the parts' sizes summed by a madd with (1, 1) */
    const __m256i l1i = _mm256_madd_epi16(_mm256_abs_epi16(d0), _mm256_set1_epi16(1));
    const __m256 margin = _mm256_add_ps(margin_one, _mm256_mul_ps(_mm256_cvtepi32_ps(l1i), margin_l1));
    const __m256 joins = _mm256_sub_ps(slack, margin), undecided = _mm256_sub_ps(_mm256_setzero_ps(),
                                                                                   _mm256_add_ps(margin, slack));
    /* the free neighbours: ten bits of each row from one pixel before c */
    const unsigned int rows[3] = {eight_bits(free_bits, c - X - 1) | (eight_bits(free_bits, c - X + 7) << 8),
                                  eight_bits(free_bits, c - 1) | (eight_bits(free_bits, c + 7) << 8),
                                  eight_bits(free_bits, c + X - 1) | (eight_bits(free_bits, c + X + 7) << 8)};
    const unsigned int row_of[8] = {0, 1, 2, 0, 2, 0, 1, 2}, dx_of[8] = {0, 0, 0, 1, 1, 2, 2, 2};
    unsigned int open = 0, maybe = 0;
    for (int j = 0; j < 8; j++) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(dirs + c + off[j]));
      const __m256 dot = _mm256_cvtepi32_ps(_mm256_madd_epi16(d0, d));
      const __m256 cross = _mm256_and_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(r0, d)), abs_mask);
      const __m256 g = _mm256_sub_ps(_mm256_mul_ps(sinp, dot), _mm256_mul_ps(cosp, cross));
      const unsigned int f = (rows[row_of[j]] >> dx_of[j]) & 0xff;
      open |= static_cast<unsigned int>(_mm256_movemask_ps(_mm256_cmp_ps(g, joins, _CMP_GE_OQ))) & f;
      maybe |= static_cast<unsigned int>(_mm256_movemask_ps(_mm256_cmp_ps(g, undecided, _CMP_GE_OQ))) & f;
    }
    /* a pixel without a direction is tested exactly as it grows */
    const unsigned int directed = static_cast<unsigned int>(_mm256_movemask_ps(
                                      _mm256_castsi256_ps(_mm256_cmpeq_epi32(d0, _mm256_setzero_si256())))) ^ 0xffu;
    std::uint64_t m = own & directed & ~maybe;
    for (unsigned int close = own & directed & maybe & ~open; close; close &= close - 1) {
      const size_t a = c + static_cast<size_t>(lsd_lowest_bit(close));
      if (lone_seed(dirs, free_bits, a, X, dirs[a], tol)) m |= std::uint64_t(1) << (a - c);
    }
    lone[c >> 6] |= m << (c & 63);
    if ((c & 63) > 56) lone[(c >> 6) + 1] |= m >> (64 - (c & 63));
  }
  return c;
}
#endif

/* lone_seed for the interior pixels among [a0, a1) of the rows y for
 * which row(y) holds: sets their bits in `lone`. */
template <class R>
void mark_lone_pixels(const direction *dirs, const std::uint64_t *free_bits, size_t X, size_t q, size_t a0, size_t a1,
                      const tolerance &tol, std::uint64_t *lone, R row) {
#ifdef LSD_HAVE_AVX2
  const bool wide = use_wide_vectors();
#endif
  a1 = std::min(a1, (q - 1) * X);
  for (size_t a = std::max(a0, X); a < a1;) {
    const size_t y = a / X, start = y * X, end = std::min(a1, start + X - 1);
    a = start + X;
    if (!row(y)) continue;
    size_t c = std::max(a0, start + 1);
#ifdef LSD_HAVE_AVX2
    if (wide) c = mark_lone_wide(dirs, free_bits, c, end, X, tol, lone);
#endif
    for (; c < end; c++)
      if (is_free(free_bits, c) && dirs[c] != 0 && lone_seed(dirs, free_bits, c, X, dirs[c], tol))
        lone[c >> 6] |= std::uint64_t(1) << (c & 63);
  }
}

/* Rows apart of the rows that tell whether marking the others pays. */
constexpr size_t LONE_SAMPLE_STEP = 16;

/* Sets `lone` (a bitmap like the free one) to the seeds of a p x q image
 * that stay alone, and returns true; or returns false, the bitmap then
 * being of no use.  Taking such a seed without growing it saves far more
 * than finding it costs, but only where many seeds are such and with the
 * 256-bit form (the plain loop costs about as much as it saves): a few
 * rows are marked first, and the others only if at least one pixel in
 * LONE_SHARE of those is (in twice as many with several threads, which
 * share the pass but not the seed loop).  Without `sample`, every row is
 * marked in any case.  False where growing does not decide its tests by
 * directions.  The other rows are shared out between threads, each a
 * whole number of the bitmap's words. */
constexpr size_t LONE_SHARE = 12;

bool mark_lone_seeds(const direction *dirs, const std::uint64_t *free_bits, unsigned int p, unsigned int q,
                     const tolerance &tol, std::uint64_t *lone, unsigned int threads, bool sample = true) {
  const size_t n = pixels(p, q), X = p;
  if (!tol.directions || p < 3 || q < 3) return false;
#ifdef LSD_HAVE_AVX2
  if (sample && !use_wide_vectors()) return false;
#else
  if (sample) return false;
#endif
  std::memset(lone, 0, free_words(n) * sizeof(std::uint64_t));
  const auto sampled = [](size_t y) { return y % LONE_SAMPLE_STEP == 1; };
  mark_lone_pixels(dirs, free_bits, X, q, 0, n, tol, lone, sampled);
  size_t marked = 0, rows = 0;
  for (size_t y = 1; y + 1 < q; y += LONE_SAMPLE_STEP, rows++)
    for (size_t w = y * X / 64; w * 64 < (y + 1) * X; w++) {
      std::uint64_t v = lone[w];
      if (w * 64 < y * X) v &= ~std::uint64_t(0) << (y * X - w * 64);
      if ((w + 1) * 64 > (y + 1) * X) v &= ~(~std::uint64_t(0) << ((y + 1) * X - w * 64));
      marked += static_cast<size_t>(lsd_bit_count(v));
    }
  if (sample && marked * (threads > 1 ? 2 * LONE_SHARE : LONE_SHARE) < rows * X) return false;
  const size_t words = (pixels(p, q - 1) + 63) / 64;
  parallel_for(threads, words, MIN_BINS_PER_THREAD / 64 + 1, [&](size_t w0, size_t w1) {
    mark_lone_pixels(dirs, free_bits, X, q, w0 * 64, w1 * 64, tol, lone, [&](size_t y) { return !sampled(y); });
  });
  return true;
}

/* A growing test the directions left undecided, for a candidate of angle
 * a: with a's own cosine and sine (a few units of 1e-16 off) in place of
 * its direction, the bound is that of a unit vector against the sums
 * (flip_margin), which leaves out the candidate's rounding, about half of
 * test_margin; only what is still undecided then is tested on the exact
 * angle of the region as grown so far.  A NaN angle always is. */
LSD_COLD int undecided_test(const workspace &w, region_angle &g, int n, double a, double tx, double ty,
                            const tolerance &tol) {
  const double c = std::cos(a), s = std::sin(a);
  const double v = tol.sinp * (tx * c + ty * s) - tol.cosp * std::fabs(tx * s - ty * c);
  const double m = flip_margin(n, std::fabs(tx) + std::fabs(ty));
  if (v > m) return 1;
  if (v < -m) return 0;
  return aligned_to(a, exact_angle(w, g, n), tol.prec);
}

/* Thrown by a speculative region that outgrows its thread's region array;
 * the seed is then processed by the committing thread. */
struct speculation_full {};

/* region_grow on the bitmap of free pixels (seen through B, see
 * free_pixels): the same pixels in the same order.  Each alignment test is
 * decided by the directions where that is certain (see tolerance), by the
 * angle region_grow would hold otherwise; *reg_angle gives that angle for
 * the whole region when asked. */
template <class B>
void grow(const workspace &w, B &bits, int x, int y, const tolerance &tol, int *reg_size, region_angle *reg_angle,
          int fit_from) {
  const size_t X = w.xsize;
  const double *ang = w.angles;
  const direction *dirs = w.dirs;
  point *reg = w.reg;

  const size_t total = X * static_cast<size_t>(w.ysize);
  const size_t seed = static_cast<size_t>(x) + static_cast<size_t>(y) * X;
  reg[0].x = x;
  reg[0].y = y;
  int n = 1;
  region_angle g;
  const direction d0 = dirs[seed];
  double tx = dir_cos(d0), ty = dir_sin(d0);
  bool all_directed = d0 != 0;
  bool exact = !(tol.directions && all_directed);
  double margin = test_margin(1, std::fabs(tx) + std::fabs(ty));
  /* the sums times sin(prec) and cos(prec), formed once per pixel joined:
   * g is then two products less per test, and its rounding stays far
   * within the bound */
  double stx = tol.sinp * tx, sty = tol.sinp * ty, ctx = tol.cosp * tx, cty = tol.cosp * ty;
  bits.take(seed);

  const ptrdiff_t Xs = static_cast<ptrdiff_t>(X);
  const ptrdiff_t off[8] = {-1 - Xs, -1, -1 + Xs, -Xs, Xs, 1 - Xs, 1, 1 + Xs};

  for (int i = 0; i < n; i++) {
    const int px = reg[i].x, py = reg[i].y;
    /* A neighbour's state cannot change while this pixel is expanded
     * except by its own taking, so the free ones are found at once; each
     * is then tested in turn against the region of the moment, exactly as
     * one by one. */
    const size_t c = static_cast<size_t>(px) + static_cast<size_t>(py) * X;
    unsigned int free_mask = bits.neighbours(c, px, py, w.xsize, w.ysize);
    if (i == 0 && !exact && free_mask && px > 0 && py > 0 && static_cast<size_t>(px) + 1 < X &&
        static_cast<unsigned int>(py) + 1 < w.ysize) {
      /* While the seed is alone, the free neighbours its directions turn
       * away for certain stay out: growing starts at the first one that
       * joins or is undecided, tested below as usual. */
      const unsigned int open = free_mask & joining_neighbours(dirs, c, X, stx, sty, ctx, cty, margin);
      free_mask = open ? free_mask & ~((open & (0u - open)) - 1) : 0;
    }
    while (free_mask) {
      const int j = lsd_lowest_bit(free_mask);
      free_mask &= free_mask - 1;
      const size_t a = c + off[j];
      const direction d = dirs[a];
      const double dc = dir_cos(d), ds = dir_sin(d);
      int join;
      if (!exact) {
        const double v = (stx * dc + sty * ds) - std::fabs(ctx * ds - cty * dc);
        /* NaN never gets here: a direction is bounded, and so are sums
         * of them */
        if (LSD_LIKELY(std::fabs(v) > margin)) join = v > 0.0;
        else join = undecided_test(w, g, n, ang[a], tx, ty, tol);
      } else {
        join = aligned_to(ang[a], exact_angle(w, g, n), tol.prec);
      }
      if (join) {
        if (B::speculative && static_cast<size_t>(n) >= w.reg_cap) throw speculation_full();
        bits.take(a);
        reg[n].x = px + NB_DX[j];
        reg[n].y = py + NB_DY[j];
        ++n;
        /* a region that will be fitted needs its weights */
        if (n >= fit_from) {
          if (n == fit_from)
            for (int r = 0; r + 1 < n; r++)
              LSD_PREFETCH(w.mod + static_cast<size_t>(reg[r].x) + static_cast<size_t>(reg[r].y) * X);
          LSD_PREFETCH(w.mod + a);
        }
        /* its angle is read again when its rectangle is scored */
        LSD_PREFETCH(ang + a);
        /* its own neighbourhood is examined later: fetch the rows
         * above and below meanwhile */
        if (a > X && a + X + 1 < total) {
          LSD_PREFETCH(dirs + a - X - 1);
          LSD_PREFETCH(dirs + a - X + 1);
          LSD_PREFETCH(dirs + a + X - 1);
          LSD_PREFETCH(dirs + a + X + 1);
        }
        tx += dc;
        ty += ds;
        if (d == 0) {
          all_directed = false;
          exact = true;
        }
        margin = test_margin(n, std::fabs(tx) + std::fabs(ty));
        stx = tol.sinp * tx;
        sty = tol.sinp * ty;
        ctx = tol.cosp * tx;
        cty = tol.cosp * ty;
      }
    }
  }
  g.tx = tx;
  g.ty = ty;
  g.n = n;
  g.exact_only = !all_directed;
  *reg_size = n;
  *reg_angle = g;
}

/* reduce_region_radius on the bitmap of free pixels.  With the region in the fit
 * arrays, each pixel's distance to the seed is computed once (the same
 * value every pass would compute) and moves with the pixel. */
template <class B>
int reduce_radius(const workspace &w, B &bits, bool loaded, int *reg_size, region_angle &reg_angle,
                  const tolerance &tol, double p, rect *rec, double density_th) {
  point *reg = w.reg;
  double density = region_density(*reg_size, rec);
  if (density >= density_th) return 1;
  /* the pixels are about to leave the order of growing: their angles are
   * kept in that order (or the region's angle made now, if too many) */
  if (loaded) {
    for (int i = 0; i < *reg_size; i++) w.fa[i] = w.angles[index_of(w, reg[i])];
    reg_angle.in_order = w.fa;
  } else {
    exact_angle(w, reg_angle, reg_angle.n);
  }

  double xc = static_cast<double>(reg[0].x);
  double yc = static_cast<double>(reg[0].y);
  double rad = seed_radius(xc, yc, rec);
  if (!(rad <= DBL_MAX)) return 0;

  if (loaded)
    for (int i = 0; i < *reg_size; i++) w.fd[i] = dist(xc, yc, w.fx[i], w.fy[i]);

  while (density < density_th) {
    rad *= 0.75;

    if (loaded) {
      double *fx = w.fx, *fy = w.fy, *fw = w.fw, *fd = w.fd;
      int n = *reg_size;
      for (int i = 0; i < n; i++)
        if (fd[i] > rad) {
          bits.give_back(index_of(w, reg[i]));
          --n;
          reg[i] = reg[n];
          fx[i] = fx[n];
          fy[i] = fy[n];
          fw[i] = fw[n];
          fd[i] = fd[n];
          --i;
        }
      *reg_size = n;
    } else {
      for (int i = 0; i < *reg_size; i++)
        if (dist(xc, yc, static_cast<double>(reg[i].x), static_cast<double>(reg[i].y)) > rad) {
          bits.give_back(index_of(w, reg[i]));
          reg[i].x = reg[*reg_size - 1].x;
          reg[i].y = reg[*reg_size - 1].y;
          --(*reg_size);
          --i;
        }
    }

    if (*reg_size < 2) return 0;

    region_rect(w, loaded, *reg_size, reg_angle, tol, p, rec);
    density = region_density(*reg_size, rec);
  }
  return 1;
}

/* refine on the bitmap of free pixels; `loaded` tells whether the region is in the
 * fit arrays. */
template <class B>
int refine_region(const workspace &w, B &bits, bool loaded, int *reg_size, region_angle &reg_angle,
                  const tolerance &tol, double p, rect *rec, double density_th) {
  point *reg = w.reg;
  double density = region_density(*reg_size, rec);
  if (density >= density_th) return 1;
  if (!rect_is_finite(rec)) return 0;

  double xc = static_cast<double>(reg[0].x);
  double yc = static_cast<double>(reg[0].y);
  double ang_c = w.angles[index_of(w, reg[0])];
  double sum = 0.0, s_sum = 0.0;
  int n = 0;
  for (int i = 0; i < *reg_size; i++) {
    const size_t a = index_of(w, reg[i]);
    bits.give_back(a);
    if (dist(xc, yc, static_cast<double>(reg[i].x), static_cast<double>(reg[i].y)) < rec->width) {
      double ang_d = angle_diff_signed(w.angles[a], ang_c);
      sum += ang_d;
      s_sum += ang_d * ang_d;
      ++n;
    }
  }
  double mean_angle = sum / static_cast<double>(n);
  double tau = 2.0 * std::sqrt((s_sum - 2.0 * mean_angle * sum) / static_cast<double>(n) + mean_angle * mean_angle);

  grow(w, bits, reg[0].x, reg[0].y, tolerance(tau, GROW_DIRECTIONS_UPTO), reg_size, &reg_angle, 2);

  if (*reg_size < 2) return 0;

  loaded = load_fit(w, *reg_size);
  region_rect(w, loaded, *reg_size, reg_angle, tol, p, rec);
  density = region_density(*reg_size, rec);

  if (density < density_th) return reduce_radius(w, bits, loaded, reg_size, reg_angle, tol, p, rec, density_th);
  return 1;
}

/* One side of a rectangle, from (x1, y1) to (x2, y2) with x1 <= x2, as
 * inter_low (low = true) or inter_hi evaluates it; the differences are
 * formed once, with the values inter_low and inter_hi form each time. */
struct side {
  bool vertical; /* double_equal(x1, x2): the side is parallel to y */
  double end;    /* then the smaller (low) or larger y of its ends */
  double x1, y1, dy, dx;
  side(double ax, double ay, double bx, double by, bool low)
      : vertical(double_equal(ax, bx) != 0), end(low ? (by < ay ? by : ay) : (by > ay ? by : ay)), x1(ax), y1(ay),
        dy(by - ay), dx(bx - ax) {}
  /* for an x with x1 <= x <= x2, which the scan guarantees, so that the
   * refusal of inter_low and inter_hi never applies */
  double at(double x) const { return vertical ? end : y1 + ((x - x1) * dy) / dx; }
};

/* The aligned counts of one column's run of positions, or of two
 * neighbouring columns' shared rows at once (two angles side by side in
 * memory), for M tolerances.  Every angle is tested with the operations
 * of aligned_to, lane by lane; the counts are whole numbers, so the order
 * in which positions are counted does not matter. */
template <int M> struct aligned_counter {
  int k[M] = {};
#if defined(__SSE2__)
  __m128i acc[M];
  __m128d theta, prec[M];
  aligned_counter(double th, const double *precs) : theta(_mm_set1_pd(th)) {
    for (int j = 0; j < M; j++) {
      acc[j] = _mm_setzero_si128();
      prec[j] = _mm_set1_pd(precs[j]);
    }
  }
  /* positions a[0], a[xsize], ... (n of them) and the position to the
   * right of each */
  void pairs(const double *a, size_t xsize, int n) {
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d two_pi = _mm_set1_pd(M_2__PI), three_half_pi = _mm_set1_pd(M_3_2_PI);
    const __m128d notdef = _mm_set1_pd(NOTDEF);
    for (int y = 0; y < n; y++, a += xsize) {
      const __m128d v = _mm_loadu_pd(a);
      __m128d d = _mm_and_pd(_mm_sub_pd(theta, v), abs_mask);
      const __m128d f = _mm_and_pd(_mm_sub_pd(d, two_pi), abs_mask);
      const __m128d beyond = _mm_cmpgt_pd(d, three_half_pi);
      d = _mm_or_pd(_mm_and_pd(beyond, f), _mm_andnot_pd(beyond, d));
      const __m128d defined = _mm_cmpneq_pd(v, notdef);
      /* a lane that passes is all ones: -1 added to its count */
      for (int j = 0; j < M; j++)
        acc[j] = _mm_sub_epi64(acc[j], _mm_castpd_si128(_mm_and_pd(_mm_cmple_pd(d, prec[j]), defined)));
    }
  }
  void totals(int *out) const {
    for (int j = 0; j < M; j++) {
      std::int64_t lanes[2];
      _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), acc[j]);
      out[j] = k[j] + static_cast<int>(lanes[0] + lanes[1]);
    }
  }
#else
  double theta, prec[M];
  aligned_counter(double th, const double *precs) : theta(th) {
    for (int j = 0; j < M; j++) prec[j] = precs[j];
  }
  void pairs(const double *a, size_t xsize, int n) {
    column(a, xsize, n);
    column(a + 1, xsize, n);
  }
  void totals(int *out) const {
    for (int j = 0; j < M; j++) out[j] = k[j];
  }
#endif
  /* positions a[0], a[xsize], ... (n of them) */
  void column(const double *a, size_t xsize, int n) {
#if defined(__SSE2__)
    const double th = _mm_cvtsd_f64(theta);
#else
    const double th = theta;
#endif
    for (int y = 0; y < n; y++, a += xsize) {
      const double v = *a;
      const int defined = v != NOTDEF;
      for (int j = 0; j < M; j++) {
#if defined(__SSE2__)
        k[j] += defined & aligned_to(v, th, _mm_cvtsd_f64(prec[j]));
#else
        k[j] += defined & aligned_to(v, th, prec[j]);
#endif
      }
    }
  }
};

/* The positions of a rectangle inside the image, column by column:
 * f(x, y0, y1) for every column x holding rows y0 to y1 (y0 <= y1), in
 * order of x.  The positions are exactly those of the scan iterator
 * (ri_ini, ri_inc): columns from ceil(vx[0]) while x <= vx[2], each from
 * ceil(ys) while y <= ye, with the limits of each column computed once as
 * ri_inc computes them.  A column's x lies in [vx[0], vx[2]], so the side
 * ri_inc picks always holds it and inter_low/inter_hi never refuse it. */
template <class F> void for_columns(const rect *r, unsigned int xsize, unsigned int ysize, F f) {
  double vx[4], vy[4];
  if (!scan_corners(r, vx, vy)) return;
  const int xs = static_cast<int>(xsize), ys = static_cast<int>(ysize);
  const side low_a(vx[0], vy[0], vx[3], vy[3], true), low_b(vx[3], vy[3], vx[2], vy[2], true);
  const side high_a(vx[0], vy[0], vx[1], vy[1], false), high_b(vx[1], vy[1], vx[2], vy[2], false);
  for (int x = static_cast<int>(std::ceil(vx[0])); static_cast<double>(x) <= vx[2]; x++) {
    const double xd = static_cast<double>(x);
    const double lo = xd < vx[3] ? low_a.at(xd) : low_b.at(xd);
    const double hi = xd < vx[1] ? high_a.at(xd) : high_b.at(xd);
    int y0 = static_cast<int>(std::ceil(lo));
    if (static_cast<double>(y0) > hi || x < 0 || x >= xs) continue;
    int y1 = static_cast<int>(std::floor(hi)); /* the last y with y <= hi */
    if (y0 < 0) y0 = 0;
    if (y1 > ys - 1) y1 = ys - 1;
    if (y0 > y1) continue;
    f(x, y0, y1);
  }
}

/* rect_nfa's counts for up to six tolerances at once: n, the positions of
 * the rectangle inside the image, and k[j], those aligned with its theta
 * up to precs[j].  Neighbouring columns are counted together over the
 * rows they share. */
template <int M>
void count_aligned_m(const rect *r, const double *ang, unsigned int xsize, unsigned int ysize, const double *precs,
                     int *n_out, int *k_out) {
  int n = 0;
  aligned_counter<M> count(r->theta, precs);
  const size_t X = xsize;
  auto column = [&](int x, int y0, int y1) {
    if (y1 >= y0) count.column(ang + static_cast<size_t>(x) + static_cast<size_t>(y0) * X, X, y1 - y0 + 1);
  };
  /* the column waiting for its right neighbour, if any: x and rows */
  bool waiting = false;
  int wx = 0, wy0 = 0, wy1 = 0;
  for_columns(r, xsize, ysize, [&](int x, int y0, int y1) {
    n += y1 - y0 + 1;
    /* columns x - 1 and x: their shared rows together, the rest alone */
    const int s0 = std::max(wy0, y0), s1 = std::min(wy1, y1);
    if (waiting && wx == x - 1 && s0 <= s1) {
      column(wx, wy0, s0 - 1);
      column(x, y0, s0 - 1);
      count.pairs(ang + static_cast<size_t>(wx) + static_cast<size_t>(s0) * X, X, s1 - s0 + 1);
      column(wx, s1 + 1, wy1);
      column(x, s1 + 1, y1);
      waiting = false;
      return;
    }
    if (waiting) column(wx, wy0, wy1);
    waiting = true;
    wx = x;
    wy0 = y0;
    wy1 = y1;
  });
  if (waiting) column(wx, wy0, wy1);
  *n_out = n;
  count.totals(k_out);
}

void count_aligned(const rect *r, const double *ang, unsigned int xsize, unsigned int ysize, const double *precs,
                   int m, int *n_out, int *k_out) {
  switch (m) {
  case 1: count_aligned_m<1>(r, ang, xsize, ysize, precs, n_out, k_out); return;
  case 5: count_aligned_m<5>(r, ang, xsize, ysize, precs, n_out, k_out); return;
  case 6: count_aligned_m<6>(r, ang, xsize, ysize, precs, n_out, k_out); return;
  default: error("count_aligned: unsupported number of tolerances.");
  }
}

/* The aligned positions of one rectangle, column by column, for the
 * trials of improve_geometry: every trial keeps the rectangle's theta and
 * precision and lies within it, so the aligned positions of a trial's
 * column are the difference of two running counts of the table's column
 * wherever the trial's rows lie within the table's.  Any other column
 * (a row beyond the table's, which rounding may give) is counted
 * directly.  The counts are those of count_aligned, position for
 * position.  The table is sized once, before any thread scores with it:
 * a rectangle with more positions is counted directly. */
class trial_counts {
public:
  /* a column with rows takes two entries at least; a table of more
   * columns than cap / 2 (thin rectangles, whose empty columns take none)
   * is refused like one of too many positions */
  trial_counts(unsigned int xsize, size_t cap)
      : cap_(std::max<size_t>(cap, 2)), col_cap_(std::min<size_t>(xsize, cap_ / 2) + 1),
        columns_(static_cast<column *>(std::malloc(col_cap_ * sizeof(column)))),
        runs_(static_cast<int *>(std::malloc(cap_ * sizeof(int)))) {
    if (!columns_ || !runs_) error("not enough memory.");
  }

  /* Counts the positions of r (false when they outnumber the table). */
  bool build(const rect *r, const double *ang, unsigned int xsize, unsigned int ysize) {
    valid_ = false;
    x0_ = 0;
    n_columns_ = 0;
    size_t used = 0;
    bool fits = true;
    const size_t X = xsize;
    const double theta = r->theta, prec = r->prec;
    for_columns(r, xsize, ysize, [&](int x, int y0, int y1) {
      if (!fits) return;
      const size_t rows = static_cast<size_t>(y1 - y0) + 1;
      if (n_columns_ == 0) x0_ = x;
      const size_t c = static_cast<size_t>(x - x0_);
      if (used + rows + 1 > cap_ || c >= col_cap_) {
        fits = false;
        return;
      }
      /* columns skipped inside the range (rows all beyond the image, or
       * no whole row in a very thin part) hold no rows */
      while (x0_ + static_cast<int>(n_columns_) < x) columns_.get()[n_columns_++] = column{1, 0, 0};
      columns_.get()[n_columns_++] = column{y0, y1, used};
      int *run = runs_.get() + used;
      const double *a = ang + static_cast<size_t>(x) + static_cast<size_t>(y0) * X;
      int k = 0;
      run[0] = 0;
      for (size_t i = 0; i < rows; i++, a += X) {
        const double v = *a;
        k += (v != NOTDEF) & aligned_to(v, theta, prec);
        run[i + 1] = k;
      }
      used += rows + 1;
    });
    if (!fits) return false;
    theta_ = theta;
    prec_ = prec;
    valid_ = true;
    return true;
  }

  void forget() { valid_ = false; }

  /* count_aligned(r, ..., &r->prec, 1, n, k) */
  void count(const rect *r, const double *ang, unsigned int xsize, unsigned int ysize, int *n_out, int *k_out) const {
    if (!valid_ || r->theta != theta_ || r->prec != prec_) {
      count_aligned_m<1>(r, ang, xsize, ysize, &r->prec, n_out, k_out);
      return;
    }
    int n = 0, k = 0;
    aligned_counter<1> direct(r->theta, &r->prec);
    const size_t X = xsize;
    for_columns(r, xsize, ysize, [&](int x, int y0, int y1) {
      n += y1 - y0 + 1;
      const size_t c = static_cast<size_t>(x - x0_);
      if (x >= x0_ && c < n_columns_ && columns_.get()[c].y0 <= y0 && y1 <= columns_.get()[c].y1) {
        const int *run = runs_.get() + columns_.get()[c].at;
        k += run[y1 + 1 - columns_.get()[c].y0] - run[y0 - columns_.get()[c].y0];
      } else {
        direct.column(ang + static_cast<size_t>(x) + static_cast<size_t>(y0) * X, X, y1 - y0 + 1);
      }
    });
    int d = 0;
    direct.totals(&d);
    *n_out = n;
    *k_out = k + d;
  }

private:
  struct column {
    int y0, y1; /* the rows counted */
    size_t at;  /* their running counts: runs_[at .. at + y1 - y0 + 1] */
  };
  size_t cap_, col_cap_;
  heap_owner<column> columns_;
  heap_owner<int> runs_;
  size_t n_columns_ = 0;
  int x0_ = 0;
  double theta_ = 0.0, prec_ = 0.0;
  bool valid_ = false;
};

/* nfa(n, k, p, log_nt) for one detection's log_nt, remembered: a detection
 * scores the same (n, k, p) many times over.  The table grows up to
 * `max_slots` entries and then only answers what it holds. */
class nfa_memo {
public:
  nfa_memo(double log_nt, size_t max_slots) : log_nt_(log_nt), max_slots_(max_slots) {}
  double log_nt() const { return log_nt_; }

  /* Takes the largest table at once (what it would grow to), so that the
   * thread that scores allocates nothing itself. */
  void reserve_all() {
    if (max_slots_ >= 16 && slots_.size() < max_slots_) rehash(max_slots_);
  }

  double operator()(int n, int k, double p) {
    std::uint64_t pb;
    std::memcpy(&pb, &p, sizeof pb);
    if (slots_.empty()) {
      if (max_slots_ < 16) return nfa(n, k, p, log_nt_);
      slots_.assign(std::min<size_t>(256, max_slots_), entry{});
    }
    size_t mask = slots_.size() - 1;
    size_t h = hash(n, k, pb) & mask;
    while (slots_[h].n >= 0) {
      if (slots_[h].n == n && slots_[h].k == k && slots_[h].p == pb) return slots_[h].value;
      h = (h + 1) & mask;
    }
    const double v = nfa(n, k, p, log_nt_);
    if (2 * (used_ + 1) > slots_.size()) {
      if (2 * slots_.size() > max_slots_) return v; /* full: answer without keeping it */
      rehash(2 * slots_.size());
      mask = slots_.size() - 1;
      h = hash(n, k, pb) & mask;
      while (slots_[h].n >= 0) h = (h + 1) & mask;
    }
    slots_[h] = entry{n, k, pb, v};
    ++used_;
    return v;
  }

private:
  struct entry {
    int n = -1, k = 0; /* n < 0: empty */
    std::uint64_t p = 0;
    double value = 0.0;
  };
  static size_t hash(int n, int k, std::uint64_t p) {
    std::uint64_t x = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(n)) << 32) ^ static_cast<std::uint32_t>(k);
    x ^= p * 0x9e3779b97f4a7c15ULL;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 32;
    return static_cast<size_t>(x);
  }
  void rehash(size_t size) {
    std::vector<entry> old(size, entry{});
    old.swap(slots_);
    const size_t mask = size - 1;
    for (const entry &e : old)
      if (e.n >= 0) {
        size_t h = hash(e.n, e.k, e.p) & mask;
        while (slots_[h].n >= 0) h = (h + 1) & mask;
        slots_[h] = e;
      }
  }

  double log_nt_;
  size_t max_slots_;
  size_t used_ = 0;
  std::vector<entry> slots_;
};

/* What scoring rectangles takes, for one thread at a time: the NFA memo
 * and the table of the geometry trials. */
/* The positions a trial table holds: a sixteenth of the image's pixels, or
 * 16,384 in small images; the longest thin rectangles fit. */
inline size_t trial_cap(unsigned int xsize, unsigned int ysize) {
  return std::max<size_t>(16384, pixels(xsize, ysize) / 16);
}

struct rect_scorer : nfa_memo {
  rect_scorer(double log_nt, size_t max_slots, unsigned int xsize, size_t trial_cap)
      : nfa_memo(log_nt, max_slots), trials(xsize, trial_cap) {}
  trial_counts trials;
};

/* rect_improve, trial for trial: the same variants in the same order, the
 * same scores, the same rectangle kept. */
double improve(const workspace &w, rect_scorer &score, rect *rec, double log_eps) {
  rect r;
  int n = 0, k[6];

  /* the rectangle and its five finer precisions share their positions */
  double ps[6], precs[6];
  ps[0] = rec->p;
  precs[0] = rec->prec;
  for (int j = 1; j < 6; j++) {
    ps[j] = ps[j - 1] * 0.5;
    precs[j] = ps[j] * M_PI_D;
  }
  count_aligned(rec, w.angles, w.xsize, w.ysize, precs, 6, &n, k);
  double log_nfa = score(n, k[0], rec->p);
  if (log_nfa > log_eps) return log_nfa;

  /* finer precision */
  rect_copy(rec, &r);
  for (int j = 1; j < 6; j++) {
    r.p = ps[j];
    r.prec = precs[j];
    double s = score(n, k[j], r.p);
    if (s > log_nfa) {
      log_nfa = s;
      rect_copy(&r, rec);
    }
  }
  if (log_nfa > log_eps) return log_nfa;

  /* every geometry trial lies within the rectangle as it is now; there is
   * none when it cannot be made narrower */
  if ((rec->width - 0.5) >= 0.5) score.trials.build(rec, w.angles, w.xsize, w.ysize);
  else score.trials.forget();
  auto try_geometry = [&]() {
    int nn = 0, kk = 0;
    score.trials.count(&r, w.angles, w.xsize, w.ysize, &nn, &kk);
    double s = score(nn, kk, r.p);
    if (s > log_nfa) {
      log_nfa = s;
      rect_copy(&r, rec);
    }
  };

  if (improve_geometry(rec, r, try_geometry, log_nfa, log_eps)) return log_nfa;

  /* even finer precision: five trials on one set of positions */
  rect_copy(rec, &r);
  double ps2[5], precs2[5];
  double pp = r.p;
  for (int j = 0; j < 5; j++) {
    pp *= 0.5;
    ps2[j] = pp;
    precs2[j] = pp * M_PI_D;
  }
  count_aligned(&r, w.angles, w.xsize, w.ysize, precs2, 5, &n, k);
  for (int j = 0; j < 5; j++) {
    r.p = ps2[j];
    r.prec = precs2[j];
    double s = score(n, k[j], r.p);
    if (s > log_nfa) {
      log_nfa = s;
      rect_copy(&r, rec);
    }
  }
  return log_nfa;
}

/* The driver's growing on its own copy of `angles` (every pixel with an
 * angle free, directions from the angles), for the test hooks below. */
struct grow_bench {
  std::vector<double> zeros;
  std::vector<direction> dirs;
  std::vector<std::uint64_t> bits;
  std::vector<point> reg;
  workspace w{};
  int n = 0;
  region_angle g;
  grow_bench(image_double angles, const unsigned char *undirected, int x, int y, double prec)
      : zeros(pixels(angles->xsize, angles->ysize)), dirs(zeros.size()), bits(free_words(zeros.size())),
        reg(zeros.size()) {
    angle_directions(angles->data, zeros.size(), dirs.data(), 1);
    if (undirected)
      for (size_t i = 0; i < dirs.size(); i++)
        if (undirected[i]) dirs[i] = 0;
    make_free_bits(angles->data, zeros.size(), bits.data(), 1);
    w.angles = angles->data;
    w.dirs = dirs.data();
    w.mod = zeros.data();
    w.free_bits = bits.data();
    w.reg = reg.data();
    w.reg_cap = reg.size();
    w.xsize = angles->xsize;
    w.ysize = angles->ysize;
    free_pixels b{bitmap<false>{bits.data()}};
    grow(w, b, x, y, tolerance(prec, GROW_DIRECTIONS_UPTO), &n, &g, 2);
  }
};

} // namespace

void driver_region_grow(int x, int y, image_double angles, const unsigned char *undirected, double prec, point *reg,
                        int *reg_size, double *reg_angle) {
  grow_bench gb(angles, undirected, x, y, prec);
  std::copy(gb.reg.begin(), gb.reg.begin() + gb.n, reg);
  *reg_size = gb.n;
  *reg_angle = exact_angle(gb.w, gb.g, gb.n);
}

int driver_region_opposed(int x, int y, image_double angles, double grow_prec, double theta, double prec) {
  grow_bench gb(angles, nullptr, x, y, grow_prec);
  return opposed(gb.w, gb.g, theta, std::cos(theta), std::sin(theta), tolerance(prec, FLIP_DIRECTIONS_UPTO)) ? 1 : 0;
}

void driver_lone_seeds(image_double angles, const unsigned char *undirected, double prec, unsigned int threads,
                       unsigned char *lone) {
  if (!angles || !angles->data || !lone || threads == 0) error("driver_lone_seeds: invalid input.");
  const size_t n = pixels(angles->xsize, angles->ysize);
  std::vector<direction> dirs(n);
  std::vector<std::uint64_t> bits(free_words(n)), marks(free_words(n));
  angle_directions(angles->data, n, dirs.data(), threads);
  if (undirected)
    for (size_t i = 0; i < n; i++)
      if (undirected[i]) dirs[i] = 0;
  make_free_bits(angles->data, n, bits.data(), threads);
  const bool any = mark_lone_seeds(dirs.data(), bits.data(), angles->xsize, angles->ysize,
                                   tolerance(prec, GROW_DIRECTIONS_UPTO), marks.data(), threads, false);
  for (size_t i = 0; i < n; i++) lone[i] = any && is_free(marks.data(), i);
}

size_t driver_seed_order(image_double in, double threshold, unsigned int n_bins, unsigned int threads,
                         std::uint32_t *list) {
  if (!in || !in->data || in->xsize == 0 || in->ysize == 0 || n_bins == 0 || n_bins > MAX_FAST_BINS || threads == 0)
    error("driver_seed_order: invalid input.");
  const size_t n = pixels(in->xsize, in->ysize);
  std::vector<double> angles(n), mod(n);
  std::vector<std::uint64_t> bits(free_words(n));
  const double max_grad = gradient(in, threshold, angles.data(), mod.data(), nullptr, bits.data(), threads);
  return order_seeds(mod.data(), bits.data(), nullptr, in->xsize, in->ysize, max_grad, n_bins, list, threads);
}

void gradient_directions(image_double in, double threshold, double *angles, std::int16_t *c, std::int16_t *s,
                         double *magnitudes) {
  std::vector<double> mod(pixels(in->xsize, in->ysize));
  std::vector<direction> dirs(mod.size());
  gradient(in, threshold, angles, mod.data(), dirs.data(), nullptr, 1);
  if (magnitudes) std::copy(mod.begin(), mod.end(), magnitudes);
  for (size_t i = 0; i < dirs.size(); i++) {
    c[i] = static_cast<std::int16_t>(dirs[i] & 0xffffu);
    s[i] = static_cast<std::int16_t>(dirs[i] >> 16);
  }
}

void rect_counts(const rect *r, image_double angles, const double *precs, int m, int *n, int *k) {
  count_aligned(r, angles->data, angles->xsize, angles->ysize, precs, m, n, k);
}

void trial_rect_counts(const rect *outer, const rect *r, image_double angles, size_t cap, int *n, int *k) {
  trial_counts t(angles->xsize, cap);
  t.build(outer, angles->data, angles->xsize, angles->ysize);
  t.count(r, angles->data, angles->xsize, angles->ysize, n, k);
}

namespace {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* What the processing of every seed of one detection shares. */
struct seed_job {
  double prec, p, density_th, log_eps, scale;
  /* prec for growing and for the rectangles' angles */
  tolerance grow_tol{0.0, GROW_DIRECTIONS_UPTO}, flip_tol{0.0, FLIP_DIRECTIONS_UPTO};
  int min_reg_size;
  ntuple_list out;
  image_int region; /* or null */
};

/* The part of a seed's processing that reads and changes the free pixels:
 * grows its region, fits and refines the rectangle.  Returns whether the
 * rectangle is to be scored; the region is then reg_size pixels of w.reg.
 * With `tr`, sets *tr to the time the region is grown, if it is kept. */
template <class B>
bool shape_region(const workspace &w, B &bits, size_t adr, const seed_job &job, int *reg_size, rect *rec,
                  std::chrono::steady_clock::time_point *tr) {
  const int x = static_cast<int>(adr % w.xsize), y = static_cast<int>(adr / w.xsize);
  region_angle reg_angle;
  grow(w, bits, x, y, job.grow_tol, reg_size, &reg_angle, std::max(2, job.min_reg_size));
  if (*reg_size < job.min_reg_size) return false;

  if (tr) *tr = std::chrono::steady_clock::now();
  const bool loaded = load_fit(w, *reg_size);
  region_rect(w, loaded, *reg_size, reg_angle, job.flip_tol, job.p, rec);
  return refine_region(w, bits, loaded, reg_size, reg_angle, job.flip_tol, job.p, rec, job.density_th) != 0;
}

/* The rest, which reads only the angles: improves and scores the
 * rectangle.  Returns whether it is a segment. */
bool score_rect(const workspace &w, rect_scorer &score, const seed_job &job, rect *rec, double *log_nfa) {
  *log_nfa = improve(w, score, rec, job.log_eps);
  /* accepted only above log_eps, so a NaN log_eps accepts nothing; a
   * rectangle with non-finite geometry (overflowing gradients) was
   * scanned as empty and is no segment, whatever log_eps */
  return *log_nfa > job.log_eps && rect_is_finite(rec);
}

/* One seed, free when called: grows its region, fits, refines and scores
 * the rectangle.  Returns whether it is a segment; the region (reg_size
 * pixels of w.reg), the rectangle and its log NFA are then those of the
 * segment.  With `rect_time`, adds the time spent after growing to it. */
template <class B>
bool process_seed(const workspace &w, B &bits, rect_scorer &score, size_t adr, const seed_job &job, int *reg_size,
                  rect *rec, double *log_nfa, double *rect_time) {
  std::chrono::steady_clock::time_point tr{}; /* set once the region is grown */
  bool keep = shape_region(w, bits, adr, job, reg_size, rec, rect_time ? &tr : nullptr);
  if (keep) keep = score_rect(w, score, job, rec, log_nfa);
  if (rect_time && tr != std::chrono::steady_clock::time_point{}) *rect_time += seconds_since(tr);
  return keep;
}

/* Appends a segment to the output: the end points moved to the centres of
 * the 2x2 blocks the gradients come from, then back to the input image's
 * pixels; and labels its region. */
void emit(const seed_job &job, int *ls_count, rect rec, double log_nfa, const point *reg, int reg_size) {
  ++*ls_count;
  rec.x1 += 0.5;
  rec.y1 += 0.5;
  rec.x2 += 0.5;
  rec.y2 += 0.5;
  if (job.scale != 1.0) {
    rec.x1 /= job.scale;
    rec.y1 /= job.scale;
    rec.x2 /= job.scale;
    rec.y2 /= job.scale;
    rec.width /= job.scale;
  }
  add_7tuple(job.out, rec.x1, rec.y1, rec.x2, rec.y2, rec.width, rec.p, log_nfa);
  if (job.region)
    for (int i = 0; i < reg_size; i++)
      job.region->data[static_cast<size_t>(reg[i].x) + static_cast<size_t>(reg[i].y) * job.region->xsize] =
          *ls_count;
}

#ifdef LSD_HAVE_THREADS
/* Scoring a rectangle reads only the angles, so it runs on a thread of its
 * own while the calling thread grows and refines the next regions, which
 * is the part that reads and changes the free pixels.  The rectangles are
 * scored in the order they are handed over, and the calling thread emits
 * the segments in that order: the records, their order and the labels are
 * those of one thread.  A stage error met while scoring is raised where
 * one thread would have raised it: before anything the calling thread met
 * later. */
class scoring_thread {
public:
  scoring_thread(const workspace &w, rect_scorer &score, const seed_job &job, int *ls_count)
      : w_(w), score_(score), job_(job), ls_count_(ls_count) {}
  scoring_thread(const scoring_thread &) = delete;
  scoring_thread &operator=(const scoring_thread &) = delete;

  ~scoring_thread() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m_);
        stop_.store(true);
      }
      work_cv_.notify_one();
      thread_.join();
    }
    ring_.reset();
  }

  /* Whether the thread could be started.  The memo takes its whole table
   * here: blocks the scoring thread took would stay in the C library's
   * pool for that thread, and a host that detects over and over would see
   * them as memory that stays. */
  bool start() {
    try {
      score_.reserve_all();
      ring_.reset(new item[RING]);
      thread_ = std::thread([this] { work(); });
    } catch (const std::exception &) {
      return false;
    }
    return true;
  }

  /* Hands over a refined rectangle and its region (copied only when the
   * regions are labelled), then emits the segments scored meanwhile. */
  void submit(const rect &rec, const point *reg, int reg_size) {
    const size_t i = submitted_.load(std::memory_order_relaxed);
    while (i - base_ >= RING) {
      emit_scored();
      if (i - base_ >= RING) wait_scored(base_ + 1);
    }
    item &it = ring_[i % RING];
    it.rec = rec;
    it.error = nullptr;
    if (job_.region) it.reg.assign(reg, reg + reg_size);
    submitted_.store(i + 1);
    /* a sleeping scorer is woken for a batch, not for each rectangle */
    if (i + 1 - scored_.load() >= BATCH) wake_scorer();
    emit_scored();
  }

  /* Emits every segment still to come, in order.  Called also when the
   * calling thread meets an error, so that the rectangles handed over
   * before raise theirs first. */
  void finish() {
    wake_scorer();
    wait_scored(submitted_.load(std::memory_order_relaxed));
    emit_scored();
  }

  /* Whether an error came out of the emitting (which then stops). */
  bool raised() const { return raised_; }

private:
  struct item {
    rect rec;
    double log_nfa = 0.0;
    bool segment = false;
    std::vector<point> reg;
    std::exception_ptr error;
  };
  static constexpr size_t RING = 256, BATCH = 16;
  static constexpr unsigned int SPINS = 256;

  static void relax() {
#if defined(__SSE2__)
    _mm_pause();
#endif
  }

  void wake_scorer() {
    if (scorer_sleeping_.load()) {
      std::lock_guard<std::mutex> lock(m_);
      work_cv_.notify_one();
    }
  }

  /* Waits until at least n items are scored. */
  void wait_scored(size_t n) {
    for (unsigned int spins = 0; scored_.load() < n; spins++) {
      if (spins < SPINS) {
        relax();
        continue;
      }
      std::unique_lock<std::mutex> lock(m_);
      caller_sleeping_.store(true);
      done_cv_.wait(lock, [&] { return scored_.load() >= n; });
      caller_sleeping_.store(false);
    }
  }

  void work() {
    for (size_t i = 0;; i++) {
      for (unsigned int spins = 0; submitted_.load() == i; spins++) {
        if (stop_.load()) return;
        if (spins < SPINS) {
          relax();
          continue;
        }
        std::unique_lock<std::mutex> lock(m_);
        scorer_sleeping_.store(true);
        work_cv_.wait(lock, [&] { return stop_.load() || submitted_.load() != i; });
        scorer_sleeping_.store(false);
      }
      if (stop_.load()) return;
      item &it = ring_[i % RING];
      try {
        it.segment = score_rect(w_, score_, job_, &it.rec, &it.log_nfa);
      } catch (...) {
        it.error = std::current_exception();
      }
      scored_.store(i + 1);
      if (caller_sleeping_.load()) {
        std::lock_guard<std::mutex> lock(m_);
        done_cv_.notify_one();
      }
    }
  }

  /* Emits the scored items at the front, in order. */
  void emit_scored() {
    const size_t scored = scored_.load();
    for (; base_ < scored; base_++) {
      item &it = ring_[base_ % RING];
      try {
        if (it.error) std::rethrow_exception(it.error);
        if (it.segment) emit(job_, ls_count_, it.rec, it.log_nfa, it.reg.data(), static_cast<int>(it.reg.size()));
      } catch (...) {
        raised_ = true;
        throw;
      }
    }
  }

  const workspace &w_;
  rect_scorer &score_; /* the scoring thread's alone */
  const seed_job &job_;
  int *ls_count_;
  std::unique_ptr<item[]> ring_; /* item i in slot i % RING */
  std::thread thread_;
  /* Items 0, 1, ... are handed over (submitted_), scored (scored_) and
   * emitted (base_, the calling thread's alone) in that order.  A thread
   * that waits spins a little, then sleeps; the flags (sequentially
   * consistent, like the counts) tell the other to wake it. */
  std::atomic<size_t> submitted_{0}, scored_{0};
  size_t base_ = 0;
  std::atomic<bool> stop_{false}, scorer_sleeping_{false}, caller_sleeping_{false};
  std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  bool raised_ = false;
};
#endif

#if defined(LSD_HAVE_THREADS) && (defined(__GNUC__) || defined(__clang__))
#define LSD_PARALLEL_SEEDS 1

/* ------------------------------------------------------------------ */
/* Seeds on several threads                                            */

/* Each seed's outcome depends on every earlier seed through the free
 * pixels, and on nothing else that changes.  With several threads the
 * seeds are therefore processed speculatively: threads claim consecutive
 * ranges of the seed list and process each free-looking seed of their
 * range on what they see of the free pixels, noting every neighbourhood
 * they read with the mask they assumed for it; ranges are then committed
 * strictly in order, one at a time, by whichever thread finds the next
 * range ready.  At a seed's turn the bitmap holds exactly what the
 * sequential detection would see, so a speculation whose notes all match
 * it did exactly what the sequential detection does: its region is taken
 * and its segment emitted.  Any other seed that is free at its turn
 * (skipped, failed or contradicted by its notes) is processed there and
 * then by the committing thread.  The records, their order and the labels
 * are those of one thread, bit for bit. */

/* A neighbourhood read by a speculation: the pixel and the mask of its
 * free neighbours the speculation assumed. */
struct read_note {
  pixel_index c;
  unsigned char mask;
  unsigned char border; /* the pixel is on the image border */
};

/* The free pixels as a speculating thread sees them: those last committed
 * (read with atomic loads while the committing thread writes), less the
 * final regions of its earlier speculations in the same range (`held`)
 * and the pixels the current one holds (`mine`). */
struct speculative_pixels {
  static constexpr bool speculative = true;
  bitmap<true> committed;
  bitmap<false> held, mine;
  std::vector<read_note> *notes;
  std::vector<pixel_index> *taken; /* every pixel the current speculation took */
  unsigned int xsize, ysize;

  bool is_free(size_t a) const { return committed.is_free(a) && !held.held(a) && !mine.held(a); }
  /* noted before it is held: a pixel held but not noted would stay held
   * by mistake if the note could not be made */
  void take(size_t a) {
    taken->push_back(static_cast<pixel_index>(a));
    mine.hold(a);
  }
  void give_back(size_t a) { mine.release(a); }
  unsigned int neighbours(size_t c, int px, int py, unsigned int xs, unsigned int ys) {
    const unsigned int assumed = committed.neighbours(c, px, py, xs, ys) & ~held.neighbours(c, px, py, xs, ys);
    notes->push_back(read_note{static_cast<pixel_index>(c), static_cast<unsigned char>(assumed),
                               static_cast<unsigned char>(!bitmap<true>::interior(px, py, xs, ys))});
    return assumed & ~mine.neighbours(c, px, py, xs, ys);
  }
};

/* One speculatively processed seed. */
struct speculation {
  size_t seed; /* position in the seed list */
  bool failed; /* not finished (region array full, or an error): no result */
  bool segment;
  rect rec;
  double log_nfa;
  std::vector<point> reg; /* the final region, taken at commit */
  std::vector<read_note> notes;
};

/* A range of consecutive seeds, speculated by one thread. */
struct seed_range {
  std::atomic<int> ready{0};
  size_t begin = 0, end = 0;
  size_t n_items = 0;
  std::vector<speculation> items;
};

/* The per-thread state of a speculating thread. */
struct speculator {
  workspace w;
  heap_owner<point> reg;
  heap_owner<double> fit;
  heap_owner<std::uint64_t> held_bits, mine_bits;
  std::vector<pixel_index> taken, held_list;
  std::unique_ptr<rect_scorer> score;
};

class parallel_seeds {
public:
  parallel_seeds(const workspace &w, rect_scorer &score, const seed_job &job, const pixel_index *list, size_t n_seeds,
                 int *ls_count, unsigned int threads, size_t memo_slots)
      : w_(w), score_(score), job_(job), list_(list), n_seeds_(n_seeds), ls_count_(ls_count),
        threads_(threads), memo_slots_(memo_slots), bits_{w.free_bits} {
    n_ranges_ = (n_seeds + RANGE - 1) / RANGE;
    ring_.reset(new seed_range[ring_size()]);
  }

  void run() {
    const size_t words = free_words(pixels(w_.xsize, w_.ysize));
    std::vector<std::unique_ptr<speculator>> workers;
    for (unsigned int t = 0; t < threads_; t++) {
      std::unique_ptr<speculator> sp(new speculator);
      /* larger regions are left to the committing thread */
      const size_t cap = std::min(pixels(w_.xsize, w_.ysize), std::max<size_t>(16384, pixels(w_.xsize, w_.ysize) / 256));
      sp->w = w_;
      sp->reg.reset(static_cast<point *>(std::malloc(cap * sizeof(point))));
      sp->fit.reset(static_cast<double *>(std::malloc(5 * cap * sizeof(double))));
      sp->held_bits.reset(static_cast<std::uint64_t *>(std::calloc(words, sizeof(std::uint64_t))));
      sp->mine_bits.reset(static_cast<std::uint64_t *>(std::calloc(words, sizeof(std::uint64_t))));
      if (!sp->reg || !sp->fit || !sp->held_bits || !sp->mine_bits) error("not enough memory.");
      sp->w.reg = sp->reg.get();
      sp->w.reg_cap = cap;
      sp->w.fit_cap = cap;
      sp->w.fx = sp->fit.get();
      sp->w.fy = sp->w.fx + cap;
      sp->w.fw = sp->w.fy + cap;
      sp->w.fd = sp->w.fw + cap;
      sp->w.fa = sp->w.fd + cap;
      /* a memo as large as the calling thread's: the same values come up
       * in every thread */
      sp->score.reset(new rect_scorer(score_.log_nt(), memo_slots_, w_.xsize, trial_cap(w_.xsize, w_.ysize)));
      workers.push_back(std::move(sp));
    }
    here_.reset(new speculator);
    here_->held_bits.reset(static_cast<std::uint64_t *>(std::calloc(words, sizeof(std::uint64_t))));
    here_->mine_bits.reset(static_cast<std::uint64_t *>(std::calloc(words, sizeof(std::uint64_t))));
    if (!here_->held_bits || !here_->mine_bits) error("not enough memory.");

    std::vector<std::thread> pool;
    for (unsigned int t = 1; t < threads_; t++) {
      try {
        pool.emplace_back([this, &workers, t] { work(*workers[t]); });
      } catch (...) {
        break; /* fewer threads: the others take their share */
      }
    }
    work(*workers[0]);
    /* the last ranges are committed by whoever finishes them */
    for (unsigned int spins = 0; committed_.load() < n_ranges_ && !abort_.load(); spins++) {
      try_commit();
      pause(spins);
    }
    for (std::thread &th : pool) th.join();
    if (error_) std::rethrow_exception(error_);
  }

  /* The threads' small blocks were taken from the allocator's per-thread
   * pools, which keep freed memory for the next user; a host that calls
   * the detector over and over would see it as memory that stays. */
  ~parallel_seeds() {
    ring_.reset();
    here_.reset();
    std::vector<read_note>().swap(here_notes_);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }

private:
  static constexpr size_t RANGE = 64, AHEAD = 32;
  size_t ring_size() const { return 4 * static_cast<size_t>(threads_) + 4; }

  static void pause(unsigned int spins) {
    if (spins < 64) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(20));
  }

  void work(speculator &sp) {
    try {
      for (;;) {
        const size_t r = next_.fetch_add(1);
        if (r >= n_ranges_ || abort_.load()) return;
        /* a range's slot is free once the range ring_size() before it is
         * committed */
        for (unsigned int spins = 0; r >= committed_.load() + ring_size(); spins++) {
          if (abort_.load()) return;
          try_commit();
          pause(spins);
        }
        seed_range &range = ring_[r % ring_size()];
        range.begin = r * RANGE;
        range.end = std::min(n_seeds_, range.begin + RANGE);
        speculate(sp, range);
        range.ready.store(1);
        try_commit();
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void speculate(speculator &sp, seed_range &range) {
    range.n_items = 0;
    speculative_pixels view = view_of(sp);
    for (size_t s = range.begin; s < range.end; s++) {
      if (s + AHEAD < n_seeds_) {
        LSD_PREFETCH(w_.free_bits + ((list_[s + AHEAD] & ~LONE_SEED) >> 6));
        LSD_PREFETCH(sp.held_bits.get() + ((list_[s + AHEAD] & ~LONE_SEED) >> 6));
      }
      const size_t adr = list_[s] & ~LONE_SEED; /* a lone seed is grown like any other */
      /* taken for good: committed pixels are never given back */
      if (!view.committed.is_free(adr)) continue;
      if (range.n_items == range.items.size()) range.items.emplace_back();
      speculation &it = range.items[range.n_items++];
      it.seed = s;
      it.failed = false;
      /* held by an earlier region of the range: it stays taken if that
       * region is confirmed, and is looked at again otherwise */
      if (view.held.held(adr)) {
        it.failed = true;
        continue;
      }
      it.notes.clear();
      view.notes = &it.notes;
      sp.taken.clear();
      try {
        int reg_size = 0;
        it.segment = process_seed(sp.w, view, *sp.score, adr, job_, &reg_size, &it.rec, &it.log_nfa, nullptr);
        it.reg.assign(sp.w.reg, sp.w.reg + reg_size);
      } catch (...) {
        /* region array full, an error the committing thread meets again,
         * or no memory for the notes: no result */
        it.failed = true;
      }
      /* what the seed holds at the end (its region, or as much of it as
       * was grown) is held for the rest of the range */
      for (pixel_index a : sp.taken)
        if (view.mine.held(a)) {
          view.mine.release(a);
          sp.held_list.push_back(a);
          view.held.hold(a);
        }
    }
    for (pixel_index a : sp.held_list) view.held.release(a);
    sp.held_list.clear();
  }

  speculative_pixels view_of(speculator &sp) {
    return speculative_pixels{bitmap<true>{w_.free_bits}, bitmap<false>{sp.held_bits.get()},
                              bitmap<false>{sp.mine_bits.get()}, nullptr, &sp.taken, w_.xsize, w_.ysize};
  }

  /* Commits every ready range in order, unless another thread is at it. */
  void try_commit() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(commit_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        try {
          for (size_t r = committed_.load(); r < n_ranges_ && !abort_.load(); r++) {
            seed_range &range = ring_[r % ring_size()];
            if (range.ready.load() == 0) break;
            commit(range);
            range.ready.store(0);
            committed_.store(r + 1);
          }
        } catch (...) {
          fail(std::current_exception());
          return;
        }
      }
      /* a range made ready while the lock was held, by a thread that
       * could not take it, is committed here */
      const size_t r = committed_.load();
      if (r >= n_ranges_ || abort_.load() || ring_[r % ring_size()].ready.load() == 0) return;
    }
  }

  /* The seeds of a range that may be free at their turn: those the range's
   * thread speculated or left (every other one was taken for good). */
  void commit(seed_range &range) {
    for (size_t k = 0; k < range.n_items; k++) {
      const speculation &it = range.items[k];
      const size_t adr = list_[it.seed] & ~LONE_SEED;
      if (!bits_.is_free(adr)) continue;
      if (!it.failed && holds(it)) {
        for (const point &pt : it.reg) bits_.take(index_of(w_, pt));
        if (it.segment) emit(job_, ls_count_, it.rec, it.log_nfa, it.reg.data(), static_cast<int>(it.reg.size()));
      } else {
        process_here(adr);
      }
    }
  }

  /* A seed processed by the committing thread, on the bitmap as it is at
   * the seed's turn.  Its pixels are taken on the bitmap only once the
   * seed is done, so that the committed bits only ever go from free to
   * taken, as the other threads rely on. */
  void process_here(size_t adr) {
    speculative_pixels view = view_of(*here_);
    here_notes_.clear();
    view.notes = &here_notes_;
    here_->taken.clear();
    int reg_size = 0;
    rect rec;
    double log_nfa = 0.0;
    const bool segment = process_seed(w_, view, score_, adr, job_, &reg_size, &rec, &log_nfa, nullptr);
    for (pixel_index a : here_->taken) view.mine.release(a);
    for (int i = 0; i < reg_size; i++) bits_.take(index_of(w_, w_.reg[i]));
    if (segment) emit(job_, ls_count_, rec, log_nfa, w_.reg, reg_size);
  }

  /* whether every neighbourhood the speculation read is as it assumed */
  bool holds(const speculation &it) const {
    const bitmap<true> &b = bits_;
    const size_t X = w_.xsize;
    for (const read_note &n : it.notes) {
      const unsigned int m = n.border ? b.neighbours(n.c, static_cast<int>(n.c % X), static_cast<int>(n.c / X),
                                                      w_.xsize, w_.ysize)
                                      : b.interior_neighbours(n.c, X);
      if (m != n.mask) return false;
    }
    return true;
  }

  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!error_) error_ = e;
    abort_.store(true);
  }

  const workspace &w_;
  rect_scorer &score_;
  const seed_job &job_;
  const pixel_index *list_;
  size_t n_seeds_, n_ranges_ = 0;
  int *ls_count_;
  unsigned int threads_;
  size_t memo_slots_;
  bitmap<true> bits_; /* the committed free pixels */
  std::unique_ptr<speculator> here_; /* the committing thread's bitmaps */
  std::vector<read_note> here_notes_;
  std::unique_ptr<seed_range[]> ring_;
  std::atomic<size_t> next_{0}, committed_{0};
  std::atomic<bool> abort_{false};
  std::mutex commit_mutex_, error_mutex_;
  std::exception_ptr error_;
};
#endif


} // namespace

/* ================================================================== */
/* Detection                                                           */

namespace {

/* The first of the seeds s, s + 1, ..., n - 1 that is free, or n.  The
 * seeds lie all over the image: their free bits are fetched well ahead,
 * and the neighbourhood of a seed that is still free a little ahead.  A
 * function of its own, so that its few values stay in registers rather
 * than in the stack frame of the whole detection. */
LSD_NOINLINE size_t next_free_seed(const pixel_index *list, std::uint64_t *bits, const direction *dirs, size_t xsize,
                                   size_t s, size_t n) {
  constexpr size_t AHEAD = 64, NEAR = 16;
  for (; s < n; s++) {
    if (s + AHEAD < n) LSD_PREFETCH(bits + ((list[s + AHEAD] & ~LONE_SEED) >> 6));
    if (s + NEAR < n && !(list[s + NEAR] & LONE_SEED) && is_free(bits, list[s + NEAR])) {
      /* a seed has a row below and a column to its right */
      const size_t a = list[s + NEAR];
      const direction *dn = dirs + a;
      LSD_PREFETCH(dn + 1);
      LSD_PREFETCH(dn + xsize + 1);
      if (a > 0) {
        LSD_PREFETCH(dn - 1);
        LSD_PREFETCH(dn + xsize - 1);
      }
      if (a > xsize) {
        LSD_PREFETCH(dn - xsize - 1);
        LSD_PREFETCH(dn - xsize + 1);
      }
    }
    /* the others are taken: every seed has an angle */
    const size_t a = list[s] & ~LONE_SEED;
    if (is_free(bits, a)) {
      if (!(list[s] & LONE_SEED)) return s;
      /* its region would be itself, too small to keep */
      bitmap<false>{bits}.take(a);
    }
  }
  return n;
}

/* The detection's checks of its values, in order.  Each test is written
 * so that a NaN fails it, with the message of its own parameter. */
void check_values(bool have_image, int X, int Y, double scale, double sigma_scale, double quant, double ang_th,
                  double density_th, int n_bins) {
  if (!have_image || X <= 0 || Y <= 0) error("invalid image input.");
  if (!(scale > 0.0)) error("'scale' value must be positive.");
  if (!(sigma_scale > 0.0)) error("'sigma_scale' value must be positive.");
  if (!(quant >= 0.0)) error("'quant' value must be positive.");
  if (!(ang_th > 0.0 && ang_th < 180.0)) error("'ang_th' value must be in the range (0,180).");
  if (!(density_th >= 0.0 && density_th <= 1.0)) error("'density_th' value must be in the range [0,1].");
  if (n_bins <= 0) error("'n_bins' value must be positive.");
}

double *detect(int *n_out, double *img, int X, int Y, double scale, double sigma_scale, double quant,
               double ang_th, double log_eps, double density_th, int n_bins, int **reg_img, int *reg_x,
               int *reg_y, stage_times *times) {
  ntuple_owner out(new_ntuple_list(7));

  /* The count is written at the end; without it there is nowhere to say
   * how many records came out. */
  if (!n_out) error("invalid 'n_out' pointer.");
  check_values(img != nullptr, X, Y, scale, sigma_scale, quant, ang_th, density_th, n_bins);

  const double prec = M_PI_D * ang_th / 180.0;
  const double p = ang_th / 180.0;
  const double rho = quant / std::sin(prec); /* gradient threshold */

  using clock = std::chrono::steady_clock;
  clock::time_point t0 = clock::now();
  const unsigned int threads = thread_count();

  heap_owner<image_double_s> image(new_image_double_ptr(static_cast<unsigned int>(X),
                                                        static_cast<unsigned int>(Y), img));
  /* The sub-sampled image is made only where the gradient pass cannot
   * sample the rows it reads itself: for the list of ll_angle, and for
   * kernels too long for the sampler's tables. */
  const unsigned int bins = static_cast<unsigned int>(n_bins);
  std::optional<sampler> row_sampler;
  image_double_owner scaled;
  if (scale != 1.0) {
    if (bins <= MAX_FAST_BINS) {
      row_sampler.emplace(image.get(), scale, sigma_scale);
      row_sampler->kernels();
      if (row_sampler->direct()) row_sampler.reset();
    }
    if (!row_sampler) scaled.reset(gaussian_sampler(image.get(), scale, sigma_scale));
  }
  const image_double analysed = scaled ? scaled.get() : row_sampler ? nullptr : image.get();
  const unsigned int xsize = analysed ? analysed->xsize : row_sampler->N;
  const unsigned int ysize = analysed ? analysed->ysize : row_sampler->M;
  if (times) {
    times->sample = seconds_since(t0);
    t0 = clock::now();
  }

  /* number of tests, 11 * (xsize * ysize)^(5/2), and the smallest region
   * that can be meaningful at that many tests */
  const double logNT = 5.0 * (std::log10(static_cast<double>(xsize)) + std::log10(static_cast<double>(ysize))) / 2.0 +
                       LOG10_11;
  const double min_size = -logNT / std::log10(p);
  /* p close to 1 gives a bound beyond any int: no region reaches it */
  const int min_reg_size = min_size < static_cast<double>(INT_MAX) ? static_cast<int>(min_size) : INT_MAX;

  /* gradient, the free pixels and the seed list (ll_angle) */
  /* every pixel of both is written below: the gradient pass writes the
   * whole angle image and the magnitudes of its domain, and the last row
   * and column of the magnitudes are set to 0 here */
  image_double_owner angles(new_image_double_unfilled(xsize, ysize));
  /* both written whole by the gradient pass (or copied from ll_angle's) */
  image_double_owner modgrad(new_image_double_unfilled(xsize, ysize));
  heap_owner<std::uint64_t> free_bits(
      static_cast<std::uint64_t *>(std::malloc(free_words(pixels(xsize, ysize)) * sizeof(std::uint64_t))));
  if (!free_bits) error("not enough memory.");
  heap_owner<direction> dirs(
      static_cast<direction *>(malloc_large(std::max<size_t>(1, pixels(xsize, ysize)) * sizeof(direction))));
  if (!dirs) error("not enough memory.");
  heap_owner<pixel_index> seeds;
  size_t n_seeds = 0;
  if (bins <= MAX_FAST_BINS) {
    const double max_grad =
        row_sampler ? sampled_gradient(*row_sampler, rho, angles->data, modgrad->data, dirs.get(), free_bits.get(), threads)
                    : gradient(analysed, rho, angles->data, modgrad->data, dirs.get(), free_bits.get(), threads);
    row_sampler.reset();
    scaled.reset();
    if (times) {
      times->gradient = seconds_since(t0);
      t0 = clock::now();
    }
    /* the seeds that stay alone, flagged in the list */
    heap_owner<std::uint64_t> lone;
    if (pixels(xsize, ysize) <= LONE_SEED && min_reg_size > 1) {
      lone.reset(static_cast<std::uint64_t *>(std::malloc(free_words(pixels(xsize, ysize)) * sizeof(std::uint64_t))));
      if (!lone) error("not enough memory.");
      if (!mark_lone_seeds(dirs.get(), free_bits.get(), xsize, ysize, tolerance(prec, GROW_DIRECTIONS_UPTO), lone.get(),
                           threads))
        lone.reset();
    }
    seeds.reset(static_cast<pixel_index *>(malloc_large(std::max<size_t>(1, pixels(xsize, ysize)) * sizeof(pixel_index))));
    if (!seeds) error("not enough memory.");
    n_seeds = order_seeds(modgrad->data, free_bits.get(), lone.get(), xsize, ysize, max_grad, bins, seeds.get(),
                          threads);
  } else {
    /* more bins than the counting sort handles: ll_angle's own list */
    coord_list *list_p = nullptr;
    void *mem = nullptr;
    image_double mg = nullptr;
    image_double_owner ang(ll_angle(analysed, rho, &list_p, &mem, &mg, bins));
    image_double_owner mgo(mg);
    heap_owner<void> mem_p(mem);
    scaled.reset();
    std::memcpy(angles->data, ang->data, pixels(xsize, ysize) * sizeof(double));
    std::memcpy(modgrad->data, mgo->data, pixels(xsize, ysize) * sizeof(double));
    make_free_bits(angles->data, pixels(xsize, ysize), free_bits.get(), threads);
    angle_directions(angles->data, pixels(xsize, ysize), dirs.get(), threads);
    if (times) {
      times->gradient = seconds_since(t0);
      t0 = clock::now();
    }
    seeds.reset(static_cast<pixel_index *>(malloc_large(std::max<size_t>(1, pixels(xsize, ysize)) * sizeof(pixel_index))));
    if (!seeds) error("not enough memory.");
    for (; list_p; list_p = list_p->next) {
      const size_t adr = static_cast<size_t>(list_p->x) + static_cast<size_t>(list_p->y) * xsize;
      if (angles->data[adr] != NOTDEF) seeds.get()[n_seeds++] = static_cast<pixel_index>(adr);
    }
  }
  if (times) {
    times->order = seconds_since(t0);
    t0 = clock::now();
  }

  image_int_owner region;
  if (reg_img && reg_x && reg_y) region.reset(new_image_int(xsize, ysize));

  heap_owner<point> reg(static_cast<point *>(std::malloc(pixels(xsize, ysize) * sizeof(point))));
  if (!reg) error("not enough memory!");

  workspace w;
  w.angles = angles->data;
  w.dirs = dirs.get();
  w.mod = modgrad->data;
  w.free_bits = free_bits.get();
  w.reg = reg.get();
  w.reg_cap = pixels(xsize, ysize);
  w.xsize = xsize;
  w.ysize = ysize;
  w.angles_img = angles.get();
  w.modgrad_img = modgrad.get();

  /* the fit arrays take at most about 1.25 bytes per pixel */
  w.fit_cap = std::max<size_t>(1024, pixels(xsize, ysize) / 32);
  heap_owner<double> fit(static_cast<double *>(std::malloc(5 * w.fit_cap * sizeof(double))));
  if (!fit) error("not enough memory.");
  w.fx = fit.get();
  w.fy = w.fx + w.fit_cap;
  w.fw = w.fy + w.fit_cap;
  w.fd = w.fw + w.fit_cap;
  w.fa = w.fd + w.fit_cap;

  /* the NFA memory takes at most about one byte per pixel */
  size_t memo_slots = 16;
  while (memo_slots * 2 * 32 <= pixels(xsize, ysize)) memo_slots *= 2;
  rect_scorer score(logNT, memo_slots, xsize, trial_cap(xsize, ysize));

  seed_job job;
  job.prec = prec;
  job.grow_tol = tolerance(prec, GROW_DIRECTIONS_UPTO);
  job.flip_tol = tolerance(prec, FLIP_DIRECTIONS_UPTO);
  job.p = p;
  job.density_th = density_th;
  job.log_eps = log_eps;
  job.min_reg_size = min_reg_size;
  job.scale = scale;
  job.out = out.get();
  job.region = region.get();

  double rect_time = 0.0;
  int ls_count = 0;
  free_pixels seq_bits{bitmap<false>{free_bits.get()}};
  const pixel_index *list = seeds.get();
  std::uint64_t *bits = free_bits.get();
#ifdef LSD_PARALLEL_SEEDS
  /* threads for the seeds only where each has a few thousand of them */
  const unsigned int seed_threads = static_cast<unsigned int>(std::min<size_t>(
      std::min(threads, seed_thread_count()), n_seeds / std::max(1ul, min_seeds_per_thread.load())));
  if (seed_threads > 1 && !times) {
    parallel_seeds(w, score, job, list, n_seeds, &ls_count, seed_threads, memo_slots).run();
    n_seeds = 0; /* all done */
  }
#endif
#ifdef LSD_HAVE_THREADS
  /* a second thread scores the rectangles, where there are a few thousand
   * seeds */
  std::unique_ptr<scoring_thread> scorer;
  if (threads > 1 && !times && n_seeds > 0 && n_seeds >= min_seeds_per_thread.load()) {
    scorer.reset(new scoring_thread(w, score, job, &ls_count));
    if (!scorer->start()) scorer.reset();
  }
  try {
#endif
  for (size_t s = next_free_seed(list, bits, w.dirs, xsize, 0, n_seeds); s < n_seeds;
       s = next_free_seed(list, bits, w.dirs, xsize, s + 1, n_seeds)) {
    const pixel_index adr = list[s];

    int reg_size = 0;
    rect rec;
    double log_nfa = 0.0;
#ifdef LSD_HAVE_THREADS
    if (scorer) {
      if (shape_region(w, seq_bits, adr, job, &reg_size, &rec, nullptr)) scorer->submit(rec, w.reg, reg_size);
      continue;
    }
#endif
    if (process_seed(w, seq_bits, score, adr, job, &reg_size, &rec, &log_nfa, times ? &rect_time : nullptr))
      emit(job, &ls_count, rec, log_nfa, w.reg, reg_size);
  }
#ifdef LSD_HAVE_THREADS
    if (scorer) scorer->finish();
  } catch (...) {
    if (scorer && !scorer->raised()) scorer->finish();
    throw;
  }
  scorer.reset();
#endif
  if (times) {
    times->rects = rect_time;
    times->grow = seconds_since(t0) - rect_time;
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

} // namespace

double *line_segment_detection(int *n_out, double *img, int X, int Y,
                               double scale, double sigma_scale, double quant,
                               double ang_th, double log_eps,
                               double density_th, int n_bins, int **reg_img,
                               int *reg_x, int *reg_y) {
  return detect(n_out, img, X, Y, scale, sigma_scale, quant, ang_th, log_eps, density_th, n_bins, reg_img, reg_x,
                reg_y, nullptr);
}

size_t analysed_pixels(int X, int Y, double scale, double sigma_scale, double quant, double ang_th, double density_th,
                       int n_bins) {
  check_values(true, X, Y, scale, sigma_scale, quant, ang_th, density_th, n_bins);
  const size_t sx = static_cast<size_t>(X), sy = static_cast<size_t>(Y);
  if (scale == 1.0) {
    check_double_image_size(sx, sy);
    return pixels(sx, sy);
  }
  unsigned int N = 0, M = 0;
  sampler::size_of(sx, sy, scale, &N, &M);
  /* with more bins the sampled image is made before its kernel is
   * checked */
  if (static_cast<unsigned int>(n_bins) <= MAX_FAST_BINS) sampler::reach_of(sampler::sigma_of(scale, sigma_scale));
  return pixels(N, M);
}

double *line_segment_detection_timed(int *n_out, double *img, int X, int Y, double scale, double sigma_scale,
                                     double quant, double ang_th, double log_eps, double density_th, int n_bins,
                                     stage_times *times) {
  return detect(n_out, img, X, Y, scale, sigma_scale, quant, ang_th, log_eps, density_th, n_bins, nullptr, nullptr,
                nullptr, times);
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
