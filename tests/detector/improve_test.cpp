// Rectangle improvement: which variant wins, and when the search stops.
//
// The rectangles below run along x from (10, 20) to (30, 20) and the angle
// image holds angles only on one row, so each variant's score follows from
// the rows it covers: a rectangle of width 3 covers rows 19 to 21 (63
// pixels), one of width 1 centred on row 21 that row alone (21 pixels).
#include <gtest/gtest.h>

#include <cmath>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::at;
using helpers::error_of;

namespace {

const double PI = 3.141592653589793;

rect along_x(double y, double width) {
  rect r{};
  r.x1 = 10;
  r.y1 = y;
  r.x2 = 30;
  r.y2 = y;
  r.width = width;
  r.x = 20;
  r.y = y;
  r.theta = 0;
  r.dx = 1;
  r.dy = 0;
  r.p = 0.125;
  r.prec = 0.125 * PI;
  return r;
}

// Angles on row `row` from x = 10 to 30 only; no angle elsewhere.
helpers::image_double_ptr one_row(int row, double angle) {
  auto im = helpers::filled(40, 30, NOTDEF);
  for (int x = 10; x <= 30; x++) at(im.get(), x, row) = angle;
  return im;
}

struct improve_case {
  const char *name;
  int row;          // the row holding angles (-1: none)
  double angle;     // 0.3 is lost at half the precision, 0 never is
  double start_y, start_width;
  double log_eps;   // NAN: the first score itself
  // the rectangle returned, and the pixels that score it
  double y, width, p;
  int n, k;
};

class RectImprove : public testing::TestWithParam<improve_case> {};

TEST_P(RectImprove, KeepsTheBestVariant) {
  const auto &c = GetParam();
  const auto angles = c.row >= 0 ? one_row(c.row, c.angle) : helpers::filled(40, 30, NOTDEF);
  const double log_nt = 1.0;
  rect r = along_x(c.start_y, c.start_width);
  const rect start = r;
  const double log_eps = std::isnan(c.log_eps) ? rect_nfa(&start, angles.get(), log_nt) : c.log_eps;

  const double score = rect_improve(&r, angles.get(), log_nt, log_eps);

  EXPECT_EQ(helpers::bits(score), helpers::bits(nfa(c.n, c.k, c.p, log_nt))) << score;
  EXPECT_EQ(helpers::bits(score), helpers::bits(rect_nfa(&r, angles.get(), log_nt)));
  EXPECT_EQ(r.y1, c.y);
  EXPECT_EQ(r.y2, c.y);
  EXPECT_EQ(r.width, c.width);
  EXPECT_EQ(r.p, c.p);
  EXPECT_EQ(r.prec, c.p == start.p ? start.prec : c.p * PI);
  // never changed by any variant
  EXPECT_EQ(r.x1, start.x1);
  EXPECT_EQ(r.x2, start.x2);
  EXPECT_EQ(r.x, start.x);
  EXPECT_EQ(r.y, start.y);
  EXPECT_EQ(r.theta, start.theta);
  EXPECT_EQ(r.dx, start.dx);
  EXPECT_EQ(r.dy, start.dy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RectImprove,
    testing::Values(
        // significant at once: returned as it is
        improve_case{"first_score_passes", 21, 0.3, 20, 3, -1e9, 20, 3, 0.125, 63, 21},
        // nothing aligned: every variant scores the same, none replaces it
        improve_case{"no_variant_is_better", -1, 0, 20, 3, 1e9, 20, 3, 0.125, 63, 0},
        // step 4 moves the lower side up: 20.5 (rows 20-21) then 21.0 (row 21)
        // win; 20.25, 20.75 and 21.25 only tie
        improve_case{"first_side_inwards", 21, 0.3, 20, 3, 1e9, 21, 1, 0.125, 21, 21},
        // step 5 moves the upper side down to 19.5 then 19.0
        improve_case{"second_side_inwards", 19, 0.3, 20, 3, 1e9, 19, 1, 0.125, 21, 21},
        // every precision trial wins (p / 32), then step 4 narrows to row 21,
        // and the last stage halves on from p / 32 down to p / 1024
        improve_case{"precision_side_precision", 21, 0.0, 20, 3, 1e9, 21, 1, 0.125 / 1024, 21, 21},
        // the precision stage alone passes the threshold: it returns there,
        // before narrowing to row 21 alone (width 1.5) would score higher
        improve_case{"stops_after_precision_stage", 21, 0.0, 21, 3, NAN, 21, 3, 0.125 / 32, 63, 21},
        // narrowing: widths 2.5 and 2 tie with the start, 1.5 covers row 21
        // alone and wins, and 1.0 and 0.5 only tie with it
        improve_case{"narrower_keeps_the_first_of_equal_scores", 21, 0.3, 21, 3, 1e9, 21, 1.5, 0.125, 21, 21},
        // width 1: one trial per width stage, at width 0.5; step 3 covers no
        // row, step 4 row 21 alone, and step 5 cannot narrow the new best
        improve_case{"width_one_takes_half_width", 21, 0.3, 20.5, 1, 1e9, 20.75, 0.5, 0.125, 21, 21}),
    [](const testing::TestParamInfo<improve_case> &i) { return std::string(i.param.name); });

TEST(RectCopy, CopiesAllTwelveFields) {
  const rect in{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  rect out{};
  rect_copy(&in, &out);
  const double *a = &in.x1, *b = &out.x1;
  for (int f = 0; f < 12; f++) EXPECT_EQ(b[f], a[f]) << "field " << f;
  static_assert(sizeof(rect) == 12 * sizeof(double), "twelve doubles");
}

TEST(RectImprove, FailuresComeFromTheScore) {
  rect r = along_x(20, 3);
  const auto angles = one_row(21, 0.3);
  EXPECT_EQ(error_of([&] { rect_copy(nullptr, &r); }), "rect_copy: invalid 'in' or 'out'.");
  EXPECT_EQ(error_of([&] { rect_copy(&r, nullptr); }), "rect_copy: invalid 'in' or 'out'.");
  EXPECT_EQ(error_of([&] { rect_improve(nullptr, angles.get(), 0, 0); }), "rect_nfa: invalid rectangle.");
  EXPECT_EQ(error_of([&] { rect_improve(&r, nullptr, 0, 0); }), "rect_nfa: invalid 'angles'.");
}

}  // namespace
