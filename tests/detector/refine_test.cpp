// Region refinement: the density test, the new tolerance from the pixels
// near the seed, and the reduction of the region's radius.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::at;
using helpers::error_of;
using helpers::xy;

namespace {

const double PI = 3.141592653589793;
const double PREC = PI / 8;

// Angle, gradient (all 1) and used images, and a region marked USED.
struct scene {
  helpers::image_double_ptr angles, modgrad;
  helpers::image_char_ptr used;
  std::vector<point> reg;
  int size = 0;

  scene(unsigned int X, unsigned int Y, double angle)
      : angles(helpers::filled(X, Y, angle)), modgrad(helpers::filled(X, Y, 1.0)),
        used(new_image_char_ini(X, Y, NOTUSED)), reg(X * Y) {}
  // one row with the given angles
  explicit scene(const std::vector<double> &row) : scene(static_cast<unsigned int>(row.size()), 1, 0.0) {
    for (size_t i = 0; i < row.size(); i++) angles->data[i] = row[i];
  }
  void take(const std::vector<xy> &px) {
    size = static_cast<int>(px.size());
    for (size_t i = 0; i < px.size(); i++) {
      reg[i] = {px[i].first, px[i].second};
      at(used.get(), px[i].first, px[i].second) = USED;
    }
  }
  int refine(rect &rec, double density_th) {
    return lsdcore::refine(reg.data(), &size, modgrad.get(), 0.0, PREC, 0.125, &rec, used.get(), angles.get(),
                           density_th);
  }
  int reduce(rect &rec, double density_th) {
    return reduce_region_radius(reg.data(), &size, modgrad.get(), 0.0, PREC, 0.125, &rec, used.get(), angles.get(),
                                density_th);
  }
  std::vector<xy> region() const { return helpers::points(reg.data(), size); }
  std::vector<xy> used_pixels() const {
    std::vector<xy> out;
    for (unsigned int y = 0; y < used->ysize; y++)
      for (unsigned int x = 0; x < used->xsize; x++)
        if (used->data[x + y * used->xsize] == USED) out.emplace_back(x, y);
    return out;
  }
};

rect segment(double x1, double y1, double x2, double y2, double width) {
  rect r{};
  r.x1 = x1;
  r.y1 = y1;
  r.x2 = x2;
  r.y2 = y2;
  r.width = width;
  r.x = (x1 + x2) / 2;
  r.y = (y1 + y2) / 2;
  r.theta = std::atan2(y2 - y1, x2 - x1);
  r.dx = std::cos(r.theta);
  r.dy = std::sin(r.theta);
  r.prec = PREC;
  r.p = 0.125;
  return r;
}

bool same_rect(const rect &a, const rect &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Twice the standard deviation of the differences about their mean, in the
// order of evaluation documented for refine.
double documented_tolerance(const std::vector<double> &d) {
  double sum = 0, sum2 = 0;
  for (double v : d) {
    sum += v;
    sum2 += v * v;
  }
  const double n = static_cast<double>(d.size());
  const double mean = sum / n;
  return 2.0 * std::sqrt((sum2 - (2.0 * mean) * sum) / n + mean * mean);
}

TEST(Refine, DistanceOfTwoPoints) {
  EXPECT_EQ(dist(0, 0, 3, 4), 5.0);
  EXPECT_EQ(dist(3, 4, 0, 0), 5.0);
  EXPECT_EQ(dist(-1, 2, -1, 2), 0.0);
}

TEST(Refine, DensityAtOrAboveTheThresholdChangesNothing) {
  // a rectangle from (0, 0) to (3, 4), width 2: area 10.  Only the seed has
  // an angle, so a regrow would give the seed alone.
  const std::vector<xy> eight{{0, 0}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}, {3, 4}, {0, 1}};
  struct row {
    int pixels;
    double density_th;
    int expected;
  } rows[] = {{8, 0.7, 1}, {7, 0.7, 1}, {6, 0.7, 0}, {6, 0.0, 1}, {2, 0.0, 1}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.pixels << " pixels, density_th " << r.density_th);
    for (bool reduce_only : {false, true}) {
      if (reduce_only && r.expected == 0) continue;
      SCOPED_TRACE(reduce_only ? "reduce_region_radius" : "refine");
      scene s(5, 5, NOTDEF);
      at(s.angles.get(), 0, 0) = 0.0;
      const std::vector<xy> px(eight.begin(), eight.begin() + r.pixels);
      s.take(px);
      rect rec = segment(0, 0, 3, 4, 2);
      const rect before = rec;
      const int got = reduce_only ? s.reduce(rec, r.density_th) : s.refine(rec, r.density_th);
      if (r.expected == 1) {
        EXPECT_EQ(got, 1);
        EXPECT_EQ(s.region(), px);
        EXPECT_TRUE(same_rect(rec, before));
        std::vector<xy> marked = px;
        std::sort(marked.begin(), marked.end(),
                  [](xy a, xy b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        EXPECT_EQ(s.used_pixels(), marked);
      } else {
        // refined: the regrow keeps only the seed, which alone stays USED
        EXPECT_EQ(got, 0);
        EXPECT_EQ(s.used_pixels(), std::vector<xy>{xy(0, 0)});
      }
    }
  }
}

TEST(Refine, ToleranceFormula) {
  EXPECT_NEAR(documented_tolerance({0.0, 0.3}), 0.3, 1e-15);
  EXPECT_NEAR(documented_tolerance({0.1, -0.1, 0.1, -0.1}), 0.2, 1e-15);
  EXPECT_EQ(documented_tolerance({0.0, 0.0, 0.0}), 0.0);
  // the same four pixels with the seed's own difference of 0
  EXPECT_NEAR(documented_tolerance({0.0, 0.1, -0.1, 0.1, -0.1}), 0.178885, 1e-6);
}

TEST(Refine, NewToleranceCountsTheSeed) {
  // seed (3,0) at angle 0 with near pixels at +-0.1: n = 5, tolerance about
  // 0.1789, so the pixels at +-0.19 beyond them stay out (without the seed's
  // difference the tolerance would be 0.2 and take them).
  ASSERT_LT(documented_tolerance({0.0, 0.1, -0.1, 0.1, -0.1}), 0.19);
  ASSERT_GT(documented_tolerance({0.1, -0.1, 0.1, -0.1}), 0.19);
  scene s(std::vector<double>{0.19, 0.1, 0.1, 0.0, -0.1, -0.1, -0.19});
  s.take({{3, 0}, {2, 0}, {4, 0}, {1, 0}, {5, 0}});
  rect rec = segment(0, 0, 10, 0, 3);  // density 5 / 30; every pixel within 3 of the seed

  EXPECT_EQ(s.refine(rec, 0.7), 1);
  EXPECT_EQ(s.region(), (std::vector<xy>{{3, 0}, {2, 0}, {4, 0}, {1, 0}, {5, 0}}));
  EXPECT_EQ(s.used_pixels(), (std::vector<xy>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
  // the rectangle of the regrown region, with the detection's prec and p
  EXPECT_NEAR(rec.x1, 1.0, 1e-14);
  EXPECT_NEAR(rec.x2, 5.0, 1e-14);
  EXPECT_EQ(rec.width, 1.0);
  EXPECT_EQ(rec.prec, PREC);
  EXPECT_EQ(rec.p, 0.125);
}

TEST(Refine, ZeroToleranceWhenTheNearPixelsShareTheSeedsAngle) {
  scene s(std::vector<double>{1e-12, 0.0, 0.0, 0.0, 0.0, -1e-12});
  s.take({{2, 0}, {1, 0}, {3, 0}});
  rect rec = segment(0, 0, 10, 0, 3);
  EXPECT_EQ(s.refine(rec, 0.7), 1);
  // tolerance 0: exact angles join (4 was not in the region), 0 and 5 not
  EXPECT_EQ(s.region(), (std::vector<xy>{{2, 0}, {1, 0}, {3, 0}, {4, 0}}));
}

TEST(Refine, DifferencesAreFoldedIntoOneTurn) {
  // reference 3.0, near pixel -3.0: d = 0.283 and the tolerance is about
  // 0.283, too small for (0,0) at 2.0 (an unfolded -6.0 would make it 6).
  scene s(std::vector<double>{2.0, 3.0, NOTDEF, -3.0});
  s.take({{1, 0}, {3, 0}});
  rect rec = segment(0, 0, 10, 0, 3);
  EXPECT_EQ(s.refine(rec, 0.7), 0);
  EXPECT_EQ(s.used_pixels(), std::vector<xy>{xy(1, 0)});
}

TEST(Refine, PixelAtTheWidthIsFreedButLeftOutOfTheStatistics) {
  // (2,0) lies exactly rec.width from the seed: n = 1 and the tolerance is
  // 0, so (1,0) at 0.5 does not join; counted, it would give 1.0.
  scene s(std::vector<double>{0.0, 0.5, 1.0});
  s.take({{0, 0}, {2, 0}});
  rect rec = segment(0, 0, 10, 0, 2);
  EXPECT_EQ(s.refine(rec, 0.7), 0);
  EXPECT_EQ(s.used_pixels(), std::vector<xy>{xy(0, 0)});
}

TEST(ReduceRegionRadius, MovesTheLastPixelIntoEachHole) {
  scene s(8, 2, 0.0);
  s.take({{0, 0}, {7, 0}, {3, 0}, {7, 1}});  // seed, q1, q2, q3
  rect rec = segment(0, 0, 8, 0, 1);         // density 0.5; radius 8, then 6
  EXPECT_EQ(s.reduce(rec, 0.6), 1);
  EXPECT_EQ(s.region(), (std::vector<xy>{{0, 0}, {3, 0}}));
  EXPECT_EQ(s.used_pixels(), (std::vector<xy>{{0, 0}, {3, 0}}));
  EXPECT_NEAR(rec.x1, 0.0, 1e-14);  // rectangle of the reduced region
  EXPECT_NEAR(rec.x2, 3.0, 1e-14);
}

TEST(ReduceRegionRadius, RadiusShrinksByThreeQuartersFromTheFartherEnd) {
  // The seed at (0, 0) and pixels mostly along its row; the received
  // rectangle's farther end lies 8 from the seed, so the passes keep the
  // pixels within 6, 4.5, 3.375, ... (a pixel exactly at the radius stays).
  // Kept on the row, a set {0..m} has density (m + 1) / m.
  struct row {
    const char *what;
    std::vector<xy> px;
    double density_th;
    double x1, x2, width;  // the received rectangle
    int expected;
    std::vector<xy> kept;
  } rows[] = {
      // (6,1) lies sqrt(37) = 6.08 away: beyond the first radius
      {"pixel at radius 6 stays", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}, {7, 0}, {6, 1}}, 0.99, 0, 8, 2, 1,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}}},
      {"ends exchanged", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}, {7, 0}, {6, 1}}, 0.99, 8, 0, 2, 1,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}}},
      {"farther end on the first side", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}, {7, 0}}, 0.99, 8, 1, 2, 1,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}}},
      {"second pass at 4.5", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}, {7, 0}}, 1.1, 0, 8, 1, 1,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {"third pass at 3.375", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {7, 0}}, 1.3, 0, 8, 1, 1,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {"down to the seed", {{0, 0}, {5, 0}, {6, 0}, {7, 0}}, 0.9, 0, 8, 1, 0, {{0, 0}}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    scene s(9, 2, 0.0);
    s.take(r.px);
    rect rec = segment(r.x1, 0, r.x2, 0, r.width);
    ASSERT_LT(r.px.size() / (std::fabs(r.x2 - r.x1) * r.width), r.density_th);
    EXPECT_EQ(s.reduce(rec, r.density_th), r.expected);
    EXPECT_EQ(s.used_pixels(), r.kept);
    if (r.expected) {
      EXPECT_EQ(s.region(), r.kept);
    }
  }
}

