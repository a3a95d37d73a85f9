// The driver's region growing decides most alignment tests from the
// pixels' directions (cosine and sine rounded to 1/32767) and the sums of
// them, and falls back on the region angle itself near the edge of the
// tolerance: its regions and angles must be region_grow's, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "stage_helpers.h"

using namespace lsdcore;
using helpers::xy;

namespace {

const double PI = 3.141592653589793;
const double TURN = 6.28318530718;  // the fold's turn

double nudge(double v, int ulps) {
  for (; ulps > 0; ulps--) v = std::nextafter(v, INFINITY);
  for (; ulps < 0; ulps++) v = std::nextafter(v, -INFINITY);
  return v;
}

// An angle as atan2 gives them, in [-pi, pi].
double wrapped(double a) {
  if (a > PI) a -= TURN;
  if (a < -PI) a += TURN;
  return std::max(-PI, std::min(PI, a));
}

// An image whose angles are set while a region grows from (x0, y0) as
// region_grow grows it: each pixel gets its angle when it is first
// tested, most often on or near the edge of the tolerance around the
// region angle of that moment (a few ulps, or about the precision of a
// direction, to either side), otherwise inside it, at random or NaN.
// Pixels never tested get random angles.
helpers::image_double_ptr edge_image(unsigned int X, unsigned int Y, int x0, int y0, double prec, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto angles = helpers::filled(X, Y, 0.0);
  std::vector<char> set(X * Y, 0), used(X * Y, 0);
  auto idx = [&](int x, int y) { return static_cast<size_t>(x) + static_cast<size_t>(y) * X; };
  auto pick = [&](double ra) {
    const double side = unit(rng) < 0.5 ? -1.0 : 1.0;
    const double r = unit(rng);
    if (r < 0.35) return ra + side * nudge(prec, static_cast<int>(unit(rng) * 7) - 3);
    if (r < 0.6) {
      static const double near[] = {1e-3, 1e-4, 3e-5, 1e-5, 3e-6, 1e-6, 1e-9, 1e-12};
      const double d = near[static_cast<int>(unit(rng) * 8)] * (unit(rng) < 0.5 ? -1.0 : 1.0);
      return ra + side * (prec + d);
    }
    if (r < 0.85) return ra + side * prec * unit(rng);
    if (r < 0.98) return PI * (2.0 * unit(rng) - 1.0);
    return std::numeric_limits<double>::quiet_NaN();
  };
  auto give = [&](int x, int y, double ra) {
    if (!set[idx(x, y)]) {
      helpers::at(angles.get(), x, y) = wrapped(pick(ra));
      set[idx(x, y)] = 1;
    }
  };
  // the seed is given a plain angle, then region_grow's loop
  helpers::at(angles.get(), x0, y0) = PI * (2.0 * unit(rng) - 1.0);
  set[idx(x0, y0)] = 1;
  std::vector<xy> reg{{x0, y0}};
  used[idx(x0, y0)] = 1;
  double ra = helpers::at(angles.get(), x0, y0);
  double sx = std::cos(ra), sy = std::sin(ra);
  for (size_t i = 0; i < reg.size(); i++)
    for (int xx = reg[i].first - 1; xx <= reg[i].first + 1; xx++)
      for (int yy = reg[i].second - 1; yy <= reg[i].second + 1; yy++) {
        if (xx < 0 || yy < 0 || xx >= static_cast<int>(X) || yy >= static_cast<int>(Y) || used[idx(xx, yy)]) continue;
        give(xx, yy, ra);
        if (isaligned(xx, yy, angles.get(), ra, prec)) {
          used[idx(xx, yy)] = 1;
          reg.emplace_back(xx, yy);
          sx += std::cos(helpers::at(angles.get(), xx, yy));
          sy += std::sin(helpers::at(angles.get(), xx, yy));
          ra = std::atan2(sy, sx);
        }
      }
  for (size_t i = 0; i < X * Y; i++)
    if (!set[i]) angles->data[i] = PI * (2.0 * unit(rng) - 1.0);
  return angles;
}

struct grown {
  std::vector<xy> reg;
  double angle = 0.0;
};

grown reference(image_double angles, int x, int y, double prec) {
  helpers::image_char_ptr used(new_image_char_ini(angles->xsize, angles->ysize, NOTUSED));
  std::vector<point> reg(angles->xsize * angles->ysize);
  int n = 0;
  grown g;
  region_grow(x, y, angles, reg.data(), &n, &g.angle, used.get(), prec);
  g.reg = helpers::points(reg.data(), n);
  return g;
}

grown driver(image_double angles, const unsigned char *undirected, int x, int y, double prec) {
  std::vector<point> reg(angles->xsize * angles->ysize);
  int n = 0;
  grown g;
  driver_region_grow(x, y, angles, undirected, prec, reg.data(), &n, &g.angle);
  g.reg = helpers::points(reg.data(), n);
  return g;
}

// tolerances decided by directions (up to 1.5) and beyond
const double PRECS[] = {PI / 8, 0.05, 0.6, 1.2, 1.49, 1.51, 2.5};

TEST(DriverGrowth, RegionGrowsResultsOnTheEdgeOfTheTolerance) {
  const unsigned int X = 48, Y = 40;
  size_t pixels = 0;
  for (double prec : PRECS)
    for (uint64_t seed = 1; seed <= 40; seed++) {
      SCOPED_TRACE(testing::Message() << "prec " << prec << ", seed " << seed);
      const int x0 = static_cast<int>(seed * 7 % X), y0 = static_cast<int>(seed * 13 % Y);
      auto angles = edge_image(X, Y, x0, y0, prec, seed);
      const grown want = reference(angles.get(), x0, y0, prec);
      // some pixels without a direction: those joining force exact tests
      std::vector<unsigned char> undirected(X * Y, 0);
      for (size_t i = seed % 9; i < undirected.size(); i += 9 + seed % 5) undirected[i] = 1;
      const unsigned char *const marks[] = {nullptr, undirected.data()};
      for (const unsigned char *u : marks) {
        const grown got = driver(angles.get(), u, x0, y0, prec);
        ASSERT_EQ(got.reg, want.reg);
        ASSERT_EQ(helpers::bits(got.angle), helpers::bits(want.angle));
      }
      pixels += want.reg.size();
    }
  // the growths reach well beyond their seeds
  EXPECT_GT(pixels, 20000u);
}

TEST(DriverGrowth, SmoothAndNoisyImages) {
  const unsigned int X = 64, Y = 48;
  auto noise = helpers::noise(X * Y, 5);
  for (int kind = 0; kind < 3; kind++) {
    auto angles = helpers::filled(X, Y, 0.0);
    for (unsigned int y = 0; y < Y; y++)
      for (unsigned int x = 0; x < X; x++) {
        const double v = noise[x + y * X] / 255.0;
        double a = kind == 0 ? 0.3 + 0.4 * v : kind == 1 ? 0.02 * x + 0.1 * std::sin(0.3 * y) + 0.2 * v : PI * (2 * v - 1);
        if (kind == 1 && (x + 3 * y) % 17 == 0) a = NOTDEF;
        helpers::at(angles.get(), static_cast<int>(x), static_cast<int>(y)) = wrapped(a);
      }
    for (double prec : PRECS)
      for (int s = 0; s < 12; s++) {
        const int x0 = (s * 11) % X, y0 = (s * 5) % Y;
        if (helpers::at(angles.get(), x0, y0) == NOTDEF) continue;
        SCOPED_TRACE(testing::Message() << "kind " << kind << ", prec " << prec << ", seed " << x0 << "," << y0);
        const grown want = reference(angles.get(), x0, y0, prec);
        const grown got = driver(angles.get(), nullptr, x0, y0, prec);
        ASSERT_EQ(got.reg, want.reg);
        ASSERT_EQ(helpers::bits(got.angle), helpers::bits(want.angle));
      }
  }
}

// The rectangle's angle is turned by pi when it differs from the region's
// by more than prec: decided from the directions too.
TEST(DriverGrowth, RectangleAngleAgainstTheRegions) {
  const unsigned int X = 40, Y = 32;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // offsets from the edge about as large as the error of a few pixels'
  // directions, and far larger or smaller
  const double near[] = {1e-2, 1e-3, 1e-4, 3e-5, 2e-5, 1e-5, 7e-6, 5e-6, 3e-6, 2e-6, 1e-6, 1e-7, 1e-9};
  const double grow_precs[] = {1e-9, 1e-3, PI / 8, 0.6, 1.2};
  int decided = 0;
  for (uint64_t seed = 1; seed <= 40; seed++) {
    const double grow_prec = grow_precs[seed % 5];
    const int x0 = static_cast<int>(seed * 5 % X), y0 = static_cast<int>(seed * 3 % Y);
    auto angles = edge_image(X, Y, x0, y0, grow_prec, seed + 100);
    const grown region = reference(angles.get(), x0, y0, grow_prec);
    for (double prec : {PI / 8, 1.0, 2.9, 3.1})
      for (int t = 0; t < 64; t++) {
        const double side = (t / 2) % 2 ? 1.0 : -1.0;
        double theta;
        if (t < 8) theta = region.angle + side * nudge(prec, t % 2 ? t / 2 : -t / 2);
        else if (t < 60) theta = region.angle + side * (prec + (t % 2 ? 1.0 : -1.0) * near[(t - 8) / 4]);
        else theta = PI * (2.0 * unit(rng) - 1.0);
        theta = wrapped(theta);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", region of " << region.reg.size() << ", prec " << prec
                                        << ", theta " << theta);
        const int want = angle_diff(theta, region.angle) > prec;
        ASSERT_EQ(driver_region_opposed(x0, y0, angles.get(), grow_prec, theta, prec), want);
        ++decided;
      }
  }
  EXPECT_EQ(decided, 40 * 4 * 64);

