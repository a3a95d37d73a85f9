// Host-free core of the brindal sweep module: the persistent memo cache,
// its sizing, the memoised line integral, and the checks that keep every
// call inside the cache's and the arrays' bounds.
//
// The MEX gateway (brindal.cpp) owns one sweep_cache for the life of the
// loaded module and plugs the host's allocator in; the unit tests drive the
// same functions with the process heap.  Nothing here talks to a host.
//
// A call goes through, in order:
//   sweep_prepare    convert and check every input against the arrays and
//                    the cache (touches nothing),
//   new_sweep_cache  when no cache exists: allocate and size it,
//   sweep_compute    add the line integrals of every strip into the sums,
//   reset_sweep_cache when the call asks for it: clear the marks it listed,
// and free_sweep_cache gives the whole cache back.
#ifndef BRINDAL_CORE_H
#define BRINDAL_CORE_H

#include <cstddef>
#include <cstdint>

// Largest num_levels: a strip spans 2^(num_levels - 1) column steps, which
// must stay an int.
enum { SWEEP_MAX_LEVELS = 31 };

// One memo cell: the stored integral.  Its filled mark is its bit in
// filled_bits, so that a cell takes 8 bytes instead of 16 (a byte and the
// padding of the double after it).
struct memo_cell {
  double value;
};

// The persistent state.  All arrays are absent (null) and counter is 0 until
// the first computing call; calculated being present is what "the cache
// exists" means.  num_levels, num_rows, num_strips and cells record what the
// cache was created for, so that later calls can be checked against it.
struct sweep_cache {
  // Entry L - 1: number of row differences level L has room for (odd).
  std::uint64_t *num_offsets_at_scale;
  // Entry L - 1: cells of levels 1 to L of one strip, cumulative.
  std::uint64_t *num_data_per_ssubstrip;
  memo_cell *calculated;  // not cleared: a cell is read only once filled
  // Fill list: the index of every cell filled since the last clearing.
  std::uint64_t *valid_positions;
  std::uint64_t counter;
  // The filled marks: one bit per cell of calculated, bit f % 64 of word
  // f / 64, set when cell f is filled.  The recursion decides where to go
  // from this table, small enough to stay in cache, and reads the (far
  // larger) cell only for a piece already stored.
  std::uint64_t *filled_bits;

  int num_levels;
  std::uint64_t num_rows;
  std::uint64_t num_strips;
  std::uint64_t cells;  // cells of calculated, and entries of valid_positions
  // Set by new_sweep_cache, cleared by the first sweep_compute: the pages of
  // the two large tables are not mapped yet.
  bool fresh;
  // Strips the last sweep_compute added on several threads (its leading
  // strips whose pieces were all stored already).
  std::uint64_t threaded_strips;
};

// Where the cache's five blocks come from.  allocate and allocate_zeroed may
// return null on failure (a host may instead raise its own error and never
// return).  Blocks are made persistent only once all five exist, so a host
// that frees its per-call blocks when a call fails leaves nothing behind.
struct sweep_allocator {
  void *(*allocate)(std::size_t bytes);                        // uninitialised
  void *(*allocate_zeroed)(std::size_t count, std::size_t size);  // all bits 0
  void (*make_persistent)(void *block);  // may be null: nothing to do
  void (*release)(void *block);          // never given null
};

// Sizing tables for one cache, computed without allocating anything.
struct sweep_sizing {
  int num_levels;
  std::uint64_t num_rows;
  std::uint64_t num_strips;
  std::uint64_t num_offsets_at_scale[SWEEP_MAX_LEVELS];
  std::uint64_t num_data_per_ssubstrip[SWEEP_MAX_LEVELS];
  std::uint64_t cells;  // num_strips * cells of one strip
};

// Computes the sizing rule for 1 <= num_levels <= SWEEP_MAX_LEVELS and a
// finite max_slope (its absolute value is used) with
// 2^(num_levels - 1) * |max_slope| + 1 < 2^30.  Returns false when a count of
// cells, or the bytes of either cell array, does not fit in std::size_t.
bool sweep_size_tables(int num_levels, double max_slope, std::uint64_t num_rows,
                       std::uint64_t num_strips, sweep_sizing *out);

