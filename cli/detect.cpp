/*
 * detect.cpp - calling the detector library.
 */
#include "detect.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lsd_detail.h"

namespace cli {

namespace {
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
} // namespace

detection detect_segments(const grey_image &img, const detector_params &p,
                          bool want_labels, std::uint64_t max_pixels) {
  /* An enlarging --scale multiplies the working memory; it is held to the
   * same limit as the images themselves.  Values the detector refuses
   * (not positive) are left to its own message. */
  if (p.scale > 0.0 && p.scale != 1.0) {
    const double ax = std::ceil(double(img.width) * p.scale);
    const double ay = std::ceil(double(img.height) * p.scale);
    if (ax * ay > double(max_pixels)) {
      /* sides in full up to 15 digits, beyond that in three */
      auto side = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, v < 1e15 ? "%.0f" : "%.3g", v);
        return std::string(b);
      };
      char msg[256];
      if (std::isinf(ax) || std::isinf(ay))
        std::snprintf(msg, sizeof msg,
                      "--scale %g would analyse an image too large to "
                      "count, more than the limit of %llu pixels "
                      "(--max-pixels)",
                      p.scale, (unsigned long long)max_pixels);
      else
        std::snprintf(msg, sizeof msg,
                      "--scale %g would analyse an image of %s x %s pixels, "
                      "more than the limit of %llu pixels (--max-pixels)",
                      p.scale, side(ax).c_str(), side(ay).c_str(),
                      (unsigned long long)max_pixels);
      throw image_error(msg);
    }
  }
  int n = 0;
  int *reg = nullptr;
  int reg_x = 0, reg_y = 0;
  /* The detector only reads the pixels; its C signature is not const. */
  double *pixels = const_cast<double *>(img.pixels.data());
  std::unique_ptr<double, free_deleter> out(lsdcore::line_segment_detection(
      &n, pixels, img.width, img.height, p.scale, p.sigma_scale, p.quant,
      p.ang_th, p.log_eps, p.density_th, p.n_bins,
      want_labels ? &reg : nullptr, want_labels ? &reg_x : nullptr,
      want_labels ? &reg_y : nullptr));
  std::unique_ptr<int, free_deleter> labels(reg);

  detection d;
  d.count = n;
  d.records.assign(out.get(), out.get() + std::size_t(n) * record_fields);
  if (want_labels) {
    d.label_width = reg_x;
    d.label_height = reg_y;
    d.labels.assign(labels.get(),
                    labels.get() + std::size_t(reg_x) * std::size_t(reg_y));
  }
  return d;
}

} // namespace cli
