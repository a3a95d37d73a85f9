/*
 * torvan.cpp - MATLAB / Octave gateway of the line segment detector.
 *
 *   segments = torvan(image)
 *   segments = torvan(image, scale)
 *   segments = torvan(image, scale, sigma_scale)
 *   [segments, labels] = torvan(...)
 *
 * The image is handed to the detector as it lies in memory: MATLAB stores
 * matrices column by column, so the detector's x runs down the rows and y
 * across the columns, and the centre of element (1, 1) is the point (0, 0).
 * A real double image is not copied; any other numeric or logical class is
 * converted to double first.
 *
 * Nothing here may end the host: every failure becomes a MATLAB error that
 * try/catch can catch, raised only after everything this call allocated
 * has been released (the error call does not return).
 */
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sys/sysinfo.h>
#endif

#include "mex.h"

#include "lsd_detail.h"

namespace {

enum { IN_IMAGE, IN_SCALE, IN_SIGMA_SCALE, IN_MAX };
enum { OUT_SEGMENTS, OUT_LABELS, OUT_MAX };

constexpr double DEFAULT_SCALE = 0.8;
constexpr double DEFAULT_SIGMA_SCALE = 0.6;

/* Tuning values that the gateway fixes. */
constexpr double QUANT = 0.0;
constexpr double ANG_TH = 22.5;
constexpr double LOG_EPS = 0.0;
constexpr double DENSITY_TH = 0.7;
constexpr int N_BINS = 1024;

/* Every error this module raises: identifier and message. */
enum error_kind {
  E_NARGIN,
  E_NARGOUT,
  E_IMAGE_TYPE,
  E_IMAGE_COMPLEX,
  E_IMAGE_SPARSE,
  E_IMAGE_DIMS,
  E_IMAGE_EMPTY,
  E_IMAGE_SIZE,
  E_SCALE,
  E_SIGMA_SCALE,
  E_MEMORY,
  E_DETECTOR,
  E_MACHINE,
};

struct error_entry {
  const char *id;
  const char *text;
};

const error_entry errors[] = {
    {"torvan:nargin", "Expected one to three inputs: torvan(image, scale, sigma_scale)."},
    {"torvan:nargout", "At most two outputs: [segments, labels] = torvan(...)."},
    {"torvan:invalidImage", "The image must be a numeric or logical matrix."},
    {"torvan:invalidImage", "The image must be real, not complex."},
    {"torvan:invalidImage", "The image must be a full matrix, not sparse."},
    {"torvan:invalidImage", "The image must be a 2-D matrix."},
    {"torvan:invalidImage", "The image must not be empty."},
    {"torvan:invalidImage", "The image has too many rows or columns."},
    {"torvan:invalidScale", "scale must be a real, finite, numeric scalar."},
    {"torvan:invalidSigmaScale", "sigma_scale must be a real, finite, numeric scalar."},
    {"torvan:outOfMemory", "LSD Error: not enough memory."},
    {"torvan:detectorError", "LSD Error: %s"},
    {"torvan:outOfMemory", "%s"},
};

/* The detector's message, kept outside any object that would have to be
 * destroyed, because raising the error does not return. */
char detector_message[512];

[[noreturn]] void fail(error_kind k) {
  if (k == E_DETECTOR || k == E_MACHINE)
    mexErrMsgIdAndTxt(errors[k].id, errors[k].text, detector_message);
  else
    mexErrMsgIdAndTxt(errors[k].id, "%s", errors[k].text);
  std::abort(); /* not reached: the host unwinds */
}

bool is_real_finite_scalar(const mxArray *a) {
  return (mxIsNumeric(a) || mxIsLogical(a)) && !mxIsComplex(a) && !mxIsSparse(a) &&
         mxGetNumberOfElements(a) == 1 && std::isfinite(mxGetScalar(a));
}

template <class T> void widen(const mxArray *a, std::vector<double> &out) {
  const T *p = static_cast<const T *>(mxGetData(a));
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<double>(p[i]);
}

/* The machine's memory and swap in bytes, or 0 where they are not known. */
double machine_memory() {
#if defined(_WIN32)
  MEMORYSTATUSEX s;
  s.dwLength = sizeof s;
  return GlobalMemoryStatusEx(&s) ? static_cast<double>(s.ullTotalPageFile) : 0.0;
#elif defined(__linux__)
  struct sysinfo s;
  if (sysinfo(&s) != 0) return 0.0;
  return (static_cast<double>(s.totalram) + static_cast<double>(s.totalswap)) * static_cast<double>(s.mem_unit);
#else
  return 0.0;
#endif
}

/* What the detector refuses before it allocates anything, in its order
 * and words, and then whether the detection could not fit in the machine
 * at all: the error to raise (its message set), or -1.  Both come before
 * the copy of an image that is not double, which could fail or fill the
 * memory first.  A detection writes at least the angles, the magnitudes
 * and the directions of every pixel of the analysed image, 20 bytes a
 * pixel, and that copy, 8 bytes a pixel.  The system grants blocks beyond
 * what it has and ends the host once they are filled, so such a call is
 * refused before anything is allocated. */
int refused_before_copy(const mxArray *image, double scale, double sigma_scale) {
  const double X = static_cast<double>(mxGetM(image)), Y = static_cast<double>(mxGetN(image));
  double analysed;
  try {
    analysed = static_cast<double>(lsdcore::analysed_pixels(static_cast<int>(mxGetM(image)),
                                                             static_cast<int>(mxGetN(image)), scale, sigma_scale,
                                                             QUANT, ANG_TH, DENSITY_TH, N_BINS));
  } catch (const lsdcore::lsd_error &e) {
    std::snprintf(detector_message, sizeof detector_message, "%s", e.what());
    return E_DETECTOR;
  }
  const double need = 20.0 * analysed + (mxIsDouble(image) ? 0.0 : 8.0 * X * Y);
  const double have = machine_memory();
  if (!(have > 0.0 && need > have)) return -1;
  std::snprintf(detector_message, sizeof detector_message,
                "not enough memory. The detection needs at least %.3g GB, more than the %.3g GB of "
                "memory and swap of this machine.",
                need / 1e9, have / 1e9);
  return E_MACHINE;
}

/* The pixels of a numeric or logical image of any class as doubles. */
bool to_double(const mxArray *a, std::vector<double> &out) {
  out.resize(mxGetNumberOfElements(a));
  switch (mxGetClassID(a)) {
  case mxSINGLE_CLASS: widen<float>(a, out); return true;
  case mxINT8_CLASS: widen<signed char>(a, out); return true;
  case mxUINT8_CLASS: widen<unsigned char>(a, out); return true;
  case mxINT16_CLASS: widen<short>(a, out); return true;
  case mxUINT16_CLASS: widen<unsigned short>(a, out); return true;
  case mxINT32_CLASS: widen<int>(a, out); return true;
  case mxUINT32_CLASS: widen<unsigned int>(a, out); return true;
  case mxINT64_CLASS: widen<long long>(a, out); return true;
  case mxUINT64_CLASS: widen<unsigned long long>(a, out); return true;
  case mxLOGICAL_CLASS: widen<mxLogical>(a, out); return true;
  default: return false;
  }
}

/* Runs the detection and fills the outputs; returns the error to raise,
 * or -1.  Everything it allocates is released before it returns. */
int detect(int nlhs, mxArray *plhs[], const mxArray *image, double scale, double sigma_scale) {
  try {
    std::vector<double> converted;
    double *img;
    if (mxIsDouble(image)) {
      img = mxGetPr(image);
    } else {
      if (!to_double(image, converted)) return E_IMAGE_TYPE;
      img = converted.data();
    }
    const int X = static_cast<int>(mxGetM(image));
    const int Y = static_cast<int>(mxGetN(image));

    int n = 0;
    int *labels = nullptr;
    int reg_x = 0, reg_y = 0;
    const bool want_labels = nlhs > OUT_LABELS;
    double *segs = lsdcore::line_segment_detection(&n, img, X, Y, scale, sigma_scale, QUANT, ANG_TH, LOG_EPS,
                                                   DENSITY_TH, N_BINS, want_labels ? &labels : nullptr,
                                                   want_labels ? &reg_x : nullptr,
                                                   want_labels ? &reg_y : nullptr);

    /* record i becomes column i + 1 of the 7 x n result */
    plhs[OUT_SEGMENTS] = mxCreateDoubleMatrix(7, static_cast<mwSize>(n), mxREAL);
    if (n > 0) std::memcpy(mxGetPr(plhs[OUT_SEGMENTS]), segs, static_cast<size_t>(n) * 7 * sizeof(double));
    std::free(segs);

    if (want_labels) {
      /* the label image keeps the analysed image's orientation: rows are x */
      plhs[OUT_LABELS] = mxCreateNumericMatrix(static_cast<mwSize>(reg_x), static_cast<mwSize>(reg_y),
                                               mxINT32_CLASS, mxREAL);
      std::memcpy(mxGetData(plhs[OUT_LABELS]), labels,
                  static_cast<size_t>(reg_x) * static_cast<size_t>(reg_y) * sizeof(int));
      std::free(labels);
    }
    return -1;
  } catch (const lsdcore::lsd_error &e) {
    /* the detector reports its own failed allocations this way */
    if (std::strncmp(e.what(), "not enough memory", 17) == 0) return E_MEMORY;
    std::strncpy(detector_message, e.what(), sizeof detector_message - 1);
    detector_message[sizeof detector_message - 1] = '\0';
    return E_DETECTOR;
  } catch (const std::bad_alloc &) {
    return E_MEMORY;
  }
}

} // namespace

