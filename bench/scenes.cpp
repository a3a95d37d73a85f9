/*
 * Produces the benchmark images, either by loading a photograph and resampling it or by drawing
 * random shapes, and computes digests for comparing results. make selects the path by scene name.
 * Both paths end in whole grey levels from 0 to 255 stored as doubles. The synthetic path takes
 * its randomness from one generator with an explicit seed, so the order of the draws is part of
 * the image: adding or moving one changes the pixels and any digest based on them.
 */
#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace scenes {

std::string image_dir() { return LSD_BENCH_IMAGE_DIR; }

image load_pgm(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string magic;
  int w, h, maxval;
  f >> magic >> w >> h >> maxval;
  if (magic != "P5" || maxval != 255) throw std::runtime_error("not an 8-bit P5 PGM: " + path);
  // Skips the single whitespace byte after the header, which the formatted reads leave behind;
  // without this the raster would be shifted by one byte.
  f.get();
  std::vector<unsigned char> raw(static_cast<size_t>(w) * h);
  f.read(reinterpret_cast<char *>(raw.data()), static_cast<std::streamsize>(raw.size()));
  // A short read sets the fail state, so a file with too few pixels ends here.
  if (!f) throw std::runtime_error("truncated " + path);
  image im;
  im.X = w;
  im.Y = h;
  im.data.assign(raw.begin(), raw.end());
  return im;
}

image resize(const image &in, int X, int Y) {
  image out;
  out.X = X;
  out.Y = Y;
  out.data.resize(static_cast<size_t>(X) * Y);
  const double sx = static_cast<double>(in.X) / X, sy = static_cast<double>(in.Y) / Y;
  for (int y = 0; y < Y; y++) {
    // Maps pixel centres rather than corners. Doubling 512 to 1024 gives a step of 0.5: output row
    // 1 falls at 0.25, and row 0 at -0.25, which is clamped to 0.
    double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, in.Y - 1.0);
    int y0 = static_cast<int>(fy);
    // On the last row both indices are the same, so the blend stays inside the image.
    int y1 = std::min(y0 + 1, in.Y - 1);
    double wy = fy - y0;
    for (int x = 0; x < X; x++) {
      double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, in.X - 1.0);
      int x0 = static_cast<int>(fx);
      int x1 = std::min(x0 + 1, in.X - 1);
      double wx = fx - x0;
      const double *r0 = &in.data[static_cast<size_t>(y0) * in.X];
      const double *r1 = &in.data[static_cast<size_t>(y1) * in.X];
      double top = r0[x0] * (1.0 - wx) + r0[x1] * wx;
      double bot = r1[x0] * (1.0 - wx) + r1[x1] * wx;
      out.data[static_cast<size_t>(y) * X + x] = std::round(top * (1.0 - wy) + bot * wy);
    }
  }
  return out;
}

namespace {

// splitmix64: a small, fixed generator
struct rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
  // result is at least 0 and below 1.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
};

// Fills the convex polygon (vertices in order) with grey level g.
void fill_convex(image &im, const double *px, const double *py, int n, double g) {
  double x0 = px[0], x1 = px[0], y0 = py[0], y1 = py[0];
  for (int i = 1; i < n; i++) {
    x0 = std::min(x0, px[i]);
    x1 = std::max(x1, px[i]);
    y0 = std::min(y0, py[i]);
    y1 = std::max(y1, py[i]);
  }
  // The bounding box is clipped to the image; a shape wholly outside leaves an empty range and
  // draws nothing.
  int xa = std::max(0, static_cast<int>(std::floor(x0))), xb = std::min(im.X - 1, static_cast<int>(std::ceil(x1)));
  int ya = std::max(0, static_cast<int>(std::floor(y0))), yb = std::min(im.Y - 1, static_cast<int>(std::ceil(y1)));
  // orientation of the polygon
  double area = 0;
  for (int i = 0; i < n; i++) area += px[i] * py[(i + 1) % n] - px[(i + 1) % n] * py[i];
  // The sign of the area makes the test below work for either vertex order.
  const double s = area >= 0 ? 1.0 : -1.0;
  for (int y = ya; y <= yb; y++)
    for (int x = xa; x <= xb; x++) {
      bool inside = true;
      for (int i = 0; i < n && inside; i++) {
        int j = (i + 1) % n;
        double c = (px[j] - px[i]) * (y - py[i]) - (py[j] - py[i]) * (x - px[i]);
        // Zero counts as inside, so pixels exactly on an edge are filled.
        inside = s * c >= 0;
      }
      if (inside) im.data[static_cast<size_t>(y) * im.X + x] = g;
    }
}

}  // namespace

