// On another platform, with the table libm_trace made where the expected
// records were made:
//   1. compares this platform's maths library with the table, function by
//      function: how many of the recorded calls give another result, and by
//      how many units in the last place;
//   2. runs the conformance cases with this platform's own library and
//      lists those whose records differ (a report: the library's rounding
//      is the platform's);
//   3. runs them again with the table's results in place of the library's.
//      Every case must then match bit for bit; a case that still differs
//      differs for another reason than the maths library, and fails.
//   libm_portability TABLE
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libm_cases.h"
#include "libm_table.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TABLE\n", argv[0]);
    return 2;
  }
  const std::vector<libm_table::entry> table = libm_table::load(argv[1]);

  std::printf("1. this maths library against the table (%zu calls)\n", table.size());
  std::printf("   %-6s %10s %10s %12s %10s  %s\n", "", "calls", "differ", "max ulp", "max rel.", "example of the largest (argument: this / table)");
  for (int f = 0; f < libm_table::FUNCTION_COUNT; f++) {
    std::uint64_t calls = 0, differ = 0, worst = 0;
    double worst_rel = 0.0;
    const libm_table::entry *example = nullptr;
    double example_got = 0.0;
    for (const auto &e : table) {
      if (e.f != f) continue;
      calls++;
      const double got = libm_table::call_library(e.f, e.a, e.b);
      const std::uint64_t d = libm_table::ulp_distance(got, e.result);
      if (d != 0) {
        differ++;
        const double rel = std::fabs(got - e.result) / std::fabs(e.result);
        if (rel > worst_rel) worst_rel = rel;
        if (d > worst || !example) {
          worst = std::max(worst, d);
          example = &e;
          example_got = got;
        }
      }
    }
    std::printf("   %-6s %10" PRIu64 " %10" PRIu64 " %12" PRIu64 " %10.2g", libm_table::name(static_cast<libm_table::function>(f)),
                calls, differ, worst, worst_rel);
    if (example) {
      if (f == libm_table::ATAN2 || f == libm_table::POW)
        std::printf("  (%.17g, %.17g): %.17g / %.17g", example->a, example->b, example_got, example->result);
      else
        std::printf("  %.17g: %.17g / %.17g", example->a, example_got, example->result);
    }
    std::printf("\n");
  }

  libm_table::set_mode(libm_table::mode::pass);
  const auto own = libm_cases::run_all();
  int own_differ = 0;
  for (const auto &r : own) own_differ += !r.same;
  std::printf("2. with this maths library: %d of %zu conformance cases differ\n", own_differ, own.size());
  for (const auto &r : own)
    if (!r.same)
      std::printf("   %-36s from record %d (%d records, %d expected)\n", r.name.c_str(), r.first_record, r.got,
                  r.expected);

  libm_table::use_table(table);
  libm_table::set_mode(libm_table::mode::substitute);
  const auto sub = libm_cases::run_all();
  libm_table::set_mode(libm_table::mode::pass);
  int sub_differ = 0;
  for (const auto &r : sub) sub_differ += !r.same;
  std::printf("3. with the table's results: %d of %zu conformance cases differ (%" PRIu64
              " calls answered from the table, %" PRIu64 " not in it)\n",
              sub_differ, sub.size(), libm_table::substituted(), libm_table::missed());
  for (const auto &r : sub)
    if (!r.same)
      std::printf("   DIFFERS %-28s from record %d (%d records, %d expected)\n", r.name.c_str(), r.first_record, r.got,
                  r.expected);
  const bool ok = sub_differ == 0 && libm_table::missed() == 0;
  std::printf("libm_portability: %s\n", ok ? "every difference comes from the maths library"
                                           : "FAILED: differences that the maths library does not explain");
  return ok ? 0 : 1;
}
