// Gaussian kernel and sub-sampler: taps, sizes, sample positions, mirror
// borders and failures.  The sampler is compared bit for bit with a slow,
// direct transcription of its definition (one kernel per output column and
// row, taps summed in order, reflection by repeated steps).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::error_of;

namespace {

// ---------------------------------------------------------------- reference

int reflect_by_steps(int j, int side) {
  // Mirroring with the edge pixel doubled repeats every 2 * side indices. With side 4, index -2
  // steps up to 6 and 9 steps down to 1. The side must be positive, since a period of 0 would
  // leave the loops without progress.
  const int period = 2 * side;
  while (j < 0) j += period;
  while (j >= period) j -= period;
  // The second half of a period runs backwards: with side 4, index 4 becomes 3, 6 becomes 1 and 7
  // becomes 0.
  if (j >= side) j = period - 1 - j;
  return j;
}

// An N by M image held in raster order, so pixel (x, y) is data[x + y * N].
struct sampled {
  unsigned int N = 0, M = 0;
  std::vector<double> data;
};

// Filters along the rows into an intermediate image, then down the columns of that image. The
// order of the floating-point operations is part of the reference, because its results are
// compared by bit pattern.
sampled reference_sampler(const std::vector<double> &in, int X, int Y, double scale, double sigma_scale) {
  sampled out;
  // Sizes round up, so a partial last column or row still gets a pixel: 101 * 0.8 = 80.8 gives 81,
  // and 3 * 0.8 = 2.4 gives 3.
  out.N = static_cast<unsigned int>(std::ceil(X * scale));
  out.M = static_cast<unsigned int>(std::ceil(Y * scale));
  // Shrinking widens the Gaussian in source pixels (0.6 at scale 0.5 becomes 1.2), while a scale
  // of 1 or more uses sigma_scale as it is.
  const double sigma = scale < 1.0 ? sigma_scale / scale : sigma_scale;
  // The half-width in taps, rounded up: sigma 1.2 gives 4.46, so h = 5 and n = 11; sigma 0.75
  // gives 2.79, so h = 3 and n = 7.
  const unsigned int h = static_cast<unsigned int>(std::ceil(sigma * 3.7169221888498387));
  const unsigned int n = 1 + 2 * h;
  // The centre is a position among the taps, not in the image, and may be fractional. The taps are
  // divided by their sum, so a constant image keeps its value up to rounding.
  auto kernel = [&](double centre) {
    std::vector<double> k(n);
    double sum = 0.0;
    for (unsigned int i = 0; i < n; i++) {
      double v = (i - centre) / sigma;
      k[i] = std::exp(-0.5 * v * v);
      sum += k[i];
    }
    // Dividing each tap, rather than multiplying by 1 / sum, matters here: the two can differ in
    // the last bit.
    for (auto &t : k) t /= sum;
    return k;
  };
  // Only the width has been resampled at this stage; the intermediate image keeps the Y source
  // rows.
  std::vector<double> aux(static_cast<size_t>(out.N) * Y);
  for (unsigned int x = 0; x < out.N; x++) {
    const double xx = x / scale;
    // Adding 0.5 before the floor sends half-way positions to the higher pixel: 2.5 gives 3.
    const int xc = static_cast<int>(std::floor(xx + 0.5));
    // Shifts the kernel by the sample's offset from its nearest pixel. For xx = 2.5, xc = 3 and h
    // = 3 the centre is 2.5, half-way between taps 2 and 3.
    const auto k = kernel(h + xx - xc);
    for (int y = 0; y < Y; y++) {
      double sum = 0.0;
      for (unsigned int i = 0; i < n; i++) {
        // The casts keep the subtraction signed, as indices left of the image are negative before
        // reflection. With xc = 0, h = 5 and X = 3 the taps cover -5 to 5, and -5 reads pixel 1.
        int j = reflect_by_steps(xc - static_cast<int>(h) + static_cast<int>(i), X);
        sum += in[j + y * X] * k[i];
      }
      aux[x + y * out.N] = sum;
    }
  }
  out.data.resize(static_cast<size_t>(out.N) * out.M);
  for (unsigned int y = 0; y < out.M; y++) {
    // The vertical pass can reach any source row through its taps, so it starts after the whole
    // horizontal pass has filled aux.
    const double yy = y / scale;
    const int yc = static_cast<int>(std::floor(yy + 0.5));
    const auto k = kernel(h + yy - yc);
    for (unsigned int x = 0; x < out.N; x++) {
      double sum = 0.0;
      for (unsigned int i = 0; i < n; i++) {
        int j = reflect_by_steps(yc - static_cast<int>(h) + static_cast<int>(i), Y);
        sum += aux[x + j * out.N] * k[i];
      }
      out.data[x + y * out.N] = sum;
    }
  }
  return out;
}

// Checks the reference's own border rule on a side of 4, where -1 and 0 share pixel 0, 3 and 4
// share pixel 3, and 8 begins the next period.
TEST(SamplerReference, MirrorRepeatsTheEdgePixel) {
  const int index[] = {-2, -1, 0, 1, 2, 3, 4, 5, 8, 9};
  const int pixel[] = {1, 0, 0, 1, 2, 3, 3, 2, 0, 1};
  for (int k = 0; k < 10; k++) EXPECT_EQ(reflect_by_steps(index[k], 4), pixel[k]) << index[k];
}

// Runs the library's sampler on a copy of `in` and returns its output.
sampled run_sampler(std::vector<double> in, int X, int Y, double scale, double sigma_scale) {
  // The wrapper points at the vector's storage, which the vector goes on owning. That is why
  // std::free is applied to the wrapper alone and not to the pixels.
  image_double wrapped = new_image_double_ptr(X, Y, in.data());
  helpers::image_double_ptr out;
  try {
    out.reset(gaussian_sampler(wrapped, scale, sigma_scale));
  } catch (...) {
    // The wrapper has no owner object, so it is released here before the exception goes on to the
    // caller.
    std::free(wrapped);
    throw;
  }
  std::free(wrapped);
  sampled s;
  s.N = out->xsize;
  s.M = out->ysize;
  // Copies the pixels out, because the library's image is released when out leaves scope.
  s.data.assign(out->data, out->data + static_cast<size_t>(s.N) * s.M);
  return s;
}

// ------------------------------------------------------------------ kernel

TEST(GaussianKernel, TapsOfANormalisedGaussianAroundTheCentre) {
  struct row {
    unsigned int dim;
    double sigma, centre;
  } rows[] = {
      {11, 1.2, 5.0},                  // scale 0.5, sigma_scale 0.6
      {7, 0.7499999999999999, 2.5},    // scale 0.8: the half-way column
      {7, 0.7499999999999999, 3.25},
      {7, 0.6, 3.0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "dim " << r.dim << " sigma " << r.sigma << " centre " << r.centre);
    helpers::ntuple_ptr k(new_ntuple_list(r.dim));
    // Cleared first so that the later check for 1 shows that gaussian_kernel itself sets the size.
    k->size = 0;
    gaussian_kernel(k.get(), r.sigma, r.centre);
    EXPECT_EQ(k->size, 1u);
    double norm = 0.0;
    for (unsigned int i = 0; i < r.dim; i++) norm += std::exp(-0.5 * std::pow((i - r.centre) / r.sigma, 2));
    double sum = 0.0;
    for (unsigned int i = 0; i < r.dim; i++) {
      const double expected = std::exp(-0.5 * std::pow((i - r.centre) / r.sigma, 2)) / norm;
      EXPECT_NEAR(k->values[i], expected, 1e-15) << "tap " << i;
      sum += k->values[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
  }

  helpers::ntuple_ptr k(new_ntuple_list(11));
  gaussian_kernel(k.get(), 1.2, 5.0);
  EXPECT_NEAR(k->values[5], 0.332453, 5e-7);
  EXPECT_NEAR(k->values[0], 5.6469e-05, 5e-9);
  // Exact equality is expected: the end taps lie at -5 and +5 from the centre, and squaring
  // removes the sign.
  EXPECT_EQ(k->values[0], k->values[10]);
}

// The nearest tap, 2, is 98 from the centre, or 98000 sigmas, so its exponential is 0 like the
// others. The sum is then 0 and the normalisation computes 0 / 0.
TEST(GaussianKernel, AllTapsUnderflowingGiveNotANumberWithoutError) {
  helpers::ntuple_ptr k(new_ntuple_list(3));
  gaussian_kernel(k.get(), 1e-3, 100.0);
  for (unsigned int i = 0; i < 3; i++) EXPECT_TRUE(std::isnan(k->values[i])) << i;
}

// The calls with two faults fix the order of the checks: a null kernel with sigma 0 must report
// the kernel.
TEST(GaussianKernel, FailuresInOrder) {
  ntuple_list_s no_values{0, 1, 3, nullptr};
  helpers::ntuple_ptr k(new_ntuple_list(3));
  EXPECT_EQ(error_of([] { gaussian_kernel(nullptr, 1.0, 0.0); }), "gaussian_kernel: invalid n-tuple 'kernel'.");
  EXPECT_EQ(error_of([&] { gaussian_kernel(&no_values, 1.0, 0.0); }), "gaussian_kernel: invalid n-tuple 'kernel'.");
  EXPECT_EQ(error_of([] { gaussian_kernel(nullptr, 0.0, 0.0); }), "gaussian_kernel: invalid n-tuple 'kernel'.");
  EXPECT_EQ(error_of([&] { gaussian_kernel(k.get(), 0.0, 0.0); }), "gaussian_kernel: 'sigma' must be positive.");
  EXPECT_EQ(error_of([&] { gaussian_kernel(k.get(), -1.0, 0.0); }), "gaussian_kernel: 'sigma' must be positive.");
}

// ----------------------------------------------------------------- sampler

struct sampler_case {
  // Becomes the suffix of the generated test's name, so it must be unique among the cases and hold
  // only letters, digits and underscores.
  const char *name;
  int X, Y;
  double scale, sigma_scale;
  unsigned int N, M;
};

class SamplerMatchesDefinition : public testing::TestWithParam<sampler_case> {};

// Compares three runs of the library with one reference result. Bit patterns are stricter than ==,
// which would accept 0.0 for -0.0.
TEST_P(SamplerMatchesDefinition, SizesAndEveryPixelBitForBit) {
  const auto &c = GetParam();
  const auto in = helpers::noise(static_cast<size_t>(c.X) * c.Y, 7u + c.X);
  const sampled got = run_sampler(in, c.X, c.Y, c.scale, c.sigma_scale);
  // The sizes are asserted before the pixels because the loops below index the library's output by
  // the reference's length.
  ASSERT_EQ(got.N, c.N);
  ASSERT_EQ(got.M, c.M);
  const sampled want = reference_sampler(in, c.X, c.Y, c.scale, c.sigma_scale);
  ASSERT_EQ(want.N, c.N);
  for (size_t i = 0; i < want.data.size(); i++)
    ASSERT_EQ(helpers::bits(got.data[i]), helpers::bits(want.data[i]))
        << "pixel (" << i % c.N << ", " << i / c.N << "): " << got.data[i] << " vs " << want.data[i];
  // the same with each kernel made where it is used, as for kernels too
  // long for tables of them
  set_kernel_table_limit(0);
  const sampled direct = run_sampler(in, c.X, c.Y, c.scale, c.sigma_scale);
  // This setting outlives the call, so it is changed back before the assertions, which leave the
  // test at the first mismatch.
  set_kernel_table_limit(SIZE_MAX);
  ASSERT_EQ(direct.N, c.N);
  ASSERT_EQ(direct.M, c.M);
  for (size_t i = 0; i < want.data.size(); i++)
    ASSERT_EQ(helpers::bits(direct.data[i]), helpers::bits(want.data[i])) << "kernels where used, pixel " << i;
  // the same with the passes' 128-bit forms alone (where the processor
  // has AVX2, the passes above took their 256-bit forms)
  set_wide_vectors(false);
  const sampled narrow = run_sampler(in, c.X, c.Y, c.scale, c.sigma_scale);
  set_wide_vectors(true);
  ASSERT_EQ(narrow.N, c.N);
  for (size_t i = 0; i < want.data.size(); i++)
    ASSERT_EQ(helpers::bits(narrow.data[i]), helpers::bits(want.data[i])) << "128-bit forms, pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplerMatchesDefinition,
    testing::Values(sampler_case{"shrink_0_8", 7, 5, 0.8, 0.6, 6, 4},
                    sampler_case{"odd_width_rounds_up", 101, 3, 0.8, 0.6, 81, 3},
                    sampler_case{"lsd_sizes", 100, 60, 0.8, 0.6, 80, 48},
                    sampler_case{"half", 100, 60, 0.5, 0.6, 50, 30},
                    // a kernel of 11 taps on 3 x 2 pixels wraps round the mirror
                    sampler_case{"narrow_image_reflected", 3, 2, 0.5, 0.6, 2, 1},
                    sampler_case{"enlarge", 4, 3, 2.0, 0.6, 8, 6},
                    sampler_case{"unit_scale", 5, 4, 1.0, 0.6, 5, 4},
                    sampler_case{"wide_sigma", 9, 6, 0.7, 1.5, 7, 5},
                    // large enough for the passes to be shared out by rows
                    sampler_case{"large", 200, 300, 0.8, 0.6, 160, 240}),
    [](const testing::TestParamInfo<sampler_case> &i) { return std::string(i.param.name); });

// One row with a single bright pixel: the output reads the kernel taps.
std::vector<double> impulse_row(int X, int at) {
  // With one bright pixel, an output value is the total weight of the taps that read that pixel,
  // including reflected ones. The index must lie in 0 to X - 1.
  std::vector<double> v(X, 0.0);
  v[at] = 1.0;
  return v;
}

TEST(GaussianSampler, HalfScaleUsesElevenTapsCentredOnTheSample) {
  // scale 0.5: sigma 1.2, h = 5; output x samples source 2x exactly.
  const sampled s = run_sampler(impulse_row(40, 20), 40, 1, 0.5, 0.6);
  ASSERT_EQ(s.N, 20u);
  // The single row is reflected onto itself by the vertical taps, whose weights sum to about 1, so
  // the horizontal taps can be read off directly.
  ASSERT_EQ(s.M, 1u);
  EXPECT_NEAR(s.data[10], 0.332453, 1e-6);  // the central tap
  EXPECT_GT(s.data[8], 0.0);                // source 20 is 4 from 16: inside h
  EXPECT_GT(s.data[12], 0.0);
  EXPECT_EQ(s.data[7], 0.0);                // 6 from 14: beyond h
  EXPECT_EQ(s.data[13], 0.0);
  // Columns 9 and 11 sample sources 18 and 22, both 2 away from the bright pixel, so their taps
  // are identical.
  EXPECT_EQ(s.data[9], s.data[11]);
}

TEST(GaussianSampler, HalfWaySampleTakesTheHigherPixelAsCentre) {
  // scale 0.8: h = 3 and output column 2 samples 2.5, whose nearest pixel
  // is 3, so its taps reach source pixels 0 to 6 and not 7.
  const auto col2 = [](int impulse) { return run_sampler(impulse_row(16, impulse), 16, 1, 0.8, 0.6).data[2]; };
  // Pixel 6 is the last tap (3 + 3) and pixel 7 the first one outside, so this pair pins the
  // centre at 3; a centre of 2 would end at 5.
  EXPECT_GT(col2(6), 0.0);
  EXPECT_EQ(col2(7), 0.0);
  EXPECT_GT(col2(0), 0.0);
  EXPECT_NEAR(col2(2), col2(3), 1e-15);  // 2.5 lies half-way between them
  // column 4 samples 5 exactly: pixels 2 to 8
  const auto col4 = [](int impulse) { return run_sampler(impulse_row(16, impulse), 16, 1, 0.8, 0.6).data[4]; };
  EXPECT_GT(col4(8), 0.0);
  EXPECT_EQ(col4(9), 0.0);
  EXPECT_EQ(col4(1), 0.0);
}

// Reflection sends every tap to the one pixel, so the result is 42.5 times a weight sum of about
// 1, whatever the scale.
TEST(GaussianSampler, SinglePixelImageKeepsItsValue) {
  for (double scale : {0.8, 0.5, 1.0, 2.0}) {
    SCOPED_TRACE(scale);
    const sampled s = run_sampler({42.5}, 1, 1, scale, 0.6);
    ASSERT_EQ(s.N, static_cast<unsigned int>(std::ceil(scale)));
    for (double v : s.data) EXPECT_NEAR(v, 42.5, 1e-13);
  }
}

TEST(GaussianSampler, TinySigmaGivesNotANumberWhereEveryTapUnderflows) {
  // sigma 0.00125: column 0 samples pixel 0 exactly, column 1 samples 1.25,
  // a quarter pixel from the nearest tap.
  const sampled s = run_sampler(helpers::noise(25, 3), 5, 5, 0.8, 0.001);
  ASSERT_EQ(s.N, 4u);
  // Here h = 1 and the middle tap lies exactly on the sample, so its exponential is 1 and the sum
  // is not 0.
  EXPECT_TRUE(std::isfinite(s.data[0]));
  // The nearest tap is 0.25 / 0.00125 = 200 sigmas away, and exp(-20000) underflows to 0, which
  // leaves 0 / 0.
  EXPECT_TRUE(std::isnan(s.data[1]));
  // Column 0 is finite after the horizontal pass; row 1 samples 1.25, so it is the vertical kernel
  // that brings in the NaN.
  EXPECT_TRUE(std::isnan(s.data[0 + 1 * s.N]));
}

TEST(GaussianSampler, FailuresInOrder) {
  // A NaN compares false with everything, so it needs its own rows: a test for scale <= 0 would
  // not catch it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double px[2] = {1, 2};
  image_double_s ok{px, 2, 1};
  // At scale 3e9 the image ok would be 6e9 wide and this one 6e9 high, so the size limit is
  // exercised in both directions.
  image_double_s tall{px, 1, 2};
  image_double_s no_data{nullptr, 2, 1};
  image_double_s no_width{px, 0, 1};
  image_double_s no_height{px, 2, 0};
  const std::string bad_image = "gaussian_sampler: invalid image.";
  const std::string bad_scale = "gaussian_sampler: 'scale' must be positive.";
  const std::string bad_sigma = "gaussian_sampler: 'sigma_scale' must be positive.";
  const std::string too_big = "gaussian_sampler: the output image size exceeds the handled size.";
  struct row {
    image_double in;
    double scale, sigma;
    const std::string &message;
  } rows[] = {
      {nullptr, 0.8, 0.6, bad_image},  {&no_data, 0.8, 0.6, bad_image},   {&no_width, 0.8, 0.6, bad_image},
      {&no_height, 0.8, 0.6, bad_image}, {nullptr, 0.0, 0.0, bad_image},  {&ok, 0.0, 0.6, bad_scale},
      {&ok, -1.0, 0.6, bad_scale},     {&ok, nan, 0.6, bad_scale},        {&ok, 0.0, 0.0, bad_scale},
      {&ok, 0.8, 0.0, bad_sigma},      {&ok, 0.8, -0.5, bad_sigma},       {&ok, 0.8, nan, bad_sigma},
      {&ok, 3e9, 0.0, bad_sigma},      {&ok, 3e9, 0.6, too_big},          {&tall, 3e9, 0.6, too_big},
  };
  // Rows with several faults fix the order of the checks: image, scale, sigma_scale, then output
  // size.
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "scale " << r.scale << " sigma_scale " << r.sigma);
    EXPECT_EQ(error_of([&] { gaussian_sampler(r.in, r.scale, r.sigma); }), r.message);
  }
}

}  // namespace
