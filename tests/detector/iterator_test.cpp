// Rectangle scan: corner order, visited positions and their order, side
// interpolation, failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::error_of;
using helpers::xy;

namespace {

// Direction and ends are independent arguments, so a caller that exchanges the ends must also
// negate dx and dy. The centre stays zero, and prec is pi / 8, which is p * pi for p = 0.125.
rect make_rect(double x1, double y1, double x2, double y2, double dx, double dy, double width) {
  rect r{};
  r.x1 = x1;
  r.y1 = y1;
  r.x2 = x2;
  r.y2 = y2;
  r.dx = dx;
  r.dy = dy;
  r.width = width;
  r.theta = std::atan2(dy, dx);
  r.prec = 0.39269908169872414;
  r.p = 0.125;
  return r;
}

// What one scan produced, copied out so that it outlives the iterator.
struct scan_result {
  std::vector<std::pair<double, double>> corners;  // vx, vy after ri_ini
  std::vector<xy> positions;
  bool finished = false;  // reached the end within the limit
};

// Runs the iterator as a caller would: ri_ini, then ri_end before each use of a position, ri_inc
// to move on, and ri_del at the end. The limit turns a scan that never ends into a failed check
// instead of a hanging test.
scan_result scan(const rect &r, size_t limit = 100000) {
  scan_result s;
  rect_iter *it = ri_ini(&r);
  for (int n = 0; n < 4; n++) s.corners.emplace_back(it->vx[n], it->vy[n]);
  for (; !ri_end(it) && s.positions.size() < limit; ri_inc(it)) {
    // The current y must lie within the bounds of the current column, both ends included.
    EXPECT_LE(it->ys, it->y);
    EXPECT_LE(it->y, it->ye);
    s.positions.emplace_back(it->x, it->y);
  }
  // Must be read before ri_del releases the iterator. It is false when the loop stopped at the
  // limit with positions still to come.
  s.finished = ri_end(it);
  ri_del(it);
  return s;
}

// Integer points with both bounds included, in scan order: x outer, y inner. grid(1, 4, 1, 3)
// gives 12 points starting (1, 1), (1, 2), (1, 3), (2, 1).
std::vector<xy> grid(int x0, int x1, int y0, int y1) {
  std::vector<xy> g;
  for (int x = x0; x <= x1; x++)
    for (int y = y0; y <= y1; y++) g.emplace_back(x, y);
  return g;
}

struct scan_case {
  const char *name;
  rect r;
  std::vector<std::pair<double, double>> corners;  // empty: not checked
  std::vector<xy> positions;
};

class RectScan : public testing::TestWithParam<scan_case> {};

// Comparing whole vectors checks the order and catches repeated positions as well as missing ones.
TEST_P(RectScan, CornersAndPositionsInOrder) {
  const auto &c = GetParam();
  const scan_result s = scan(c.r);
  if (!c.corners.empty()) {
    ASSERT_EQ(s.corners.size(), c.corners.size());
    for (size_t n = 0; n < c.corners.size(); n++) {
      EXPECT_NEAR(s.corners[n].first, c.corners[n].first, 1e-15) << "corner " << n;
      EXPECT_NEAR(s.corners[n].second, c.corners[n].second, 1e-15) << "corner " << n;
    }
  }
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.positions, c.positions);
}

// Length of the vector (2, 1), used to make the oblique direction a unit vector.
const double S5 = std::sqrt(5.0);
// Points within 0.75 of the oblique axis and between its ends. For (0, 1) the distance is |-0 + 2
// * 1 - 0.55| / sqrt(5), about 0.65, so it is in; (0, 0) is near enough to the axis but lies
// before the first end.
const std::vector<xy> OBLIQUE{{0, 1}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {3, 1}, {3, 2}, {4, 2}};

