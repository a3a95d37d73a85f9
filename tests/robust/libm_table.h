// The detector's results depend to the last bit on the platform's maths
// library (atan2, sin, cos, exp, log, log10, pow, sinh).  A table of every
// call a set of detections makes, with the result one library gave, lets
// another platform
//   - compare its own library with that one, function by function
//     (libm_compare), and
//   - run the same detections with that library's results substituted for
//     its own (conformance_libm_table), which must then match the expected
//     records bit for bit: whatever still differs is not the maths library.
//
// The programs are linked with -Wl,--wrap=<function> for each function
// below, so that every call from the detector (and from anything else in
// the program) goes through the hooks of libm_table.cpp.
#ifndef TESTS_ROBUST_LIBM_TABLE_H
#define TESTS_ROBUST_LIBM_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace libm_table {

enum function : std::uint8_t { ATAN2, SIN, COS, EXP, LOG, LOG10, POW, SINH, FUNCTION_COUNT };
const char *name(function f);

struct entry {
  function f;
  double a, b;  // b is 0 for functions of one argument
  double result;
};

// What the hooks do with each call.
enum class mode {
  pass,      // call the library
  record,    // call the library and remember the call and its result
  substitute // answer from the loaded table; the library for calls not in it
};
void set_mode(mode m);

// The calls recorded so far, each distinct call once.
std::vector<entry> recorded();

// Table files: "LIBMTAB1", a 64-bit count, then the entries.
void save(const std::string &path, const std::vector<entry> &entries);
std::vector<entry> load(const std::string &path);

// Loads the table that substitute mode answers from.
void use_table(const std::vector<entry> &entries);
// Calls answered from the table, and calls not found in it, since the last
// use_table.
std::uint64_t substituted();
std::uint64_t missed();

// The library's own result for a call (bypassing the hooks).
double call_library(function f, double a, double b);

// Distance in units in the last place between two doubles of the same sign
// (0 when both are NaN, a huge value when the signs differ).
std::uint64_t ulp_distance(double x, double y);

}  // namespace libm_table

#endif
