// A detection's peak heap, beyond the input image, stays within 36 bytes a
// pixel of the analysed image whatever the number of threads: each thread
// of the gradient pass keeps buffers of its own, and with many threads on
// an image of few bands those must not raise the peak.  The program counts
// every block the C library hands out (bench/heap_meter.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "heap_meter.h"
#include "lsd.h"

namespace {

// steps along a few directions over noise, 1024 x 1024
std::vector<double> test_image(int X, int Y) {
  std::vector<double> px(static_cast<size_t>(X) * Y);
  std::uint32_t s = 2024;
  for (int y = 0; y < Y; ++y)
    for (int x = 0; x < X; ++x) {
      s = s * 1664525u + 1013904223u;
      double v = static_cast<double>(s >> 28);
      v += (x + 2 * y) % 97 < 48 ? 100.0 : 0.0;
      v += (3 * x - y + 4096) % 151 < 70 ? 60.0 : 0.0;
      px[static_cast<size_t>(x) + static_cast<size_t>(y) * X] = v;
    }
  return px;
}

TEST(PeakHeap, StaysWithin36BytesAPixelOnAnyNumberOfThreads) {
  const int X = 1024, Y = 1024;
  std::vector<double> img = test_image(X, Y);
  // 0.8 sub-sampling: 820 x 820 analysed pixels
  const double analysed = std::ceil(X * 0.8) * std::ceil(Y * 0.8);
  int n = 0;
  // once before measuring: the tables made on first use stay
  std::free(LineSegmentDetection(&n, img.data(), X, Y, 0.8, 0.6, 0.0, 22.5, 0.0, 0.7, 1024, nullptr, nullptr,
                                 nullptr));
  for (const char *threads : {"1", "2", "15", "32"}) {
    SCOPED_TRACE(std::string("LSD_THREADS=") + threads);
    setenv("LSD_THREADS", threads, 1);
    for (double quant : {0.0, 2.0}) {
      heap_meter::reset_peak();
      const std::size_t before = heap_meter::current();
      double *out =
          LineSegmentDetection(&n, img.data(), X, Y, 0.8, 0.6, quant, 22.5, 0.0, 0.7, 1024, nullptr, nullptr, nullptr);
      ASSERT_NE(out, nullptr);
      std::free(out);
      const double per_pixel = static_cast<double>(heap_meter::peak() - before) / analysed;
      EXPECT_LE(per_pixel, 36.0) << "quant " << quant;
      EXPECT_GT(per_pixel, 20.0) << "quant " << quant << ": the meter sees the working images";
    }
  }
  unsetenv("LSD_THREADS");
}

}  // namespace