/* The module's one exported symbol (everything else is hidden). */
#if defined(_WIN32)
#define TORVAN_EXPORT __declspec(dllexport)
#else
#define TORVAN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" TORVAN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  /* count, class, shape, then values */
  if (nrhs < 1 || nrhs > IN_MAX) fail(E_NARGIN);
  if (nlhs > OUT_MAX) fail(E_NARGOUT);

  const mxArray *image = prhs[IN_IMAGE];
  if (!mxIsNumeric(image) && !mxIsLogical(image)) fail(E_IMAGE_TYPE);
  if (mxIsComplex(image)) fail(E_IMAGE_COMPLEX);
  if (mxIsSparse(image)) fail(E_IMAGE_SPARSE);
  if (mxGetNumberOfDimensions(image) != 2) fail(E_IMAGE_DIMS);
  if (mxIsEmpty(image)) fail(E_IMAGE_EMPTY);
  if (mxGetM(image) > static_cast<size_t>(INT_MAX) || mxGetN(image) > static_cast<size_t>(INT_MAX))
    fail(E_IMAGE_SIZE);

  double scale = DEFAULT_SCALE, sigma_scale = DEFAULT_SIGMA_SCALE;
  if (nrhs > IN_SCALE) {
    if (!is_real_finite_scalar(prhs[IN_SCALE])) fail(E_SCALE);
    scale = mxGetScalar(prhs[IN_SCALE]);
  }
  if (nrhs > IN_SIGMA_SCALE) {
    if (!is_real_finite_scalar(prhs[IN_SIGMA_SCALE])) {
      /* the detector checks the value of scale before sigma_scale, so a
       * scale it refuses is reported first, in its words (any sigma_scale
       * does for that check) */
      if (!(scale > 0.0)) {
        const int refused = refused_before_copy(image, scale, 1.0);
        if (refused >= 0) fail(static_cast<error_kind>(refused));
      }
      fail(E_SIGMA_SCALE);
    }
    sigma_scale = mxGetScalar(prhs[IN_SIGMA_SCALE]);
  }

  const int refused = refused_before_copy(image, scale, sigma_scale);
  if (refused >= 0) fail(static_cast<error_kind>(refused));
  int err = detect(nlhs, plhs, image, scale, sigma_scale);
  if (err >= 0) fail(static_cast<error_kind>(err));
}
