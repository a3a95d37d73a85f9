// Hostile inputs to the detector: images holding non-finite or extreme
// values, degenerate sizes, and tuning values at and beyond their limits.
// Each must end in well-formed records or an lsd_error with a clear message,
// quickly, without writing to the caller's image.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "detection_run.h"

namespace {

using robust::tuning;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double Denorm = std::numeric_limits<double>::denorm_min();

// Well under a second for every case here.  Instrumented builds run many
// times slower: the build raises the limit for sanitizers, and
// LSD_ROBUST_TIME_LIMIT (seconds) sets it for a run under Valgrind.
#ifndef ROBUST_TIME_LIMIT
#define ROBUST_TIME_LIMIT 1.0
#endif
const double time_limit = [] {
  const char *s = std::getenv("LSD_ROBUST_TIME_LIMIT");
  return s && std::atof(s) > 0.0 ? std::atof(s) : ROBUST_TIME_LIMIT;
}();

struct image {
  int X, Y;
  std::vector<double> px;
};

// A bright square on a dark ground: four straight edges any tuning finds.
image square(int X = 64, int Y = 64) {
  image im{X, Y, std::vector<double>(static_cast<size_t>(X) * Y, 20.0)};
  for (int y = Y / 8; y < Y - Y / 6; y++)
    for (int x = X / 6; x < X - X / 5; x++) im.px[x + static_cast<size_t>(y) * X] = 200.0;
  return im;
}

// Uniform pseudo-random grey levels: every gradient angle is different.
image noise(int X = 64, int Y = 64) {
  image im{X, Y, std::vector<double>(static_cast<size_t>(X) * Y)};
  std::uint32_t s = 12345;
  for (double &v : im.px) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<double>(s >> 24);
  }
  return im;
}

image filled(double v, int X = 64, int Y = 64) { return {X, Y, std::vector<double>(static_cast<size_t>(X) * Y, v)}; }

// The square with v at a few pixels: on an edge, inside, outside, in a corner.
image square_with(double v) {
  image im = square();
  for (auto [x, y] : {std::pair{10, 20}, {30, 30}, {2, 60}, {0, 0}, {63, 63}, {51, 8}})
    im.px[x + static_cast<size_t>(y) * im.X] = v;
  return im;
}

image checker(double v) {
  image im = filled(0.0);
  for (int y = 0; y < im.Y; y++)
    for (int x = 0; x < im.X; x++) im.px[x + static_cast<size_t>(y) * im.X] = (x + y) % 2 ? v : -v;
  return im;
}

// v on the right half, 0 on the left: one straight step.
image step(double v) {
  image im = filled(0.0);
  for (int y = 0; y < im.Y; y++)
    for (int x = im.X / 2; x < im.X; x++) im.px[x + static_cast<size_t>(y) * im.X] = v;
  return im;
}

// Every other row NaN, the rest the square.
image striped_nan() {
  image im = square();
  for (int y = 0; y < im.Y; y += 2)
    for (int x = 0; x < im.X; x++) im.px[x + static_cast<size_t>(y) * im.X] = NaN;
  return im;
}

// A grey ground with dark specks and v at every 25th pixel (a fuzzer's
// find): gradients overflow around each v, and some regions grown there
// have no finite rectangle.
image specks(double v) {
  static const double cycle[25] = {196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196,
                                   196, 0,   196, 196, 1,   0,   0,   12,  156, 64,  18,  210};
  image im{12, 62, std::vector<double>(12 * 62)};
  for (size_t i = 0; i < im.px.size(); i++) im.px[i] = i % 25 == 14 ? v : cycle[i % 25];
  return im;
}

// The square's edges at a height of v.
image scaled_square(double v) {
  image im = square();
  for (double &p : im.px) p = p == 200.0 ? v : 0.0;
  return im;
}

/* ------------------------------------------------------------------ */
/* Image contents, under three tunings                                 */

enum class expect { none, some, any };

struct content_case {
  const char *name;
  std::function<image()> make;
  expect records;
};

// The last one accepts every rectangle that is scored at all, so that any
// region whose geometry went wrong would come out as a record.
const tuning tunings[] = {robust::lsd_values(), robust::gateway_values(1.0),
                          [] {
                            tuning t = robust::lsd_values();
                            t.scale = 1.5;
                            return t;
                          }(),
                          [] {
                            tuning t = robust::lsd_values();
                            t.log_eps = -std::numeric_limits<double>::infinity();
                            return t;
                          }()};