// Every way a call can be refused.  The identifiers are those the MEX
// gateway raises; the list is kept in one table (sweep_status_id).
enum sweep_status {
  SWEEP_OK = 0,
  SWEEP_NARGIN,            // brindal:nargin
  SWEEP_NARGOUT,           // brindal:nargout
  SWEEP_NOT_SCALAR,        // brindal:notScalar
  SWEEP_NOT_REAL_MATRIX,   // brindal:notRealMatrix
  SWEEP_NOT_INTEGER,       // brindal:notInteger
  SWEEP_BAD_LEVELS,        // brindal:badLevels
  SWEEP_BAD_SLOPE,         // brindal:badSlope
  SWEEP_OUTPUT_TOO_LARGE,  // brindal:outputTooLarge
  SWEEP_CACHE_MISMATCH,    // brindal:cacheMismatch
  SWEEP_TOO_FEW_STRIPS,    // brindal:tooFewStrips
  SWEEP_COLUMN_RANGE,      // brindal:columnOutOfRange
  SWEEP_CACHE_TOO_LARGE,   // brindal:cacheTooLarge
  SWEEP_ROW_RANGE,         // brindal:rowOutOfRange
  SWEEP_ROW_STEP,          // brindal:rowStepTooLarge
  SWEEP_OUT_OF_MEMORY,     // brindal:outOfMemory
  SWEEP_STATUS_COUNT
};

// "brindal:..." identifier of a status (null for SWEEP_OK).
const char *sweep_status_id(sweep_status status);

struct sweep_error {
  sweep_status status;
  char message[400];  // the host adds the module name where it shows one
};

// Fills err (status and formatted message) and returns status.
sweep_status sweep_fail(sweep_error *err, sweep_status status, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// The ten inputs of a computing call as the host hands them over: scalars as
// doubles, not yet converted; matrices column-major.
struct sweep_inputs {
  double start_level;
  double num_levels;
  double max_slope;
  double first_offset;
  double num_offsets;
  double first_column;
  const double *positions;  // rows_positions x cols_positions
  std::uint64_t rows_positions;
  std::uint64_t cols_positions;
  const double *samples;  // rows_samples x cols_samples
  std::uint64_t rows_samples;
  std::uint64_t cols_samples;
  double reset;
  double num_strips;
};

// A computing call after conversion and checking.
struct sweep_call {
  int start_level;
  int num_levels;
  double max_slope;  // absolute value
  std::uint64_t first_offset;
  std::uint64_t num_offsets;
  std::uint64_t first_column;
  const double *positions;
  std::uint64_t rows_positions;
  std::uint64_t cols_positions;
  const double *samples;
  std::uint64_t num_rows;
  bool reset;  // clear the memo marks at the end of the call
  std::uint64_t num_strips;
  std::uint64_t n;       // number of sums: num_offsets * rows_positions
  sweep_sizing sizing;   // the cache this call creates when none exists
};

// Converts and checks the inputs against each other and against the cache
// (which may be absent).  On success every cell index, sample index and
// column the call will use is inside its array.  Reads the arrays, writes
// nothing but *call and *err.
sweep_status sweep_prepare(const sweep_inputs *in, const sweep_cache *cache, sweep_call *call,
                           sweep_error *err);

// Creates the cache from the sizing; the marks start empty, counter is not
// touched.  On failure (SWEEP_OUT_OF_MEMORY) every block obtained is given
// back and the cache stays absent.
sweep_status new_sweep_cache(sweep_cache *cache, const sweep_allocator *alloc,
                             const sweep_sizing *sizing, sweep_error *err);

// Clears the filled mark (and its bit) of every listed cell (their values
// stay) and empties the fill list.  The tables stay allocated.
void reset_sweep_cache(sweep_cache *cache);

// Gives all five blocks back; afterwards the cache is absent and counter is
// 0.  A cache that is already absent is left as it is.
void free_sweep_cache(sweep_cache *cache, const sweep_allocator *alloc);

// Adds the line integral of every strip of every path at every offset into
// sums[0 .. n-1] (which the caller zero-fills): strips in the outer loop,
// outputs in the inner one.  The cache must exist and the call must have
// passed sweep_prepare against it.
void sweep_compute(const sweep_call *call, sweep_cache *cache, double *sums);

// Threads a call may use, the calling one included: BRINDAL_THREADS=n
// (1 to 1024) when it is set to such a number, otherwise every core.  They
// share out the outputs of the strips whose pieces are all stored already
// (a repeated call), and map a fresh cache's pages during a first call; the
// results are the same for any number.
unsigned int sweep_thread_count();

// Fewest lookups (outputs times strips) a call gives each thread (131072
// unless set): tests lower it to run small calls on several threads.
void sweep_set_min_lookups_per_thread(std::uint64_t n);

// Cell of calculated that holds the piece identified by level, substrip,
// strip, start row and row difference (end - start).
std::uint64_t memo_cell_index(const sweep_cache *cache, int level, int num_levels,
                              std::uint64_t start, std::uint64_t end, int substrip, int strip,
                              std::uint64_t num_rows);

// Integral of samples along the straight piece from row start at its first
// column to row end at its last, over 2^(level - 1) column steps, by
// recursive halving; every result is stored in the memo table and listed in
// the fill list, and a stored piece is answered from the table.
double line_integral(sweep_cache *cache, int level, int num_levels, std::uint64_t start,
                     std::uint64_t end, int substrip, int strip, const double *samples,
                     std::uint64_t num_rows, int first_column);

#endif