  // a region of one pixel whose direction is rounded by almost half a unit
  // in both parts, against angles within a few units of the edge
  auto one = helpers::filled(3, 3, NOTDEF);
  int worst = 0;
  for (int i = 0; i < 200000 && worst < 12; i++) {
    const double a = -PI + i * (2 * PI / 200000);
    const double ec = std::fabs(32767.0 * std::cos(a) - std::nearbyint(32767.0 * std::cos(a)));
    const double es = std::fabs(32767.0 * std::sin(a) - std::nearbyint(32767.0 * std::sin(a)));
    if (ec < 0.45 || es < 0.45) continue;
    ++worst;
    helpers::at(one.get(), 1, 1) = a;
    for (double prec : {PI / 8, 1.0, 2.9})
      for (double d = -4e-5; d <= 4e-5; d += 1e-6)
        for (double side : {-1.0, 1.0}) {
          const double theta = wrapped(a + side * (prec + d));
          SCOPED_TRACE(testing::Message() << "angle " << a << ", prec " << prec << ", theta " << theta);
          ASSERT_EQ(driver_region_opposed(1, 1, one.get(), 0.1, theta, prec), angle_diff(theta, a) > prec);
        }
  }
  EXPECT_EQ(worst, 12);
}

// A host may run with another rounding mode: the directions must stay
// within their bound.  A region of one angle whose cosine and sine lie just
// above whole units (rounded up, each would be off by almost a unit),
// against rectangle angles a fraction of a unit beyond the edge, and
// growths on the edge of the tolerance, in every mode.
TEST(DriverGrowth, AnyRoundingMode) {
  const double K = 32767.0;
  double alpha = 0.0, best = 1.0;
  for (int i = 0; i < 2000000; i++) {
    const double a = -PI / 4 + (i - 1000000) * 1e-8;
    const double fc = K * std::cos(a) - std::floor(K * std::cos(a)), fs = K * std::sin(a) - std::floor(K * std::sin(a));
    if (std::max(fc, fs) < best) {
      best = std::max(fc, fs);
      alpha = a;
    }
  }
  ASSERT_LT(best, 0.01);
  auto uniform = helpers::filled(20, 20, alpha);
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    SCOPED_TRACE(testing::Message() << "rounding mode " << mode);
    ASSERT_EQ(std::fesetround(mode), 0);
    const grown region = reference(uniform.get(), 5, 5, 0.5);
    int differ = 0;
    for (double prec : {0.3, 1.0, 2.0, 2.9})
      for (double k : {0.05, 0.1, 0.2, 0.3, 0.35}) {
        const double theta = wrapped(region.angle + prec + k / K);
        differ += driver_region_opposed(5, 5, uniform.get(), 0.5, theta, prec) != (angle_diff(theta, region.angle) > prec);
      }
    for (uint64_t seed = 1; seed <= 6; seed++) {
      auto angles = edge_image(32, 24, 11, 9, PRECS[seed], seed);
      const grown want = reference(angles.get(), 11, 9, PRECS[seed]);
      const grown got = driver(angles.get(), nullptr, 11, 9, PRECS[seed]);
      differ += got.reg != want.reg || helpers::bits(got.angle) != helpers::bits(want.angle);
    }
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(differ, 0);
  }
}

