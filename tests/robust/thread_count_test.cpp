// The number of threads of a detection changes nothing: records, their
// order and the label image are those of one thread, bit for bit.  With
// several threads the seeds are processed speculatively and committed in
// order; the images below make every way a speculation can end happen
// many times: confirmed, contradicted by an earlier region (dense texture,
// quant 0), left because its seed was held by an earlier region of its
// range, and too large for a speculating thread (a single region covering
// a ramp), as well as a stage's error met during speculation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "detection_run.h"
#include "lsd_detail.h"

namespace {

using robust::image;
using robust::tuning;

image load_pgm(const std::string &name) {
  return robust::load_pgm(std::string(LSD_TEST_DATA_DIR) + "/" + name, name);
}

// uniform noise: many small regions side by side
image noise(int X, int Y) {
  image im{"noise", X, Y, std::vector<double>(static_cast<size_t>(X) * Y)};
  std::uint32_t s = 12345;
  for (double &v : im.px) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<double>(s >> 24);
  }
  return im;
}

// a steep ramp with a few bars: one region of most of the image
image ramp(int X, int Y) {
  image im{"ramp", X, Y, std::vector<double>(static_cast<size_t>(X) * Y)};
  for (int y = 0; y < Y; y++)
    for (int x = 0; x < X; x++)
      im.px[x + static_cast<size_t>(y) * X] = 12.0 * x + 5.0 * y + ((x / 40) % 5 == 0 && y % 97 < 60 ? 400.0 : 0.0);
  return im;
}

// LSD_THREADS at n for the setting's lifetime, and LSD_SEED_THREADS at n
// (seeds speculated on every thread) or unset (seeds on the calling
// thread, rectangles scored on another)
struct thread_setting {
  thread_setting(unsigned n, bool seeds)
      : count_(std::to_string(n)), threads_("LSD_THREADS", count_.c_str()),
        seeds_("LSD_SEED_THREADS", seeds ? count_.c_str() : nullptr) {}
  std::string count_;
  robust::env_setting threads_, seeds_;
};

robust::outcome detect_with(unsigned threads, const image &im, const tuning &t, bool labels, bool seeds = true) {
  thread_setting setting(threads, seeds);
  return robust::detect(im.px, im.X, im.Y, t, labels);
}

TEST(ThreadCount, EveryCountGivesTheSingleThreadDetection) {
  const std::vector<image> images = {load_pgm("images/camera.pgm"), load_pgm("images/gravel.pgm"), noise(400, 300),
                                     ramp(500, 420)};
  tuning fine = robust::gateway_values(1.0);
  fine.ang_th = 12.0;
  fine.density_th = 0.9;
  const std::vector<std::pair<std::string, tuning>> tunings = {
      {"lsd", robust::lsd_values()}, {"gateway", robust::gateway_values(0.8)}, {"fine", fine}};

  for (const image &im : images)
    for (const auto &tn : tunings) {
      // the ramp's single region, regrown and cut down again from every
      // seed under the fine values, takes a minute on any number of threads
      if (im.name == "ramp" && tn.first == "fine") continue;
      SCOPED_TRACE(im.name + " with " + tn.first + " values");
      const robust::outcome one = detect_with(1, im, tn.second, true);
      ASSERT_FALSE(one.refused) << one.message;
      EXPECT_TRUE(robust::well_formed(one, im.X, im.Y, tn.second));
      for (unsigned threads : {2u, 3u, 8u}) {
        EXPECT_TRUE(robust::same_detection(detect_with(threads, im, tn.second, true), one)) << threads << " threads";
        EXPECT_TRUE(robust::same_detection(detect_with(threads, im, tn.second, true, false), one))
            << threads << " threads, seeds on one";
      }
      EXPECT_TRUE(robust::same_detection(detect_with(5, im, tn.second, false), detect_with(1, im, tn.second, false)));
    }
}

TEST(ThreadCount, SmallImagesWithThreadsForFewSeeds) {
  // every thread takes seeds however few there are, so that ranges hold
  // a handful of seeds and speculations meet each other all the time
  lsdcore::set_min_seeds_per_thread(1);
  const std::vector<image> images = {load_pgm("conformance/images/square-noise.pgm"),
                                     load_pgm("conformance/images/bands-3.pgm"), noise(70, 50), ramp(60, 45)};
  for (const image &im : images)
    for (const tuning &t : {robust::lsd_values(), robust::gateway_values(1.0)}) {
      SCOPED_TRACE(im.name + " quant " + std::to_string(t.quant));
      const robust::outcome one = detect_with(1, im, t, true);
      for (unsigned threads : {2u, 4u, 9u}) {
        EXPECT_TRUE(robust::same_detection(detect_with(threads, im, t, true), one)) << threads << " threads";
        EXPECT_TRUE(robust::same_detection(detect_with(threads, im, t, true, false), one))
            << threads << " threads, seeds on one";
      }
    }
  lsdcore::set_min_seeds_per_thread(2048);
}

TEST(ThreadCount, SubSamplingOnAnyCountIsTheOneThreadImage) {
  // at scale 0.64 a band of 64 output rows that starts where a thread's
  // share does, not at a multiple of 64, can read one input row more than
  // the bands at multiples of 64
  for (unsigned side : {1000u, 2000u}) {
    const image im = noise(static_cast<int>(side), static_cast<int>(side));
    lsdcore::image_double_s in{const_cast<double *>(im.px.data()), side, side};
    std::vector<double> one;
    for (unsigned threads : {1u, 2u, 3u, 7u, 15u}) {
      thread_setting setting(threads, false);
      lsdcore::image_double out = lsdcore::gaussian_sampler(&in, 0.64, 0.6);
      const std::vector<double> got(out->data, out->data + static_cast<size_t>(out->xsize) * out->ysize);
      lsdcore::free_image_double(out);
      if (threads == 1) one = got;
      else
        EXPECT_TRUE(std::memcmp(got.data(), one.data(), got.size() * sizeof(double)) == 0)
            << side << " x " << side << ", " << threads << " threads";
    }
  }
  // and a detection, whose gradient pass samples its rows by bands itself
  tuning t = robust::lsd_values();
  t.scale = 0.64;
  for (int side : {1000, 2000}) {
    const image im = noise(side, side);
    const robust::outcome one = detect_with(1, im, t, true);
    ASSERT_FALSE(one.refused) << one.message;
    for (unsigned threads : {3u, 7u, 15u})
      EXPECT_TRUE(robust::same_detection(detect_with(threads, im, t, true, false), one))
          << side << " x " << side << ", " << threads << " threads";
  }
}

TEST(ThreadCount, AStageErrorIsTheSingleThreadOne) {
  // the narrowest tolerance leaves one-pixel regions, which the rectangle
  // fit refuses: the first such seed stops the detection whatever the count
  tuning single_pixels = robust::gateway_values(1.0);
  single_pixels.ang_th = 1e-10;
  const image im = noise(300, 200);
  for (unsigned threads : {1u, 2u, 6u})
    for (bool seeds : {true, false}) {
      const robust::outcome o = detect_with(threads, im, single_pixels, true, seeds);
      EXPECT_TRUE(o.refused) << threads << " threads";
      EXPECT_EQ(o.message, "region2rect: region size <= 1.") << threads << " threads";
    }
}

}  // namespace