const char *const tuning_names[] = {"lsd", "gateway_s1", "up", "accept_all"};

void PrintTo(const content_case &c, std::ostream *os) { *os << c.name; }

class Contents : public ::testing::TestWithParam<std::tuple<content_case, int>> {};

TEST_P(Contents, EndInRecordsQuickly) {
  const auto &[c, which] = GetParam();
  const image im = c.make();
  const tuning &t = tunings[which];
  robust::outcome o = robust::detect(im.px, im.X, im.Y, t);
  ASSERT_TRUE(robust::well_formed(o, im.X, im.Y, t));
  EXPECT_LT(o.seconds, time_limit);
  if (c.records == expect::none) {
    EXPECT_EQ(o.n, 0);
  } else if (c.records == expect::some) {
    EXPECT_GT(o.n, 0) << "a few bad pixels must not hide the other edges";
  }
}

const content_case contents[] = {
    {"clean_square", [] { return square(); }, expect::some},
    {"square_few_nan", [] { return square_with(NaN); }, expect::some},
    {"square_few_negative_nan", [] { return square_with(-NaN); }, expect::some},
    {"square_few_inf", [] { return square_with(Inf); }, expect::some},
    {"square_few_minus_inf", [] { return square_with(-Inf); }, expect::some},
    {"square_few_1e300", [] { return square_with(1e300); }, expect::some},
    {"square_few_minus_1e300", [] { return square_with(-1e300); }, expect::some},
    {"square_few_dbl_max", [] { return square_with(DBL_MAX); }, expect::some},
    {"square_few_denormal", [] { return square_with(Denorm); }, expect::some},
    {"all_nan", [] { return filled(NaN); }, expect::none},
    {"all_inf", [] { return filled(Inf); }, expect::none},
    {"all_minus_inf", [] { return filled(-Inf); }, expect::none},
    {"all_1e300", [] { return filled(1e300); }, expect::none},
    {"all_dbl_max", [] { return filled(DBL_MAX); }, expect::none},
    {"all_denormal", [] { return filled(Denorm); }, expect::none},
    {"all_zero", [] { return filled(0.0); }, expect::none},
    {"all_minus_zero", [] { return filled(-0.0); }, expect::none},
    {"constant_grey", [] { return filled(127.0); }, expect::none},
    {"checker_1e300", [] { return checker(1e300); }, expect::any},
    {"checker_dbl_max", [] { return checker(DBL_MAX); }, expect::any},
    {"checker_inf", [] { return checker(Inf); }, expect::any},
    {"step_1e300", [] { return step(1e300); }, expect::any},
    {"step_dbl_max", [] { return step(DBL_MAX); }, expect::any},
    {"step_inf", [] { return step(Inf); }, expect::any},
    {"step_nan", [] { return step(NaN); }, expect::any},
    {"striped_nan", [] { return striped_nan(); }, expect::any},
    {"square_of_1e150", [] { return scaled_square(1e150); }, expect::any},
    {"square_of_1e_minus_300", [] { return scaled_square(1e-300); }, expect::any},
    {"noise", [] { return noise(); }, expect::any},
    {"specks_minus_1e300", [] { return specks(-1e300); }, expect::any},
    {"specks_1e300", [] { return specks(1e300); }, expect::any},
    {"specks_inf", [] { return specks(Inf); }, expect::any},
    {"specks_nan", [] { return specks(NaN); }, expect::any},
};

