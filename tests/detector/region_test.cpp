// Alignment test, angle differences and region growing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::at;
using helpers::error_of;
using helpers::xy;

namespace {

const double PI = 3.141592653589793;
// It exceeds the double 2 * PI by about 4e-13. That is more than the 1e-13 allowed in the angle
// difference test, so folding by the other constant would fail there.
const double STEP = 6.28318530718;  // the fold's turn, not the double nearest 2 pi

// isaligned on a 1 x 1 image holding `angle`.
int aligned(double angle, double reference, double prec) {
  auto im = helpers::filled(1, 1, angle);
  return isaligned(0, 0, im.get(), reference, prec);
}

// The difference is taken as an absolute value and folded at most once, only above 4.71238898038.
// For -3 and 3 it is 6, then |6 - 6.28318530718| = 0.28318530718, within PI / 8 = 0.3927. The rows
// at 4.0 and 4.7 use tolerances that the folded values, 2.283 and 1.583, would meet, so they fail
// if the fold starts too early. NOTDEF against NOTDEF differs by 0 and is still refused, so a
// missing angle needs its own check before the comparison.
TEST(IsAligned, FoldsDifferencesBeyondThreeQuartersOfATurn) {
  struct row {
    const char *what;
    double angle, reference, prec;
    int expected;
  } rows[] = {
      {"6.0 folds to 0.283", -3.0, 3.0, PI / 8, 1},
      {"6.0 folds by the decimal turn", -3.0, 3.0, STEP - 6.0, 1},
      {"not by the double 2 pi", -3.0, 3.0, 2 * PI - 6.0, 0},
      {"4.0 is not folded", -2.0, 2.0, 3.99, 0},
      {"4.0 within a tolerance of 4", -2.0, 2.0, 4.0, 1},
      {"4.7 is not folded", 0.0, 4.7, 1.6, 0},
      // between the decimal 3pi/2 and the double 3pi/2: folded
      {"just above 4.71238898038", 0.0, 4.712388980384, 1.5708, 1},
      {"no angle, whatever the tolerance", NOTDEF, 0.0, 2000.0, 0},
      {"no angle, reference NOTDEF", NOTDEF, NOTDEF, 1.0, 0},
      {"tolerance 0, equal angles", 0.7, 0.7, 0.0, 1},
      {"tolerance 0, one ulp apart", 0.7, std::nextafter(0.7, 1.0), 0.0, 0},
      {"inclusive bound", 0.0, 0.25, 0.25, 1},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 0.0, 10.0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(aligned(r.angle, r.reference, r.prec), r.expected);
  }
}

// Unlike the alignment test, these differences are folded as often as needed: 20 takes three turns
// and ends at about 1.150. Swapping the arguments changes the sign of angle_diff_signed but not
// the value of angle_diff.
TEST(AngleDiff, FoldedIntoOneTurn) {
  struct row {
    double a, b, signed_diff;
  } rows[] = {
      {3.0, -3.0, 6.0 - STEP},
      {-3.0, 3.0, -6.0 + STEP},
      {0.2, 0.5, -0.3},
      {0.5, 0.2, 0.3},
      {PI, 0.0, PI},
      {0.0, PI, -PI},  // exactly -pi stays -pi
      {20.0, 0.0, 20.0 - 3 * STEP},
      {-20.0, 0.0, -20.0 + 3 * STEP},
      {1.0, 1.0, 0.0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << " - " << r.b);
    EXPECT_NEAR(angle_diff_signed(r.a, r.b), r.signed_diff, 1e-13);
    EXPECT_NEAR(angle_diff(r.a, r.b), std::fabs(r.signed_diff), 1e-13);
  }
  EXPECT_NEAR(angle_diff(3.0, -3.0), 0.28318530718, 1e-14);
}

// Pixels are kept in the order they joined, seed first. The tests compare that order, not just the
// set.
struct grown {
  std::vector<xy> reg;
  double angle = 0;
};

grown grow(image_double angles, image_char used, int x, int y, double prec) {
  // One slot per pixel is enough, since a pixel is marked USED when it joins and cannot join
  // again.
  std::vector<point> reg(angles->xsize * angles->ysize);
  // The start value is no valid count, so region_grow has to set the size itself. The marks it
  // makes in used stay visible to the caller.
  int size = -1;
  grown g;
  region_grow(x, y, angles, reg.data(), &size, &g.angle, used, prec);
  g.reg = helpers::points(reg.data(), size);
  return g;
}

grown grow_row(const std::vector<double> &row, int seed, double prec, std::vector<unsigned char> *marks = nullptr) {
  auto angles = helpers::filled(static_cast<unsigned int>(row.size()), 1, 0.0);
  for (size_t i = 0; i < row.size(); i++) angles->data[i] = row[i];
  helpers::image_char_ptr used(new_image_char_ini(static_cast<unsigned int>(row.size()), 1, NOTUSED));
  grown g = grow(angles.get(), used.get(), seed, 0, prec);
  // The marks are copied out because the used image is released when this function returns.
  if (marks) marks->assign(used->data, used->data + row.size());
  return g;
}

TEST(RegionGrow, AngleIsUpdatedAfterEveryPixel) {
  // (0,0) is tested first against the seed's angle 0 alone
  std::vector<unsigned char> marks;
  // The pixel at 0.55 is over the tolerance of 0.3927 from the seed's 0 and is refused. Once 0.35
  // has joined, the angle is 0.175 and 0.55 would be only 0.375 away, but (0,0) is no neighbour of
  // (2,0) and gets no second test.
  grown g = grow_row({0.55, 0.0, 0.35}, 1, PI / 8, &marks);
  EXPECT_EQ(g.reg, (std::vector<xy>{{1, 0}, {2, 0}}));
  EXPECT_NEAR(g.angle, 0.175, 1e-15);
  EXPECT_EQ(marks, (std::vector<unsigned char>{NOTUSED, USED, USED}));

  // mirrored: (0,0) joins first and moves the angle, so (2,0) passes too
  g = grow_row({0.35, 0.0, 0.55}, 1, PI / 8, &marks);
  EXPECT_EQ(g.reg, (std::vector<xy>{{1, 0}, {0, 0}, {2, 0}}));
  // The region angle is the direction of the summed unit vectors, not the mean of the angles: the
  // mean of 0, 0.35 and 0.55 is 0.3, while this gives about 0.30064.
  EXPECT_NEAR(g.angle, std::atan2(std::sin(0.35) + std::sin(0.55), 1.0 + std::cos(0.35) + std::cos(0.55)), 1e-15);
  EXPECT_NEAR(g.angle, 0.30064, 5e-6);
  EXPECT_EQ(marks, (std::vector<unsigned char>{USED, USED, USED}));
}

// Around each pixel, x is the outer loop and y the inner one, both ascending. The first nine
// entries come from the seed; the next three are what (1,1), the second pixel in the list, can
// still add.
TEST(RegionGrow, NeighboursInScanOrderFromEachPixelInTurn) {
  auto angles = helpers::filled(5, 5, 0.0);
  helpers::image_char_ptr used(new_image_char_ini(5, 5, NOTUSED));
  const grown g = grow(angles.get(), used.get(), 2, 2, PI / 8);
  // This has to stop the test on failure, because the comparison below takes the first 12 elements
  // without checking the size.
  ASSERT_EQ(g.reg.size(), 25u);
  const std::vector<xy> start{{2, 2}, {1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 3},
                              {3, 1}, {3, 2}, {3, 3}, {0, 0}, {0, 1}, {0, 2}};
  EXPECT_EQ(std::vector<xy>(g.reg.begin(), g.reg.begin() + 12), start);
  for (int k = 0; k < 25; k++) EXPECT_EQ(used->data[k], USED) << k;
  EXPECT_EQ(g.angle, 0.0);
}

TEST(RegionGrow, CornerSeedSkipsPixelsOutsideTheImage) {
  auto angles = helpers::filled(3, 3, 0.0);
  helpers::image_char_ptr used(new_image_char_ini(3, 3, NOTUSED));
  const grown g = grow(angles.get(), used.get(), 0, 0, PI / 8);
  // The seed adds (0,1), (1,0) and (1,1). Then (0,1) brings (0,2) and (1,2), (1,0) brings (2,0)
  // and (2,1), and (1,1) is left with (2,2).
  EXPECT_EQ(g.reg, (std::vector<xy>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 2}}));
}

