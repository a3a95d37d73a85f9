#include "brindal_core.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <memory>
#include <vector>

// std::thread exists wherever the C++ library has a thread layer (not in
// MinGW's win32 thread model); without one a call runs on its own thread.
#if !defined(__GLIBCXX__) || defined(_GLIBCXX_HAS_GTHREADS)
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#define SWEEP_HAVE_THREADS 1
#endif

#if defined(__linux__) && defined(SWEEP_HAVE_THREADS)
#include <sys/mman.h>
#include <unistd.h>

#define SWEEP_MAP_PAGES 1
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kIntMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
// 2^64 and 2^31 as doubles (both exact).
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kTwoTo30 = 1073741824.0;
constexpr std::uint64_t kMaxOutputs = std::uint64_t{1} << 31;  // sums must stay below

// Fewest table lookups (outputs times strips) worth a thread of their own.
std::atomic<std::uint64_t> min_lookups_per_thread{std::uint64_t{1} << 17};

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t *out) {
  if (a != 0 && b > kU64Max / a) return false;
  *out = a * b;
  return true;
}

bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t *out) {
  if (b > kU64Max - a) return false;
  *out = a + b;
  return true;
}

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// The row a knot lands on at one offset, before truncation.  The checks and
// the sweep both go through here, so they see the very same double.
inline double knot_row(std::uint64_t offset, double knot) {
  return static_cast<double>(offset) + knot;
}

// Reads a scalar that becomes an unsigned 64-bit count or index.  Truncation
// toward zero is defined only when the truncated value fits, i.e. for
// -1 < x < 2^64; NaN fails both comparisons.
sweep_status read_u64(double x, int input, const char *name, std::uint64_t *out,
                      sweep_error *err) {
  if (!(x > -1.0 && x < kTwoTo64))
    return sweep_fail(err, SWEEP_NOT_INTEGER,
                      "input %d (%s) must be a finite number from 0 to 2^64 - 1 (got %.17g).",
                      input, name, x);
  *out = static_cast<std::uint64_t>(x);
  return SWEEP_OK;
}

sweep_status read_finite(double x, int input, const char *name, sweep_error *err) {
  if (!std::isfinite(x))
    return sweep_fail(err, SWEEP_NOT_INTEGER, "input %d (%s) must be a finite number (got %.17g).",
                      input, name, x);
  return SWEEP_OK;
}

const char *const kStatusIds[SWEEP_STATUS_COUNT] = {
    nullptr,
    "brindal:nargin",
    "brindal:nargout",
    "brindal:notScalar",
    "brindal:notRealMatrix",
    "brindal:notInteger",
    "brindal:badLevels",
    "brindal:badSlope",
    "brindal:outputTooLarge",
    "brindal:cacheMismatch",
    "brindal:tooFewStrips",
    "brindal:columnOutOfRange",
    "brindal:cacheTooLarge",
    "brindal:rowOutOfRange",
    "brindal:rowStepTooLarge",
    "brindal:outOfMemory",
};

}  // namespace

unsigned int sweep_thread_count() {
#ifndef SWEEP_HAVE_THREADS
  return 1;
#else
  const char *s = std::getenv("BRINDAL_THREADS");
  if (s && *s) {
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end && *end == '\0' && v >= 1) return static_cast<unsigned int>(std::min(v, 1024L));
  }
  const unsigned int h = std::thread::hardware_concurrency();
  return h ? h : 1;
#endif
}

void sweep_set_min_lookups_per_thread(std::uint64_t n) { min_lookups_per_thread.store(n); }

const char *sweep_status_id(sweep_status status) {
  if (status < 0 || status >= SWEEP_STATUS_COUNT) return nullptr;
  return kStatusIds[status];
}

sweep_status sweep_fail(sweep_error *err, sweep_status status, const char *format, ...) {
  err->status = status;
  va_list args;
  va_start(args, format);
  std::vsnprintf(err->message, sizeof err->message, format, args);
  va_end(args);
  return status;
}

bool sweep_size_tables(int num_levels, double max_slope, std::uint64_t num_rows,
                       std::uint64_t num_strips, sweep_sizing *out) {
  const double slope = std::fabs(max_slope);
  if (num_levels < 1 || num_levels > SWEEP_MAX_LEVELS) return false;
  // Keeps m, and 2m + 1, inside the int range for every level (the largest
  // level gives the largest m).
  if (!(static_cast<double>(1 << (num_levels - 1)) * slope + 1.0 < kTwoTo30)) return false;

  out->num_levels = num_levels;
  out->num_rows = num_rows;
  out->num_strips = num_strips;
  std::uint64_t cumulative = 0;
  for (int i = 0; i < num_levels; ++i) {
    const int m = static_cast<int>(static_cast<double>(1 << i) * slope + 1.0);
    const std::uint64_t k = static_cast<std::uint64_t>(static_cast<std::int64_t>(2 * m + 1));
    const std::uint64_t pieces =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(1 << (num_levels - 1 - i)));
    // Checked products: when nothing overflows they equal the wrap-around
    // values the cell index is built on.
    std::uint64_t level_cells = 0;
    if (!checked_mul(k, pieces, &level_cells) || !checked_mul(level_cells, num_rows, &level_cells) ||
        !checked_add(cumulative, level_cells, &cumulative))
      return false;
    out->num_offsets_at_scale[i] = k;
    out->num_data_per_ssubstrip[i] = cumulative;
  }
  std::uint64_t cells = 0;
  if (!checked_mul(num_strips, cumulative, &cells)) return false;
  // Both cell arrays must be expressible in bytes.
  const std::uint64_t size_max = static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max());
  if (cells > size_max / sizeof(memo_cell) || cells > size_max / sizeof(std::uint64_t)) return false;
  out->cells = cells;
  return true;
}