std::string content_name(const ::testing::TestParamInfo<std::tuple<content_case, int>> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + tuning_names[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Hostile, Contents, ::testing::Combine(::testing::ValuesIn(contents), ::testing::Values(0, 1, 2, 3)),
                         content_name);

/* ------------------------------------------------------------------ */
/* Degenerate sizes                                                    */

class Sizes : public ::testing::TestWithParam<std::tuple<std::pair<int, int>, int>> {};

TEST_P(Sizes, EndInRecordsQuickly) {
  const auto &[size, which] = GetParam();
  const auto [X, Y] = size;
  const tuning &t = tunings[which];
  // A square scaled down to the size, so that small images still have edges.
  image im = square(X, Y);
  for (int y = 0; y < Y; y++)
    for (int x = 0; x < X; x++) im.px[x + static_cast<size_t>(y) * X] = (x * 7 + y * 3) % 5 < 2 ? 200.0 : 20.0;
  robust::outcome o = robust::detect(im.px, X, Y, t);
  ASSERT_TRUE(robust::well_formed(o, X, Y, t));
  EXPECT_LT(o.seconds, time_limit);
  // One row or one column analysed has no 2x2 gradient anywhere.
  const int ax = t.scale == 1.0 ? X : static_cast<int>(std::ceil(X * t.scale));
  const int ay = t.scale == 1.0 ? Y : static_cast<int>(std::ceil(Y * t.scale));
  if (ax == 1 || ay == 1) {
    EXPECT_EQ(o.n, 0);
  }
}

std::string size_name(const ::testing::TestParamInfo<std::tuple<std::pair<int, int>, int>> &info) {
  const auto &s = std::get<0>(info.param);
  return std::to_string(s.first) + "x" + std::to_string(s.second) + "_" + tuning_names[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Hostile, Sizes,
                         ::testing::Combine(::testing::Values(std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1},
                                                              std::pair{2, 2}, std::pair{3, 3}, std::pair{1, 64},
                                                              std::pair{64, 1}, std::pair{2, 64}, std::pair{64, 2},
                                                              std::pair{1, 4096}, std::pair{4096, 1}),
                                            ::testing::Values(0, 1, 2)),
                         size_name);

/* ------------------------------------------------------------------ */
/* Tuning values                                                       */

const char *const scale_msg = "'scale' value must be positive.";
const char *const sigma_msg = "'sigma_scale' value must be positive.";
const char *const quant_msg = "'quant' value must be positive.";
const char *const ang_msg = "'ang_th' value must be in the range (0,180).";
const char *const density_msg = "'density_th' value must be in the range [0,1].";
const char *const bins_msg = "'n_bins' value must be positive.";
const char *const out_size_msg = "gaussian_sampler: the output image size exceeds the handled size.";
const char *const kernel_msg = "gaussian_sampler: the Gaussian kernel size exceeds the handled size.";
const char *const single_pixel_msg = "region2rect: region size <= 1.";

struct tuning_case {
  const char *name;
  std::function<void(tuning &)> set;
  const char *refusal;  // the message, or null for a detection
  expect records;       // for a detection
  bool on_noise = false;  // the noise image instead of the square
};

void PrintTo(const tuning_case &c, std::ostream *os) { *os << c.name; }

class Tunings : public ::testing::TestWithParam<tuning_case> {};

TEST_P(Tunings, RefusedWithTheirMessageOrDetect) {
  const tuning_case &c = GetParam();
  const image im = c.on_noise ? noise() : square();
  tuning t = robust::lsd_values();
  c.set(t);
  robust::outcome o = robust::detect(im.px, im.X, im.Y, t);
  EXPECT_LT(o.seconds, time_limit);
  if (c.refusal) {
    ASSERT_TRUE(o.refused) << "expected '" << c.refusal << "', got " << o.n << " records";
    EXPECT_EQ(o.message, c.refusal);
    return;
  }
  ASSERT_TRUE(robust::well_formed(o, im.X, im.Y, t));
  if (c.records == expect::none) {
    EXPECT_EQ(o.n, 0);
  } else if (c.records == expect::some) {
    EXPECT_GT(o.n, 0);
  }
}

#define SET(field, value) [](tuning &t) { t.field = value; }

const tuning_case tuning_cases[] = {
    // scale: NaN fails its own check; sizes beyond 32 bits and kernels
    // beyond the sub-sampler's limit are refused before any allocation.
    {"scale_nan", SET(scale, NaN), scale_msg, expect::any},
    {"scale_negative_nan", SET(scale, -NaN), scale_msg, expect::any},
    {"scale_minus_inf", SET(scale, -Inf), scale_msg, expect::any},
    {"scale_zero", SET(scale, 0.0), scale_msg, expect::any},
    {"scale_minus_zero", SET(scale, -0.0), scale_msg, expect::any},
    {"scale_inf", SET(scale, Inf), out_size_msg, expect::any},
    {"scale_1e300", SET(scale, 1e300), out_size_msg, expect::any},
    {"scale_1e10", SET(scale, 1e10), out_size_msg, expect::any},
    {"scale_denormal", SET(scale, Denorm), kernel_msg, expect::any},
    {"scale_1e_minus_300", SET(scale, 1e-300), kernel_msg, expect::any},
    {"scale_1e_minus_6", SET(scale, 1e-6), kernel_msg, expect::any},
    {"scale_1e_minus_5", SET(scale, 1e-5), nullptr, expect::none},  // one pixel analysed
    {"scale_4", SET(scale, 4.0), nullptr, expect::some},
    // sigma_scale
    {"sigma_nan", SET(sigma_scale, NaN), sigma_msg, expect::any},
    {"sigma_minus_inf", SET(sigma_scale, -Inf), sigma_msg, expect::any},
    {"sigma_zero", SET(sigma_scale, 0.0), sigma_msg, expect::any},
    {"sigma_inf", SET(sigma_scale, Inf), kernel_msg, expect::any},
    {"sigma_1e300", SET(sigma_scale, 1e300), kernel_msg, expect::any},
    {"sigma_dbl_max", SET(sigma_scale, DBL_MAX), kernel_msg, expect::any},
    {"sigma_denormal", SET(sigma_scale, Denorm), nullptr, expect::any},
    {"sigma_1e_minus_300", SET(sigma_scale, 1e-300), nullptr, expect::any},
    {"sigma_100", SET(sigma_scale, 100.0), nullptr, expect::any},
    {"sigma_inf_unused_at_scale_1", [](tuning &t) { t.scale = 1.0; t.sigma_scale = Inf; }, nullptr, expect::some},
    {"sigma_nan_at_scale_1", [](tuning &t) { t.scale = 1.0; t.sigma_scale = NaN; }, sigma_msg, expect::any},
    // quant: 0 is accepted; an infinite threshold leaves no pixel defined
    {"quant_nan", SET(quant, NaN), quant_msg, expect::any},
    {"quant_minus_inf", SET(quant, -Inf), quant_msg, expect::any},
    {"quant_minus_denormal", SET(quant, -Denorm), quant_msg, expect::any},
    {"quant_inf", SET(quant, Inf), nullptr, expect::none},
    {"quant_1e300", SET(quant, 1e300), nullptr, expect::none},
    {"quant_zero", SET(quant, 0.0), nullptr, expect::some},
    {"quant_denormal", SET(quant, Denorm), nullptr, expect::some},
    // ang_th: the open range (0, 180).  A tiny tolerance makes the
    // threshold quant / sin(prec) huge (nothing is defined) or, with quant
    // 0, lets a seed alone pass the size test, which region2rect refuses.
    {"ang_nan", SET(ang_th, NaN), ang_msg, expect::any},
    {"ang_inf", SET(ang_th, Inf), ang_msg, expect::any},
    {"ang_minus_inf", SET(ang_th, -Inf), ang_msg, expect::any},
    {"ang_zero", SET(ang_th, 0.0), ang_msg, expect::any},
    {"ang_minus_zero", SET(ang_th, -0.0), ang_msg, expect::any},
    {"ang_180", SET(ang_th, 180.0), ang_msg, expect::any},
    {"ang_179_9", SET(ang_th, 179.9), nullptr, expect::any},
    {"ang_just_below_180", SET(ang_th, std::nextafter(180.0, 0.0)), nullptr, expect::none},
    {"ang_1e_minus_3", SET(ang_th, 1e-3), nullptr, expect::none},
    {"ang_1e_minus_10", SET(ang_th, 1e-10), nullptr, expect::none},
    {"ang_1e_minus_300", SET(ang_th, 1e-300), nullptr, expect::none},
    {"ang_denormal", SET(ang_th, Denorm), nullptr, expect::none},
    {"ang_1e_minus_3_quant_0", [](tuning &t) { t.ang_th = 1e-3; t.quant = 0.0; }, single_pixel_msg, expect::any, true},
    {"ang_1e_minus_10_quant_0", [](tuning &t) { t.ang_th = 1e-10; t.quant = 0.0; }, single_pixel_msg, expect::any, true},
    {"ang_1e_minus_300_quant_0", [](tuning &t) { t.ang_th = 1e-300; t.quant = 0.0; }, single_pixel_msg, expect::any, true},
    {"ang_denormal_quant_0", [](tuning &t) { t.ang_th = Denorm; t.quant = 0.0; }, single_pixel_msg, expect::any, true},
    // log_eps has no check: a record is returned only when its log_nfa is
    // above it, which no value is above NaN
    {"log_eps_nan", SET(log_eps, NaN), nullptr, expect::none},
    {"log_eps_inf", SET(log_eps, Inf), nullptr, expect::none},
    {"log_eps_1e300", SET(log_eps, 1e300), nullptr, expect::none},
    {"log_eps_minus_inf", SET(log_eps, -Inf), nullptr, expect::some},
    {"log_eps_minus_1e300", SET(log_eps, -1e300), nullptr, expect::some},
    // density_th: the closed range [0, 1]
    {"density_nan", SET(density_th, NaN), density_msg, expect::any},
    {"density_inf", SET(density_th, Inf), density_msg, expect::any},
    {"density_minus_inf", SET(density_th, -Inf), density_msg, expect::any},
    {"density_minus_denormal", SET(density_th, -Denorm), density_msg, expect::any},
    {"density_just_above_1", SET(density_th, std::nextafter(1.0, 2.0)), density_msg, expect::any},
    {"density_zero", SET(density_th, 0.0), nullptr, expect::some},
    {"density_one", SET(density_th, 1.0), nullptr, expect::any},
    // n_bins
    {"bins_zero", SET(n_bins, 0), bins_msg, expect::any},
    {"bins_minus_1", SET(n_bins, -1), bins_msg, expect::any},
    {"bins_int_min", SET(n_bins, INT_MIN), bins_msg, expect::any},
    {"bins_1", SET(n_bins, 1), nullptr, expect::some},
    {"bins_2_pow_20", SET(n_bins, 1 << 20), nullptr, expect::some},
    // the checks run in order: the first failing one is reported
    {"all_nan_reports_scale", [](tuning &t) { t.scale = t.sigma_scale = t.quant = t.ang_th = t.log_eps = t.density_th = NaN; },
     scale_msg, expect::any},
    {"nan_sigma_before_nan_quant", [](tuning &t) { t.sigma_scale = t.quant = NaN; }, sigma_msg, expect::any},
    {"nan_ang_before_bad_bins", [](tuning &t) { t.ang_th = NaN; t.n_bins = 0; }, ang_msg, expect::any},
};

#undef SET

INSTANTIATE_TEST_SUITE_P(Hostile, Tunings, ::testing::ValuesIn(tuning_cases),
                         [](const ::testing::TestParamInfo<tuning_case> &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------------ */
/* The image argument itself                                           */

struct image_arg_case {
  const char *name;
  bool null_pixels;
  int X, Y;
};

void PrintTo(const image_arg_case &c, std::ostream *os) { *os << c.name; }

class ImageArguments : public ::testing::TestWithParam<image_arg_case> {};

TEST_P(ImageArguments, RefusedAsInvalidImage) {
  const image_arg_case &c = GetParam();
  const image im = square(4, 4);
  robust::outcome o = robust::detect(c.null_pixels ? std::vector<double>{} : im.px, c.X, c.Y, robust::lsd_values());
  ASSERT_TRUE(o.refused);
  EXPECT_EQ(o.message, "invalid image input.");
}

INSTANTIATE_TEST_SUITE_P(Hostile, ImageArguments,
                         ::testing::Values(image_arg_case{"null_pixels", true, 4, 4},
                                           image_arg_case{"zero_x", false, 0, 4}, image_arg_case{"zero_y", false, 4, 0},
                                           image_arg_case{"negative_x", false, -4, 4},
                                           image_arg_case{"int_min_y", false, 4, INT_MIN}),
                         [](const ::testing::TestParamInfo<image_arg_case> &info) { return std::string(info.param.name); });

}  // namespace

/* ------------------------------------------------------------------ */
/* Regions whose rectangle overflows                                   */

// Huge pixel values make the gradients overflow, so the rectangle of a
// region is not finite.  Such a region must be dropped once: handing its
// pixels back would let every later seed grow it again, and the work grow
// with the square of the region (seconds for a 64 x 64 image up-sampled
// 8 times).
TEST(OverflowingRegions, AreDroppedOnceNotRegrownBySeed) {
  image band{64, 64, std::vector<double>(64 * 64)};
  image ramp{64, 64, std::vector<double>(64 * 64)};
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) {
      band.px[x + 64 * y] = y > 21 ? 4e300 : 0.0;
      ramp.px[x + 64 * y] = 1e300 * (x + 0.5 * y);
    }
  for (double scale : {1.5, 4.0, 8.0})
    for (const image *im : {&band, &ramp}) {
      SCOPED_TRACE("scale " + std::to_string(scale) + (im == &band ? " band" : " ramp"));
      tuning t = robust::lsd_values();
      t.scale = scale;
      robust::outcome o = robust::detect(im->px, im->X, im->Y, t);
      ASSERT_TRUE(robust::well_formed(o, im->X, im->Y, t));
      EXPECT_LT(o.seconds, time_limit);
    }
}
