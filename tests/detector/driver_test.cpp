// The detection driver: parameter checks, number of tests, coordinates of
// the records, the region label image and the shorter entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "fixtures.h"
#include "lsd.h"
#include "stage_helpers.h"

using helpers::error_of;

namespace {

// The tables below fill this aggregate by position, so the order of the fields matters: {1.0, 0.6,
// 2.0, 0.0} sets ang_th to 0 and leaves log_eps, density_th and n_bins at their defaults. Moving a
// field would make rows test another parameter without a compile error.
struct params {
  double scale = 1.0, sigma_scale = 0.6, quant = 2.0, ang_th = 22.5, log_eps = 0.0, density_th = 0.7;
  int n_bins = 1024;
};

struct detection {
  int n = -1;
  std::vector<double> rec;  // 7 doubles a record
  std::vector<int> labels;
  int reg_x = -1, reg_y = -1;
  // k counts from 0, while the label image counts records from 1, so label k belongs to record(k -
  // 1). The pointer is into rec and lasts only as long as this object's vector is left alone.
  const double *record(int k) const { return &rec[7 * static_cast<size_t>(k)]; }
};

// The image is taken by value, so the detection gets a mutable pointer and the caller's pixels
// stay as they were for the next row or scale. The three label pointers are passed together or not
// at all.
detection detect(std::vector<double> img, int X, int Y, const params &p = {}, bool with_labels = false) {
  detection d;
  int *labels = nullptr;
  double *out = lsdcore::line_segment_detection(&d.n, img.data(), X, Y, p.scale, p.sigma_scale, p.quant, p.ang_th,
                                                p.log_eps, p.density_th, p.n_bins, with_labels ? &labels : nullptr,
                                                with_labels ? &d.reg_x : nullptr, with_labels ? &d.reg_y : nullptr);
  // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
  EXPECT_NE(out, nullptr);  // a valid block even without records
  d.rec.assign(out, out + 7 * static_cast<size_t>(d.n));
  std::free(out);
  // labels is still null when no label image was asked for, and reg_x and reg_y are then -1, so
  // the size must not be computed. Freeing the null pointer afterwards does nothing.
  if (labels) d.labels.assign(labels, labels + static_cast<size_t>(d.reg_x) * d.reg_y);
  std::free(labels);
  return d;
}

// 0 left of column `edge`, 255 from it on: one straight edge along y.
std::vector<double> vertical_step(int X, int Y, int edge) {
  // Pixels are stored row by row, with x running fastest: pixel (x, y) is at x + y * X.
  std::vector<double> img(static_cast<size_t>(X) * Y);
  for (int y = 0; y < Y; y++)
    for (int x = 0; x < X; x++) img[x + static_cast<size_t>(y) * X] = x < edge ? 0.0 : 255.0;
  return img;
}

fixtures::image page() { return fixtures::load_pgm(fixtures::data_dir() + "/images/page.pgm"); }

// This is log10 of (xsize * ysize)^(5/2) * 11. For 100 x 100 it gives 5 * (2 + 2) / 2 + 1.0414 =
// 11.0414.
double documented_log_nt(double xsize, double ysize) {
  return 5.0 * (std::log10(xsize) + std::log10(ysize)) / 2.0 + std::log10(11.0);
}

// Rows with two bad values fix the order of the checks: with scale and sigma_scale both 0, the
// message must be the one for scale. The rows with a single bad value show that each check works
// by itself.
TEST(Driver, ParameterChecksInOrder) {
  // Ordered comparisons with NaN are false, so a check of the form "value <= 0" would let it pass;
  // the NaN rows require it to be refused like any other bad value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string image = "invalid image input.", scale = "'scale' value must be positive.",
                    sigma = "'sigma_scale' value must be positive.", quant = "'quant' value must be positive.",
                    ang = "'ang_th' value must be in the range (0,180).",
                    density = "'density_th' value must be in the range [0,1].", bins = "'n_bins' value must be positive.";
  std::vector<double> img = helpers::noise(16, 5);
  struct row {
    const char *what;
    bool no_image;
    int X, Y;
    params p;
    // Bound to the named strings above, which outlive the table.
    const std::string &message;
  } rows[] = {
      {"no pixels", true, 4, 4, {}, image},
      {"X 0", false, 0, 4, {}, image},
      {"Y negative", false, 4, -1, {}, image},
      {"no pixels and scale 0", true, 4, 4, {0.0}, image},
      {"scale 0", false, 4, 4, {0.0}, scale},
      {"scale negative", false, 4, 4, {-0.8}, scale},
      {"scale NaN", false, 4, 4, {nan}, scale},
      {"scale 0 and sigma_scale 0", false, 4, 4, {0.0, 0.0}, scale},
      {"sigma_scale 0", false, 4, 4, {1.0, 0.0}, sigma},
      {"sigma_scale NaN", false, 4, 4, {1.0, nan}, sigma},
      {"sigma_scale 0 and quant negative", false, 4, 4, {1.0, 0.0, -1.0}, sigma},
      {"quant negative", false, 4, 4, {1.0, 0.6, -1e-300}, quant},
      {"quant NaN", false, 4, 4, {1.0, 0.6, nan}, quant},
      {"quant negative and ang_th 0", false, 4, 4, {1.0, 0.6, -1.0, 0.0}, quant},
      {"ang_th 0", false, 4, 4, {1.0, 0.6, 2.0, 0.0}, ang},
      {"ang_th 180", false, 4, 4, {1.0, 0.6, 2.0, 180.0}, ang},
      {"ang_th negative", false, 4, 4, {1.0, 0.6, 2.0, -22.5}, ang},
      {"ang_th NaN", false, 4, 4, {1.0, 0.6, 2.0, nan}, ang},
      {"ang_th 0 and density_th 2", false, 4, 4, {1.0, 0.6, 2.0, 0.0, 0.0, 2.0}, ang},
      {"density_th negative", false, 4, 4, {1.0, 0.6, 2.0, 22.5, 0.0, -0.01}, density},
      {"density_th above 1", false, 4, 4, {1.0, 0.6, 2.0, 22.5, 0.0, 1.01}, density},
      {"density_th NaN", false, 4, 4, {1.0, 0.6, 2.0, 22.5, 0.0, nan}, density},
      {"density_th 2 and n_bins 0", false, 4, 4, {1.0, 0.6, 2.0, 22.5, 0.0, 2.0, 0}, density},
      {"n_bins 0", false, 4, 4, {1.0, 0.6, 2.0, 22.5, 0.0, 0.7, 0}, bins},
      {"n_bins negative", false, 4, 4, {1.0, 0.6, 2.0, 22.5, 0.0, 0.7, -1024}, bins},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // A count that no detection can produce, so that any write to n shows up afterwards.
    int n = -7;
    EXPECT_EQ(error_of([&] {
                const params &p = r.p;
                lsdcore::line_segment_detection(&n, r.no_image ? nullptr : img.data(), r.X, r.Y, p.scale,
                                                p.sigma_scale, p.quant, p.ang_th, p.log_eps, p.density_th, p.n_bins,
                                                nullptr, nullptr, nullptr);
              }),
              r.message);
    EXPECT_EQ(n, -7);  // nothing written on failure
  }
}

// analysed_pixels refuses what the detection refuses before it makes any
// image, in its words, and otherwise counts the pixels of the image the
// detection analyses (its label image).
TEST(Driver, AnalysedPixelsAreThoseOfTheDetection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Odd sides make the scaled sizes fractional (31 * 0.5 = 15.5, 17 * 0.5 = 8.5), so the two
  // counts agree only if both round the same way.
  const int X = 31, Y = 17;
  const std::vector<double> img = helpers::noise(static_cast<size_t>(X) * Y, 3);
  // 1.0 + 2.3e-16 rounds to the next double above 1, so that scale differs from 1 by the least
  // possible amount. At scale 3e4 the sides are 930000 and 510000, which each fit in 32 bits,
  // while their product of about 4.7e11 does not.
  struct row {
    const char *what;
    params p;
  } rows[] = {
      {"scale 1", {1.0}},
      {"scale 0.8", {0.8}},
      {"scale 0.5", {0.5}},
      {"scale 1.5", {1.5}},
      {"scale just above 1", {1.0 + 2.3e-16}},
      {"scale 0", {0.0}},
      {"sigma_scale NaN", {0.8, nan}},
      {"ang_th 0", {0.8, 0.6, 2.0, 0.0}},
      {"a kernel too wide", {0.8, 1e300}},
      {"a kernel too wide from a tiny scale", {1e-9, 0.6}},
      {"a side beyond 2^32", {1e300}},
      {"more than 2^32 pixels", {3e4}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const params &p = r.p;
    // Set only if the detection returns; after a failure it stays 0 and is not compared.
    size_t label_pixels = 0;
    const std::string detection_error = error_of([&] {
      std::vector<double> copy = img;
      int n = 0, rx = 0, ry = 0;
      int *labels = nullptr;
      double *out = lsdcore::line_segment_detection(&n, copy.data(), X, Y, p.scale, p.sigma_scale, p.quant, p.ang_th,
                                                    p.log_eps, p.density_th, p.n_bins, &labels, &rx, &ry);
      label_pixels = static_cast<size_t>(rx) * static_cast<size_t>(ry);
      std::free(out);
      std::free(labels);
    });
    size_t counted = 0;
    const std::string counted_error = error_of([&] {
      counted = lsdcore::analysed_pixels(X, Y, p.scale, p.sigma_scale, p.quant, p.ang_th, p.density_th, p.n_bins);
    });
    // error_of gives "<no error>" when nothing is thrown, so this one comparison also catches a
    // case that one function accepts and the other refuses.
    EXPECT_EQ(counted_error, detection_error);
    if (detection_error == "<no error>") {
      EXPECT_EQ(counted, label_pixels);
    }
  }
}

// The accepting side of the limits in ParameterChecksInOrder: quant 0 passes where -1e-300 fails,
// and density_th may be exactly 0 or 1.
TEST(Driver, BoundaryParameterValuesAreAccepted) {
  const auto img = vertical_step(12, 10, 6);
  struct row {
    const char *what;
    params p;
  } rows[] = {
      {"quant 0", {1.0, 0.6, 0.0}},
      {"ang_th 0.001", {1.0, 0.6, 2.0, 0.001}},
      {"ang_th 179.9", {1.0, 0.6, 2.0, 179.9}},
      {"density_th 0", {1.0, 0.6, 2.0, 22.5, 0.0, 0.0}},
      {"density_th 1", {1.0, 0.6, 2.0, 22.5, 0.0, 1.0}},
      {"n_bins 1", {1.0, 0.6, 2.0, 22.5, 0.0, 0.7, 1}},
      {"scale just above 0", {1e-3}},
      {"scale above 1", {1.5}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // A new object for each row: if detect throws, the assignment never happens, n stays -1 and
    // the check on n fails too.
    detection d;
    EXPECT_EQ(error_of([&] { d = detect(img, 12, 10, r.p); }), "<no error>");
    EXPECT_GE(d.n, 0);
  }
}

TEST(Driver, NumberOfTestsFromTheAnalysedSize) {
  // A clean step edge: the gradient column X/2 - 1 holds Y - 1 pixels at
  // angle pi/2, every one aligned, so the record's -log10(NFA) is
  // -log_nt - (Y - 1) log10(0.125) and gives log_nt back.
  struct row {
    int X, Y;
    double worked;  // to four decimals; 0: none
  } rows[] = {{20, 30, 0}, {100, 100, 11.0414}, {512, 512, 14.5877}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.X << " x " << r.Y);
    // With X = 20 the step lies between columns 9 and 10, so the gradient column is 9 and the
    // expected x is 9 + 0.5 = 9.5.
    const detection d = detect(vertical_step(r.X, r.Y, r.X / 2), r.X, r.Y);
    ASSERT_EQ(d.n, 1);
    const double *rec = d.record(0);
    // scale 1: the region's end points shifted by half a pixel
    EXPECT_NEAR(rec[0], r.X / 2 - 0.5, 1e-12);
    // The gradient pixels run from row 0 to row Y - 2, which puts the ends at 0.5 and Y - 1.5, or
    // 28.5 for Y = 30.
    EXPECT_NEAR(rec[1], 0.5, 1e-12);
    EXPECT_NEAR(rec[2], r.X / 2 - 0.5, 1e-12);
    EXPECT_NEAR(rec[3], r.Y - 1.5, 1e-12);
    EXPECT_EQ(rec[4], 1.0);
    // 22.5 / 180 is exactly 0.125 in binary, so an exact comparison holds.
    EXPECT_EQ(rec[5], 0.125);
    // For 100 x 100, rec[6] is about 99 * 0.90309 - 11.0414 = 78.3645; negating it and adding back
    // 89.4059 returns 11.0414.
    const double log_nt = -rec[6] - (r.Y - 1) * std::log10(0.125);
    EXPECT_NEAR(log_nt, documented_log_nt(r.X, r.Y), 1e-11);
    // The worked figures check the formula without going through documented_log_nt. Their
    // tolerance is half a unit of the fourth decimal.
    if (r.worked) {
      EXPECT_NEAR(log_nt, r.worked, 5e-5);
    }
  }
}

TEST(Driver, SeedAloneReachesTheRectangleWhenTheSizeBoundIsOne) {
  // 2 x 2 image with one gradient pixel: a region of its seed alone.  The
  // size bound -log_nt / log10(p) falls below 2 when p < 10^(-log_nt / 2).
  const std::vector<double> img{0, 100, 0, 100};
  // For 2 x 2, log_nt is about 2.5465, so the limit is 10^-1.2733, or about 0.0533.
  const double p_limit = std::pow(10.0, -documented_log_nt(2, 2) / 2);
  const double ang_limit = 180.0 * p_limit;  // about 9.59 degrees
  params below, above;
  // One percent either side of the limit moves the size bound from about 1.993 to about 2.007.
  // Only below 2 does the region of one pixel pass the size test and reach region2rect, which
  // refuses it; above, it is dropped and the result is empty.
  below.ang_th = ang_limit * 0.99;
  above.ang_th = ang_limit * 1.01;
  EXPECT_EQ(error_of([&] { detect(img, 2, 2, below); }), "region2rect: region size <= 1.");
  detection d;
  EXPECT_EQ(error_of([&] { d = detect(img, 2, 2, above); }), "<no error>");
  EXPECT_EQ(d.n, 0);
}

TEST(Driver, OneRowOrOneColumnFindsNothing) {
  // The first pair names its type, which the two plain braces after it then take. An image of one
  // row or column has no 2 x 2 block of pixels to take a gradient from.
  for (auto size : {std::pair<int, int>{1, 20}, {20, 1}, {1, 1}}) {
    SCOPED_TRACE(testing::Message() << size.first << " x " << size.second);
    const auto img = helpers::noise(static_cast<size_t>(size.first) * size.second, 9);
    for (double scale : {1.0, 0.8}) {
      params p;
      p.scale = scale;
      EXPECT_EQ(detect(img, size.first, size.second, p).n, 0);
    }
    std::vector<double> copy = img;
    int n = -1;
    double *out = lsd(&n, copy.data(), size.first, size.second);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(n, 0);
    std::free(out);
  }
}

TEST(Driver, SubSampledRecordsAreTheSampledImagesRecordsScaledBack) {
  // Detecting at `scale` is detecting on the Gaussian-sampled image at
  // scale 1, with positions and widths divided by `scale` (p and log_nfa
  // untouched), and the same label image.
  fixtures::image im = page();
  for (double scale : {0.5, 0.8}) {
    SCOPED_TRACE(scale);
    // Wraps the page's pixels without copying them, so im must outlive it.
    lsdcore::image_double_s wrapped{im.data.data(), static_cast<unsigned int>(im.X), static_cast<unsigned int>(im.Y)};
    // The 0.6 has to match the default sigma_scale in params, or the direct detection would
    // analyse a differently smoothed image.
    helpers::image_double_ptr sampled(lsdcore::gaussian_sampler(&wrapped, scale, 0.6));
    const int N = static_cast<int>(sampled->xsize), M = static_cast<int>(sampled->ysize);
    const std::vector<double> small(sampled->data, sampled->data + static_cast<size_t>(N) * M);

    params p;
    p.scale = scale;
    const detection direct = detect(im.data, im.X, im.Y, p, true);
    const detection unit = detect(small, N, M, {}, true);
    // Keeps the comparison from passing on an image with next to no records.
    ASSERT_GT(unit.n, 5);
    // Fatal, because the loop below indexes both results by the same k.
    ASSERT_EQ(direct.n, unit.n);
    for (int k = 0; k < unit.n; k++) {
      // The first five fields are the end points and the width. Comparing bits demands the very
      // same division: multiplying by 1 / scale could differ in the last place.
      for (int f = 0; f < 5; f++)
        EXPECT_EQ(helpers::bits(direct.record(k)[f]), helpers::bits(unit.record(k)[f] / scale))
            << "record " << k << " field " << f;
      for (int f = 5; f < 7; f++)
        EXPECT_EQ(helpers::bits(direct.record(k)[f]), helpers::bits(unit.record(k)[f]))
            << "record " << k << " field " << f;
    }
    EXPECT_EQ(direct.reg_x, N);
    EXPECT_EQ(direct.reg_y, M);
    EXPECT_EQ(direct.labels, unit.labels);
  }
}

TEST(Driver, LabelImageSizes) {
  const auto img = helpers::noise(100 * 60, 11);
  struct row {
    double scale;
    int reg_x, reg_y;
  } rows[] = {{0.8, 80, 48}, {0.5, 50, 30}, {1.0, 100, 60}, {1.5, 150, 90}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.scale);
    std::vector<double> copy = img;
    int n = -1, rx = -1, ry = -1;
    int *labels = nullptr;
    double *out = lsd_scale_region(&n, copy.data(), 100, 60, r.scale, &labels, &rx, &ry);
    EXPECT_EQ(rx, r.reg_x);
    EXPECT_EQ(ry, r.reg_y);
    ASSERT_NE(labels, nullptr);
    // Labels run from 0, for a pixel in no record, to n, as records are counted from 1.
    for (int k = 0; k < rx * ry; k++) ASSERT_TRUE(labels[k] >= 0 && labels[k] <= n) << k;
    std::free(out);
    std::free(labels);
  }
}

TEST(Driver, LabelImageOnlyWhenAllThreePointersAreGiven) {
  const auto img = vertical_step(20, 20, 10);
  // Only compared and never dereferenced. A null start could not tell an untouched pointer from
  // one that was set to null.
  int *const sentinel = reinterpret_cast<int *>(0x10);
  // Each of the first three rows leaves out one pointer, and the last leaves out all of them.
  struct row {
    bool img, x, y;
  } rows[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, false}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.img << r.x << r.y);
    std::vector<double> copy = img;
    int *labels = sentinel;
    int rx = -5, ry = -6, n = -1;
    double *out = lsdcore::line_segment_detection(&n, copy.data(), 20, 20, 1.0, 0.6, 2.0, 22.5, 0.0, 0.7, 1024,
                                                  r.img ? &labels : nullptr, r.x ? &rx : nullptr, r.y ? &ry : nullptr);
    // Leaving out a pointer is no error: the edge is still found, and only the label output is
    // skipped.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(labels, sentinel);
    EXPECT_EQ(rx, -5);
    EXPECT_EQ(ry, -6);
    std::free(out);
  }
}