sweep_status sweep_prepare(const sweep_inputs *in, const sweep_cache *cache, sweep_call *call,
                           sweep_error *err) {
  err->status = SWEEP_OK;
  err->message[0] = '\0';

  // Values: every double that becomes an integer must be finite and in range
  // before it is converted.
  if (read_finite(in->start_level, 1, "start_level", err) != SWEEP_OK ||
      read_finite(in->num_levels, 2, "num_levels", err) != SWEEP_OK)
    return err->status;
  if (!std::isfinite(in->max_slope))
    return sweep_fail(err, SWEEP_BAD_SLOPE, "input 3 (max_slope) must be finite (got %.17g).",
                      in->max_slope);
  if (read_u64(in->first_offset, 4, "first_offset", &call->first_offset, err) != SWEEP_OK ||
      read_u64(in->num_offsets, 5, "num_offsets", &call->num_offsets, err) != SWEEP_OK ||
      read_u64(in->first_column, 6, "first_column", &call->first_column, err) != SWEEP_OK ||
      read_u64(in->num_strips, 10, "num_strips", &call->num_strips, err) != SWEEP_OK)
    return err->status;

  const double levels = std::trunc(in->num_levels);
  if (levels < 1.0 || levels > SWEEP_MAX_LEVELS)
    return sweep_fail(err, SWEEP_BAD_LEVELS, "num_levels must be from 1 to %d (got %.17g).",
                      SWEEP_MAX_LEVELS, in->num_levels);
  call->num_levels = static_cast<int>(levels);
  const double start = std::trunc(in->start_level);
  if (start < 1.0 || start > levels)
    return sweep_fail(err, SWEEP_BAD_LEVELS,
                      "start_level must be from 1 to num_levels = %d (got %.17g).",
                      call->num_levels, in->start_level);
  call->start_level = static_cast<int>(start);

  call->max_slope = std::fabs(in->max_slope);
  const std::uint64_t strip_steps = std::uint64_t{1} << (call->num_levels - 1);
  if (!(static_cast<double>(strip_steps) * call->max_slope + 1.0 < kTwoTo30))
    return sweep_fail(err, SWEEP_BAD_SLOPE,
                      "max_slope %.17g is too large for num_levels %d: "
                      "2^(num_levels - 1) * |max_slope| + 1 must stay below 2^30.",
                      in->max_slope, call->num_levels);

  call->positions = in->positions;
  call->rows_positions = in->rows_positions;
  call->cols_positions = in->cols_positions;
  call->samples = in->samples;
  call->num_rows = in->rows_samples;
  call->reset = in->reset > 0.5;  // NaN does not clear

  std::uint64_t n = 0;
  if (!checked_mul(call->num_offsets, call->rows_positions, &n) || n >= kMaxOutputs)
    return sweep_fail(err, SWEEP_OUTPUT_TOO_LARGE,
                      "num_offsets (%llu) times the rows of positions (%llu) must be below 2^31.",
                      ull(call->num_offsets), ull(call->rows_positions));
  call->n = n;

  const bool cached = cache != nullptr && cache->calculated != nullptr;
  if (cached) {
    const char *const release = "call brindal() with no arguments to release it first";
    if (call->num_levels != cache->num_levels)
      return sweep_fail(err, SWEEP_CACHE_MISMATCH,
                        "the cache was created for num_levels %d, but this call has %d; %s.",
                        cache->num_levels, call->num_levels, release);
    if (call->num_rows != cache->num_rows)
      return sweep_fail(err, SWEEP_CACHE_MISMATCH,
                        "the cache was created for samples of %llu rows, but this call's have %llu; %s.",
                        ull(cache->num_rows), ull(call->num_rows), release);
    if (call->num_strips != cache->num_strips)
      return sweep_fail(err, SWEEP_CACHE_MISMATCH,
                        "the cache was created for num_strips %llu, but this call has %llu; %s.",
                        ull(cache->num_strips), ull(call->num_strips), release);
  }

  // Strip i joins knot i to knot i + 1; no strip without two knots.
  const std::uint64_t strips = call->cols_positions > 0 ? call->cols_positions - 1 : 0;
  if (strips > call->num_strips)
    return sweep_fail(err, SWEEP_TOO_FEW_STRIPS,
                      "positions has %llu columns, hence %llu strips, but num_strips is %llu.",
                      ull(call->cols_positions), ull(strips), ull(call->num_strips));

  if (strips > 0) {
    // The last strip's piece ends at column first_column + (strips - 1) *
    // 2^(num_levels - 1) + 2^(start_level - 1); every column is an int.
    std::uint64_t last = 0;
    const bool fits = checked_mul(strips - 1, strip_steps, &last) &&
                      checked_add(last, call->first_column, &last) &&
                      checked_add(last, std::uint64_t{1} << (call->start_level - 1), &last);
    if (!fits)
      return sweep_fail(err, SWEEP_COLUMN_RANGE,
                        "the strips need columns of samples beyond 2^64 (first_column %llu, %llu "
                        "strips of 2^(num_levels - 1) = %llu columns).",
                        ull(call->first_column), ull(strips), ull(strip_steps));
    if (last >= in->cols_samples || last > kIntMax)
      return sweep_fail(err, SWEEP_COLUMN_RANGE,
                        "the strips need columns %llu to %llu of samples (0-based: first_column to "
                        "first_column + (columns of positions - 2) * 2^(num_levels - 1) + 2^(start_level - 1)), "
                        "but samples has %llu columns, and columns must stay below 2^31.",
                        ull(call->first_column), ull(last), ull(in->cols_samples));
  }

  if (!cached && !sweep_size_tables(call->num_levels, call->max_slope, call->num_rows, call->num_strips,
                                    &call->sizing))
    return sweep_fail(err, SWEEP_CACHE_TOO_LARGE,
                      "a cache for num_levels %d, max_slope %.17g, %llu rows of samples and "
                      "num_strips %llu does not fit in 64-bit sizes.",
                      call->num_levels, call->max_slope, ull(call->num_rows), ull(call->num_strips));
  if (cached) {
    call->sizing.num_levels = cache->num_levels;
    call->sizing.num_rows = cache->num_rows;
    call->sizing.num_strips = cache->num_strips;
    for (int i = 0; i < cache->num_levels; ++i) {
      call->sizing.num_offsets_at_scale[i] = cache->num_offsets_at_scale[i];
      call->sizing.num_data_per_ssubstrip[i] = cache->num_data_per_ssubstrip[i];
    }
    call->sizing.cells = cache->cells;
  }

  // Every row the sweep will hand to line_integral, in the sweep's own
  // order, so that the first breach reported is the first one it would meet.
  // Rows inside the table and a row change within the start level's room
  // keep every recursive piece inside the table too.
  const std::uint64_t room = (call->sizing.num_offsets_at_scale[call->start_level - 1] - 1) / 2;
  const double rows = static_cast<double>(call->num_rows);
  const std::uint64_t R = call->rows_positions;
  const std::uint64_t offsets = call->num_offsets;
  const bool small = call->num_rows <= kIntMax && offsets <= (std::uint64_t{1} << 53) &&
                     call->first_offset <= (std::uint64_t{1} << 53) - offsets;
  for (std::uint64_t i = 0; i < strips && n > 0; ++i) {
    const double *const from = call->positions + i * R;
    const double *const to = from + R;
    // Output j = k * offsets + t: paths in the outer loop, offsets in the
    // inner one, the order of j.
    for (std::uint64_t k = 0; k < R; ++k) {
      const double knots[2] = {from[k], to[k]};
      // A knot's row never decreases as the offset grows (the conversion
      // and the addition both round monotonically), so when both ends are
      // inside at the first and the last offset they are inside at every
      // offset between.
      const std::uint64_t last_offset = call->first_offset + (offsets - 1);
      bool inside = last_offset >= call->first_offset;  // not past 2^64
      for (double knot : knots)
        for (std::uint64_t offset : {call->first_offset, last_offset}) {
          const double row = knot_row(offset, knot);
          inside = inside && row > -1.0 && row < rows;
        }
      // Inside, with rows that are ints and offsets that are exact doubles
      // (so that the offset as a double steps by exactly 1), the largest
      // change alone tells whether any offset breaks the limit; the loop
      // below then finds the first that does.
      if (inside && small) {
        // With both knots at 0 or above, the row at offset o (a whole
        // number) is o + knot rounded, which lies in [m, m + 1] for the
        // whole number m = o + floor(knot) whatever the rounding, so it
        // truncates to m or m + 1: the change is at most
        // |floor(knot 1) - floor(knot 0)| + 1 at every offset.  Most paths
        // are decided by that, without going through their offsets.
        if (knots[0] >= 0.0 && knots[1] >= 0.0 &&
            std::fabs(std::floor(knots[1]) - std::floor(knots[0])) + 1.0 <= static_cast<double>(room))
          continue;
        const double first = static_cast<double>(call->first_offset);
        const int count = static_cast<int>(offsets);  // n < 2^31
        int worst = 0;
        for (int t = 0; t < count; ++t) {
          const double od = first + static_cast<double>(t);
          const int e0 = static_cast<int>(od + knots[0]);
          const int e1 = static_cast<int>(od + knots[1]);
          const int change = e1 > e0 ? e1 - e0 : e0 - e1;
          worst = change > worst ? change : worst;
        }
        if (static_cast<std::uint64_t>(worst) <= room) continue;
      }
      for (std::uint64_t t = 0; t < offsets; ++t) {
        const std::uint64_t offset = call->first_offset + t;
        std::uint64_t ends[2];
        for (int e = 0; e < 2; ++e) {
          const double row = knot_row(offset, knots[e]);
          // -1 < row: truncation toward zero gives row 0 at the least.
          if (!inside && !(row > -1.0 && row < rows))
            return sweep_fail(err, SWEEP_ROW_RANGE,
                              "positions(%llu, %llu) = %.17g at offset %llu gives row %.17g, outside the "
                              "%llu rows of samples (0 to rows - 1 after truncation).",
                              ull(k + 1), ull(i + e + 1), knots[e], ull(offset), row, ull(call->num_rows));
          ends[e] = static_cast<std::uint64_t>(row);
        }
        const std::uint64_t change = ends[1] >= ends[0] ? ends[1] - ends[0] : ends[0] - ends[1];
        if (change > room)
          return sweep_fail(err, SWEEP_ROW_STEP,
                            "the path in row %llu of positions at offset %llu changes by %llu rows over "
                            "strip %llu (positions(%llu, %llu) to positions(%llu, %llu)); at start_level %d the "
                            "cache has room for at most %llu (max_slope sets it when the cache is created).",
                            ull(k + 1), ull(offset), ull(change), ull(i), ull(k + 1), ull(i + 1), ull(k + 1),
                            ull(i + 2), call->start_level, ull(room));
      }
    }
  }
  return SWEEP_OK;
}