image synthetic(int X, int Y, std::uint64_t seed) {
  image im;
  im.X = X;
  im.Y = Y;
  im.data.resize(static_cast<size_t>(X) * Y);
  rng r{seed};
  for (int y = 0; y < Y; y++)
    for (int x = 0; x < X; x++)
      im.data[static_cast<size_t>(y) * X + x] = 60.0 + 80.0 * x / X + 40.0 * y / Y;

  // one shape per 48 x 48 pixels, of 8 to 120 pixels on a side
  const long shapes = std::max(1L, static_cast<long>(X) * Y / (48 * 48));
  // A 512 x 512 image gets 262144 / 2304 = 113 shapes. Later ones paint over earlier ones.
  for (long k = 0; k < shapes; k++) {
    double cx = r.uniform() * X, cy = r.uniform() * Y;
    double a = r.uniform() * 3.141592653589793;
    double g = 20.0 + 215.0 * r.uniform();
    double px[4], py[4];
    if (r.uniform() < 0.7) {
      double l = 8.0 + 112.0 * r.uniform(), w = 3.0 + 40.0 * r.uniform();
      double ux = std::cos(a), uy = std::sin(a);
      double cxs[4] = {-l, l, l, -l}, cys[4] = {-w, -w, w, w};
      for (int i = 0; i < 4; i++) {
        // The corners hold full side lengths, so the factor 0.5 centres the rectangle on (cx, cy)
        // before it is shifted there.
        px[i] = cx + 0.5 * (cxs[i] * ux - cys[i] * uy);
        py[i] = cy + 0.5 * (cxs[i] * uy + cys[i] * ux);
      }
      fill_convex(im, px, py, 4, g);
    } else {
      for (int i = 0; i < 3; i++) {
        // Corners sit 120 degrees apart with up to 0.3 radians of jitter each way, which keeps
        // them in order around the centre.
        double t = a + i * 2.0943951023931953 + 0.6 * (r.uniform() - 0.5);
        double rad = 6.0 + 50.0 * r.uniform();
        px[i] = cx + rad * std::cos(t);
        py[i] = cy + rad * std::sin(t);
      }
      fill_convex(im, px, py, 3, g);
    }
  }
  // mild noise, then whole grey levels
  for (auto &v : im.data) v = std::clamp(std::round(v + 6.0 * (r.uniform() - 0.5)), 0.0, 255.0);
  return im;
}

image make(const std::string &name, int X, int Y) {
  if (name == "synthetic") return synthetic(X, Y);
  if (name == "camera") return resize(load_pgm(image_dir() + "/camera.pgm"), X, Y);
  if (name == "pier") return resize(load_pgm(image_dir() + "/pier-fog.pgm"), X, Y);
  throw std::runtime_error("unknown scene " + name);
}

// Works on raw bytes, so even 0.0 and -0.0 give different digests. With n = 0 it returns h
// unchanged, and passing an earlier digest as h continues it.
std::uint64_t fnv1a(const double *v, std::size_t n, std::uint64_t h) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(v);
  for (std::size_t i = 0; i < n * sizeof(double); i++) {
    h ^= b[i];
    h *= 1099511628211ULL;
  }
  return h;
}

std::uint64_t fnv1a_int(const int *v, std::size_t n, std::uint64_t h) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(v);
  for (std::size_t i = 0; i < n * sizeof(int); i++) {
    h ^= b[i];
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace scenes
