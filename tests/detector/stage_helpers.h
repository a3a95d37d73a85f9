// Small helpers shared by the unit tests of the detector's stages: owners
// that release the library's objects even when an expectation fails, and a
// way to read the message of a failure.
#ifndef TESTS_DETECTOR_STAGE_HELPERS_H
#define TESTS_DETECTOR_STAGE_HELPERS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lsd_detail.h"

namespace helpers {

// The message of the lsd_error that f throws, or a marker when it throws
// nothing (so that a missing failure shows up in the comparison).
template <class F> std::string error_of(F &&f) {
  try {
    f();
  } catch (const lsdcore::lsd_error &e) {
    return e.what();
  }
  return "<no error>";
}

inline uint64_t bits(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

struct free_double {
  void operator()(lsdcore::image_double_s *i) const { lsdcore::free_image_double(i); }
};
struct free_char {
  void operator()(lsdcore::image_char_s *i) const { lsdcore::free_image_char(i); }
};
struct free_ntuple {
  void operator()(lsdcore::ntuple_list_s *l) const { lsdcore::free_ntuple_list(l); }
};
using image_double_ptr = std::unique_ptr<lsdcore::image_double_s, free_double>;
using image_char_ptr = std::unique_ptr<lsdcore::image_char_s, free_char>;
using ntuple_ptr = std::unique_ptr<lsdcore::ntuple_list_s, free_ntuple>;

// A new double image with every pixel set to `fill`.
inline image_double_ptr filled(unsigned int xsize, unsigned int ysize, double fill) {
  image_double_ptr im(lsdcore::new_image_double(xsize, ysize));
  for (unsigned int i = 0; i < xsize * ysize; i++) im->data[i] = fill;
  return im;
}

inline double &at(lsdcore::image_double im, int x, int y) {
  return im->data[static_cast<size_t>(x) + static_cast<size_t>(y) * im->xsize];
}
inline unsigned char &at(lsdcore::image_char im, int x, int y) {
  return im->data[static_cast<size_t>(x) + static_cast<size_t>(y) * im->xsize];
}

using xy = std::pair<int, int>;

inline std::vector<xy> points(const lsdcore::point *reg, int n) {
  std::vector<xy> out;
  for (int i = 0; i < n; i++) out.emplace_back(reg[i].x, reg[i].y);
  return out;
}

// Deterministic pseudo-random pixel values in [0, 255).
inline std::vector<double> noise(size_t n, uint32_t seed) {
  std::vector<double> v(n);
  for (auto &d : v) {
    seed = seed * 1664525u + 1013904223u;
    d = static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) * 255.0;
  }
  return v;
}

}  // namespace helpers

#endif