// Every direction is within half a unit (and a hair) of its angle's
// cosine and sine; a pixel without an angle has none, and one whose
// gradient cannot be normalised to that precision has none either.
TEST(GradientDirections, WithinHalfAUnitOfTheAngle) {
  const unsigned int X = 37, Y = 29;
  auto noise = helpers::noise(X * Y, 11);
  struct row {
    double scale;
    bool all_directed;  // every pixel with an angle has a direction
  } rows[] = {{1.0, true}, {1e-140, true}, {1e140, true}, {1e-162, false}, {1e155, false}, {1e300, false}};
  for (const auto &r : rows)
    for (double threshold : {0.0, 5.2}) {
      SCOPED_TRACE(testing::Message() << "scale " << r.scale << ", threshold " << threshold);
      auto in = helpers::filled(X, Y, 0.0);
      for (size_t i = 0; i < X * Y; i++) in->data[i] = noise[i] * r.scale;
      in->data[40] = std::numeric_limits<double>::quiet_NaN();
      std::vector<double> angles(X * Y);
      std::vector<int16_t> c(X * Y), s(X * Y);
      gradient_directions(in.get(), threshold * r.scale, angles.data(), c.data(), s.data());
      int directed = 0, angled = 0;
      for (size_t i = 0; i < X * Y; i++) {
        SCOPED_TRACE(testing::Message() << "pixel " << i << ", angle " << angles[i]);
        if (angles[i] == NOTDEF || std::isnan(angles[i])) {
          ASSERT_EQ(c[i], 0);
          ASSERT_EQ(s[i], 0);
          continue;
        }
        ++angled;
        if (c[i] == 0 && s[i] == 0) {
          ASSERT_FALSE(r.all_directed);
          continue;
        }
        ++directed;
        EXPECT_LE(std::fabs(c[i] / 32767.0 - std::cos(angles[i])), 0.5000001 / 32767.0);
        EXPECT_LE(std::fabs(s[i] / 32767.0 - std::sin(angles[i])), 0.5000001 / 32767.0);
      }
      EXPECT_GT(angled, 500);
      if (r.all_directed) {
        EXPECT_EQ(directed, angled);
      }
    }
}