sweep_status new_sweep_cache(sweep_cache *cache, const sweep_allocator *alloc,
                             const sweep_sizing *sizing, sweep_error *err) {
  const std::size_t levels = static_cast<std::size_t>(sizing->num_levels);
  // One cell at least, so that a present cache always has a block.
  const std::size_t cells = static_cast<std::size_t>(sizing->cells > 0 ? sizing->cells : 1);
  // Never more words than cells, so the bytes fit whenever the fill list's do.
  const std::size_t bit_words = cells / 64 + (cells % 64 != 0);

  void *blocks[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  blocks[0] = alloc->allocate(levels * sizeof(std::uint64_t));
  if (blocks[0]) blocks[1] = alloc->allocate(levels * sizeof(std::uint64_t));
  // The cells need no clearing: a cell is read only once its bit in
  // filled_bits, which starts all 0, says it holds a value.  (A host may
  // clear a zeroed block itself, page after page: Octave's mxCalloc did,
  // a third of a first call on 1024 rows, 8 strips and 64 offsets.)
  if (blocks[1]) blocks[2] = alloc->allocate(cells * sizeof(memo_cell));
  if (blocks[2]) blocks[3] = alloc->allocate(cells * sizeof(std::uint64_t));
  if (blocks[3]) blocks[4] = alloc->allocate_zeroed(bit_words, sizeof(std::uint64_t));
  if (!blocks[4]) {
    for (int b = 4; b >= 0; --b)
      if (blocks[b]) alloc->release(blocks[b]);
    return sweep_fail(err, SWEEP_OUT_OF_MEMORY,
                      "not enough memory for a cache of %llu cells (%llu bytes); no cache was made.",
                      ull(cells),
                      ull(cells * (sizeof(memo_cell) + sizeof(std::uint64_t)) + bit_words * sizeof(std::uint64_t)));
  }
  if (alloc->make_persistent)
    for (void *block : blocks) alloc->make_persistent(block);

  cache->num_offsets_at_scale = static_cast<std::uint64_t *>(blocks[0]);
  cache->num_data_per_ssubstrip = static_cast<std::uint64_t *>(blocks[1]);
  cache->calculated = static_cast<memo_cell *>(blocks[2]);
  cache->valid_positions = static_cast<std::uint64_t *>(blocks[3]);
  cache->filled_bits = static_cast<std::uint64_t *>(blocks[4]);
  for (std::size_t i = 0; i < levels; ++i) {
    cache->num_offsets_at_scale[i] = sizing->num_offsets_at_scale[i];
    cache->num_data_per_ssubstrip[i] = sizing->num_data_per_ssubstrip[i];
  }
  cache->num_levels = sizing->num_levels;
  cache->fresh = true;
  cache->threaded_strips = 0;
  cache->num_rows = sizing->num_rows;
  cache->num_strips = sizing->num_strips;
  cache->cells = sizing->cells;
  return SWEEP_OK;
}

void reset_sweep_cache(sweep_cache *cache) {
  for (std::uint64_t e = 0; e < cache->counter; ++e) {
    const std::uint64_t f = cache->valid_positions[e];
    cache->filled_bits[f >> 6] &= ~(std::uint64_t{1} << (f & 63));
  }
  cache->counter = 0;
}

void free_sweep_cache(sweep_cache *cache, const sweep_allocator *alloc) {
  void *const blocks[5] = {cache->calculated, cache->num_offsets_at_scale, cache->num_data_per_ssubstrip,
                           cache->valid_positions, cache->filled_bits};
  for (void *block : blocks)
    if (block) alloc->release(block);
  cache->calculated = nullptr;
  cache->num_offsets_at_scale = nullptr;
  cache->num_data_per_ssubstrip = nullptr;
  cache->valid_positions = nullptr;
  cache->filled_bits = nullptr;
  cache->counter = 0;
  cache->num_levels = 0;
  cache->fresh = false;
  cache->threaded_strips = 0;
  cache->num_rows = 0;
  cache->num_strips = 0;
  cache->cells = 0;
}

namespace {

// What the recursion needs of one strip, gathered once per strip instead of
// being recomputed at every piece.  Per level L (entry L - 1): K, (K - 1) / 2
// and the cell where the level's block starts in this strip, so that the
// cell index of memo_cell_index is (substrip * num_rows + start) * K +
// (end - start) + half + base, the same sum modulo 2^64.
struct strip_walk {
  memo_cell *calculated;
  std::uint64_t *filled_bits;
  std::uint64_t *valid_positions;
  std::uint64_t cells;     // of calculated: no prefetch beyond its end
  std::uint64_t counter;  // written back to the cache when the walk ends
  const double *samples;
  std::uint64_t num_rows;
  int first_strip_column;  // (strip << (num_levels - 1)) + first_column
  std::uint64_t k[SWEEP_MAX_LEVELS];
  std::uint64_t half[SWEEP_MAX_LEVELS];
  std::uint64_t base[SWEEP_MAX_LEVELS];
};

void begin_walk(strip_walk *w, sweep_cache *cache, int num_levels, int strip, const double *samples,
                std::uint64_t num_rows, int first_column) {
  w->calculated = cache->calculated;
  w->filled_bits = cache->filled_bits;
  w->valid_positions = cache->valid_positions;
  w->counter = cache->counter;
  w->cells = cache->cells;
  w->samples = samples;
  w->num_rows = num_rows;
  w->first_strip_column = (strip << (num_levels - 1)) + first_column;
  const auto wide_strip = static_cast<std::uint64_t>(static_cast<std::int64_t>(strip));
  const std::uint64_t strip_base = wide_strip * cache->num_data_per_ssubstrip[num_levels - 1];
  for (int i = 0; i < num_levels; ++i) {
    w->k[i] = cache->num_offsets_at_scale[i];
    w->half[i] = (w->k[i] - 1) / 2;
    w->base[i] = strip_base + (i >= 1 ? cache->num_data_per_ssubstrip[i - 1] : 0);
  }
}

inline std::uint64_t walk_cell(const strip_walk *w, int level, std::uint64_t start, std::uint64_t end,
                               int substrip) {
  const auto wide_substrip = static_cast<std::uint64_t>(static_cast<std::int64_t>(substrip));
  return (wide_substrip * w->num_rows + start) * w->k[level - 1] + (end - start) + w->half[level - 1] +
         w->base[level - 1];
}

// Whether cell f is filled: its bit.
inline bool stored(const strip_walk &w, std::uint64_t f) {
  return (w.filled_bits[f >> 6] & (std::uint64_t{1} << (f & 63))) != 0;
}

inline void prefetch_cell(const memo_cell *cell) {
#if defined(__GNUC__)
  __builtin_prefetch(cell, 1);
#else
  (void)cell;
#endif
}

double fill_piece(strip_walk *w, int level, std::uint64_t start, std::uint64_t end, int substrip,
                  std::uint64_t f);

// line_integral's recursion, on a strip_walk: the same pieces, computed in
// the same order, filling the same cells and fill-list entries.  f is the
// piece's cell.  The lookup is inlined into its caller; only an empty cell
// costs a call.
inline double walk_integral(strip_walk *w, int level, std::uint64_t start, std::uint64_t end, int substrip,
                            std::uint64_t f) {
  // The sweep's next output is most often the next offset of the same path:
  // every piece one row further down, which at this level is K cells on.
  // Asking for that cell now has it at hand when the next output gets here.
  const std::uint64_t next = f + w->k[level - 1];
  if (next < w->cells) prefetch_cell(&w->calculated[next]);
  // The bit answers "filled?" without touching the cell: a stored piece costs
  // one load of its value, which only the caller's addition waits on, and an
  // empty one only the stores that fill it.
  if (stored(*w, f)) return w->calculated[f].value;
  return fill_piece(w, level, start, end, substrip, f);
}

// Computes and stores the piece of the empty cell f.
double fill_piece(strip_walk *w, int level, std::uint64_t start, std::uint64_t end, int substrip,
                  std::uint64_t f) {
  double value;
  if (level == 1) {
    // One column step: the mean of its two end samples.
    const int c = substrip + w->first_strip_column;
    const int c1 = c + 1;
    value = (w->samples[start + static_cast<std::uint64_t>(c) * w->num_rows] +
             w->samples[end + static_cast<std::uint64_t>(c1) * w->num_rows]) *
            0.5;
  } else {
    // This cell is written once both halves are done: fetch its line now.
    prefetch_cell(&w->calculated[f]);
    // floor((start + end) / 2), through a double as the cached values were
    // made; exact for sums below 2^53.
    const auto mid = static_cast<std::uint64_t>(static_cast<double>(start + end) * 0.5);
    const std::uint64_t f_first = walk_cell(w, level - 1, start, mid, 2 * substrip);
    const std::uint64_t f_second = walk_cell(w, level - 1, mid, end, 2 * substrip + 1);
    // The second half's cell is needed only once the first half is done:
    // ask for it now, so that it is on its way meanwhile.
    prefetch_cell(&w->calculated[f_second]);
    const double first = walk_integral(w, level - 1, start, mid, 2 * substrip, f_first);
    const double second = walk_integral(w, level - 1, mid, end, 2 * substrip + 1, f_second);
    value = second + first;
  }
  w->calculated[f].value = value;
  w->filled_bits[f >> 6] |= std::uint64_t{1} << (f & 63);
  w->valid_positions[w->counter] = f;
  w->counter = w->counter + 1;
  return value;
}

}  // namespace

namespace {

// The rows of the piece of output j = k * offsets + t over the strip from
// knot column `from` to `to`: the knots' rows at that offset, rounded down
// by the truncation.
inline void piece_rows(const sweep_call *call, const double *from, const double *to, std::uint64_t k,
                       std::uint64_t t, std::uint64_t *start, std::uint64_t *end) {
  const std::uint64_t offset = call->first_offset + t;
  *start = static_cast<std::uint64_t>(knot_row(offset, from[k]));
  *end = static_cast<std::uint64_t>(knot_row(offset, to[k]));
}

// Calls f(j, start, end) for the outputs j of [b, e) of strip i, in order.
template <class F>
void for_outputs(const sweep_call *call, std::uint64_t i, std::uint64_t b, std::uint64_t e, F f) {
  const std::uint64_t R = call->rows_positions, offsets = call->num_offsets;
  const double *const from = call->positions + i * R;
  const double *const to = from + R;
  std::uint64_t k = b / offsets, t = b % offsets;
  for (std::uint64_t j = b; j < e; ++j) {
    std::uint64_t start, end;
    piece_rows(call, from, to, k, t, &start, &end);
    if (!f(j, start, end)) return;
    if (++t == offsets) {
      t = 0;
      ++k;
    }
  }
}

#ifdef SWEEP_HAVE_THREADS

// A call whose first strips have every piece it asks for in the table
// already reads those pieces and fills nothing there, and each output adds
// its strips in strip order whoever adds them: the outputs of those strips
// are shared out between threads.  Each thread adds strip after strip into
// its outputs' sums until it meets a piece that is missing; once all have
// stopped, the strips before the first such strip are the ones taken here.
// A thread that added more than those (another thread's outputs missed a
// piece earlier, or its own missed one part-way through a strip) sets its
// sums back to the zeros the caller filled them with and adds those strips
// again.  A repeated call, which misses nothing, reads each piece once.
// Starting a thread costs more than a few thousand lookups, so the
// threads are started once.
class stored_strips {
 public:
  stored_strips(const sweep_call *call, sweep_cache *cache, double *sums, std::uint64_t strips)
      : call_(call), cache_(cache), sums_(sums), strips_(strips) {}

  // Adds the complete strips on up to `wanted` threads; returns how many.
  std::uint64_t run(unsigned int wanted) {
    try {
      complete_.assign(wanted, 0);
      pool_.reserve(wanted - 1);
    } catch (...) {
      return 0;
    }
    for (unsigned int p = 1; p < wanted; ++p) {
      try {
        pool_.emplace_back([this, p] { part(p); });
      } catch (...) {
        // refused by the system, or no memory for its state: the threads
        // started share out the outputs
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      parts_ = static_cast<unsigned int>(pool_.size()) + 1;
      started_ = true;
    }
    cv_.notify_all();
    part(0);
    for (std::thread &t : pool_) t.join();
    return done_;
  }

 private:
  void part(unsigned int p) {
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return started_; });
    }
    const std::uint64_t n = call_->n, chunk = (n + parts_ - 1) / parts_;
    const std::uint64_t b = std::min(n, p * chunk), e = std::min(n, b + chunk);
    const int level = call_->start_level;

    const auto add_strip = [&](std::uint64_t i, bool check) {
      const strip_walk w = walk(i);
      const std::uint64_t K = w.k[level - 1];
      bool all = true;
      for_outputs(call_, i, b, e, [&](std::uint64_t j, std::uint64_t start, std::uint64_t end) {
        const std::uint64_t f = walk_cell(&w, level, start, end, 0);
        if (f + K < w.cells) prefetch_cell(&w.calculated[f + K]);
        if (check && !stored(w, f)) return all = false;
        sums_[j] = w.calculated[f].value + sums_[j];
        return true;
      });
      return all;
    };

    std::uint64_t i = 0;
    bool all = true;
    while (i < strips_ && (all = add_strip(i, true))) ++i;
    std::uint64_t done;
    {
      std::unique_lock<std::mutex> lock(m_);
      complete_[p] = i;
      if (++arrived_ == parts_) {
        done_ = *std::min_element(complete_.begin(), complete_.begin() + parts_);
        cv_.notify_all();
      } else {
        cv_.wait(lock, [this] { return arrived_ == parts_; });
      }
      done = done_;
    }
    // strip i was added in part when its pieces ran out, and strips from
    // `done` on belong to the sequential walk: start again from the zeros
    // the caller filled the sums with
    if (i > done || !all) {
      std::fill(sums_ + b, sums_ + e, 0.0);
      for (i = 0; i < done; ++i) add_strip(i, false);
    }
  }

  strip_walk walk(std::uint64_t i) const {
    strip_walk w;
    begin_walk(&w, cache_, call_->num_levels, static_cast<int>(i), call_->samples, call_->num_rows,
               static_cast<int>(call_->first_column));
    return w;
  }

  const sweep_call *call_;
  sweep_cache *cache_;
  double *sums_;
  std::uint64_t strips_;
  std::vector<std::uint64_t> complete_;  // per part: leading strips with every piece stored
  std::vector<std::thread> pool_;
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  unsigned int parts_ = 1, arrived_ = 0;
  std::uint64_t done_ = 0;
};

