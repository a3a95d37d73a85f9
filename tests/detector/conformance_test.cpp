// Every bundled image, run through the C entry points with its parameter
// set, must give exactly the expected records: every double, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "lsd.h"
#include "lsd_detail.h"

namespace {

struct detection {
  int n = 0;
  double *values = nullptr;
  int *labels = nullptr;
  int reg_x = 0, reg_y = 0;
  ~detection() {
    std::free(values);
    std::free(labels);
  }
};

uint64_t bits(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

void expect_records(const detection &d, const std::vector<std::vector<double>> &expected) {
  ASSERT_EQ(d.n, static_cast<int>(expected.size()));
  for (int i = 0; i < d.n; i++)
    for (int k = 0; k < 7; k++) {
      const double got = d.values[7 * i + k];
      ASSERT_EQ(bits(got), bits(expected[i][k]))
          << "record " << i << " field " << k << ": got " << std::hexfloat << got << " expected "
          << expected[i][k];
    }
}

// Sets an environment variable, or removes it for null.
void set_env(const char *name, const char *v) {
#ifdef _WIN32
  _putenv_s(name, v ? v : "");
#else
  if (v) setenv(name, v, 1);
  else unsetenv(name);
#endif
}

class Conformance : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(Conformance, RecordsMatchBitForBit) {
  const auto &[path, set] = GetParam();
  fixtures::image im = fixtures::load_any(path);
  fixtures::params p = fixtures::load_paramset(set);
  auto expected = fixtures::load_records(fixtures::expected_path(path, set));

  detection d;
  d.values = LineSegmentDetection(&d.n, im.data.data(), im.X, im.Y, p.scale, p.sigma_scale, p.quant, p.ang_th,
                                  p.log_eps, p.density_th, p.n_bins, nullptr, nullptr, nullptr);
  expect_records(d, expected);

  // The same on three threads, threads used however few the seeds are:
  // seeds speculated on all three, and seeds on the calling thread with
  // the rectangles scored on another, give the expected records too.
  for (const char *seed_threads : {"3", static_cast<const char *>(nullptr)}) {
    const char *saved = std::getenv("LSD_THREADS");
    const std::string restore = saved ? saved : "";
    set_env("LSD_THREADS", "3");
    set_env("LSD_SEED_THREADS", seed_threads);
    lsdcore::set_min_seeds_per_thread(1);
    detection t;
    t.values = LineSegmentDetection(&t.n, im.data.data(), im.X, im.Y, p.scale, p.sigma_scale, p.quant, p.ang_th,
                                    p.log_eps, p.density_th, p.n_bins, nullptr, nullptr, nullptr);
    lsdcore::set_min_seeds_per_thread(2048);
    set_env("LSD_THREADS", saved ? restore.c_str() : nullptr);
    set_env("LSD_SEED_THREADS", nullptr);
    SCOPED_TRACE(seed_threads ? "three threads, speculative seeds" : "three threads, rectangles scored apart");
    expect_records(t, expected);
  }

  // The shorter entry points fix the same values as the "lsd" set.
  if (set == "lsd") {
    detection a, b, c;
    a.values = lsd(&a.n, im.data.data(), im.X, im.Y);
    expect_records(a, expected);
    b.values = lsd_scale(&b.n, im.data.data(), im.X, im.Y, 0.8);
    expect_records(b, expected);
    c.values = lsd_scale_region(&c.n, im.data.data(), im.X, im.Y, 0.8, &c.labels, &c.reg_x, &c.reg_y);
    expect_records(c, expected);
    EXPECT_EQ(c.reg_x, static_cast<int>(std::ceil(im.X * 0.8)));
    EXPECT_EQ(c.reg_y, static_cast<int>(std::ceil(im.Y * 0.8)));
  }
}

std::string case_name(const ::testing::TestParamInfo<std::pair<std::string, std::string>> &info) {
  std::string s = fixtures::basename(info.param.first) + "_" + info.param.second;
  for (char &c : s)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Conformance, ::testing::ValuesIn(fixtures::load_cases()), case_name);

// The region label images of the two cases that have them.
TEST(ConformanceLabels, LabelImagesMatch) {
  int checked = 0;
  for (const auto &[path, set] : fixtures::load_cases()) {
    std::ifstream f(fixtures::data_dir() + "/conformance/expected/" + fixtures::basename(path) + "__" + set +
                    ".labels.txt");
    if (!f) continue;
    SCOPED_TRACE(path + " " + set);
    int ex, ey;
    f >> ex >> ey;
    fixtures::image im = fixtures::load_any(path);
    fixtures::params p = fixtures::load_paramset(set);
    detection d;
    d.values = LineSegmentDetection(&d.n, im.data.data(), im.X, im.Y, p.scale, p.sigma_scale, p.quant, p.ang_th,
                                    p.log_eps, p.density_th, p.n_bins, &d.labels, &d.reg_x, &d.reg_y);
    ASSERT_EQ(d.reg_x, ex);
    ASSERT_EQ(d.reg_y, ey);
    for (int y = 0; y < ey; y++)
      for (int x = 0; x < ex; x++) {
        int v;
        f >> v;
        ASSERT_EQ(d.labels[x + y * ex], v) << "at " << x << "," << y;
      }
    // The records are the same as without the label image.
    expect_records(d, fixtures::load_records(fixtures::expected_path(path, set)));
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no label fixtures found";
}

}  // namespace
