// Prints one digest line per benchmark case: the detections and the region
// label image of every scene, size and parameter set the benchmarks use,
// reduced to FNV-1a digests of their bytes.  With --expect FILE it compares
// against FILE instead and fails on any difference, so a faster detector can
// be checked to give the very same bits on images far larger than the
// conformance fixtures, with any number of threads (LSD_THREADS).
//
//   check_results [--expect FILE] [--max-size N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lsd.h"
#include "scenes.h"

namespace {

struct paramset {
  const char *name;
  double scale, sigma_scale, quant, ang_th, log_eps, density_th;
  int n_bins;
};

// lsd: the values of the lsd() entry point; torvan and torvan-s1: what the
// gateway passes for torvan(img, 0.8, 0.6) and torvan(img, 1.0, 0.6); odd
// and up: other scales, tolerances and bin counts; bins-1 and bins-70000:
// the fewest bins, and more than the driver's counting sort takes (512 x
// 512 only).
const paramset sets[] = {
    {"lsd", 0.8, 0.6, 2.0, 22.5, 0.0, 0.7, 1024},   {"torvan", 0.8, 0.6, 0.0, 22.5, 0.0, 0.7, 1024},
    {"torvan-s1", 1.0, 0.6, 0.0, 22.5, 0.0, 0.7, 1024}, {"odd", 0.5, 1.0, 2.0, 30.0, 1.0, 0.5, 256},
    {"up", 1.5, 0.6, 2.0, 22.5, 0.0, 0.7, 1024},      {"bins-1", 0.8, 0.6, 0.0, 22.5, 0.0, 0.7, 1},
    {"bins-70000", 0.8, 0.6, 0.0, 22.5, 0.0, 0.7, 70000},
};

}  // namespace

int main(int argc, char **argv) {
  std::string expect_file;
  int max_size = 2048;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--expect") && i + 1 < argc) expect_file = argv[++i];
    else if (!std::strcmp(argv[i], "--max-size") && i + 1 < argc) max_size = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--expect FILE] [--max-size N]\n", argv[0]);
      return 2;
    }
  }

  std::map<std::string, std::string> expected;
  if (!expect_file.empty()) {
    std::ifstream f(expect_file);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", expect_file.c_str());
      return 2;
    }
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string key, rest;
      ls >> key;
      std::getline(ls, rest);
      expected[key] = rest;
    }
  }

  int failures = 0, compared = 0;
  const char *scene_names[] = {"camera", "pier", "synthetic"};
  for (int size = 512; size <= max_size; size *= 2)
    for (const char *scene : scene_names) {
      scenes::image im = scenes::make(scene, size, size);
      for (const paramset &p : sets) {
        // "up" enlarges: keep it to the sizes where that stays cheap
        if (p.scale > 1.0 && size > 1024) continue;
        if (std::strncmp(p.name, "bins-", 5) == 0 && size > 512) continue;
        int n = 0, *labels = nullptr, rx = 0, ry = 0;
        double *out = LineSegmentDetection(&n, im.data.data(), im.X, im.Y, p.scale, p.sigma_scale, p.quant,
                                           p.ang_th, p.log_eps, p.density_th, p.n_bins, &labels, &rx, &ry);
        char key[128], value[256];
        std::snprintf(key, sizeof key, "%s-%d-%s", scene, size, p.name);
        std::snprintf(value, sizeof value, " n=%d records=%016llx labels=%dx%d:%016llx", n,
                      static_cast<unsigned long long>(scenes::fnv1a(out, static_cast<size_t>(n) * 7)), rx, ry,
                      static_cast<unsigned long long>(scenes::fnv1a_int(labels, static_cast<size_t>(rx) * ry)));
        std::free(out);
        std::free(labels);
        if (expect_file.empty()) {
          std::printf("%s%s\n", key, value);
        } else {
          auto it = expected.find(key);
          if (it == expected.end()) continue;
          ++compared;
          if (it->second != value) {
            ++failures;
            std::printf("DIFFERENT %s:%s, expected%s\n", key, value, it->second.c_str());
          }
        }
        std::fflush(stdout);
      }
    }
  if (!expect_file.empty()) {
    std::printf("%d cases compared, %d different\n", compared, failures);
    if (compared == 0) return 1;
  }
  return failures ? 1 : 0;
}
