/*
 * Puts a switchable layer between the program and its maths functions. A wrapped call enters
 * hooked(), which by the current mode passes it to the library, also keeps the result, or answers
 * from a table keyed by function and argument bits. Recording goes through set_mode, recorded and
 * save; substituting through load, use_table and set_mode. record_lock guards the recorded calls,
 * but the substitute table has no lock, so use_table must not run while other threads make calls
 * in substitute mode.
 */
#include "libm_table.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

extern "C" {
// With the linker's --wrap, __real_sin names the library's sin while a plain call to sin lands in
// __wrap_sin. call_library must use these names, or its calls would come back to the hooks without
// end.
double __real_atan2(double, double);
double __real_sin(double);
double __real_cos(double);
double __real_exp(double);
double __real_log(double);
double __real_log10(double);
double __real_pow(double, double);
double __real_sinh(double);
}

namespace libm_table {

namespace {

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// Arguments are compared by bit pattern, so 0.0 and -0.0 are separate calls and a NaN finds its
// own entry, which a comparison of doubles would not allow.
struct key {
  function f;
  std::uint64_t a, b;
  bool operator==(const key &o) const { return f == o.f && a == o.a && b == o.b; }
};
struct key_hash {
  size_t operator()(const key &k) const {
    // a and b enter the hash differently: a plain xor of the two would cancel for pow(x, x)
    // whatever x is.
    std::uint64_t h = k.a * 0x9E3779B97F4A7C15ull ^ (k.b + 0x632BE59BD9B4E019ull + (k.a << 6)) ^ k.f;
    h ^= h >> 29;
    return static_cast<size_t>(h * 0xBF58476D1CE4E5B9ull);
  }
};

std::atomic<mode> current{mode::pass};
std::mutex record_lock;
std::unordered_map<key, double, key_hash> record_map;
std::unordered_map<key, double, key_hash> table;
std::atomic<std::uint64_t> hits{0}, misses{0};

double hooked(function f, double a, double b) {
  switch (current.load(std::memory_order_relaxed)) {
  case mode::pass: return call_library(f, a, b);
  case mode::record: {
    const double r = call_library(f, a, b);
    std::lock_guard<std::mutex> g(record_lock);
    // emplace leaves an entry that is already there, so a repeated call is kept once. The library
    // runs before the lock is taken, so threads wait only for the map.
    record_map.emplace(key{f, bits(a), bits(b)}, r);
    return r;
  }
  case mode::substitute: {
    auto it = table.find(key{f, bits(a), bits(b)});
    if (it == table.end()) {
      misses++;
      return call_library(f, a, b);
    }
    hits++;
    return it->second;
  }
  }
  return call_library(f, a, b);
}

}  // namespace

const char *name(function f) {
  // Indexed by the enumerators of function, so both must keep the same order.
  static const char *const names[FUNCTION_COUNT] = {"atan2", "sin", "cos", "exp", "log", "log10", "pow", "sinh"};
  return f < FUNCTION_COUNT ? names[f] : "?";
}

double call_library(function f, double a, double b) {
  switch (f) {
  case ATAN2: return __real_atan2(a, b);
  case SIN: return __real_sin(a);
  case COS: return __real_cos(a);
  case EXP: return __real_exp(a);
  case LOG: return __real_log(a);
  case LOG10: return __real_log10(a);
  case POW: return __real_pow(a, b);
  case SINH: return __real_sinh(a);
  default: throw std::logic_error("libm_table: unknown function");
  }
}

void set_mode(mode m) { current = m; }

std::vector<entry> recorded() {
  std::lock_guard<std::mutex> g(record_lock);
  std::vector<entry> out;
  out.reserve(record_map.size());
  for (const auto &[k, r] : record_map) {
    double a, b;
    std::memcpy(&a, &k.a, sizeof a);
    std::memcpy(&b, &k.b, sizeof b);
    out.push_back({k.f, a, b, r});
  }
  return out;
}

void save(const std::string &path, const std::vector<entry> &entries) {
  std::ofstream f(path, std::ios::binary);
  f.write("LIBMTAB1", 8);
  const std::uint64_t n = entries.size();
  f.write(reinterpret_cast<const char *>(&n), sizeof n);
  for (const entry &e : entries) {
    // The function takes one byte of an eight-byte field, which makes an entry 32 bytes. Numbers
    // are written in the machine's own byte order.
    const unsigned char fn[8] = {e.f, 0, 0, 0, 0, 0, 0, 0};
    f.write(reinterpret_cast<const char *>(fn), 8);
    f.write(reinterpret_cast<const char *>(&e.a), 8);
    f.write(reinterpret_cast<const char *>(&e.b), 8);
    f.write(reinterpret_cast<const char *>(&e.result), 8);
  }
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<entry> load(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  char magic[8];
  std::uint64_t n = 0;
  f.read(magic, 8);
  f.read(reinterpret_cast<char *>(&n), sizeof n);
  if (!f || std::memcmp(magic, "LIBMTAB1", 8) != 0) throw std::runtime_error("not a maths table: " + path);
  std::vector<entry> out(n);
  for (entry &e : out) {
    unsigned char fn[8];
    f.read(reinterpret_cast<char *>(fn), 8);
    f.read(reinterpret_cast<char *>(&e.a), 8);
    f.read(reinterpret_cast<char *>(&e.b), 8);
    f.read(reinterpret_cast<char *>(&e.result), 8);
    if (fn[0] >= FUNCTION_COUNT) throw std::runtime_error("bad function in " + path);
    e.f = static_cast<function>(fn[0]);
  }
  if (!f) throw std::runtime_error("truncated " + path);
  return out;
}

void use_table(const std::vector<entry> &entries) {
  table.clear();
  table.reserve(entries.size());
  for (const entry &e : entries) table.emplace(key{e.f, bits(e.a), bits(e.b)}, e.result);
  hits = 0;
  misses = 0;
}

std::uint64_t substituted() { return hits; }
std::uint64_t missed() { return misses; }

std::uint64_t ulp_distance(double x, double y) {
  if (std::isnan(x) && std::isnan(y)) return 0;
  // Equal values of opposite sign are 0.0 and -0.0, at distance 0. Other opposite signs, or a
  // single NaN, give the largest value.
  if (std::isnan(x) || std::isnan(y) || std::signbit(x) != std::signbit(y)) return x == y ? 0 : UINT64_MAX;
  // Within one sign the bit patterns of doubles rise with their magnitude, so the difference
  // counts the steps between them: 1.0 and the next double above it are 1 apart.
  const std::uint64_t a = bits(x), b = bits(y);
  return a > b ? a - b : b - a;
}

}  // namespace libm_table

using libm_table::hooked;

extern "C" {
double __wrap_atan2(double y, double x) { return hooked(libm_table::ATAN2, y, x); }
// The unused second argument is fixed at 0.0, so that one x gives one key.
double __wrap_sin(double x) { return hooked(libm_table::SIN, x, 0.0); }
double __wrap_cos(double x) { return hooked(libm_table::COS, x, 0.0); }
double __wrap_exp(double x) { return hooked(libm_table::EXP, x, 0.0); }
double __wrap_log(double x) { return hooked(libm_table::LOG, x, 0.0); }
double __wrap_log10(double x) { return hooked(libm_table::LOG10, x, 0.0); }
double __wrap_pow(double x, double y) { return hooked(libm_table::POW, x, y); }
double __wrap_sinh(double x) { return hooked(libm_table::SINH, x, 0.0); }
// The compiler joins sin(x) and cos(x) of one x into sincos(x) where the
// library has it; the table keeps the two results apart.
void __wrap_sincos(double x, double *s, double *c) {
  *s = hooked(libm_table::SIN, x, 0.0);
  *c = hooked(libm_table::COS, x, 0.0);
}
}