TEST(Driver, LabelKMarksThePixelsOfRecordK) {
  // Every pixel labelled k projects between the end points of record k (the
  // improvement never moves them along the segment) and lies across it
  // within its half width plus the most the improvement can take off one
  // side (1.25 by narrowing, 2.5 by moving that side in).
  fixtures::image im = page();
  for (double scale : {1.0, 0.8}) {
    SCOPED_TRACE(scale);
    params p;
    p.scale = scale;
    const detection d = detect(im.data, im.X, im.Y, p, true);
    ASSERT_GT(d.n, 10);
    // One slot more than there are records, for label 0.
    std::vector<int> count(d.n + 1, 0);
    for (int y = 0; y < d.reg_y; y++)
      for (int x = 0; x < d.reg_x; x++) {
        const int k = d.labels[x + static_cast<size_t>(y) * d.reg_x];
        // The range is checked fatally before k indexes count and the records.
        ASSERT_GE(k, 0);
        ASSERT_LE(k, d.n);
        ++count[k];
        if (k == 0) continue;
        // Undoes the half pixel shift and the division by scale. Pixel coordinate 9 at scale 0.8
        // is reported as 9.5 / 0.8 = 11.875, and 11.875 * 0.8 - 0.5 gives 9 again.
        const double *r = d.record(k - 1);
        // back to the analysed image's pixel frame
        const double x1 = r[0] * scale - 0.5, y1 = r[1] * scale - 0.5, x2 = r[2] * scale - 0.5,
                     y2 = r[3] * scale - 0.5, w = r[4] * scale;
        // (ux, uy) is the unit vector along the segment. The dot product with it gives the
        // position from the first end point, and the cross product gives the distance from the
        // axis.
        const double len = std::hypot(x2 - x1, y2 - y1), ux = (x2 - x1) / len, uy = (y2 - y1) / len;
        const double along = (x - x1) * ux + (y - y1) * uy;
        const double across = std::fabs((y - y1) * ux - (x - x1) * uy);
        ASSERT_GE(along, -1e-9) << "label " << k << " at (" << x << ", " << y << ")";
        ASSERT_LE(along, len + 1e-9) << "label " << k << " at (" << x << ", " << y << ")";
        // 3.75 is 1.25 + 2.5, so a final width of 2 allows pixels up to 4.75 from the axis. The
        // 1e-9 absorbs rounding in the way back from the record.
        ASSERT_LE(across, w / 2 + 3.75 + 1e-9) << "label " << k << " at (" << x << ", " << y << ")";
      }
    // A record without a pixel would mean that the labels and the records are out of step.
    for (int k = 1; k <= d.n; k++) EXPECT_GT(count[k], 0) << "label " << k;
  }
}

