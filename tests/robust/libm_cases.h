// The conformance cases (tests/data/conformance) run through the C entry
// point, for the maths-library programs libm_trace and libm_portability.
#ifndef TESTS_ROBUST_LIBM_CASES_H
#define TESTS_ROBUST_LIBM_CASES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "lsd.h"

namespace libm_cases {

struct result {
  std::string name;
  bool same = true;       // records (and labels, where expected) bit for bit
  int first_record = -1;  // the first record that differs
  int got = 0, expected = 0;
};

// Runs every case and compares it with its expected records and, where the
// fixtures have one, its label image.
inline std::vector<result> run_all() {
  /* One thread: the table holds the calls of the sequential detection, and
   * the threads that process seeds speculatively make calls of their own
   * (on regions that are then dropped), in no fixed order. */
#ifdef _WIN32
  _putenv_s("LSD_THREADS", "1");
#else
  setenv("LSD_THREADS", "1", 1);
#endif
  std::vector<result> out;
  for (const auto &[path, set] : fixtures::load_cases()) {
    result r;
    r.name = fixtures::basename(path) + " " + set;
    fixtures::image im = fixtures::load_any(path);
    fixtures::params p = fixtures::load_paramset(set);
    const std::vector<std::vector<double>> want = fixtures::load_records(fixtures::expected_path(path, set));
    std::ifstream lf(fixtures::data_dir() + "/conformance/expected/" + fixtures::basename(path) + "__" + set +
                     ".labels.txt");
    int n = 0, *labels = nullptr, rx = 0, ry = 0;
    double *v = LineSegmentDetection(&n, im.data.data(), im.X, im.Y, p.scale, p.sigma_scale, p.quant, p.ang_th,
                                     p.log_eps, p.density_th, p.n_bins, lf ? &labels : nullptr, lf ? &rx : nullptr,
                                     lf ? &ry : nullptr);
    r.got = n;
    r.expected = static_cast<int>(want.size());
    for (int i = 0; i < n && i < r.expected && r.first_record < 0; i++)
      for (int k = 0; k < 7; k++)
        if (std::memcmp(&v[7 * i + k], &want[i][k], sizeof(double)) != 0) {
          r.first_record = i;
          break;
        }
    if (r.first_record < 0 && n != r.expected) r.first_record = n < r.expected ? n : r.expected;
    r.same = r.first_record < 0;
    if (lf) {
      int ex = 0, ey = 0;
      lf >> ex >> ey;
      if (ex != rx || ey != ry) r.same = false;
      for (int i = 0; r.same && i < ex * ey; i++) {
        int l = 0;
        lf >> l;
        if (labels[i] != l) r.same = false;
      }
    }
    std::free(v);
    std::free(labels);
    out.push_back(r);
  }
  return out;
}

}  // namespace libm_cases

#endif
