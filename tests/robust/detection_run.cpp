/*
 * Wraps one detector call so that tests can judge its result as plain data. detect copies the
 * pixels, makes the call, turns exceptions into fields of an outcome and frees the returned
 * buffers, so nothing needs releasing afterwards. well_formed then checks one outcome against the
 * tuning that produced it, and same_detection compares two. Beside these stand a PGM reader and a
 * scoped change of an environment variable.
 */
#include "detection_run.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include "lsd_detail.h"

namespace robust {

namespace {

// Comparing bit patterns lets a NaN equal itself and tells -0.0 from 0.0, neither of which ==
// does.
std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The size of the image the detector analyses.
int analysed(int side, double scale) {
  // Rounds up: a side of 64 at scale 0.8 gives 51.2, so 52, and a minute scale still leaves one
  // pixel.
  return scale == 1.0 ? side : static_cast<int>(std::ceil(side * scale));
}

}  // namespace

outcome detect(const std::vector<double> &img, int X, int Y, const tuning &t, bool labels) {
  outcome o;
  std::vector<double> pixels = img;
  int *reg = nullptr;
  double *values = nullptr;
  const auto start = std::chrono::steady_clock::now();
  try {
    // An empty vector is passed as an explicit null, since data() need not return null for one.
    values = lsdcore::line_segment_detection(&o.n, pixels.empty() ? nullptr : pixels.data(), X, Y, t.scale,
                                             t.sigma_scale, t.quant, t.ang_th, t.log_eps, t.density_th, t.n_bins,
                                             labels ? &reg : nullptr, labels ? &o.reg_x : nullptr,
                                             labels ? &o.reg_y : nullptr);
  } catch (const lsdcore::lsd_error &e) {
    o.refused = true;
    o.message = e.what();
  } catch (const std::exception &e) {
    // The test fails here, but the outcome is also marked refused, with an empty message, so that
    // well_formed rejects it too.
    ADD_FAILURE() << "escaped as another exception: " << e.what();
    o.refused = true;
  }
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (size_t i = 0; i < img.size(); i++)
    if (bits(img[i]) != bits(pixels[i])) {
      ADD_FAILURE() << "the detector wrote to the input image at " << i;
      break;
    }
  if (values) {
    // The clamp keeps a negative count from becoming a huge size; o.n itself stays negative for
    // well_formed to report. Three records copy 21 doubles.
    o.records.assign(values, values + 7 * static_cast<size_t>(o.n > 0 ? o.n : 0));
    std::free(values);
  }
  if (reg) {
    o.labels.assign(reg, reg + static_cast<size_t>(o.reg_x) * static_cast<size_t>(o.reg_y));
    std::free(reg);
  }
  return o;
}

::testing::AssertionResult well_formed(const outcome &o, int X, int Y, const tuning &t) {
  // Must precede the calls to analysed: a refused scale may be NaN or 1e300, whose conversion to
  // int is undefined.
  if (o.refused) return ::testing::AssertionFailure() << "refused: " << o.message;
  if (o.n < 0) return ::testing::AssertionFailure() << "record count " << o.n;
  const int ax = analysed(X, t.scale), ay = analysed(Y, t.scale);
  const double s = t.scale == 1.0 ? 1.0 : t.scale;
  for (int i = 0; i < o.n; i++) {
    const double *r = &o.records[7 * static_cast<size_t>(i)];
    for (int k = 0; k < 7; k++)
      if (!std::isfinite(r[k])) return ::testing::AssertionFailure() << "record " << i << " field " << k << " is " << r[k];
    const double width = r[4] * s; /* in analysed pixels */
    // The tiny slack absorbs rounding in the scaling, which could put a width of exactly half a
    // pixel just below the limit.
    if (!(width >= 0.5 * (1.0 - 1e-12)))
      return ::testing::AssertionFailure() << "record " << i << " width " << r[4];
    const double margin = width + 2.0;
    for (int k = 0; k < 4; k++) {
      // Maps the coordinate to analysed pixels, with pixel centres at whole numbers. At scale 0.8
      // and X = 64, x = 64 becomes 50.7; a record 2.5 wide has margin 4, so -4 to 55 is accepted.
      const double v = r[k] * s - 0.5;
      const int side = k % 2 == 0 ? ax : ay;
      if (!(v >= -margin && v <= side - 1 + margin))
        return ::testing::AssertionFailure() << "record " << i << " end point field " << k << " = " << r[k]
                                             << " is off an image of " << ax << " x " << ay;
    }
    if (!(r[5] > 0.0 && r[5] < 1.0)) return ::testing::AssertionFailure() << "record " << i << " p " << r[5];
    // With a NaN log_eps this fails for every record, so only an empty result passes.
    if (!(r[6] > t.log_eps))
      return ::testing::AssertionFailure() << "record " << i << " log_nfa " << r[6] << " not above " << t.log_eps;
  }
  // Skipped when no label image was requested, as both sizes then stay 0.
  if (!o.labels.empty() || o.reg_x || o.reg_y) {
    if (o.reg_x != ax || o.reg_y != ay)
      return ::testing::AssertionFailure() << "label image " << o.reg_x << " x " << o.reg_y << ", analysed " << ax
                                           << " x " << ay;
    // Slot 0 counts the pixels labelled 0, which belong to no record, hence n + 1 slots and a
    // final loop starting at 1.
    std::vector<int> owned(static_cast<size_t>(o.n) + 1, 0);
    for (int v : o.labels) {
      if (v < 0 || v > o.n) return ::testing::AssertionFailure() << "label " << v << " with " << o.n << " records";
      owned[static_cast<size_t>(v)]++;
    }
    for (int k = 1; k <= o.n; k++)
      if (owned[static_cast<size_t>(k)] == 0) return ::testing::AssertionFailure() << "record " << k << " has no pixel";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_detection(const outcome &a, const outcome &b) {
  if (a.refused != b.refused || a.message != b.message)
    return ::testing::AssertionFailure() << "outcomes differ: '" << a.message << "' and '" << b.message << "'";
  if (a.n != b.n) return ::testing::AssertionFailure() << a.n << " and " << b.n << " records";
  // Equal counts, checked above, give both vectors from detect the same length, so b is not
  // indexed past its end.
  for (size_t i = 0; i < a.records.size(); i++)
    if (bits(a.records[i]) != bits(b.records[i]))
      return ::testing::AssertionFailure() << "record " << i / 7 << " field " << i % 7 << ": " << a.records[i]
                                           << " and " << b.records[i];
  if (a.reg_x != b.reg_x || a.reg_y != b.reg_y || a.labels != b.labels)
    return ::testing::AssertionFailure() << "label images differ";
  return ::testing::AssertionSuccess();
}

image load_pgm(const std::string &path, const std::string &name) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  image im;
  im.name = name;
  f >> magic >> im.X >> im.Y >> maxval;
  // Drops the one whitespace byte after maxval, which >> leaves unread; otherwise the raster would
  // be shifted by a byte.
  f.get();
  std::vector<unsigned char> raw(static_cast<size_t>(im.X) * im.Y);
  f.read(reinterpret_cast<char *>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (!f || magic != "P5" || maxval != 255) ADD_FAILURE() << "cannot read " << path;
  im.px.assign(raw.begin(), raw.end());
  return im;
}

namespace {

void set_env(const char *name, const char *value) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so null and "" act alike here.
  _putenv_s(name, value ? value : "");
#else
  if (value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

}  // namespace

env_setting::env_setting(const char *name, const char *value) : name_(name), had_(std::getenv(name) != nullptr) {
  // Copied before set_env runs, because changing the environment may invalidate the pointer getenv
  // returned.
  if (had_) old_ = std::getenv(name);
  set_env(name, value);
}

// had_ separates a variable that was unset from one that was set but empty. Objects for the same
// name must end in reverse order of creation, as nested scopes do, to restore the first value.
env_setting::~env_setting() { set_env(name_.c_str(), had_ ? old_.c_str() : nullptr); }

}  // namespace robust
