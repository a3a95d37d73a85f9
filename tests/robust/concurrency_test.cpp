// Several detections at once on different threads give exactly what the
// same detections give one at a time.  The threads start together before
// any detection has run in this process, so the first uses of the table the
// detector shares between calls race with each other; a ThreadSanitizer
// build of this test checks that nothing else is shared.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "detection_run.h"

namespace {

using robust::image;
using robust::tuning;

image load_pgm(const std::string &name) {
  return robust::load_pgm(std::string(LSD_TEST_DATA_DIR) + "/" + name, name);
}

image synthetic(const std::string &name, int X, int Y) {
  image im{name, X, Y, std::vector<double>(static_cast<size_t>(X) * Y)};
  std::uint32_t s = 99;
  for (int y = 0; y < Y; y++)
    for (int x = 0; x < X; x++) {
      s = s * 1664525u + 1013904223u;
      const double base = ((x - X / 2) * (x - X / 2) + (y - Y / 2) * (y - Y / 2) < X * Y / 8) ? 180.0 : 40.0;
      im.px[x + static_cast<size_t>(y) * X] = base + static_cast<double>(s >> 28);
    }
  return im;
}

struct job {
  const image *img;
  tuning t;
  bool labels;
};

TEST(ConcurrentDetection, ThreadsGiveTheSequentialResults) {
  const std::vector<image> images = {load_pgm("images/camera.pgm"), load_pgm("images/page.pgm"),
                                     load_pgm("conformance/images/bands-3.pgm"),
                                     load_pgm("conformance/images/square-noise.pgm"), synthetic("disc", 90, 70)};
  tuning odd;
  odd.scale = 0.5;
  odd.sigma_scale = 1.0;
  odd.ang_th = 30.0;
  odd.log_eps = 1.0;
  odd.density_th = 0.5;
  odd.n_bins = 256;
  tuning refused = robust::lsd_values();
  refused.scale = std::numeric_limits<double>::quiet_NaN();
  tuning single_pixels = robust::gateway_values(1.0);
  single_pixels.ang_th = 1e-10;

  std::vector<job> jobs;
  jobs.push_back({&images[0], robust::lsd_values(), false});
  for (size_t i = 1; i < images.size(); i++) {
    jobs.push_back({&images[i], robust::lsd_values(), i % 2 == 0});
    jobs.push_back({&images[i], robust::gateway_values(1.0), i % 2 == 1});
    jobs.push_back({&images[i], odd, true});
  }
  jobs.push_back({&images[3], refused, false});       // a refusal among the detections
  jobs.push_back({&images[3], single_pixels, true});  // a stage's error among them

  const unsigned threads = 6;
  std::vector<std::vector<robust::outcome>> got(threads, std::vector<robust::outcome>(jobs.size()));
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      ready++;
      while (!go) std::this_thread::yield();
      // each thread runs every job, starting at a different one, so that
      // different and equal jobs overlap
      for (size_t k = 0; k < jobs.size(); k++) {
        const size_t j = (k + 3 * t) % jobs.size();
        got[t][j] = robust::detect(jobs[j].img->px, jobs[j].img->X, jobs[j].img->Y, jobs[j].t, jobs[j].labels);
      }
    });
  while (ready < threads) std::this_thread::yield();
  go = true;
  for (std::thread &th : pool) th.join();

  for (size_t j = 0; j < jobs.size(); j++) {
    SCOPED_TRACE(jobs[j].img->name + " job " + std::to_string(j));
    const robust::outcome alone = robust::detect(jobs[j].img->px, jobs[j].img->X, jobs[j].img->Y, jobs[j].t,
                                                 jobs[j].labels);
    if (!alone.refused) {
      EXPECT_TRUE(robust::well_formed(alone, jobs[j].img->X, jobs[j].img->Y, jobs[j].t));
    }
    for (unsigned t = 0; t < threads; t++) EXPECT_TRUE(robust::same_detection(got[t][j], alone)) << "thread " << t;
  }
  // the workload is not trivial: the photographs give many segments, and
  // both kinds of failure are among the jobs
  EXPECT_GT(got[0][0].n, 100);
  EXPECT_EQ(got[0][jobs.size() - 2].message, "'scale' value must be positive.");
  EXPECT_EQ(got[0][jobs.size() - 1].message, "region2rect: region size <= 1.");
}

}  // namespace