TEST(RegionGrow, TakenPixelsAreNeverAddedAndTheSeedAlwaysIs) {
  auto angles = helpers::filled(3, 3, 0.0);
  at(angles.get(), 2, 1) = 1.0;  // not aligned
  helpers::image_char_ptr used(new_image_char_ini(3, 3, NOTUSED));
  at(used.get(), 1, 0) = USED;   // taken by an earlier region
  at(used.get(), 1, 1) = USED;   // the seed itself, marked already
  at(used.get(), 0, 2) = 7;      // anything but USED counts as free
  const grown g = grow(angles.get(), used.get(), 1, 1, PI / 8);
  EXPECT_EQ(g.reg, (std::vector<xy>{{1, 1}, {0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 0}, {2, 2}}));
  EXPECT_EQ(at(used.get(), 0, 2), USED);
  // A refused pixel keeps its mark, so it stays available to a later region.
  EXPECT_EQ(at(used.get(), 2, 1), NOTUSED);
}

// region_grow does not check the tolerance itself. The error comes out of isaligned when the first
// free neighbour is tested.
TEST(RegionGrow, NegativeToleranceIsReportedByTheAlignmentTest) {
  auto angles = helpers::filled(3, 3, 0.0);
  helpers::image_char_ptr used(new_image_char_ini(3, 3, NOTUSED));
  EXPECT_EQ(error_of([&] { grow(angles.get(), used.get(), 1, 1, -0.1); }), "isaligned: 'prec' must be positive.");

  // no neighbour reaches the test: no error, the seed alone
  auto single = helpers::filled(1, 1, 0.0);
  helpers::image_char_ptr used1(new_image_char_ini(1, 1, NOTUSED));
  EXPECT_EQ(grow(single.get(), used1.get(), 0, 0, -0.1).reg, std::vector<xy>{xy(0, 0)});
  helpers::image_char_ptr all_used(new_image_char_ini(3, 3, USED));
  // The neighbours are skipped as USED before their alignment is looked at, so the bad tolerance
  // goes unnoticed. Testing alignment first would turn this into an error.
  EXPECT_EQ(grow(angles.get(), all_used.get(), 1, 1, -0.1).reg, std::vector<xy>{xy(1, 1)});
}

