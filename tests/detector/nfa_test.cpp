// Number of false alarms: log-Gamma approximations, the binomial tail with
// its early stop, and the counting of a rectangle's pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::at;
using helpers::error_of;

namespace {

const double PI = 3.141592653589793;

TEST(LogGamma, BothApproximationsAgreeWithLnGammaWhereTheyAreUsed) {
  EXPECT_NEAR(log_gamma_lanczos(15.0), 25.19122118, 5e-9);
  for (double x : {1.0, 1.5, 2.0, 3.7, 8.0, 14.5, 15.0}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(log_gamma_lanczos(x), std::lgamma(x), 1e-9 * std::max(1.0, std::fabs(std::lgamma(x))));
  }
  for (double x : {15.5, 16.0, 31.0, 101.0, 5001.0, 1e5}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(log_gamma_windschitl(x), std::lgamma(x), 1e-11 * std::lgamma(x));
  }
}

// ln Gamma as the tail's first term takes it: Windschitl above 15.
double log_gamma_by_rule(double v) { return v > 15.0 ? log_gamma_windschitl(v) : log_gamma_lanczos(v); }

// The tail, written out step by step from its definition, with every
// reciprocal computed in place.
double reference_nfa(int n, int k, double p, double log_nt) {
  if (n == 0 || k == 0) return -log_nt;
  if (n == k) return -log_nt - n * std::log10(p);
  const double L = log_gamma_by_rule(n + 1.0) - log_gamma_by_rule(k + 1.0) - log_gamma_by_rule((n - k) + 1.0) +
                   k * std::log(p) + (n - k) * std::log(1.0 - p);
  double term = std::exp(L);
  if (double_equal(term, 0.0)) return k > n * p ? -L / 2.302585092994046 - log_nt : -log_nt;
  double tail = term;
  const double ratio = p / (1.0 - p);
  for (int i = k + 1; i <= n; i++) {
    const double bin_term = (n - i + 1) * (1.0 / i);
    const double mult_term = bin_term * ratio;
    term *= mult_term;
    tail += term;
    if (bin_term < 1.0) {
      const double err = term * ((1.0 - std::pow(mult_term, n - i + 1)) / (1.0 - mult_term) - 1.0);
      if (err < 0.1 * std::fabs(-std::log10(tail) - log_nt) * tail) break;
    }
  }
  return -std::log10(tail) - log_nt;
}

// -log10 of the exact binomial tail, summed in full.
double exact_nfa(int n, int k, double p) {
  long double tail = 0;
  for (int i = k; i <= n; i++)
    tail += std::exp(static_cast<long double>(std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0)) +
                     i * std::log(static_cast<long double>(p)) + (n - i) * std::log1p(static_cast<long double>(-p)));
  return -static_cast<double>(std::log10(tail));
}

TEST(Nfa, WorkedValues) {
  struct row {
    int n, k;
    double p, log_nt, expected, tolerance;
  } rows[] = {
      {0, 0, 0.125, 2.5, -2.5, 0},
      {7, 0, 0.125, 2.5, -2.5, 0},
      {10, 10, 0.125, 0, -10 * std::log10(0.125), 1e-13},
      {10, 10, 0.125, 3, -10 * std::log10(0.125) - 3, 1e-13},
      {3, 1, 0.5, 0, -std::log10(7.0 / 8), 1e-10},
      {3, 2, 0.5, 0, std::log10(2.0), 1e-10},
      {20, 10, 0.125, 0, 4.2912, 5e-5},
      {100, 30, 0.125, 0, 5.5191, 5e-5},
      {100, 5, 0.125, 0, 0.00153, 5e-6},
      {5000, 3000, 0.125, 0, 1365.77, 5e-3},
      {10000, 10, 0.125, 1.5, -1.5, 0},  // first term underflows below the mean: tail taken as 1
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "nfa(" << r.n << ", " << r.k << ", " << r.p << ", " << r.log_nt << ")");
    EXPECT_NEAR(nfa(r.n, r.k, r.p, r.log_nt), r.expected, r.tolerance);
  }
  // the first pass already stops the sum: not the full tail's value
  EXPECT_NEAR(exact_nfa(20, 10, 0.125), 4.2854, 5e-5);
  EXPECT_NEAR(exact_nfa(100, 30, 0.125), nfa(100, 30, 0.125, 0), 1e-3);
}