TEST(Refine, FailuresInOrder) {
  scene s(3, 3, 0.0);
  s.take({{0, 0}, {1, 0}});
  rect rec = segment(0, 0, 1, 0, 1);
  image_char_s used_no_data{nullptr, 3, 3};
  image_double_s angles_no_data{nullptr, 3, 3};
  struct row {
    const char *what;
    point *reg;
    int *size;
    double prec;
    rect *rec;
    image_char used;
    image_double angles;
    const char *check;
  } rows[] = {
      {"everything absent", nullptr, nullptr, -1, nullptr, nullptr, nullptr, "invalid pointer 'reg'."},
      {"no reg_size", s.reg.data(), nullptr, -1, nullptr, nullptr, nullptr, "invalid pointer 'reg_size'."},
      {"negative prec", s.reg.data(), &s.size, -1e-300, nullptr, nullptr, nullptr, "'prec' must be positive."},
      {"no rec", s.reg.data(), &s.size, 0.0, nullptr, nullptr, nullptr, "invalid pointer 'rec'."},
      {"no used", s.reg.data(), &s.size, 0.0, &rec, nullptr, nullptr, "invalid image 'used'."},
      {"used without data", s.reg.data(), &s.size, 0.0, &rec, &used_no_data, nullptr, "invalid image 'used'."},
      {"no angles", s.reg.data(), &s.size, 0.0, &rec, s.used.get(), nullptr, "invalid image 'angles'."},
      {"angles without data", s.reg.data(), &s.size, 0.0, &rec, s.used.get(), &angles_no_data,
       "invalid image 'angles'."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(error_of([&] {
                lsdcore::refine(r.reg, r.size, s.modgrad.get(), 0.0, r.prec, 0.125, r.rec, r.used, r.angles, 0.5);
              }),
              std::string("refine: ") + r.check);
    EXPECT_EQ(error_of([&] {
                reduce_region_radius(r.reg, r.size, s.modgrad.get(), 0.0, r.prec, 0.125, r.rec, r.used, r.angles, 0.5);
              }),
              std::string("reduce_region_radius: ") + r.check);
  }
  // prec 0 is accepted, and modgrad is not checked here
  EXPECT_EQ(lsdcore::refine(s.reg.data(), &s.size, nullptr, 0.0, 0.0, 0.125, &rec, s.used.get(), s.angles.get(), 0.5), 1);
}

}  // namespace
