// The C entry points cannot throw to their callers: a failure prints
// "LSD Error: <message>" on the standard error stream and ends the process
// with status 1.  Each case runs in a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "lsd.h"

namespace {

class EntryPointExit : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  std::vector<double> img = std::vector<double>(16, 1.0);
  int n = 0;
  int *labels = nullptr;
  int rx = 0, ry = 0;
};

TEST_F(EntryPointExit, LineSegmentDetectionReportsTheFirstFailedCheck) {
  EXPECT_EXIT(LineSegmentDetection(&n, img.data(), 4, 4, 0.0, 0.0, 2.0, 22.5, 0.0, 0.7, 1024, nullptr, nullptr,
                                   nullptr),
              testing::ExitedWithCode(1), "^LSD Error: 'scale' value must be positive\\.\n$");
  EXPECT_EXIT(LineSegmentDetection(&n, img.data(), 4, 4, 1.0, 0.6, 2.0, 180.0, 0.0, 0.7, 1024, nullptr, nullptr,
                                   nullptr),
              testing::ExitedWithCode(1), "^LSD Error: 'ang_th' value must be in the range \\(0,180\\)\\.\n$");
  EXPECT_EXIT(LineSegmentDetection(&n, img.data(), 4, 4, 1.0, 0.6, 2.0, 22.5, 0.0, 0.7, 0, nullptr, nullptr, nullptr),
              testing::ExitedWithCode(1), "^LSD Error: 'n_bins' value must be positive\\.\n$");
}

TEST_F(EntryPointExit, StageFailuresReachTheCallerUnchanged) {
  // a 2 x 2 image whose one gradient pixel is a region of its own, with an
  // angle tolerance small enough to let it through the size test
  std::vector<double> tiny{0, 100, 0, 100};
  EXPECT_EXIT(LineSegmentDetection(&n, tiny.data(), 2, 2, 1.0, 0.6, 2.0, 5.0, 0.0, 0.7, 1024, nullptr, nullptr,
                                   nullptr),
              testing::ExitedWithCode(1), "^LSD Error: region2rect: region size <= 1\\.\n$");
}

TEST_F(EntryPointExit, ShorterEntryPoints) {
  EXPECT_EXIT(lsd_scale_region(&n, img.data(), 4, 4, -1.0, &labels, &rx, &ry), testing::ExitedWithCode(1),
              "^LSD Error: 'scale' value must be positive\\.\n$");
  EXPECT_EXIT(lsd_scale(&n, img.data(), 4, 4, 0.0), testing::ExitedWithCode(1),
              "^LSD Error: 'scale' value must be positive\\.\n$");
  EXPECT_EXIT(lsd(&n, nullptr, 4, 4), testing::ExitedWithCode(1), "^LSD Error: invalid image input\\.\n$");
  EXPECT_EXIT(lsd(&n, img.data(), 0, 4), testing::ExitedWithCode(1), "^LSD Error: invalid image input\\.\n$");
}

}  // namespace