TEST(Driver, EveryRecordIsSignificantWithItsPrecision) {
  fixtures::image im = page();
  params p;
  p.scale = 0.8;
  std::vector<double> thresholds{-1.0, 0.0, 3.0, 10.0};
  // Indexed, with the size read again on each pass, because the vector grows inside the loop; a
  // range-based loop would be left with dangling iterators. The copy in log_eps stays valid when
  // push_back reallocates.
  for (size_t t = 0; t < thresholds.size(); t++) {
    const double log_eps = thresholds[t];
    // Hexadecimal output shows the thresholds taken from records to the last bit.
    SCOPED_TRACE(testing::Message() << "log_eps " << std::hexfloat << log_eps);
    p.log_eps = log_eps;
    const detection d = detect(im.data, im.X, im.Y, p);
    if (log_eps == 0.0) {
      // the values that came out become thresholds: a candidate scoring
      // exactly the threshold is not a detection
      ASSERT_GT(d.n, 3);
      // These scores are themselves above 0, so the branch is not entered again, and seven
      // thresholds are run in all.
      for (int k = 0; k < 3; k++) thresholds.push_back(d.record(k)[6]);
    }
    for (int k = 0; k < d.n; k++) {
      const double *r = d.record(k);
      // Strict on purpose: when the threshold is a score from the earlier run, the record with
      // that score must be gone.
      EXPECT_GT(r[6], log_eps) << "record " << k;
      // ang_th / 180, or that halved by the improvement, at most ten times
      const double halvings = std::log2(0.125 / r[5]);
      // Halving a double changes only its exponent, so the ratio is an exact power of two: p =
      // 0.03125 gives log2(4) = 2. Any other way of reducing p would leave a fraction.
      EXPECT_EQ(halvings, std::round(halvings)) << "record " << k << " p " << r[5];
      EXPECT_GE(halvings, 0);
      EXPECT_LE(halvings, 10);
    }
  }
}

}  // namespace