TEST(Nfa, MatchesTheStepByStepTailBitForBit) {
  struct row {
    int n, k;
    double p, log_nt;
  } rows[] = {
      // around the switch of ln Gamma at 15: 15 itself is Lanczos
      {14, 1, 0.125, 0},   {14, 7, 0.125, 0},  {15, 7, 0.125, 0},  {15, 14, 0.125, 0},
      {16, 1, 0.125, 0},   {29, 14, 0.125, 0}, {30, 15, 0.25, 1.0}, {20, 10, 0.125, 0},
      {100, 30, 0.125, 0}, {100, 5, 0.125, 0}, {1000, 200, 0.1, 5.3}, {5000, 3000, 0.125, 0},
      {5000, 100, 0.125, 2}, {10000, 10, 0.125, 1.5}, {3, 1, 0.5, 0},   {2, 1, 0.99, 0},
      // reciprocals of 100000 and above are computed on every use
      {250000, 31400, 0.125, 2}, {120000, 15100, 0.125, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "nfa(" << r.n << ", " << r.k << ", " << r.p << ", " << r.log_nt << ")");
    const double got = nfa(r.n, r.k, r.p, r.log_nt);
    const double want = reference_nfa(r.n, r.k, r.p, r.log_nt);
    EXPECT_EQ(helpers::bits(got), helpers::bits(want)) << got << " vs " << want;
  }
}

TEST(Nfa, RefusesImpossibleCountsAndProbabilities) {
  struct row {
    int n, k;
    double p;
  } rows[] = {{-1, 0, 0.1}, {0, -1, 0.1}, {3, 4, 0.1}, {10, 5, 0.0}, {10, 5, 1.0}, {10, 5, -0.1}, {10, 5, 1.5}, {0, 0, 0.0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.n << " " << r.k << " " << r.p);
    EXPECT_EQ(error_of([&] { nfa(r.n, r.k, r.p, 0.0); }), "nfa: wrong n, k or p values.");
  }
}

// A 6 x 5 angle image: angle 0 everywhere, with a few pixels either
// without angle or turned away.
helpers::image_double_ptr counting_image() {
  auto im = helpers::filled(6, 5, 0.0);
  at(im.get(), 1, 1) = NOTDEF;
  at(im.get(), 2, 2) = 1.0;
  at(im.get(), 3, 3) = PI / 8;  // at the tolerance: aligned
  at(im.get(), 0, 0) = NOTDEF;
  return im;
}

rect axis_rect(double x1, double x2, double y, double width, double theta) {
  rect r{};
  r.x1 = x1;
  r.x2 = x2;
  r.y1 = r.y2 = y;
  r.width = width;
  r.dx = x2 >= x1 ? 1 : -1;
  r.dy = 0;
  r.theta = theta;
  r.prec = PI / 8;
  r.p = 0.125;
  return r;
}