// The order is image, then coordinates, then tolerance. Rows with two faults pin it down, such as
// (3, 0) with prec -1, which must report the position. The -1e-300 row shows that even the
// smallest negative tolerances are refused.
TEST(IsAligned, FailuresInOrder) {
  auto im = helpers::filled(3, 2, 0.0);
  image_double_s no_data{nullptr, 3, 2};
  struct row {
    image_double angles;
    int x, y;
    double prec;
    const char *message;
  } rows[] = {
      {nullptr, 0, 0, 0.1, "isaligned: invalid image 'angles'."},
      {&no_data, 0, 0, 0.1, "isaligned: invalid image 'angles'."},
      {nullptr, -1, 0, -1.0, "isaligned: invalid image 'angles'."},
      {im.get(), -1, 0, 0.1, "isaligned: (x,y) out of the image."},
      {im.get(), 0, -1, 0.1, "isaligned: (x,y) out of the image."},
      {im.get(), 3, 0, 0.1, "isaligned: (x,y) out of the image."},
      {im.get(), 0, 2, 0.1, "isaligned: (x,y) out of the image."},
      {im.get(), 3, 0, -1.0, "isaligned: (x,y) out of the image."},
      {im.get(), 2, 1, -1e-300, "isaligned: 'prec' must be positive."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "(" << r.x << ", " << r.y << ") prec " << r.prec);
    EXPECT_EQ(error_of([&] { isaligned(r.x, r.y, r.angles, 0.0, r.prec); }), r.message);
  }
  // The last pixel of the 3 x 2 image is still inside, and a tolerance of 0 accepts equal angles.
  EXPECT_EQ(isaligned(2, 1, im.get(), 0.0, 0.0), 1);
}

// Rows testing an early check pass null for later arguments, so moving a check changes the
// message. The image is examined in two steps, its pointer before the seed position and its data
// after it.
TEST(RegionGrow, FailuresInOrder) {
  auto angles = helpers::filled(3, 2, 0.0);
  image_double_s no_data{nullptr, 3, 2};
  helpers::image_char_ptr used(new_image_char_ini(3, 2, NOTUSED));
  image_char_s used_no_data{nullptr, 3, 2};
  // Room for the six pixels of the 3 x 2 image. size and angle can stay unset, since each row is
  // expected to fail and neither is read here.
  point reg[6];
  int size;
  double angle;
  struct row {
    const char *what;
    image_double angles;
    int x, y;
    point *reg;
    int *size;
    double *angle;
    image_char used;
    const char *message;
  } rows[] = {
      {"no angles", nullptr, 0, 0, reg, &size, &angle, used.get(), "region_grow: invalid image 'angles'."},
      {"no angles, seed outside", nullptr, 9, 0, nullptr, nullptr, nullptr, nullptr,
       "region_grow: invalid image 'angles'."},
      // the seed is checked before the pixel data
      {"seed outside, no data", &no_data, 3, 0, reg, &size, &angle, used.get(), "region_grow: (x,y) out of the image."},
      {"seed x < 0", angles.get(), -1, 0, reg, &size, &angle, used.get(), "region_grow: (x,y) out of the image."},
      {"seed y too large", angles.get(), 0, 2, reg, &size, &angle, used.get(), "region_grow: (x,y) out of the image."},
      {"no data", &no_data, 0, 0, nullptr, nullptr, nullptr, nullptr, "region_grow: invalid image 'angles'."},
      {"no reg", angles.get(), 0, 0, nullptr, nullptr, nullptr, nullptr, "region_grow: invalid 'reg'."},
      {"no reg_size", angles.get(), 0, 0, reg, nullptr, nullptr, nullptr, "region_grow: invalid pointer 'reg_size'."},
      {"no reg_angle", angles.get(), 0, 0, reg, &size, nullptr, nullptr, "region_grow: invalid pointer 'reg_angle'."},
      {"no used", angles.get(), 0, 0, reg, &size, &angle, nullptr, "region_grow: invalid image 'used'."},
      {"used without data", angles.get(), 0, 0, reg, &size, &angle, &used_no_data, "region_grow: invalid image 'used'."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // The tolerance 0.1 is valid, so no message can come from isaligned in place of the expected
    // one.
    EXPECT_EQ(error_of([&] { region_grow(r.x, r.y, r.angles, r.reg, r.size, r.angle, r.used, 0.1); }), r.message);
  }
}

}  // namespace
