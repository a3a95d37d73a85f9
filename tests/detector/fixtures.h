// Loading of the detector's test images and expected records.
#ifndef TESTS_DETECTOR_FIXTURES_H
#define TESTS_DETECTOR_FIXTURES_H

#include <string>
#include <vector>

namespace fixtures {

struct image {
  int X = 0, Y = 0;          // pixels along x (first index) and y
  std::vector<double> data;  // pixel (x, y) at data[x + y * X]
};

// 8-bit binary PGM: X is the width, Y the height (raster order).
image load_pgm(const std::string &path);
// ASCII matrix, one line per row: X is the number of rows, the element in
// row x and column y is pixel (x, y).
image load_mat_txt(const std::string &path);
image load_any(const std::string &path);

struct params {
  double scale, sigma_scale, quant, ang_th, log_eps, density_th;
  int n_bins;
};

// Directory of the bundled fixtures (set by the build).
std::string data_dir();
std::vector<std::vector<double>> load_records(const std::string &path);
std::vector<std::pair<std::string, std::string>> load_cases();  // image, paramset
params load_paramset(const std::string &name);
// True when this machine's libm takes the FMA variants for the
// transcendental functions (the expected records are made with those).
bool libm_uses_fma();
// Expected records of a case, from expected-nofma/ where that applies.
std::string expected_path(const std::string &image, const std::string &paramset);
std::string basename(const std::string &path);

}  // namespace fixtures

#endif
