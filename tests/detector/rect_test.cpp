// Rectangle of a region: weighted centre, principal direction, extents.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::at;
using helpers::error_of;
using helpers::xy;

namespace {

const double PI = 3.141592653589793;
// The tests pass p as 0.125, which is this tolerance divided by PI. The two values have to change
// together.
const double PREC = PI / 8;

struct weighted_px {
  int x, y;
  double w;
};

// Holds a pixel list and the gradient image carrying its weights. The image is 4 x 4 and 0 outside
// the listed pixels, so coordinates must stay within 0..3. A pixel listed twice would appear twice
// in reg, both times with the weight written last.
struct region {
  std::vector<point> reg;
  helpers::image_double_ptr modgrad;
  explicit region(const std::vector<weighted_px> &px) : modgrad(helpers::filled(4, 4, 0.0)) {
    for (const auto &p : px) {
      reg.push_back({p.x, p.y});
      at(modgrad.get(), p.x, p.y) = p.w;
    }
  }
  int size() const { return static_cast<int>(reg.size()); }
};

// The expected values of one region. reg_angle picks between the two opposite directions of the
// same axis, and the end points follow that choice: with theta 2 pi the pair along x runs from 0
// to 1, with theta PI from 1 to 0.
struct rect_case {
  const char *name;
  std::vector<weighted_px> px;
  double reg_angle;
  double cx, cy, theta;
  double x1, y1, x2, y2, width;
};

class RegionToRect : public testing::TestWithParam<rect_case> {};

TEST_P(RegionToRect, CentreDirectionAndExtents) {
  const auto &c = GetParam();
  region r(c.px);
  // get_theta receives the expected centre, not one computed by region2rect, so a wrong direction
  // shows up here separately from a wrong centre.
  EXPECT_NEAR(get_theta(r.reg.data(), r.size(), c.cx, c.cy, r.modgrad.get(), c.reg_angle, PREC), c.theta, 1e-15);

  rect rec;
  region2rect(r.reg.data(), r.size(), r.modgrad.get(), c.reg_angle, PREC, 0.125, &rec);
  EXPECT_NEAR(rec.x, c.cx, 1e-15);
  EXPECT_NEAR(rec.y, c.cy, 1e-15);
  EXPECT_NEAR(rec.theta, c.theta, 1e-15);
  // The comparison can be exact because it starts from the theta stored in rec, not from the
  // expected one. The direction must be the cosine and sine of that very double.
  EXPECT_EQ(rec.dx, std::cos(rec.theta));
  EXPECT_EQ(rec.dy, std::sin(rec.theta));
  EXPECT_NEAR(rec.x1, c.x1, 1e-15);
  EXPECT_NEAR(rec.y1, c.y1, 1e-15);
  EXPECT_NEAR(rec.x2, c.x2, 1e-15);
  EXPECT_NEAR(rec.y2, c.y2, 1e-15);
  // The block's expected width is two steps of a double above 1, so even a change in the order of
  // evaluation that moves the last bits fails here.
  EXPECT_EQ(rec.width, c.width);  // 1 exactly when raised
  EXPECT_EQ(rec.prec, PREC);
  EXPECT_EQ(rec.p, 0.125);
}

// In the weighted case the centre is (0 * 1 + 1 * 1 + 2 * 2) / 4 = 1.25. The turn by pi is applied
// once and not tested again: the anti-diagonal goes from 3pi/4 to 7pi/4, which is still a quarter
// turn from its region angle. The case names become test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionToRect,
    testing::Values(
        // centre (0.5, 0); theta from atan2(0, -0.5) = pi, turned to 2 pi
        rect_case{"pair_along_x", {{0, 0, 1}, {1, 0, 1}}, 0.0, 0.5, 0.0, 2 * PI, 0, 0, 1, 0, 1},
        rect_case{"pair_along_x_pointing_back", {{0, 0, 1}, {1, 0, 1}}, PI, 0.5, 0.0, PI, 1, 0, 0, 0, 1},
        rect_case{"weights_move_the_centre", {{0, 0, 1}, {1, 0, 1}, {2, 0, 2}}, 0.0, 1.25, 0.0, 2 * PI, 0, 0, 2, 0, 1},
        // Ixx = Iyy: the second form, atan2(-2, -2) = -3pi/4
        rect_case{"diagonal_up", {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}, PI / 4, 1, 1, PI / 4, 0, 0, 2, 2, 1},
        rect_case{"diagonal_down", {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}, -3 * PI / 4, 1, 1, -3 * PI / 4, 2, 2, 0, 0, 1},
        // Ixx = Iyy with Ixy > 0: only the second form gives atan2(2, -2) =
        // 3pi/4, turned by pi since it is a quarter turn off the region angle
        rect_case{"anti_diagonal_second_form", {{0, 2, 1}, {1, 1, 1}, {2, 0, 1}}, PI / 4, 1, 1, 3 * PI / 4 + PI, 0, 2,
                  2, 0, 1},
        // |Ixx| > |Iyy|: the first form, atan2(-0.5, 0) = -pi/2
        rect_case{"pair_along_y", {{0, 0, 1}, {0, 1, 1}}, PI / 2, 0, 0.5, PI / 2, 0, 0, 0, 1, 1},
        rect_case{"pair_along_y_pointing_back", {{0, 0, 1}, {0, 1, 1}}, -PI / 2, 0, 0.5, -PI / 2, 0, 1, 0, 0, 1},
        // two pixels across: not raised to 1
        rect_case{"block_3x2",
                  {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}},
                  0.0, 1, 0.5, 2 * PI, 0, 0.5, 2, 0.5, 1.0000000000000004}),
    [](const testing::TestParamInfo<rect_case> &i) { return std::string(i.param.name); });