// The driver's gradient pass, which takes two pixels at a time (four with
// AVX2), gives ll_angle's angles and magnitudes bit for bit, and no
// direction where there is no angle: any width (odd ones end on a single
// pixel), values whose squares overflow or underflow, infinities and NaNs
// among them.  Its 128-bit and 256-bit forms give the same directions.
TEST(GradientDirections, SameAnglesAndMagnitudesAsLlAngle) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct kind {
    const char *name;
    double scale;
    double special;  // written to every seventh pixel, unless 0
  } kinds[] = {{"noise", 1.0, 0.0},    {"subnormal", 1e-310, 0.0}, {"overflowing", 1e300, 0.0},
               {"with NaN", 1.0, nan}, {"with +inf", 1.0, inf},     {"with -inf", 1e10, -inf}};
  const unsigned int Y = 6;
  for (const kind &k : kinds)
    for (unsigned int X : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 12u, 13u, 37u})
      for (double threshold : {0.0, 5.2}) {
        SCOPED_TRACE(testing::Message() << k.name << ", width " << X << ", threshold " << threshold);
        auto noise = helpers::noise(X * Y, X);
        std::vector<double> px(X * Y);
        for (size_t i = 0; i < px.size(); i++) px[i] = k.special != 0.0 && i % 7 == 3 ? k.special : noise[i] * k.scale;
        image_double in = new_image_double_ptr(X, Y, px.data());
        coord_list *list = nullptr;
        void *mem = nullptr;
        image_double mod = nullptr;
        helpers::image_double_ptr ref(ll_angle(in, threshold * k.scale, &list, &mem, &mod, 1024));
        helpers::image_double_ptr ref_mod(mod);
        std::free(mem);
        std::vector<int16_t> narrow_c, narrow_s;
        for (bool wide : {false, true}) {
          SCOPED_TRACE(wide ? "256-bit form" : "128-bit form");
          set_wide_vectors(wide);
          std::vector<double> angles(X * Y), mags(X * Y);
          std::vector<int16_t> c(X * Y), s(X * Y);
          gradient_directions(in, threshold * k.scale, angles.data(), c.data(), s.data(), mags.data());
          int differ = 0;
          for (size_t i = 0; i < px.size(); i++) {
            differ += std::memcmp(&angles[i], &ref->data[i], sizeof(double)) != 0;
            differ += std::memcmp(&mags[i], &ref_mod->data[i], sizeof(double)) != 0;
            if (angles[i] == NOTDEF || std::isnan(angles[i])) differ += c[i] != 0 || s[i] != 0;
          }
          EXPECT_EQ(differ, 0);
          if (wide) {
            EXPECT_EQ(c, narrow_c);
            EXPECT_EQ(s, narrow_s);
          } else {
            narrow_c = c;
            narrow_s = s;
          }
        }
        std::free(in);
      }
  set_wide_vectors(true);
}

