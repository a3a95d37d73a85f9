// The C entry points cannot throw to their callers: a failure prints
// "LSD Error: <message>" on the standard error stream and ends the process
// with status 1.  Each case runs in a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lsd.h"

namespace {

constexpr int W = 200, H = 150;

// Slanted bands under strong noise: many regions whose rectangles hold
// pixels that are not aligned, so that scoring them sums the series of
// their NFA.  In static storage, filled before anything else runs: the
// detections then make the first large allocations of the process.
double banded[W * H];

void fill_banded() {
  unsigned int r = 12345;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      r = r * 1103515245u + 12345u;
      banded[x + W * y] = 100.0 * (((x + 2 * y) / 40) % 2) + double((r >> 16) % 64);
    }
}

void detect_edge() {
  int n = 0;
  std::free(lsd_scale(&n, banded, W, H, 1.0));
}

void fail_now() {
  std::vector<double> img(16, 1.0);
  int n = 0;
  lsd_scale(&n, img.data(), 4, 4, -1.0);
}

// Detections on other threads while one fails, until the process ends.
[[noreturn]] void fail_while_others_detect(int threads) {
  fill_banded();
  std::atomic<int> started{0};
  for (int t = 0; t < threads; t++)
    std::thread([&started] {
      started++;
      for (;;) detect_edge();
    }).detach();
  while (started.load() < threads) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fail_now();
  std::abort();  // not reached
}

// The process's own exit waits for a thread that fails meanwhile: a
// static object whose destructor joins it.
[[noreturn]] void fail_while_exit_joins_a_failing_thread() {
  static struct joiner {
    std::thread t;
    ~joiner() {
      if (t.joinable()) t.join();
    }
  } pool;
  pool.t = std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fail_now();
  });
  fail_now();
  std::abort();  // not reached
}

void set_env(const char *name, const std::string &v) {
#ifdef _WIN32
  _putenv_s(name, v.c_str());
#else
  setenv(name, v.c_str(), 1);
#endif
}

[[noreturn]] void detect_in_an_exit_handler() {
  // registered before the first detection sets up what detections share,
  // so it runs after everything set up later is taken down
  fill_banded();
  std::atexit(detect_edge);
  detect_edge();
  std::exit(0);
}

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

// The process ends with the message of the failure, whatever else is
// running; a race, run a few times.
TEST_F(EntryPointExit, AFailureEndsTheProcessWhileOtherThreadsDetect) {
  // The process ends in the middle of detections, whose own threads are
  // then never joined: ThreadSanitizer, where it runs, is not to count
  // them as leaked in the child processes.
  std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
  set_env("TSAN_OPTIONS", tsan + (tsan.empty() ? "" : ":") + "report_thread_leaks=0");
  for (int run = 0; run < 5; run++)
    EXPECT_EXIT(fail_while_others_detect(4), testing::ExitedWithCode(1),
                "^LSD Error: 'scale' value must be positive\\.\n$");
  set_env("TSAN_OPTIONS", tsan);
}

// The failing thread's own line, and the other's as it fails meanwhile.
TEST_F(EntryPointExit, AFailureEndsTheProcessWhileItsExitWaitsForAnotherFailingThread) {
#ifdef _WIN32
  // The Windows C library (as Wine runs it) lets one exit run at a time:
  // the second waits for the first, which waits for it.
  GTEST_SKIP() << "exit from a second thread waits for the first on Windows";
#endif
  EXPECT_EXIT(fail_while_exit_joins_a_failing_thread(), testing::ExitedWithCode(1),
              "^LSD Error: 'scale' value must be positive\\.\n(LSD Error: 'scale' value must be positive\\.\n)?$");
}

TEST_F(EntryPointExit, ADetectionInAnExitHandlerRuns) {
  EXPECT_EXIT(detect_in_an_exit_handler(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