// The strips stored_strips adds for this call, or 0 when the call is too
// small for threads or misses its very first piece (a first call).
std::uint64_t add_stored_strips(const sweep_call *call, sweep_cache *cache, double *sums) {
  const std::uint64_t strips = call->cols_positions > 0 ? call->cols_positions - 1 : 0;
  const std::uint64_t n = call->n;
  if (strips == 0 || n == 0) return 0;
  const std::uint64_t lookups = n > std::numeric_limits<std::uint64_t>::max() / strips ? n : n * strips;
  const std::uint64_t by_work = lookups / std::max<std::uint64_t>(1, min_lookups_per_thread.load());
  const unsigned int wanted =
      static_cast<unsigned int>(std::min<std::uint64_t>({sweep_thread_count(), by_work, n, 16}));
  if (wanted < 2) return 0;

  strip_walk w;
  begin_walk(&w, cache, call->num_levels, 0, call->samples, call->num_rows, static_cast<int>(call->first_column));
  std::uint64_t start, end;
  piece_rows(call, call->positions, call->positions + call->rows_positions, 0, 0, &start, &end);
  if (!stored(w, walk_cell(&w, call->start_level, start, end, 0))) return 0;
  return stored_strips(call, cache, sums, strips).run(wanted);
}
#endif

#ifdef SWEEP_MAP_PAGES
struct range {
  char *begin;
  std::size_t bytes;
};

