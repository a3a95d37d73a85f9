// Runs every conformance case with the maths library's calls recorded, and
// writes the table of calls and results (libm_table.h).  The records must
// match the expected ones while recording: the table then holds exactly the
// results the expected records were made with.
//   libm_trace TABLE
#include <cstdio>

#include "libm_cases.h"
#include "libm_table.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TABLE\n", argv[0]);
    return 2;
  }
  libm_table::set_mode(libm_table::mode::record);
  int differ = 0;
  const auto results = libm_cases::run_all();
  libm_table::set_mode(libm_table::mode::pass);
  for (const auto &r : results)
    if (!r.same) {
      std::printf("differs: %s (record %d; %d records, %d expected)\n", r.name.c_str(), r.first_record, r.got,
                  r.expected);
      differ++;
    }
  const auto table = libm_table::recorded();
  libm_table::save(argv[1], table);
  std::printf("libm_trace: %zu cases, %d differ from their expected records; %zu distinct calls recorded\n",
              results.size(), differ, table.size());
  return differ == 0 ? 0 : 1;
}
