// Shared helpers of the sweep core tests: a heap allocator that counts and
// can fail on demand, and a driver that runs one computing call the way the
// MEX gateway does.
#ifndef SWEEP_TEST_SUPPORT_H
#define SWEEP_TEST_SUPPORT_H

#include <cstdint>
#include <vector>

#include "brindal_core.h"

// What the heap allocator did since the last heap_log_clear().
struct heap_log {
  int allocations;  // attempts, failed ones included
  int live;         // blocks handed out and not yet released
  int persistent;   // make_persistent calls
  int fail_at;      // attempt number (1-based) that returns null; 0: none
};

extern heap_log g_heap;
extern const sweep_allocator kHeapAllocator;
void heap_log_clear();

// A matrix in column-major order, as the host hands it over.
struct matrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<double> data;
  double at(std::uint64_t r, std::uint64_t c) const { return data[r + c * rows]; }
};

// The ten inputs of one call; the arrays live in the struct.
struct sweep_args {
  double start_level = 0, num_levels = 0, max_slope = 0, first_offset = 0, num_offsets = 0, first_column = 0;
  matrix positions;
  matrix samples;
  double reset = 0, num_strips = 0;
  sweep_inputs inputs() const;
};

// prepare, output zeros, cache creation when absent, sweep, reset: the
// gateway's order.  sums is left empty when the call is refused.
sweep_status run_sweep_call(sweep_cache *cache, const sweep_args &args, std::vector<double> *sums,
                            sweep_error *err);

// Matrix from rows given row by row.
matrix matrix_from_rows(const std::vector<std::vector<double>> &rows);

#endif