// the whole units of `unit` bytes (a power of two) within a block
range whole_units(void *block, std::size_t bytes, std::size_t unit) {
  const auto lo = (reinterpret_cast<std::uintptr_t>(block) + unit - 1) / unit * unit;
  const auto hi = (reinterpret_cast<std::uintptr_t>(block) + bytes) / unit * unit;
  return hi > lo ? range{reinterpret_cast<char *>(lo), static_cast<std::size_t>(hi - lo)} : range{nullptr, 0};
}

// Where the system has huge pages on request, asks for them over the
// block's 2 MiB-aligned interior: one fault maps 2 MiB instead of 4 KiB,
// which halves a first call on one thread (the 256 x 32 sweep of the
// benchmark, about 60 -> 30 ms).  A system without them ignores the request.
void huge_pages(void *block, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const range r = whole_units(block, bytes, std::size_t{1} << 21);
  if (r.bytes) (void)madvise(r.begin, r.bytes, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

// The first call into a fresh cache writes cells all over its two large
// tables, and every first write to a page stops the call while the system
// maps a zeroed page.  While the call computes, a few helper threads ask
// the system to map the tables' pages ahead (MADV_POPULATE_WRITE, which
// maps them as writes would, without touching their contents), in the
// order the call fills them: strips in order, the fill list from its start.
// They stop when the call ends.  Nothing the call computes depends on them;
// a system without that request refuses it and the helpers stop at once.
class page_mapper {
 public:
  page_mapper(void *table, std::size_t table_bytes, void *list, std::size_t list_bytes) {
    const unsigned int cores = sweep_thread_count();
    const unsigned int helpers = cores > 1 ? std::min(cores - 1, 4u) : 0;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (helpers == 0 || page_size <= 0) return;
    page_ = static_cast<std::size_t>(page_size);
    // the whole pages of each block, in as many pieces for both
    const range t = whole_pages(table, table_bytes), l = whole_pages(list, list_bytes);
    const std::size_t chunk = std::size_t{1} << 19;  // a multiple of any page size in use
    const std::size_t count = std::max<std::size_t>(1, (t.bytes + chunk - 1) / chunk);
    const std::size_t list_chunk = ((l.bytes / count + page_ - 1) / page_) * page_;
    for (std::size_t i = 0; i < count; ++i) {
      add(t, i * chunk, chunk);
      add(l, i * list_chunk, i + 1 == count ? l.bytes : list_chunk);
    }
    for (unsigned int h = 0; h < helpers; ++h) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (...) {
        break;
      }
    }
  }
  ~page_mapper() {
    stop_.store(true);
    for (std::thread &t : threads_) t.join();
  }
  page_mapper(const page_mapper &) = delete;
  page_mapper &operator=(const page_mapper &) = delete;

 private:
  range whole_pages(void *block, std::size_t bytes) const { return whole_units(block, bytes, page_); }
  // bytes [from, from + bytes) of r
  void add(const range &r, std::size_t from, std::size_t bytes) {
    if (from >= r.bytes || bytes == 0) return;
    ranges_.push_back(range{r.begin + from, std::min(bytes, r.bytes - from)});
  }
  void run() {
    for (;;) {
      if (stop_.load()) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= ranges_.size()) return;
      if (madvise(ranges_[i].begin, ranges_[i].bytes, MADV_POPULATE_WRITE) != 0) {
        stop_.store(true);  // not supported here, or no memory: the call maps its own pages
        return;
      }
    }
  }

  std::size_t page_ = 4096;
  std::vector<range> ranges_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
};
#endif

}  // namespace

