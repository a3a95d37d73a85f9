// Lists, images, the tolerant comparison and their failures.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::error_of;

namespace {

// A new list has room for one tuple, and an append that finds it full doubles the capacity first.
TEST(NtupleList, GrowsByDoublingAndKeepsEveryTuple) {
  helpers::ntuple_ptr list(new_ntuple_list(7));
  EXPECT_EQ(list->size, 0u);
  EXPECT_EQ(list->max_size, 1u);
  EXPECT_EQ(list->dim, 7u);

  // Indexed by the number of tuples held before the append: the fifth finds 4 of 4 used and moves
  // to 8, the ninth finds 8 of 8 and moves to 16.
  const unsigned int capacity_after[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (unsigned int n = 0; n < 9; n++) {
    // Steps of 10 keep the tuples apart, as each spans only b to b + 6; a misplaced value cannot
    // pass for another tuple's.
    const double b = 10.0 * n;
    add_7tuple(list.get(), b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6);
    EXPECT_EQ(list->size, n + 1);
    EXPECT_EQ(list->max_size, capacity_after[n]) << "after append " << n + 1;
  }
  // Read back after the last growth, so values lost while enlarging would show. Tuples lie end to
  // end: value 2 of tuple 3 is at index 23 and equals 32.
  for (unsigned int n = 0; n < 9; n++)
    for (unsigned int j = 0; j < 7; j++)
      EXPECT_EQ(list->values[7 * n + j], 10.0 * n + j) << "tuple " << n << " value " << j;
}

TEST(NtupleList, FailuresReportTheirMessages) {
  helpers::ntuple_ptr dim3(new_ntuple_list(3));
  // These records live on the stack, with fields in the order size, max_size, dim, values. The
  // functions have to refuse them before freeing or reallocating anything.
  ntuple_list_s no_values_free_room{0, 1, 7, nullptr};
  // size equals max_size, so an append has to go through enlarge_ntuple_list, whose message is
  // then the one seen.
  ntuple_list_s no_values_full{1, 1, 7, nullptr};
  // Borrows dim3's values so that the capacity is the sole fault; dim3 remains the owner.
  ntuple_list_s zero_capacity{0, 0, 7, dim3->values};
  ntuple_list_s dim3_no_values{0, 1, 3, nullptr};

  struct row {
    const char *what;
    // std::function lets one table hold lambdas with different captures.
    std::function<void()> call;
    const char *message;
  } rows[] = {
      {"dim 0", [] { new_ntuple_list(0); }, "new_ntuple_list: 'dim' must be positive."},
      {"add to dim 3", [&] { add_7tuple(dim3.get(), 1, 2, 3, 4, 5, 6, 7); },
       "add_7tuple: the n-tuple must be a 7-tuple."},
      {"add to dim 3 without values: the dimension is checked first",
       [&] { add_7tuple(&dim3_no_values, 1, 2, 3, 4, 5, 6, 7); }, "add_7tuple: the n-tuple must be a 7-tuple."},
      {"add to no list", [] { add_7tuple(nullptr, 1, 2, 3, 4, 5, 6, 7); }, "add_7tuple: invalid n-tuple input."},
      {"add with room but no values", [&] { add_7tuple(&no_values_free_room, 1, 2, 3, 4, 5, 6, 7); },
       "add_7tuple: invalid n-tuple input."},
      {"add to a full list without values: the growth fails first",
       [&] { add_7tuple(&no_values_full, 1, 2, 3, 4, 5, 6, 7); }, "enlarge_ntuple_list: invalid n-tuple."},
      {"enlarge no list", [] { enlarge_ntuple_list(nullptr); }, "enlarge_ntuple_list: invalid n-tuple."},
      {"enlarge without values", [&] { enlarge_ntuple_list(&no_values_free_room); },
       "enlarge_ntuple_list: invalid n-tuple."},
      {"enlarge capacity 0", [&] { enlarge_ntuple_list(&zero_capacity); }, "enlarge_ntuple_list: invalid n-tuple."},
      {"free no list", [] { free_ntuple_list(nullptr); }, "free_ntuple_list: invalid n-tuple input."},
      {"free without values", [&] { free_ntuple_list(&no_values_free_room); },
       "free_ntuple_list: invalid n-tuple input."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(error_of(r.call), r.message);
  }
  // Doubling 0 would give 0 again, so such a list could never make room and has to be refused.
  EXPECT_EQ(zero_capacity.max_size, 0u);  // the refused growth changed nothing
}

TEST(Images, ConstructorsRefuseAZeroSize) {
  struct sizes {
    unsigned int x, y;
  } bad[] = {{0, 5}, {5, 0}, {0, 0}};
  for (const auto &s : bad) {
    SCOPED_TRACE(testing::Message() << s.x << " x " << s.y);
    EXPECT_EQ(error_of([&] { new_image_char(s.x, s.y); }), "new_image_char: invalid image size.");
    // The filled constructor reports its failure under the name new_image_char, so that is the
    // message to expect.
    EXPECT_EQ(error_of([&] { new_image_char_ini(s.x, s.y, 1); }), "new_image_char: invalid image size.");
    EXPECT_EQ(error_of([&] { new_image_int(s.x, s.y); }), "new_image_int: invalid image size.");
    EXPECT_EQ(error_of([&] { new_image_double(s.x, s.y); }), "new_image_double: invalid image size.");
    // A valid address, so that only the size can be the cause of the refusal.
    double pixel = 0;
    EXPECT_EQ(error_of([&] { new_image_double_ptr(s.x, s.y, &pixel); }),
              "new_image_double_ptr: invalid image size.");
    // the size is checked before the data pointer
    EXPECT_EQ(error_of([&] { new_image_double_ptr(s.x, s.y, nullptr); }),
              "new_image_double_ptr: invalid image size.");
  }
  EXPECT_EQ(error_of([] { new_image_double_ptr(5, 5, nullptr); }), "new_image_double_ptr: NULL data pointer.");
}

TEST(Images, NewImagesHoldZeroesAndTheFillValue) {
  const unsigned int X = 3, Y = 4;
  helpers::image_char_ptr c(new_image_char(X, Y));
  // The helpers have no owner for int images, so this one is released by hand at the end of the
  // checks. The checks before that are EXPECTs, which carry on after a failure and still reach the
  // release.
  image_int i = new_image_int(X, Y);
  helpers::image_double_ptr d(new_image_double(X, Y));
  EXPECT_EQ(c->xsize, X);
  EXPECT_EQ(c->ysize, Y);
  EXPECT_EQ(i->xsize, X);
  EXPECT_EQ(i->ysize, Y);
  EXPECT_EQ(d->xsize, X);
  EXPECT_EQ(d->ysize, Y);
  for (unsigned int k = 0; k < X * Y; k++) {
    EXPECT_EQ(c->data[k], 0) << k;
    EXPECT_EQ(i->data[k], 0) << k;
    // Comparing bits also rejects -0.0, which == would accept.
    EXPECT_EQ(helpers::bits(d->data[k]), 0u) << k;  // +0.0
  }
  // The pixels go first, since the record holds the only pointer to them.
  std::free(i->data);
  std::free(i);

  helpers::image_char_ptr ini(new_image_char_ini(3, 2, 1));
  EXPECT_EQ(ini->xsize, 3u);
  EXPECT_EQ(ini->ysize, 2u);
  for (unsigned int k = 0; k < 6; k++) EXPECT_EQ(ini->data[k], 1) << k;
}

TEST(Images, PointerImageRefersToTheCallersPixels) {
  double pixels[6] = {1, 2, 3, 4, 5, 6};
  image_double im = new_image_double_ptr(3, 2, pixels);
  // Compares addresses: the image must use the caller's array itself, not a copy.
  EXPECT_EQ(im->data, pixels);
  EXPECT_EQ(im->xsize, 3u);
  EXPECT_EQ(im->ysize, 2u);
  std::free(im);  // the record alone: the pixels stay the caller's
  for (int k = 0; k < 6; k++) EXPECT_EQ(pixels[k], k + 1.0);
}

TEST(Images, ReleaseRefusesAnAbsentImage) {
  // Stack records again: the missing pixels must be noticed before anything is freed, as the
  // record itself did not come from the heap.
  image_double_s no_double_data{nullptr, 3, 3};
  image_char_s no_char_data{nullptr, 3, 3};
  EXPECT_EQ(error_of([] { free_image_double(nullptr); }), "free_image_double: invalid input image.");
  EXPECT_EQ(error_of([&] { free_image_double(&no_double_data); }), "free_image_double: invalid input image.");
  EXPECT_EQ(error_of([] { free_image_char(nullptr); }), "free_image_char: invalid input image.");
  EXPECT_EQ(error_of([&] { free_image_char(&no_char_data); }), "free_image_char: invalid input image.");
}

// The difference is measured against the larger magnitude, and 100 epsilons are about 2.2e-14, so
// 1e-15 passes and 1e-13 does not. The rows at 1e300 and 3e-300 show that the tolerance follows
// the size of the operands.
TEST(DoubleEqual, RelativeToleranceOfAHundredEpsilons) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The smallest normalised double times epsilon is exactly this value, so near 0 the tolerance is
  // 100 * tiny. Against 1e-300 the scale is 1e-300 itself, the ratio is 1 and the pair differs.
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct row {
    double a, b;
    // Two infinities must count as equal although their difference is not a number, while a NaN
    // equals nothing, not even itself.
    int expected;
  } rows[] = {
      {1.0, 1.0 + 1e-15, 1},
      {1.0, 1.0 + 1e-13, 0},
      {1.0, 1.0 + 100 * DBL_EPSILON, 1},  // exactly at the tolerance
      {1.0, 1.0 + 101 * DBL_EPSILON, 0},
      {1e300, 1e300 * (1 + 1e-15), 1},
      {-3e-300, -3e-300 * (1 + 1e-14), 1},
      {0.0, -0.0, 1},
      // near 0 the scale is the smallest normalised double
      {0.0, 100 * tiny, 1},
      {0.0, 101 * tiny, 0},
      {0.0, -100 * tiny, 1},
      {0.0, 1e-300, 0},
      {1.0, -1.0, 0},
      {inf, inf, 1},
      {nan, nan, 0},
      {nan, 1.0, 0},
      {0.0, nan, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << " vs " << r.b);
    EXPECT_EQ(double_equal(r.a, r.b), r.expected);
    // Swapping the operands must not change the answer, so neither of them may serve as the fixed
    // scale.
    EXPECT_EQ(double_equal(r.b, r.a), r.expected);
  }
}

}  // namespace