// Angles for the seeds the driver takes without growing them: neighbours
// a whole number of steps of about the tolerance apart, each step off it
// by an amount that puts the growing test near its margin, inside it or
// well away; some pixels without an angle, a few NaN.
helpers::image_double_ptr step_image(unsigned int X, unsigned int Y, double prec, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  static const double off[] = {-1e-3, -2e-4, -6e-5, -4e-5, -3e-5, -1e-5, 0.0, 1e-5, 3e-5, 4e-5, 6e-5, 2e-4, 1e-3};
  auto angles = helpers::filled(X, Y, 0.0);
  const double base = PI * (2.0 * unit(rng) - 1.0);
  for (size_t i = 0; i < static_cast<size_t>(X) * Y; i++) {
    const double r = unit(rng);
    const int k = static_cast<int>(unit(rng) * 7) - 3;
    const double d = off[static_cast<int>(unit(rng) * 13)];
    angles->data[i] = r < 0.1 ? NOTDEF : r < 0.11 ? std::numeric_limits<double>::quiet_NaN()
                                                  : wrapped(base + k * (prec + d));
  }
  return angles;
}

std::vector<unsigned char> lone_seeds(image_double angles, const unsigned char *undirected, double prec,
                                      unsigned int threads) {
  std::vector<unsigned char> lone(angles->xsize * angles->ysize);
  driver_lone_seeds(angles, undirected, prec, threads, lone.data());
  return lone;
}

// A seed marked to be taken without growing is one region_grow leaves
// alone, and the marks do not depend on the threads or on the 256-bit
// form.
TEST(LoneSeeds, StayAloneWhenGrown) {
  for (double prec : PRECS)
    for (uint64_t seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(testing::Message() << "prec " << prec << ", seed " << seed);
      const unsigned int X = 45, Y = 38;
      auto angles = step_image(X, Y, prec, seed);
      std::vector<unsigned char> undirected(X * Y, 0);
      for (size_t i = seed; i < undirected.size(); i += 23) undirected[i] = 1;
      const std::vector<unsigned char> lone = lone_seeds(angles.get(), undirected.data(), prec, 1);
      size_t marked = 0, wrong = 0;
      for (unsigned int y = 0; y < Y; y++)
        for (unsigned int x = 0; x < X; x++) {
          if (!lone[x + y * X]) continue;
          ++marked;
          wrong += reference(angles.get(), static_cast<int>(x), static_cast<int>(y), prec).reg.size() != 1;
        }
      EXPECT_EQ(wrong, 0u);
      if (prec > 1.5) {
        EXPECT_EQ(marked, 0u);  // growing tests such tolerances on the angles alone
      } else {
        EXPECT_GT(marked, 0u);
      }
    }
}

TEST(LoneSeeds, SameMarksForAnyThreadsAndForm) {
  // wide enough that the threads share out rows whose ends cut words
  const unsigned int X = 611, Y = 523;
  for (double prec : {PI / 8, 0.05, 1.2}) {
    SCOPED_TRACE(testing::Message() << "prec " << prec);
    auto angles = step_image(X, Y, prec, 7);
    std::vector<unsigned char> undirected(X * Y, 0);
    for (size_t i = 5; i < undirected.size(); i += 101) undirected[i] = 1;
    set_wide_vectors(false);
    const std::vector<unsigned char> want = lone_seeds(angles.get(), undirected.data(), prec, 1);
    set_wide_vectors(true);
    for (unsigned int threads : {1u, 3u}) {
      const std::vector<unsigned char> got = lone_seeds(angles.get(), undirected.data(), prec, threads);
      size_t differ = 0;
      for (size_t i = 0; i < got.size(); i++) differ += got[i] != want[i];
      EXPECT_EQ(differ, 0u) << threads << " threads";
    }
    EXPECT_GT(std::count(want.begin(), want.end(), 1), 1000);
  }
  set_wide_vectors(true);
}

}  // namespace
