// Runs one detection through the throwing C++ entry and checks what a
// caller may rely on whatever the input: the records are well formed, the
// label image agrees with them, and the caller's pixels are left alone.
#ifndef TESTS_ROBUST_DETECTION_RUN_H
#define TESTS_ROBUST_DETECTION_RUN_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace robust {

struct tuning {
  double scale = 0.8, sigma_scale = 0.6, quant = 2.0, ang_th = 22.5, log_eps = 0.0, density_th = 0.7;
  int n_bins = 1024;
};

inline tuning lsd_values() { return tuning{}; }
inline tuning gateway_values(double scale) {
  tuning t;
  t.scale = scale;
  t.quant = 0.0;
  return t;
}

struct outcome {
  bool refused = false;
  std::string message;          // what() of the lsd_error when refused
  std::vector<double> records;  // 7 doubles a record
  int n = 0;
  std::vector<int> labels;
  int reg_x = 0, reg_y = 0;
  double seconds = 0.0;
};

// Detects on a copy of img with the label image requested; fails the
// current test if anything but lsd_error escapes or the pixels change.
outcome detect(const std::vector<double> &img, int X, int Y, const tuning &t, bool labels = true);

// The records and labels of a detection that was not refused: finite
// fields, 0 < p < 1, log_nfa > log_eps, widths of at least half a pixel,
// end points within a rectangle's width of the analysed image, labels in
// 0..n with every record owning at least one pixel.
::testing::AssertionResult well_formed(const outcome &o, int X, int Y, const tuning &t);

// Bit patterns of two detections are identical (records and labels).
::testing::AssertionResult same_detection(const outcome &a, const outcome &b);

// A test image: pixels in raster order, which is the detector's x + y * X.
struct image {
  std::string name;
  int X = 0, Y = 0;
  std::vector<double> px;
};

// An 8-bit binary PGM file; fails the current test if it cannot be read.
image load_pgm(const std::string &path, const std::string &name);

// An environment variable set to `value` (null: removed) for the object's
// lifetime; what was there before is put back.
class env_setting {
 public:
  env_setting(const char *name, const char *value);
  ~env_setting();
  env_setting(const env_setting &) = delete;
  env_setting &operator=(const env_setting &) = delete;

 private:
  std::string name_, old_;
  bool had_;
};

}  // namespace robust

#endif
