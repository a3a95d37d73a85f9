// make_test_jpeg IN.pgm|IN.ppm OUT.jpg [QUALITY [progressive|arithmetic|scans]]
// Encodes an 8-bit binary PGM (grey JPEG) or PPM (colour JPEG) with libjpeg,
// so that the end-to-end tests can make JPEG inputs without a binary fixture;
// "progressive" writes the image in several scans, "arithmetic" codes it
// with arithmetic coding instead of Huffman codes, and "scans" writes a
// colour image sequentially with a scan for each component.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_test_jpeg IN.pgm|IN.ppm OUT.jpg [QUALITY [progressive|arithmetic|scans]]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  std::istringstream header(data);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  header >> magic >> w >> h >> maxval;
  if ((magic != "P5" && magic != "P6") || w <= 0 || h <= 0 || maxval != 255) {
    std::fprintf(stderr, "make_test_jpeg: %s: not an 8-bit binary PGM/PPM\n", argv[1]);
    return 1;
  }
  const int comps = magic == "P6" ? 3 : 1;
  const size_t start = size_t(header.tellg()) + 1;
  if (data.size() < start + size_t(w) * h * comps) {
    std::fprintf(stderr, "make_test_jpeg: %s: short raster\n", argv[1]);
    return 1;
  }
  std::FILE *out = std::fopen(argv[2], "wb");
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = w;
  c.image_height = h;
  c.input_components = comps;
  c.in_color_space = comps == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, argc > 3 ? std::atoi(argv[3]) : 90, TRUE);
  if (argc > 4 && std::string(argv[4]) == "progressive")
    jpeg_simple_progression(&c);
  if (argc > 4 && std::string(argv[4]) == "arithmetic")
    c.arith_code = TRUE;
  jpeg_scan_info scans[3];
  if (argc > 4 && std::string(argv[4]) == "scans") {
    for (int i = 0; i < comps; i++) {
      scans[i].comps_in_scan = 1;
      scans[i].component_index[0] = i;
      scans[i].Ss = 0;
      scans[i].Se = DCTSIZE2 - 1;
      scans[i].Ah = scans[i].Al = 0;
    }
    c.scan_info = scans;
    c.num_scans = comps;
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(&data[start + size_t(c.next_scanline) * w * comps]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(out) == 0 ? 0 : 1;
}
