/*
 * Turns files on disk into the images, expected records and parameters that detector tests compare
 * against. load_cases pairs an image path with a parameter set name: the path suits load_any, the
 * name load_paramset, and both together give expected_path the records file that load_records can
 * parse. A file that cannot be opened ends in an exception, except the case list, which then comes
 * back empty.
 */
#include "fixtures.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fixtures {

std::string data_dir() { return LSD_TEST_DATA_DIR; }

std::string basename(const std::string &path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

image load_pgm(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string magic;
  int w, h, maxval;
  f >> magic >> w >> h >> maxval;
  if (magic != "P5" || maxval != 255) throw std::runtime_error("not an 8-bit P5 PGM: " + path);
  // Extraction stops right after the maximum value, so the one whitespace byte that ends the
  // header must be consumed here or every pixel would shift by one.
  f.get();
  image im;
  im.X = w;
  im.Y = h;
  std::vector<unsigned char> raw(static_cast<size_t>(w) * h);
  f.read(reinterpret_cast<char *>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (!f) throw std::runtime_error("truncated " + path);
  im.data.assign(raw.begin(), raw.end());
  return im;
}

image load_mat_txt(const std::string &path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    // Tokens are parsed by strtod because it also accepts nan, inf and hexadecimal floats.
    std::string tok;
    while (ls >> tok) row.push_back(std::strtod(tok.c_str(), nullptr));
    if (!row.empty()) rows.push_back(row);
  }
  image im;
  im.X = static_cast<int>(rows.size());
  im.Y = static_cast<int>(rows.at(0).size());
  im.data.resize(static_cast<size_t>(im.X) * im.Y);
  // File rows run along x, so the matrix is transposed in memory: with 2 rows, row 1 column 2
  // lands at 1 + 2 * 2 = 5. The first row sets Y, and a shorter later row throws from at().
  for (int x = 0; x < im.X; x++)
    for (int y = 0; y < im.Y; y++) im.data[x + static_cast<size_t>(y) * im.X] = rows[x].at(y);
  return im;
}

image load_any(const std::string &path) {
  // The length test also keeps size() - 8 from wrapping around on short paths.
  if (path.size() > 8 && path.compare(path.size() - 8, 8, ".mat.txt") == 0) return load_mat_txt(path);
  return load_pgm(path);
}

std::vector<std::vector<double>> load_records(const std::string &path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::vector<std::vector<double>> out;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::vector<double> rec;
    std::string tok;
    while (ls >> tok) rec.push_back(std::strtod(tok.c_str(), nullptr));
    if (!rec.empty()) out.push_back(rec);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> load_cases() {
  std::ifstream f(data_dir() + "/conformance/cases.txt");
  std::vector<std::pair<std::string, std::string>> out;
  std::string img, ps;
  while (f >> img >> ps) out.emplace_back(data_dir() + "/conformance/" + img, ps);
  return out;
}

params load_paramset(const std::string &name) {
  std::ifstream f(data_dir() + "/conformance/paramsets.txt");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string n;
    params p;
    ls >> n >> p.scale >> p.sigma_scale >> p.quant >> p.ang_th >> p.log_eps >> p.density_th >> p.n_bins;
    if (n == name) return p;
  }
  throw std::runtime_error("no parameter set " + name);
}

bool libm_uses_fma() {
  // volatile forces the call to happen at run time; a constant folded by the compiler would say
  // nothing about this machine's libm. The comparison is exact because the variants differ only in
  // the last bits.
  volatile double a = -4.6091227186668533, b = 55.459563244923061;
  return std::atan2(a, b) == -0.082917257452490983;
}

std::string expected_path(const std::string &image, const std::string &paramset) {
  const std::string name = basename(image) + "__" + paramset + ".txt";
  if (!libm_uses_fma()) {
    // The alternative file is optional: opening it tests for its existence, and a case without one
    // uses the common records.
    std::string alt = data_dir() + "/conformance/expected-nofma/" + name;
    if (std::ifstream(alt)) return alt;
  }
  return data_dir() + "/conformance/expected/" + name;
}

}  // namespace fixtures