void sweep_compute(const sweep_call *call, sweep_cache *cache, double *sums) {
#ifdef SWEEP_MAP_PAGES
  // Huge pages, on any number of threads, and helpers mapping pages ahead,
  // for the cells of the strips this call walks only (each strip's cells
  // are a block of their own, strip after strip), and as many entries of
  // the fill list: pages beyond them would stay mapped for the life of the
  // cache without this call writing them.  Only where those come to more
  // than the largest block the C library keeps in its own heap (32 MiB):
  // smaller ones are often memory it had mapped already, and their few
  // pages are mapped quickly anyway.
  std::unique_ptr<page_mapper> mapper;
  const std::uint64_t walked = call->cols_positions > 0 ? call->cols_positions - 1 : 0;
  const std::uint64_t per_strip = cache->num_levels > 0 ? cache->num_data_per_ssubstrip[cache->num_levels - 1] : 0;
  const std::uint64_t used = walked < cache->num_strips ? walked * per_strip : cache->cells;
  if (cache->fresh && used * (sizeof(memo_cell) + sizeof(std::uint64_t)) >= (std::uint64_t{32} << 20)) {
    huge_pages(cache->calculated, used * sizeof(memo_cell));
    huge_pages(cache->valid_positions, used * sizeof(std::uint64_t));
    try {
      mapper.reset(new page_mapper(cache->calculated, used * sizeof(memo_cell), cache->valid_positions,
                                   used * sizeof(std::uint64_t)));
    } catch (...) {
      // no memory for the helpers' list: the call maps its own pages
    }
  }
#endif
  cache->fresh = false;
  const std::uint64_t R = call->rows_positions;
  const std::uint64_t offsets = call->num_offsets;
  const int first_column = static_cast<int>(call->first_column);
  const int level = call->start_level;
  std::uint64_t first_strip = 0;
#ifdef SWEEP_HAVE_THREADS
  first_strip = add_stored_strips(call, cache, sums);
#endif
  cache->threaded_strips = first_strip;
  // i + 1 < cols rather than i < cols - 1: no wrap-around for a positions
  // without columns.
  for (std::uint64_t i = first_strip; i + 1 < call->cols_positions; ++i) {
    strip_walk w;
    begin_walk(&w, cache, call->num_levels, static_cast<int>(i), call->samples, call->num_rows, first_column);
    const double *const from = call->positions + i * R;
    const double *const to = call->positions + (i + 1) * R;
    // Output j = k * offsets + t is path k at offset first_offset + t: the
    // same order as j = 0, 1, ..., n - 1.  Fractional knot rows are rounded
    // down by the truncation.
    for (std::uint64_t k = 0; k < R && offsets > 0; ++k) {
      double *const out = sums + k * offsets;
      for (std::uint64_t t = 0; t < offsets; ++t) {
        std::uint64_t start, end;
        piece_rows(call, from, to, k, t, &start, &end);
        if (t + 1 == offsets && k + 1 < R) {
          // The walk itself fetches the next offset's cells; the next
          // path's first piece lies elsewhere in the table.
          std::uint64_t next_start, next_end;
          piece_rows(call, from, to, k + 1, 0, &next_start, &next_end);
          prefetch_cell(&w.calculated[walk_cell(&w, level, next_start, next_end, 0)]);
        }
        out[t] = walk_integral(&w, level, start, end, 0, walk_cell(&w, level, start, end, 0)) + out[t];
      }
    }
    cache->counter = w.counter;
  }
}

