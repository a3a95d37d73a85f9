// Writes the benchmark scenes as 8-bit PGM files (SCENE-SIZE.pgm), so that
// the Octave comparison runs on the very pixels the C++ benchmarks use.
//
//   write_scenes DIR [SIZE...]     (default sizes 512 1024 2048)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenes.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [SIZE...]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<int> sizes;
  for (int i = 2; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {512, 1024, 2048};
  for (const char *scene : {"camera", "pier", "synthetic"})
    for (int size : sizes) {
      scenes::image im = scenes::make(scene, size, size);
      const std::string path = dir + "/" + scene + "-" + std::to_string(size) + ".pgm";
      FILE *f = std::fopen(path.c_str(), "wb");
      if (!f) {
        std::perror(path.c_str());
        return 1;
      }
      std::fprintf(f, "P5\n%d %d\n255\n", im.X, im.Y);
      std::vector<unsigned char> raw(im.data.size());
      for (size_t i = 0; i < raw.size(); i++) {
        const double v = im.data[i];
        raw[i] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
      std::fwrite(raw.data(), 1, raw.size(), f);
      std::fclose(f);
      std::printf("%s\n", path.c_str());
    }
  return 0;
}