// Each exchanged case describes the same rectangle as the one before it, so corners and positions
// must not depend on which end comes first. The empty cases cover x from 0.3 to 0.7 and y from
// 0.25 to 0.75, which hold no integer. Zero length leaves only the column x = 3 with y from 2.5 to
// 3.5, hence the single point (3, 3).
INSTANTIATE_TEST_SUITE_P(
    Cases, RectScan,
    testing::Values(
        scan_case{"along_x", make_rect(1, 2, 4, 2, 1, 0, 2), {{1, 3}, {4, 3}, {4, 1}, {1, 1}}, grid(1, 4, 1, 3)},
        scan_case{"along_x_ends_exchanged", make_rect(4, 2, 1, 2, -1, 0, 2), {{1, 3}, {4, 3}, {4, 1}, {1, 1}},
                  grid(1, 4, 1, 3)},
        scan_case{"along_y", make_rect(2, 1, 2, 5, 0, 1, 2), {{1, 5}, {3, 5}, {3, 1}, {1, 1}}, grid(1, 3, 1, 5)},
        scan_case{"along_y_ends_exchanged", make_rect(2, 5, 2, 1, 0, -1, 2), {{1, 5}, {3, 5}, {3, 1}, {1, 1}},
                  grid(1, 3, 1, 5)},
        scan_case{"oblique", make_rect(0.25, 0.4, 4.25, 2.4, 2 / S5, 1 / S5, 1.5), {}, OBLIQUE},
        scan_case{"oblique_ends_exchanged", make_rect(4.25, 2.4, 0.25, 0.4, -2 / S5, -1 / S5, 1.5), {}, OBLIQUE},
        scan_case{"no_integer_column", make_rect(0.3, 0.5, 0.7, 0.5, 1, 0, 1), {}, {}},
        scan_case{"between_two_rows", make_rect(0, 0.5, 3, 0.5, 1, 0, 0.5), {}, {}},
        scan_case{"zero_length", make_rect(3, 3, 3, 3, 1, 0, 1), {{3, 2.5}, {3, 3.5}, {3, 3.5}, {3, 2.5}},
                  {{3, 3}}}),
    [](const testing::TestParamInfo<scan_case> &i) { return std::string(i.param.name); });

// Signed distances of (px, py) to the four sides of the convex polygon
// c[0..3] (either orientation): positive inside.
double inside_margin(const std::vector<std::pair<double, double>> &c, double px, double py) {
  // Twice the signed area by the shoelace sum; only its sign is used, to tell the orientation of
  // the corners.
  double area = 0;
  for (int n = 0; n < 4; n++) {
    const auto &a = c[n], &b = c[(n + 1) % 4];
    area += a.first * b.second - b.first * a.second;
  }
  const double orient = area > 0 ? 1.0 : -1.0;
  double margin = std::numeric_limits<double>::infinity();
  for (int n = 0; n < 4; n++) {
    const auto &a = c[n], &b = c[(n + 1) % 4];
    const double ex = b.first - a.first, ey = b.second - a.second;
    const double len = std::hypot(ex, ey);
    // A side of zero length has no direction and would divide by zero, so it sets no bound.
    if (len == 0) continue;
    // Cross product over side length is the distance to the side's line: for the side (0, 0) to
    // (4, 0) and the point (1, 2) it is 4 * 2 / 4 = 2.
    const double d = orient * (ex * (py - a.second) - ey * (px - a.first)) / len;
    // The smallest distance decides, since a point is inside only if it is on the inner side of
    // all four lines.
    margin = std::min(margin, d);
  }
  return margin;
}

TEST(RectScan, VisitsExactlyTheIntegerPointsOfRandomRectangles) {
  // A small generator with a fixed seed, relying on unsigned wrap-around, gives the same
  // rectangles on every platform and run.
  uint32_t seed = 12345;
  auto uniform = [&](double lo, double hi) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 give a fraction in [0, 1), which is exact in a double.
    return lo + (hi - lo) * (static_cast<double>(seed >> 8) / static_cast<double>(1u << 24));
  };
  for (int trial = 0; trial < 400; trial++) {
    // The draws are separate declarations so that their order is fixed; reordering them changes
    // every later trial. The angle range slightly exceeds a full turn, so all directions occur.
    const double theta = uniform(-3.2, 3.2);
    const double len = uniform(0.0, 7.0);
    const double width = uniform(0.5, 4.0);
    const double x1 = uniform(-4, 4), y1 = uniform(-4, 4);
    const double dx = std::cos(theta), dy = std::sin(theta);
    const rect r = make_rect(x1, y1, x1 + len * dx, y1 + len * dy, dx, dy, width);
    SCOPED_TRACE(testing::Message() << "trial " << trial << ": (" << r.x1 << ", " << r.y1 << ") to (" << r.x2 << ", "
                                    << r.y2 << ") width " << width);
    // the rectangle itself, from its definition
    const double hx = width * dy * 0.5, hy = width * dx * 0.5;
    // Both ends are moved by half the width along the normal (-dy, dx) and its opposite. For (1,
    // 2) to (4, 2) with width 2, hx is 0 and hy is 1, giving (1, 3), (4, 3), (4, 1), (1, 1).
    const std::vector<std::pair<double, double>> corners{
        {r.x1 - hx, r.y1 + hy}, {r.x2 - hx, r.y2 + hy}, {r.x2 + hx, r.y2 - hy}, {r.x1 + hx, r.y1 - hy}};

    const scan_result s = scan(r);
    // Strictly increasing pairs mean x first, then y, with no position visited twice.
    for (size_t k = 1; k < s.positions.size(); k++) ASSERT_LT(s.positions[k - 1], s.positions[k]) << "order";
    const std::set<xy> visited(s.positions.begin(), s.positions.end());
    // The window holds every trial rectangle: a start within 4 of the origin on each axis plus at
    // most sqrt(7 * 7 + 2 * 2), about 7.3, stays below 12.
    for (int x = -12; x <= 12; x++)
      for (int y = -12; y <= 12; y++) {
        const double m = inside_margin(corners, x, y);
        // Points within 1e-9 of a side are left unchecked, because rounding may put them on either
        // side.
        if (m > 1e-9) {
          EXPECT_TRUE(visited.count({x, y})) << "missed (" << x << ", " << y << ")";
        } else if (m < -1e-9) {
          EXPECT_FALSE(visited.count({x, y})) << "outside (" << x << ", " << y << ")";
        }
      }
  }
}

