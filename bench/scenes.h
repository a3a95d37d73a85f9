// Benchmark images: real photographs scaled to a given size, and
// synthetic scenes of straight edges.  Every image is made the same way on
// every run (no clock, no global random state), so timings and the result
// digests of check_results refer to the same pixels.
#ifndef BENCH_SCENES_H
#define BENCH_SCENES_H

#include <cstdint>
#include <string>
#include <vector>

namespace scenes {

struct image {
  int X = 0, Y = 0;          // pixels along x (first index) and y
  std::vector<double> data;  // pixel (x, y) at data[x + y * X]
};

// 8-bit binary PGM, raster order = x + y * X.
image load_pgm(const std::string &path);

// Bilinear resampling to X x Y, rounded to whole grey levels as an 8-bit
// photograph would store them.
image resize(const image &in, int X, int Y);

// X x Y scene of rotated rectangles and triangles on a shaded background
// with mild noise; the number of shapes grows with the area so that the
// density of edges is the same at every size.
image synthetic(int X, int Y, std::uint64_t seed = 1);

// The benchmark scene `name` at X x Y: "camera" or "pier" (the bundled
// photographs, resized) or "synthetic".
image make(const std::string &name, int X, int Y);

// Directory of the bundled photographs (set by the build).
std::string image_dir();

// FNV-1a 64-bit digest of the bytes of n doubles, for comparing results.
std::uint64_t fnv1a(const double *v, std::size_t n, std::uint64_t h = 1469598103934665603ULL);
std::uint64_t fnv1a_int(const int *v, std::size_t n, std::uint64_t h = 1469598103934665603ULL);

}  // namespace scenes

#endif
