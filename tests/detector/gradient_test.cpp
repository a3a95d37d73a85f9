// Gradient angles, magnitudes and the pseudo-ordered pixel list.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::error_of;
using helpers::xy;

namespace {

const double PI = 3.141592653589793;

struct gradient {
  unsigned int X = 0, Y = 0;
  std::vector<double> angle, mag;
  std::vector<xy> list;
  double angle_at(int x, int y) const { return angle[x + y * X]; }
  double mag_at(int x, int y) const { return mag[x + y * X]; }
};

gradient run_ll_angle(std::vector<double> in, unsigned int X, unsigned int Y, double threshold,
                      unsigned int n_bins) {
  image_double wrapped = new_image_double_ptr(X, Y, in.data());
  coord_list *list = reinterpret_cast<coord_list *>(1);  // must be overwritten
  void *mem = nullptr;
  image_double mod = nullptr;
  helpers::image_double_ptr angles;
  try {
    angles.reset(ll_angle(wrapped, threshold, &list, &mem, &mod, n_bins));
  } catch (...) {
    std::free(wrapped);
    throw;
  }
  std::free(wrapped);
  helpers::image_double_ptr modgrad(mod);
  gradient g;
  g.X = angles->xsize;
  g.Y = angles->ysize;
  g.angle.assign(angles->data, angles->data + X * Y);
  EXPECT_EQ(modgrad->xsize, X);
  EXPECT_EQ(modgrad->ysize, Y);
  g.mag.assign(modgrad->data, modgrad->data + X * Y);
  for (coord_list *n = list; n; n = n->next) g.list.emplace_back(n->x, n->y);
  std::free(mem);
  return g;
}

// Two rows with the same profile: pixel (x, 0) has magnitude
// |v[x+1] - v[x]| and angle pi/2 or -pi/2.
std::vector<double> two_equal_rows(const std::vector<double> &diffs) {
  std::vector<double> row{0.0};
  for (double d : diffs) row.push_back(row.back() + d);
  std::vector<double> img(row);
  img.insert(img.end(), row.begin(), row.end());
  return img;
}

TEST(LlAngle, TwoByTwoGradientAlongEachAxis) {
  struct row {
    const char *what;
    std::vector<double> px;  // (0,0) (1,0) (0,1) (1,1)
    double angle;
  } rows[] = {{"brighter with x", {0, 1, 0, 1}, PI / 2}, {"brighter with y", {0, 0, 1, 1}, PI}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const gradient g = run_ll_angle(r.px, 2, 2, 0.0, 1024);
    EXPECT_EQ(g.mag_at(0, 0), 1.0);
    EXPECT_NEAR(g.angle_at(0, 0), r.angle, 1e-15);
    // last column and last row: no angle, magnitude never written
    for (auto p : {xy{1, 0}, xy{0, 1}, xy{1, 1}}) {
      EXPECT_EQ(g.angle_at(p.first, p.second), NOTDEF);
      EXPECT_EQ(g.mag_at(p.first, p.second), 0.0);
    }
    EXPECT_EQ(g.list, std::vector<xy>{xy(0, 0)});
  }
}

TEST(LlAngle, ThreeByThreePeakAnglesAndOrder) {
  std::vector<double> img(9, 0.0);
  img[1 + 1 * 3] = 4.0;
  gradient g = run_ll_angle(img, 3, 3, 0.0, 4);
  const double m = 2.0 * std::sqrt(2.0);
  struct px {
    int x, y;
    double angle;
  } want[] = {{0, 0, 3 * PI / 4}, {1, 0, -3 * PI / 4}, {0, 1, PI / 4}, {1, 1, -PI / 4}};
  for (const auto &w : want) {
    SCOPED_TRACE(testing::Message() << "(" << w.x << ", " << w.y << ")");
    EXPECT_NEAR(g.angle_at(w.x, w.y), w.angle, 1e-15);
    EXPECT_NEAR(g.mag_at(w.x, w.y), m, 1e-15);
  }
  // one bin, in visiting order: x outer, y inner
  EXPECT_EQ(g.list, (std::vector<xy>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));

  // a weaker (0, 0) keeps its angle and moves to bin 2, after the others
  img[0] = 2.0;
  g = run_ll_angle(img, 3, 3, 0.0, 4);
  EXPECT_NEAR(g.angle_at(0, 0), 3 * PI / 4, 1e-15);
  EXPECT_NEAR(g.mag_at(0, 0), std::sqrt(2.0), 1e-15);
  EXPECT_EQ(g.list, (std::vector<xy>{{0, 1}, {1, 0}, {1, 1}, {0, 0}}));
}

TEST(LlAngle, BinsTruncateAndKeepVisitingOrderInside) {
  // magnitudes against a maximum of 1.0 with 1024 bins (binary fractions,
  // so that the row's sums are exact; 0.999 comes last for the same reason):
  //   1022.5/1024 -> 1022, 1.0 -> 1023 (the maximum itself), 1023.5/1024 -> 1023,
  //   0.5 -> 512, 512.5/1024 -> 512, 511.5/1024 -> 511, 0.999 -> 1022
  const gradient g = run_ll_angle(
      two_equal_rows({1022.5 / 1024, 1.0, 1023.5 / 1024, 0.5, 512.5 / 1024, 511.5 / 1024, 0.999}), 8, 2, 0.0, 1024);
  EXPECT_EQ(g.mag_at(1, 0), 1.0);
  EXPECT_EQ(g.mag_at(3, 0), 0.5);
  EXPECT_EQ(g.list, (std::vector<xy>{{1, 0}, {2, 0}, {0, 0}, {6, 0}, {3, 0}, {4, 0}, {5, 0}}));
}

TEST(LlAngle, ThresholdIsInclusive) {
  // a ramp along x: every gradient pixel has magnitude exactly 1
  std::vector<double> ramp;
  for (int y = 0; y < 7; y++)
    for (int x = 0; x < 3; x++) ramp.push_back(x);
  std::vector<xy> visiting;
  for (int x = 0; x < 2; x++)
    for (int y = 0; y < 6; y++) visiting.emplace_back(x, y);

  for (double threshold : {0.999, 1.0}) {
    SCOPED_TRACE(threshold);
    const gradient g = run_ll_angle(ramp, 3, 7, threshold, 1024);
    for (auto p : visiting) {
      EXPECT_EQ(g.mag_at(p.first, p.second), 1.0);
      if (threshold < 1.0)
        EXPECT_NEAR(g.angle_at(p.first, p.second), PI / 2, 1e-15);
      else
        EXPECT_EQ(g.angle_at(p.first, p.second), NOTDEF);
    }
    // one bin either way (the top one, or bin 0 with no maximum): the list
    // is the visiting order, (0, 5) before (1, 0)
    EXPECT_EQ(g.list, visiting);
  }
}

TEST(LlAngle, ConstantImageListsEveryPixelWithoutAngle) {
  const gradient g = run_ll_angle(std::vector<double>(4 * 3, 7.0), 4, 3, 0.0, 1024);
  for (double a : g.angle) EXPECT_EQ(a, NOTDEF);
  for (double m : g.mag) EXPECT_EQ(m, 0.0);
  EXPECT_EQ(g.list, (std::vector<xy>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
}

TEST(LlAngle, WithoutAMaximumEveryPixelGoesToBinZero) {
  // no magnitude exceeds the threshold: magnitudes 1 divide to infinity and
  // magnitudes 0 to not-a-number, and all of them stay in visiting order
  const gradient g = run_ll_angle(two_equal_rows({0.0, 1.0, 0.0, 1.0}), 5, 2, 5.0, 1024);
  EXPECT_EQ(g.mag_at(1, 0), 1.0);
  for (double a : g.angle) EXPECT_EQ(a, NOTDEF);
  EXPECT_EQ(g.list, (std::vector<xy>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
}

TEST(LlAngle, OnePixelWideOrHighHasNoGradient) {
  for (auto size : {xy{1, 5}, xy{5, 1}, xy{1, 1}}) {
    SCOPED_TRACE(testing::Message() << size.first << " x " << size.second);
    const auto n = static_cast<size_t>(size.first * size.second);
    const gradient g = run_ll_angle(helpers::noise(n, 1), size.first, size.second, 0.0, 1024);
    for (double a : g.angle) EXPECT_EQ(a, NOTDEF);
    for (double m : g.mag) EXPECT_EQ(m, 0.0);
    EXPECT_TRUE(g.list.empty());
  }
}

TEST(LlAngle, NotANumberPixelGoesLastAndLeavesTheMaximum) {
  // a ramp along x with a NaN at (0, 0): only gradient pixel (0, 0) reads it
  std::vector<double> img;
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 4; x++) img.push_back(x);
  img[0] = std::numeric_limits<double>::quiet_NaN();
  const gradient g = run_ll_angle(img, 4, 3, 0.0, 1024);
  EXPECT_TRUE(std::isnan(g.angle_at(0, 0)));
  EXPECT_NEAR(g.angle_at(1, 0), PI / 2, 1e-15);
  // the others share the top bin (maximum 1); the NaN pixel is in bin 0
  EXPECT_EQ(g.list, (std::vector<xy>{{0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {0, 0}}));
}

TEST(LlAngle, FailuresInOrder) {
  double px[4] = {0, 1, 0, 1};
  image_double_s ok{px, 2, 2};
  image_double_s no_data{nullptr, 2, 2};
  image_double_s no_width{px, 0, 2};
  image_double_s no_height{px, 2, 0};
  coord_list *list;
  void *mem;
  image_double mod;
  struct row {
    const char *what;
    image_double in;
    double threshold;
    coord_list **list_p;
    void **mem_p;
    image_double *modgrad;
    unsigned int n_bins;
    const char *message;
  } rows[] = {
      {"no image", nullptr, 0, &list, &mem, &mod, 4, "ll_angle: invalid image."},
      {"no data", &no_data, 0, &list, &mem, &mod, 4, "ll_angle: invalid image."},
      {"no width", &no_width, 0, &list, &mem, &mod, 4, "ll_angle: invalid image."},
      {"no height", &no_height, 0, &list, &mem, &mod, 4, "ll_angle: invalid image."},
      {"everything wrong", nullptr, -1, nullptr, nullptr, nullptr, 0, "ll_angle: invalid image."},
      {"negative threshold", &ok, -1e-300, nullptr, nullptr, nullptr, 0, "ll_angle: 'threshold' must be positive."},
      {"no list_p", &ok, 0, nullptr, nullptr, nullptr, 0, "ll_angle: NULL pointer 'list_p'."},
      {"no mem_p", &ok, 0, &list, nullptr, nullptr, 0, "ll_angle: NULL pointer 'mem_p'."},
      {"no modgrad", &ok, 0, &list, &mem, nullptr, 0, "ll_angle: NULL pointer 'modgrad'."},
      {"no bins", &ok, 0, &list, &mem, &mod, 0, "ll_angle: 'n_bins' must be positive."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(error_of([&] { ll_angle(r.in, r.threshold, r.list_p, r.mem_p, r.modgrad, r.n_bins); }), r.message);
  }
}

// The driver's own seed list is ll_angle's list without the pixels that
// have no angle, for any number of threads: sizes around the blocks of
// columns the ordering works in, one large enough to be split between
// threads, few and many bins (enough for several blocks to share one
// count), plateaus (no angle) and a NaN pixel.
TEST(SeedOrder, DriversListIsLlAnglesListOfThePixelsWithAnAngle) {
  struct size_case {
    unsigned int X, Y;
  };
  const size_case sizes[] = {{2, 2}, {3, 200}, {65, 3}, {66, 67}, {130, 9}, {1100, 1000}};
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (const size_case &sc : sizes) {
    std::vector<double> img(static_cast<size_t>(sc.X) * sc.Y);
    for (size_t i = 0; i < img.size(); i++) {
      // blocks of 5 x 5 flat pixels here and there, noise elsewhere
      const size_t x = i % sc.X, y = i / sc.X;
      img[i] = ((x / 5 + y / 5) % 3 == 0) ? 100.0 : static_cast<double>(next() % 256);
    }
    if (img.size() > 40) img[img.size() / 2 + 3] = std::numeric_limits<double>::quiet_NaN();
    for (unsigned int n_bins : {3u, 1024u, 4096u, 65534u})
      for (unsigned int threads : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << sc.X << " x " << sc.Y << ", " << n_bins << " bins, " << threads
                                        << " threads");
        const double threshold = 5.2;
        const gradient g = run_ll_angle(img, sc.X, sc.Y, threshold, n_bins);
        std::vector<std::uint32_t> expected;
        for (const xy &p : g.list)
          if (g.angle_at(p.first, p.second) != NOTDEF)
            expected.push_back(static_cast<std::uint32_t>(p.first) + static_cast<std::uint32_t>(p.second) * sc.X);
        image_double wrapped = new_image_double_ptr(sc.X, sc.Y, img.data());
        std::vector<std::uint32_t> list(img.size());
        const size_t n = driver_seed_order(wrapped, threshold, n_bins, threads, list.data());
        std::free(wrapped);
        list.resize(n);
        EXPECT_EQ(list, expected);
      }
  }
}

}  // namespace