std::uint64_t memo_cell_index(const sweep_cache *cache, int level, int num_levels, std::uint64_t start,
                              std::uint64_t end, int substrip, int strip, std::uint64_t num_rows) {
  // Unsigned 64-bit modulo 2^64 throughout: a falling piece's end - start
  // wraps and the total still comes out right.
  const std::uint64_t k = cache->num_offsets_at_scale[level - 1];
  const std::uint64_t below = level >= 2 ? cache->num_data_per_ssubstrip[level - 2] : 0;
  const auto wide_substrip = static_cast<std::uint64_t>(static_cast<std::int64_t>(substrip));
  const auto wide_strip = static_cast<std::uint64_t>(static_cast<std::int64_t>(strip));
  return (wide_substrip * num_rows + start) * k + (end - start) + (k - 1) / 2 +
         wide_strip * cache->num_data_per_ssubstrip[num_levels - 1] + below;
}

double line_integral(sweep_cache *cache, int level, int num_levels, std::uint64_t start, std::uint64_t end,
                     int substrip, int strip, const double *samples, std::uint64_t num_rows, int first_column) {
  strip_walk w;
  begin_walk(&w, cache, num_levels, strip, samples, num_rows, first_column);
  const double value = walk_integral(&w, level, start, end, substrip, walk_cell(&w, level, start, end, substrip));
  cache->counter = w.counter;
  return value;
}
