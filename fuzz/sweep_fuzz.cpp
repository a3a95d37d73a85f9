// Fuzz target: the sweep's checks and computation, through its host-free
// core, over a sequence of calls that share one cache as the module's calls
// do.
//
// Input layout (missing bytes read as 0):
//   byte 0        rows of samples, 1 + b % 16
//   byte 1        columns of samples, 1 + b % 64
//   byte 2        number of calls, 1 + b % 6
//   byte 3        the allocation that fails (1 to 4), 0 or more for none
//   first_column  selector + raw double (fuzz_input.h); kept for all calls,
//                 as the module's contract asks while a cache lives
//   per call      a kind byte: kind % 8 == 0 is a release call; otherwise
//                 bit 3 views samples with one row less (a second image),
//                 then start_level, num_levels, max_slope, first_offset,
//                 num_offsets, num_strips, reset (selector + raw each),
//                 then rows and columns of positions (b % 5 each) and one
//                 byte per knot
//   the rest      sample values, one byte each (b < 240: b - 100, else a
//                 special value), repeated over the whole matrix
//
// Every call must be accepted or refused with a known status and a message.
// An accepted call's sums must equal, bit for bit, the same integrals
// computed directly by recursive halving without any cache: the memo table
// must never hand one piece's value to another.
//
// Bounds, for sizes that are large by request and not by fault: a memo
// table of more than 2^20 cells is not created (the call counts as done),
// and a call with more than 2^20 sums, or whose sums and strips would need
// more than 2^22 steps of direct integration, is skipped.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "brindal_core.h"
#include "fuzz_input.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

const double special_scalars[] = {0.0,   -0.0,  1.0,   2.0,    3.0,    31.0,   32.0,  -1.0,
                                  0.5,   0.51,  1.5,   -0.5,   -0.999, 1e300,  -1e300, Inf,
                                  -Inf,  NaN,   4.0,   5.0,    6.0,    30.0,   1e10,   18446744073709551615.0,
                                  18446744073709551616.0, 9007199254740993.0, 2147483647.0, 2147483648.0,
                                  1073741823.0, 4294967296.0, 0.25, 7.0};
const double special_knots[16] = {NaN, Inf, -Inf, -1.0, -0.5, -0.9999999, 1e300, -1e300,
                                  9007199254740992.0, 16.0, 15.999999, 18446744073709551616.0,
                                  -0.0, 1e-300, 2147483648.0, 4294967295.5};
const double special_samples[16] = {NaN, Inf, -Inf, 1e300, -1e300, 1.7976931348623157e308, -0.0, 5e-324,
                                    0.1, 1e-300, 1e150, -1e150, 0.5, -0.5, 3e300, 2.5};

constexpr std::uint64_t max_cells = 1 << 20;
constexpr double max_direct_steps = 4194304.0; /* 2^22 */

[[noreturn]] void finding(const char *what, unsigned long long a = 0, unsigned long long b = 0) {
  std::fprintf(stderr, "sweep_fuzz: %s (%llu, %llu)\n", what, a, b);
  std::abort();
}

/* The allocator of one input: the heap, with the n-th allocation failing. */
int fail_at = 0;
int allocations = 0;
void *allocate(std::size_t bytes) { return ++allocations == fail_at ? nullptr : std::malloc(bytes); }
void *allocate_zeroed(std::size_t count, std::size_t size) {
  return ++allocations == fail_at ? nullptr : std::calloc(count, size);
}
void release(void *block) {
  if (!block) finding("release given a null block");
  std::free(block);
}
const sweep_allocator heap = {allocate, allocate_zeroed, nullptr, release};

/* The integral of one piece by plain recursive halving, the way the memo
 * table's values are made, without storing anything. */