TEST(RectNfa, CountsPixelsInsideTheImageAndThoseAligned) {
  const auto im = counting_image();
  const double log_nt = 3.25;
  struct row {
    const char *what;
    rect r;
    int n, k;
  } rows[] = {
      // columns 1..4, rows 1..3: (1,1) has no angle and (2,2) is turned away
      {"inside", axis_rect(1, 4, 2, 2, 0.0), 12, 10},
      {"theta decides, not the direction", axis_rect(4, 1, 2, 2, 0.0), 12, 10},
      {"turned half a turn", axis_rect(1, 4, 2, 2, PI), 12, 0},
      // columns -3..1 and rows -1..1: only x, y >= 0 count
      {"partly outside", axis_rect(-3, 1, 0, 2, 0.0), 4, 2},
      {"beyond the last column", axis_rect(4, 9, 4, 0.5, 0.0), 2, 2},
      {"entirely outside", axis_rect(7, 12, 2, 2, 0.0), 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const double got = rect_nfa(&r.r, im.get(), log_nt);
    EXPECT_EQ(helpers::bits(got), helpers::bits(nfa(r.n, r.k, 0.125, log_nt))) << got;
  }
  const rect away = axis_rect(7, 12, 2, 2, 0.0);
  EXPECT_EQ(rect_nfa(&away, im.get(), log_nt), -log_nt);
}

// n and k as rect_nfa counts them, for each tolerance: the scan
// iterator's positions inside the image, and those isaligned accepts.
void iterator_counts(const rect &r, image_double angles, const double *precs, int m, int *n, int *k) {
  *n = 0;
  for (int j = 0; j < m; j++) k[j] = 0;
  rect_iter *i = ri_ini(&r);
  for (; !ri_end(i); ri_inc(i)) {
    if (i->x < 0 || i->y < 0 || i->x >= static_cast<int>(angles->xsize) || i->y >= static_cast<int>(angles->ysize))
      continue;
    ++*n;
    for (int j = 0; j < m; j++) k[j] += isaligned(i->x, i->y, angles, r.theta, precs[j]);
  }
  ri_del(i);
}

// The detector counts a rectangle's columns two at a time, and the
// improvement's geometry trials from a table of the rectangle they start
// from; both must give the iterator's counts, at the image borders, on
// sides through pixel centres and for trials beyond the table too.
TEST(RectNfa, DriverCountsAreTheIteratorsOnRandomRectangles) {
  uint32_t seed = 2024;
  auto uniform = [&](double lo, double hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * (static_cast<double>(seed >> 8) / static_cast<double>(1u << 24));
  };
  auto im = helpers::filled(41, 29, 0.0);
  for (unsigned y = 0; y < 29; y++)
    for (unsigned x = 0; x < 41; x++) at(im.get(), x, y) = uniform(0, 1) < 0.1 ? NOTDEF : uniform(-PI, PI);
  for (int trial = 0; trial < 600; trial++) {
    const double theta = uniform(-PI, PI);
    // half the rectangles on half-pixel coordinates: sides through pixels
    auto coord = [&](double lo, double hi) {
      const double v = uniform(lo, hi);
      return trial % 2 ? std::round(2 * v) / 2 : v;
    };
    const double x1 = coord(-6, 46), y1 = coord(-6, 34), len = coord(0, 40);
    rect r{};
    r.x1 = x1;
    r.y1 = y1;
    r.dx = std::cos(theta);
    r.dy = std::sin(theta);
    r.x2 = x1 + len * r.dx;
    r.y2 = y1 + len * r.dy;
    r.width = coord(0.5, 9);
    r.x = (r.x1 + r.x2) / 2;
    r.y = (r.y1 + r.y2) / 2;
    r.theta = trial % 3 ? theta : uniform(-PI, PI);  // theta is the angle tested, not the direction
    r.p = uniform(0.01, 0.5);
    r.prec = r.p * PI;
    SCOPED_TRACE(testing::Message() << "trial " << trial);

    double precs[6] = {r.prec};
    for (int j = 1; j < 6; j++) precs[j] = precs[j - 1] * 0.5;
    for (int m : {1, 5, 6}) {
      int n = -1, k[6] = {-1, -1, -1, -1, -1, -1}, rn = 0, rk[6];
      rect_counts(&r, im.get(), precs, m, &n, k);
      iterator_counts(r, im.get(), precs, m, &rn, rk);
      ASSERT_EQ(n, rn) << "m " << m;
      for (int j = 0; j < m; j++) ASSERT_EQ(k[j], rk[j]) << "m " << m << " tolerance " << j;
    }

    // the geometry trials (narrower, either side inwards), and rectangles
    // the table does not hold: wider, shifted, a table too small
    std::vector<rect> variants;
    for (int side = -1; side <= 1; side++) {
      rect v = r;
      for (int step = 0; step < 5 && v.width - 0.5 >= 0.5; step++) {
        v.x1 += side * -v.dy * 0.25;
        v.y1 += side * v.dx * 0.25;
        v.x2 += side * -v.dy * 0.25;
        v.y2 += side * v.dx * 0.25;
        v.width -= 0.5;
        variants.push_back(v);
      }
    }
    rect wider = r, shifted = r;
    wider.width += 1.0;
    shifted.x1 += 1.0;
    shifted.x2 += 1.0;
    variants.push_back(wider);
    variants.push_back(shifted);
    for (size_t v = 0; v < variants.size(); v++)
      for (size_t cap : {size_t(65536), size_t(6)}) {
        int n = -1, k = -1, rn = 0, rk = 0;
        trial_rect_counts(&r, &variants[v], im.get(), cap, &n, &k);
        iterator_counts(variants[v], im.get(), &r.prec, 1, &rn, &rk);
        ASSERT_EQ(n, rn) << "variant " << v << " cap " << cap;
        ASSERT_EQ(k, rk) << "variant " << v << " cap " << cap;
      }
  }
}

TEST(RectNfa, FailuresInOrder) {
  const auto im = counting_image();
  const rect ok = axis_rect(1, 4, 2, 2, 0.0);
  rect negative = ok;
  negative.prec = -0.1;
  EXPECT_EQ(error_of([&] { rect_nfa(nullptr, nullptr, 0.0); }), "rect_nfa: invalid rectangle.");
  EXPECT_EQ(error_of([&] { rect_nfa(nullptr, im.get(), 0.0); }), "rect_nfa: invalid rectangle.");
  EXPECT_EQ(error_of([&] { rect_nfa(&ok, nullptr, 0.0); }), "rect_nfa: invalid 'angles'.");
  EXPECT_EQ(error_of([&] { rect_nfa(&negative, im.get(), 0.0); }), "isaligned: 'prec' must be positive.");
  rect bad_p = ok;
  bad_p.p = 1.0;
  EXPECT_EQ(error_of([&] { rect_nfa(&bad_p, im.get(), 0.0); }), "nfa: wrong n, k or p values.");
}

}  // namespace