TEST(RectScan, NonFiniteOrHugeGeometryEndsAtOnce) {
  // Such corners cannot be turned into pixel positions; the scan must still
  // end, without visiting anything, instead of converting them to int.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN or infinity in an end, the width or the direction, and finally ends that are finite but
  // far beyond the range of int.
  const rect cases[] = {make_rect(nan, 0, 3, 0, 1, 0, 1), make_rect(0, 0, 3, 0, 1, 0, nan),
                        make_rect(0, 0, 3, 0, 1, 0, inf), make_rect(0, 0, inf, 0, 1, 0, 1),
                        make_rect(0, 0, 3, 0, nan, nan, 1), make_rect(-1e300, 0, 1e300, 0, 1, 0, 1)};
  for (const auto &r : cases) {
    SCOPED_TRACE(testing::Message() << r.x1 << " " << r.x2 << " " << r.dx << " width " << r.width);
    // A single visited position already fails the test, so a small limit is enough.
    const scan_result s = scan(r, 10);
    EXPECT_TRUE(s.finished);
    EXPECT_TRUE(s.positions.empty());
  }
}

TEST(SideInterpolation, ValuesAndSidesParallelToY) {
  EXPECT_EQ(inter_low(1.0, 0.0, 0.0, 2.0, 4.0), 2.0);
  EXPECT_EQ(inter_hi(1.0, 0.0, 0.0, 2.0, 4.0), 2.0);
  EXPECT_EQ(inter_low(2.0, 0.0, 1.0, 2.0, 3.0), 3.0);  // at the end point
  // From here the side is parallel to y and one x matches a whole range of y: inter_low must
  // return the smaller end and inter_hi the larger, whichever end is given first.
  EXPECT_EQ(inter_low(1.0, 1.0, 3.0, 1.0, 1.0), 1.0);
  EXPECT_EQ(inter_hi(1.0, 1.0, 3.0, 1.0, 1.0), 3.0);
  EXPECT_EQ(inter_low(1.0, 1.0, 1.0, 1.0, 3.0), 1.0);
  EXPECT_EQ(inter_hi(1.0, 1.0, 1.0, 1.0, 3.0), 3.0);
  EXPECT_EQ(inter_low(1.0, 1.0, 2.0, 1.0, 2.0), 2.0);
  // ends equal up to double_equal count as one abscissa
  EXPECT_EQ(inter_low(1.0, 1.0, 5.0, 1.0 + 1e-15, -5.0), -5.0);
  EXPECT_EQ(inter_hi(1.0, 1.0, 5.0, 1.0 + 1e-15, -5.0), 5.0);
}

TEST(SideInterpolation, RefusesAnAbscissaOutsideTheSide) {
  const std::string low = "inter_low: unsuitable input, 'x1>x2' or 'x<x1' or 'x>x2'.";
  const std::string hi = "inter_hi: unsuitable input, 'x1>x2' or 'x<x1' or 'x>x2'.";
  // Unlike the comparison of the two ends, the range check has no tolerance: an excess of 1e-15 is
  // refused, both for x beyond x2 and for x1 beyond x2.
  struct row {
    double x, x1, x2;
  } rows[] = {{1.0, 2.0, 0.0}, {-0.5, 0.0, 2.0}, {2.0 + 1e-15, 0.0, 2.0}, {1.0, 1.0 + 1e-15, 1.0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "x " << r.x << " in [" << r.x1 << ", " << r.x2 << "]");
    EXPECT_EQ(error_of([&] { inter_low(r.x, r.x1, 0.0, r.x2, 1.0); }), low);
    EXPECT_EQ(error_of([&] { inter_hi(r.x, r.x1, 0.0, r.x2, 1.0); }), hi);
  }
}

// The full message is compared because its prefix shows which function refused the pointer.
TEST(RectScan, NullArgumentsAreRefused) {
  EXPECT_EQ(error_of([] { ri_ini(nullptr); }), "ri_ini: invalid rectangle.");
  EXPECT_EQ(error_of([] { ri_inc(nullptr); }), "ri_inc: NULL iterator.");
  EXPECT_EQ(error_of([] { ri_end(nullptr); }), "ri_end: NULL iterator.");
}

}  // namespace