// The sine of the double nearest 2 pi is about -2.4e-16, not 0. Over the half length of 0.5 this
// moves each end off the row by about 1.2e-16, hence a bound on y1 and y2 instead of equality with
// 0.
TEST(RegionToRect, ThetaIsTheDoubleSumOfTheTurn) {
  region r({{0, 0, 1}, {1, 0, 1}});
  rect rec;
  region2rect(r.reg.data(), 2, r.modgrad.get(), 0.0, PREC, 0.125, &rec);
  EXPECT_EQ(rec.theta, 6.283185307179586);  // pi + pi, not folded back
  EXPECT_LE(std::fabs(rec.y1), 2.5e-16);
  EXPECT_LE(std::fabs(rec.y2), 2.5e-16);
  EXPECT_EQ(rec.width, 1.0);
}

// Several rows break more than one argument, and the message shows which check comes first.
// Reordering the checks in region2rect changes the message even though the call still fails.
TEST(RegionToRect, FailuresInOrder) {
  region two({{0, 0, 1}, {1, 0, 1}});
  region zero_weights({{0, 0, 0}, {1, 0, 0}});
  // The weighted centre falls on (0, 0), the one pixel with weight, and the other pixel counts for
  // nothing. All second moments are therefore 0 and no direction exists, although the weight sum
  // is 1 and passes its own check.
  region second_weightless({{0, 0, 1}, {1, 0, 0}});
  // The image itself is present with a plausible size, but its data pointer is null. Both
  // conditions must give the same message.
  image_double_s no_data{nullptr, 4, 4};
  rect rec;
  struct row {
    const char *what;
    point *reg;
    int size;
    image_double modgrad;
    double prec;
    rect *rec;
    const char *message;
  } rows[] = {
      {"no region", nullptr, 0, nullptr, -1, nullptr, "region2rect: invalid region."},
      {"one pixel", two.reg.data(), 1, nullptr, -1, nullptr, "region2rect: region size <= 1."},
      {"no pixel", two.reg.data(), 0, two.modgrad.get(), PREC, &rec, "region2rect: region size <= 1."},
      {"no modgrad", two.reg.data(), 2, nullptr, -1, nullptr, "region2rect: invalid image 'modgrad'."},
      {"modgrad without data", two.reg.data(), 2, &no_data, PREC, &rec, "region2rect: invalid image 'modgrad'."},
      {"no rec", two.reg.data(), 2, two.modgrad.get(), -1, nullptr, "region2rect: invalid 'rec'."},
      {"weights 0", zero_weights.reg.data(), 2, zero_weights.modgrad.get(), -1, &rec,
       "region2rect: weights sum equal to zero."},
      {"negative prec", two.reg.data(), 2, two.modgrad.get(), -1e-300, &rec, "get_theta: 'prec' must be positive."},
      {"all inertia on one pixel", second_weightless.reg.data(), 2, second_weightless.modgrad.get(), PREC, &rec,
       "get_theta: null inertia matrix."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // A prec of -1 in the earlier rows goes unreported, since region2rect leaves that check to
    // get_theta, which it reaches only after the weight sum.
    EXPECT_EQ(error_of([&] { region2rect(r.reg, r.size, r.modgrad, 0.0, r.prec, 0.125, r.rec); }), r.message);
  }
}

// The region without inertia appears twice: with prec -1 the tolerance is reported, with prec 0
// the inertia. This fixes the order of the last two checks.
TEST(GetTheta, FailuresInOrder) {
  region two({{0, 0, 1}, {1, 0, 1}});
  region second_weightless({{0, 0, 1}, {1, 0, 0}});
  image_double_s no_data{nullptr, 4, 4};
  struct row {
    const char *what;
    point *reg;
    int size;
    image_double modgrad;
    double prec;
    const char *message;
  } rows[] = {
      {"no region", nullptr, 0, nullptr, -1, "get_theta: invalid region."},
      {"one pixel", two.reg.data(), 1, nullptr, -1, "get_theta: region size <= 1."},
      {"no modgrad", two.reg.data(), 2, nullptr, -1, "get_theta: invalid 'modgrad'."},
      {"modgrad without data", two.reg.data(), 2, &no_data, -1, "get_theta: invalid 'modgrad'."},
      {"negative prec", second_weightless.reg.data(), 2, second_weightless.modgrad.get(), -1,
       "get_theta: 'prec' must be positive."},
      {"null inertia", second_weightless.reg.data(), 2, second_weightless.modgrad.get(), 0.0,
       "get_theta: null inertia matrix."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // The centre (0, 0) passed here is the position of the only weighted pixel in
    // second_weightless, which is what makes the moments vanish.
    EXPECT_EQ(error_of([&] { get_theta(r.reg, r.size, 0.0, 0.0, r.modgrad, 0.0, r.prec); }), r.message);
  }
  // tolerance 0 is accepted
  EXPECT_NEAR(get_theta(two.reg.data(), 2, 0.5, 0.0, two.modgrad.get(), PI, 0.0), PI, 1e-15);
}

}  // namespace