double direct(int level, int num_levels, std::uint64_t start, std::uint64_t end, int substrip, int strip,
              const double *samples, std::uint64_t num_rows, int first_column) {
  if (level == 1) {
    const int c = substrip + (strip << (num_levels - 1)) + first_column;
    return (samples[start + static_cast<std::uint64_t>(c) * num_rows] +
            samples[end + static_cast<std::uint64_t>(c + 1) * num_rows]) *
           0.5;
  }
  const auto mid = static_cast<std::uint64_t>(static_cast<double>(start + end) * 0.5);
  const double first = direct(level - 1, num_levels, start, mid, 2 * substrip, strip, samples, num_rows, first_column);
  const double second =
      direct(level - 1, num_levels, mid, end, 2 * substrip + 1, strip, samples, num_rows, first_column);
  return second + first;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // every repeated call, however small, shares its stored strips out
  sweep_set_min_lookups_per_thread(1);
  fuzzing::input in(data, size);
  const std::uint64_t rows = 1 + in.byte() % 16;
  const std::uint64_t cols = 1 + in.byte() % 64;
  const int calls = 1 + in.byte() % 6;
  fail_at = in.byte();
  allocations = 0;
  const double first_column = in.choose_double(0.0, special_scalars);

  struct call_bytes {
    bool release, fewer_rows;
    double start_level, num_levels, max_slope, first_offset, num_offsets, num_strips, reset;
    std::uint64_t prow, pcol;
    std::vector<double> positions;
  };
  std::vector<call_bytes> plan;
  for (int c = 0; c < calls; c++) {
    call_bytes cb{};
    const std::uint8_t kind = in.byte();
    cb.release = kind % 8 == 0;
    if (!cb.release) {
      cb.fewer_rows = (kind & 8) && rows > 1;
      cb.start_level = in.choose_double(2.0, special_scalars);
      cb.num_levels = in.choose_double(2.0, special_scalars);
      cb.max_slope = in.choose_double(1.0, special_scalars);
      cb.first_offset = in.choose_double(0.0, special_scalars);
      cb.num_offsets = in.choose_double(2.0, special_scalars);
      cb.num_strips = in.choose_double(2.0, special_scalars);
      cb.reset = in.choose_double(0.0, special_scalars);
      cb.prow = in.byte() % 5;
      cb.pcol = in.byte() % 5;
      for (std::uint64_t i = 0; i < cb.prow * cb.pcol; i++) {
        const std::uint8_t b = in.byte();
        cb.positions.push_back(b < 240 ? b / 16.0 : special_knots[b - 240]);
      }
    }
    plan.push_back(cb);
  }
  std::vector<double> given;
  while (in.remaining() > 0 && given.size() < rows * cols) {
    const std::uint8_t b = in.byte();
    given.push_back(b < 240 ? static_cast<double>(b) - 100.0 : special_samples[b - 240]);
  }
  std::vector<double> samples(rows * cols, 0.0);
  if (!given.empty())
    for (std::size_t i = 0; i < samples.size(); i++) samples[i] = given[i % given.size()];

  sweep_cache cache{};
  for (const call_bytes &cb : plan) {
    if (cb.release) {
      free_sweep_cache(&cache, &heap);
      if (cache.calculated || cache.counter != 0) finding("release left a cache");
      continue;
    }
    const std::uint64_t view_rows = cb.fewer_rows ? rows - 1 : rows;
    sweep_inputs si{};
    si.start_level = cb.start_level;
    si.num_levels = cb.num_levels;
    si.max_slope = cb.max_slope;
    si.first_offset = cb.first_offset;
    si.num_offsets = cb.num_offsets;
    si.first_column = first_column;
    si.positions = cb.positions.empty() ? nullptr : cb.positions.data();
    si.rows_positions = cb.prow;
    si.cols_positions = cb.pcol;
    si.samples = samples.data();
    si.rows_samples = view_rows;
    si.cols_samples = rows * cols / view_rows;
    si.reset = cb.reset;
    si.num_strips = cb.num_strips;

    sweep_call call{};
    sweep_error err{};
    const sweep_status st = sweep_prepare(&si, &cache, &call, &err);
    if (st != err.status) finding("returned and recorded status differ", st, err.status);
    if (st != SWEEP_OK) {
      if (st < 0 || st >= SWEEP_STATUS_COUNT || !sweep_status_id(st)) finding("unknown status", st);
      if (err.message[0] == '\0' || std::strlen(err.message) >= sizeof err.message) finding("bad message", st);
      continue;
    }

    if (!cache.calculated) {
      if (call.sizing.cells > max_cells) continue;
      const sweep_status made = new_sweep_cache(&cache, &heap, &call.sizing, &err);
      if (made != SWEEP_OK) {
        if (made != SWEEP_OUT_OF_MEMORY || cache.calculated) finding("failed creation left a cache", made);
        continue;
      }
    }

    const double strips = cb.pcol > 0 ? static_cast<double>(cb.pcol - 1) : 0.0;
    if (call.n > max_cells) continue;
    if (static_cast<double>(call.n) * strips * std::ldexp(1.0, call.start_level) > max_direct_steps) continue;

    std::vector<double> sums(call.n, 0.0);
    const std::uint64_t before = cache.counter;
    sweep_compute(&call, &cache, sums.data());
    if (cache.counter < before || cache.counter > cache.cells) finding("fill list count", before, cache.counter);

    /* the same sums without the memo table */
    const int fc = static_cast<int>(call.first_column);
    for (std::uint64_t j = 0; j < call.n; j++) {
      const std::uint64_t t = j % call.num_offsets, k = j / call.num_offsets;
      const double d = static_cast<double>(call.first_offset + t);
      double expected = 0.0;
      for (std::uint64_t i = 0; i + 1 < call.cols_positions; i++) {
        const auto s = static_cast<std::uint64_t>(d + call.positions[k + i * call.rows_positions]);
        const auto e = static_cast<std::uint64_t>(d + call.positions[k + (i + 1) * call.rows_positions]);
        expected = direct(call.start_level, call.num_levels, s, e, 0, static_cast<int>(i), call.samples,
                          call.num_rows, fc) +
                   expected;
      }
      if (!same(sums[j], expected)) finding("memoised sum differs from the direct one", j, call.n);
    }

    if (call.reset) {
      reset_sweep_cache(&cache);
      if (cache.counter != 0) finding("reset left entries in the fill list", cache.counter);
      for (std::uint64_t c = 0; c < cache.cells; c++)
        if ((cache.filled_bits[c >> 6] >> (c & 63)) & 1) finding("reset left a filled mark", c);
    }
  }
  free_sweep_cache(&cache, &heap);
  return 0;
}
