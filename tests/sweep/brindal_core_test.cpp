/*
 * Tests the memoised line sums behind the sweep functions, from table sizing through input checks
 * to page use. A call goes through run_sweep_call, and line_integral splits a piece into halves
 * down to single column steps, storing each result in a cell whose number goes on the fill list
 * and whose bit is set. The fixture shares one cache between the calls of a test and counts heap
 * blocks in g_heap, so a test can tell a table read from a fresh fill. Expected sums come from
 * small ramps worked by hand or from direct_piece, which integrates without a table. The last
 * tests repeat calls on several thread counts and compare sums bit for bit.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "brindal_core.h"
#include "sweep_test_support.h"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// samples(r, c) = 10 r + c.
matrix ramp(std::uint64_t rows, std::uint64_t cols) {
  // Samples lie column by column, so columns form the outer loop and sample (r, c) is data[r + c *
  // rows]. In ramp(4, 5), sample (1, 2) is data[9] and holds 12.
  matrix m;
  m.rows = rows;
  m.cols = cols;
  for (std::uint64_t c = 0; c < cols; ++c)
    for (std::uint64_t r = 0; r < rows; ++r) m.data.push_back(10.0 * r + c);
  return m;
}

// Two paths of three knots over a 6 x 5 ramp, two offsets.
sweep_args worked_example() {
  // The sums can be followed by hand. Path 0, 1, 2 at offset 0 crosses strip 0 from row 0 to 1,
  // which gives 0.5 + 6.5 = 7, and strip 1 from row 1 to 2, which gives 12.5 + 18.5 = 31: 38 in
  // all. Offset 1 moves four unit steps down one row of 10, hence 78. The second path's 2.5 is
  // truncated to row 2.
  sweep_args a;
  a.start_level = 2;
  a.num_levels = 2;
  a.max_slope = 1;
  a.first_offset = 0;
  a.num_offsets = 2;
  a.first_column = 0;
  a.positions = matrix_from_rows({{0, 1, 2}, {2.5, 2, 1}});
  a.samples = ramp(6, 5);
  a.reset = 0;
  a.num_strips = 2;
  return a;
}

// Copies the first counter entries, in the order the cells were filled; what lies behind them in
// valid_positions is not part of the list.
std::vector<std::uint64_t> fill_list(const sweep_cache &cache) {
  return std::vector<std::uint64_t>(cache.valid_positions, cache.valid_positions + cache.counter);
}

// One bit per cell in 64-bit words: cell 70 is bit 6 of word 1.
bool is_filled(const sweep_cache &cache, std::uint64_t i) { return (cache.filled_bits[i / 64] >> (i % 64) & 1) != 0; }

// Counts the bits over the whole table without using counter, so that a test can check the marks
// and the fill list against each other.
std::uint64_t filled_cells(const sweep_cache &cache) {
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < cache.cells; ++i) n += is_filled(cache, i);
  return n;
}

// Gives each test an empty cache_ and a zeroed heap count. The cache must be released with the
// allocator that made it, and before the live blocks are counted, because a test may end with its
// cache still in place.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override { g_heap = {}; }
  void TearDown() override {
    free_sweep_cache(&cache_, &kHeapAllocator);
    EXPECT_EQ(g_heap.live, 0) << "blocks left after the cache was released";
  }

  // A refused call is reported but does not end the test; the caller then gets whatever
  // run_sweep_call left in sums.
  std::vector<double> run(const sweep_args &args) {
    std::vector<double> sums;
    sweep_error err = {};
    EXPECT_EQ(run_sweep_call(&cache_, args, &sums, &err), SWEEP_OK) << err.message;
    return sums;
  }

  // A cache sized as for the 4 x 5 ramp examples of the line integral.
  void make_cache(int num_levels, double max_slope, std::uint64_t num_rows, std::uint64_t num_strips) {
    // Creates the tables without a sweep, so that line_integral and memo_cell_index can be called
    // directly on known sizes. With 2 levels, slope 1, 4 rows and 2 strips, a strip has 2 * 4 * 5
    // = 40 cells at level 1 and 4 * 7 = 28 at level 2.
    sweep_sizing sizing;
    ASSERT_TRUE(sweep_size_tables(num_levels, max_slope, num_rows, num_strips, &sizing));
    sweep_error err = {};
    ASSERT_EQ(new_sweep_cache(&cache_, &kHeapAllocator, &sizing, &err), SWEEP_OK);
  }

  void memoised_calls(std::uint64_t cache_strips);

  sweep_cache cache_ = {};
};

TEST(sweep_sizing, room_per_level_follows_max_slope) {
  struct row {
    double max_slope;
    std::uint64_t k[4];
  };
  // The room is K = 2m + 1 row differences, from -m to m, with m = floor(2^(level - 1) *
  // |max_slope|) + 1. Slope 0.5 at level 4 gives m = 4 + 1 = 5 and K = 11; slope 0 still leaves m
  // = 1, and the sign of the slope has no effect.
  const row table[] = {
      {0.0, {3, 3, 3, 3}}, {0.5, {3, 5, 7, 11}}, {-0.5, {3, 5, 7, 11}}, {1.0, {5, 7, 11, 19}}};
  for (const row &r : table) {
    SCOPED_TRACE(r.max_slope);
    sweep_sizing s;
    ASSERT_TRUE(sweep_size_tables(4, r.max_slope, 10, 1, &s));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.num_offsets_at_scale[i], r.k[i]) << "level " << i + 1;
  }
}

TEST(sweep_sizing, cells_are_cumulative_per_level) {
  sweep_sizing s;
  ASSERT_TRUE(sweep_size_tables(3, 1.0, 10, 4, &s));
  const std::uint64_t k[] = {5, 7, 11};
  // A level has half as many substrips as the one below it, each with rows * K cells. Here that is
  // 4 * 10 * 5 = 200, then 2 * 10 * 7 = 140 more, then 10 * 11 = 110 more. The last entry, 450, is
  // the size of one strip, and four strips make the 1800 cells.
  const std::uint64_t cumulative[] = {200, 340, 450};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.num_offsets_at_scale[i], k[i]);
    EXPECT_EQ(s.num_data_per_ssubstrip[i], cumulative[i]);
  }
  EXPECT_EQ(s.cells, 1800u);
}

TEST(sweep_sizing, refuses_what_does_not_fit) {
  struct row {
    const char *what;
    int num_levels;
    double max_slope;
    std::uint64_t num_rows, num_strips;
    bool ok;
  };
  // 2^62 is itself a valid 64-bit count and overflows only once multiplied. The row with 2^61
  // strips needs 3 * 2^61 cells, which still fits below 2^64, but at eight or more bytes a cell
  // the size in bytes does not.
  const std::uint64_t big = std::uint64_t{1} << 62;
  const row table[] = {
      // 2^(L-1) * |max_slope| + 1 must stay below 2^30, so that 2m + 1 is an int.
      {"room of INT_MAX differences", 1, 1073741822.0, 1, 1, true},
      {"room of INT_MAX + 2 differences", 1, 1073741823.0, 1, 1, false},
      {"slope limit shrinks with the levels", 31, 0.9999999, 1, 1, true},
      {"slope 1 at 31 levels", 31, 1.0, 1, 1, false},
      {"non-finite slope", 2, kNaN, 6, 2, false},
      {"levels below 1", 0, 1.0, 6, 2, false},
      {"levels above 31", 32, 1.0, 6, 2, false},
      {"strips times cells overflow", 2, 1.0, 6, big, false},
      {"cells of one strip overflow", 2, 1.0, big, 1, false},
      {"bytes overflow though cells do not", 1, 0.0, 1, std::uint64_t{1} << 61, false},
      {"zero rows give an empty table", 3, 1.0, 0, 4, true},
  };
  for (const row &r : table) {
    SCOPED_TRACE(r.what);
    sweep_sizing s;
    EXPECT_EQ(sweep_size_tables(r.num_levels, r.max_slope, r.num_rows, r.num_strips, &s), r.ok);
  }
}

TEST_F(SweepTest, worked_example_gives_its_sums_and_fills_24_cells) {
  const std::vector<double> sums = run(worked_example());
  // Offsets vary fastest: both sums of the first path come first, then both of the second.
  EXPECT_EQ(sums, (std::vector<double>{38, 78, 73, 113}));
  // Two paths, two offsets and two strips make 8 pieces, each with one cell at level 2 and two at
  // level 1. No two of them share a half here, so 24 distinct cells are filled.
  EXPECT_EQ(cache_.counter, 24u);
  EXPECT_EQ(filled_cells(cache_), 24u);
  ASSERT_EQ(cache_.num_levels, 2);
  EXPECT_EQ(cache_.num_offsets_at_scale[0], 5u);
  EXPECT_EQ(cache_.num_offsets_at_scale[1], 7u);
  EXPECT_EQ(cache_.num_data_per_ssubstrip[0], 60u);
  EXPECT_EQ(cache_.num_data_per_ssubstrip[1], 102u);
  EXPECT_EQ(cache_.cells, 204u);
  // One block each for the cells, the two per-level tables, the fill list and the bits. All five
  // must be marked persistent, as the cache has to outlive the call that made it.
  EXPECT_EQ(g_heap.allocations, 5);
  EXPECT_EQ(g_heap.persistent, 5);
}

TEST_F(SweepTest, same_call_again_reads_the_table) {
  const std::vector<double> first = run(worked_example());
  const std::vector<std::uint64_t> listed = fill_list(cache_);
  const std::vector<double> again = run(worked_example());
  EXPECT_EQ(again, first);
  // An unchanged list shows that no cell was filled a second time: a refill would have appended
  // its number again.
  EXPECT_EQ(fill_list(cache_), listed);
  EXPECT_EQ(g_heap.allocations, 5);
}

TEST_F(SweepTest, reset_clears_every_mark_after_computing_and_keeps_the_tables) {
  run(worked_example());
  // The address is kept to show that a reset empties the table in place instead of releasing and
  // allocating it again.
  const memo_cell *table = cache_.calculated;
  sweep_args with_reset = worked_example();
  with_reset.reset = 1;
  EXPECT_EQ(run(with_reset), (std::vector<double>{38, 78, 73, 113}));
  EXPECT_EQ(cache_.counter, 0u);
  EXPECT_EQ(filled_cells(cache_), 0u);
  EXPECT_EQ(cache_.calculated, table);

  // Everything is computed again, nothing is allocated.
  EXPECT_EQ(run(worked_example()), (std::vector<double>{38, 78, 73, 113}));
  EXPECT_EQ(cache_.counter, 24u);
  EXPECT_EQ(g_heap.allocations, 5);
}

TEST_F(SweepTest, reset_threshold_is_strictly_above_one_half) {
  const struct {
    double reset;
    // The second value is the double next above 0.5, so the pair pins the comparison as strict.
    // NaN compares false with everything and therefore does not clear.
    bool clears;
  } table[] = {{0.5, false}, {0.5000000000000001, true}, {kNaN, false}, {-1.0, false}, {kInf, true}};
  for (const auto &r : table) {
    SCOPED_TRACE(r.reset);
    sweep_args a = worked_example();
    a.reset = r.reset;
    run(a);
    EXPECT_EQ(cache_.counter, r.clears ? 0u : 24u);
    // Empties the table between rows, so that a count of 24 comes from the row's own call and not
    // from pieces left by the row before.
    reset_sweep_cache(&cache_);
  }
}

TEST_F(SweepTest, line_integral_fills_the_cells_of_its_halves) {
  make_cache(2, 1.0, 4, 2);
  ASSERT_EQ(cache_.num_data_per_ssubstrip[0], 40u);
  ASSERT_EQ(cache_.num_data_per_ssubstrip[1], 68u);
  const matrix s = ramp(4, 5);
  struct row {
    const char *what;
    std::uint64_t start, end;
    int strip;
    double value;
    std::vector<std::uint64_t> list_after;
  };
  // A level 1 cell is substrip * 20 + start row * 5 + 2 + (end - start); a level 2 cell is 40 +
  // start row * 7 + 3 + (end - start); strip 1 adds 68. Rows 3 to 0 split at 1.5, truncated to 1,
  // so the halves 3 to 1 and 1 to 0 take cells 15 and 26 and the whole takes 61. The halves are
  // listed before the piece they make up.
  const row table[] = {
      {"rising piece", 0, 1, 0, 7.0, {2, 23, 44}},
      {"same piece again", 0, 1, 0, 7.0, {2, 23, 44}},
      {"same piece in strip 1", 0, 1, 1, 11.0, {2, 23, 44, 70, 91, 112}},
      {"falling piece", 3, 0, 0, 27.0, {2, 23, 44, 70, 91, 112, 15, 26, 61}},
  };
  for (const row &r : table) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(line_integral(&cache_, 2, 2, r.start, r.end, 0, r.strip, s.data.data(), 4, 0), r.value);
    // The list is compared after every row and carries over from row to row, so the order of the
    // rows matters: the second row must add nothing because the first already stored its piece.
    EXPECT_EQ(fill_list(cache_), r.list_after);
  }
  // Column values show where the halves meet: 3 to 1 over columns 0 and 1 is (30 + 11) / 2 = 20.5,
  // 1 to 0 over columns 1 and 2 is (11 + 2) / 2 = 6.5, and cell 61 holds their sum, 27.
  const struct {
    std::uint64_t cell;
    double value;
  } stored[] = {{2, 0.5}, {23, 6.5}, {44, 7.0}, {15, 20.5}, {26, 6.5}, {61, 27.0}};
  for (const auto &c : stored) {
    EXPECT_TRUE(is_filled(cache_, c.cell)) << "cell " << c.cell;
    EXPECT_EQ(cache_.calculated[c.cell].value, c.value) << "cell " << c.cell;
  }
}

TEST_F(SweepTest, flat_single_step_is_the_mean_of_two_neighbours) {
  make_cache(2, 1.0, 4, 2);
  const matrix s = ramp(4, 5);
  for (int strip = 0; strip < 2; ++strip)
    for (int substrip = 0; substrip < 2; ++substrip)
      for (std::uint64_t r = 0; r < 4; ++r) {
        // With two levels, strips start two columns apart and a level 1 substrip covers one column
        // step, so strip 1, substrip 1 averages columns 3 and 4.
        const int c = strip * 2 + substrip;
        EXPECT_EQ(line_integral(&cache_, 1, 2, r, r, substrip, strip, s.data.data(), 4, 0),
                  (s.at(r, c) + s.at(r, c + 1)) * 0.5)
            << "row " << r << " column " << c;
      }
  // 2 strips * 2 substrips * 4 rows: each flat step has a cell of its own.
  EXPECT_EQ(cache_.counter, 16u);
}

TEST_F(SweepTest, extreme_differences_take_the_ends_of_their_run) {
  make_cache(2, 1.0, 4, 2);  // K = 5 at level 1, 7 at level 2; level 2 starts at cell 40
  struct row {
    int level;
    std::uint64_t start, end;
    std::uint64_t cell;
  };
  // Cells 9 and 10 are neighbours that belong to different start rows. A difference one beyond the
  // room would land in the next row's run and be read as another piece, which is why sweep_prepare
  // has to refuse such steps.
  const row table[] = {
      {1, 2, 0, 10},  // -(K-1)/2: first cell of the run of start row 2 (cells 10..14)
      {1, 1, 3, 9},   // +(K-1)/2: last cell of the run of start row 1 (cells 5..9)
      {2, 3, 0, 61},  // level 2, start row 3: cells 61..67
      {2, 0, 3, 46},  // level 2, start row 0: cells 40..46
  };
  for (const row &r : table)
    EXPECT_EQ(memo_cell_index(&cache_, r.level, 2, r.start, r.end, 0, 0, 4), r.cell)
        << "level " << r.level << " rows " << r.start << " to " << r.end;
  const matrix s = ramp(4, 5);
  line_integral(&cache_, 1, 2, 2, 0, 0, 0, s.data.data(), 4, 0);
  EXPECT_EQ(fill_list(cache_), (std::vector<std::uint64_t>{10}));
}

TEST_F(SweepTest, stored_piece_is_answered_even_after_samples_change) {
  make_cache(2, 1.0, 4, 2);
  matrix s = ramp(4, 5);
  EXPECT_EQ(line_integral(&cache_, 2, 2, 0, 1, 0, 0, s.data.data(), 4, 0), 7.0);
  // Negating the samples would turn the result into -7. The stored 7.0 comes back because a cell
  // is keyed by rows, level, substrip and strip, not by the sample values: a caller that changes
  // its samples must reset the cache.
  for (double &v : s.data) v = -v;
  EXPECT_EQ(line_integral(&cache_, 2, 2, 0, 1, 0, 0, s.data.data(), 4, 0), 7.0);
  reset_sweep_cache(&cache_);
  EXPECT_EQ(line_integral(&cache_, 2, 2, 0, 1, 0, 0, s.data.data(), 4, 0), -7.0);
}

TEST_F(SweepTest, fewer_than_two_knots_means_no_strip) {
  struct row {
    const char *what;
    matrix positions;
    std::size_t n;
  };
  matrix no_columns;
  no_columns.rows = 2;  // 2 x 0: the strip loop must not wrap around
  // The number of sums is paths * offsets whatever the number of knots, so two paths still give 4
  // zeros, while no paths give an empty result.
  const row table[] = {
      {"two paths without knots", no_columns, 4},
      {"two paths of one knot", matrix_from_rows({{1}, {2}}), 4},
      {"no paths", matrix_from_rows({}), 0},
  };
  for (const row &r : table) {
    SCOPED_TRACE(r.what);
    sweep_args a = worked_example();
    a.positions = r.positions;
    EXPECT_EQ(run(a), std::vector<double>(r.n, 0.0));
    EXPECT_NE(cache_.calculated, nullptr) << "the cache is created all the same";
    EXPECT_EQ(cache_.counter, 0u);
  }
  // All three rows use the same cache: the first creates it and the others find it with matching
  // sizes.
  EXPECT_EQ(g_heap.allocations, 5);
}

TEST_F(SweepTest, release_returns_everything_and_zeroes_the_counter) {
  run(worked_example());
  ASSERT_EQ(g_heap.live, 5);
  free_sweep_cache(&cache_, &kHeapAllocator);
  EXPECT_EQ(g_heap.live, 0);
  EXPECT_EQ(cache_.calculated, nullptr);
  EXPECT_EQ(cache_.num_offsets_at_scale, nullptr);
  EXPECT_EQ(cache_.num_data_per_ssubstrip, nullptr);
  EXPECT_EQ(cache_.valid_positions, nullptr);
  EXPECT_EQ(cache_.filled_bits, nullptr);
  EXPECT_EQ(cache_.counter, 0u);

  free_sweep_cache(&cache_, &kHeapAllocator);  // no cache: nothing happens
  EXPECT_EQ(g_heap.live, 0);

  // A new cache, for other sizes this time.
  sweep_args other = worked_example();
  // Both changes would be refused as a mismatch if the old cache were still there. The sums stay
  // the same because the rows the paths cross hold the same ramp values in the taller samples.
  other.num_strips = 5;
  other.samples = ramp(7, 5);
  EXPECT_EQ(run(other), (std::vector<double>{38, 78, 73, 113}));
  EXPECT_EQ(g_heap.allocations, 10);
  EXPECT_EQ(cache_.counter, 24u);
  EXPECT_EQ(cache_.num_strips, 5u);
}

TEST_F(SweepTest, failed_allocation_leaves_no_cache_and_no_block) {
  // Fails each of the five allocations in turn, so that every partly built state has to be undone.
  for (int fail_at = 1; fail_at <= 5; ++fail_at) {
    SCOPED_TRACE(fail_at);
    g_heap = {};
    g_heap.fail_at = fail_at;
    std::vector<double> sums;
    sweep_error err = {};
    EXPECT_EQ(run_sweep_call(&cache_, worked_example(), &sums, &err), SWEEP_OUT_OF_MEMORY);
    EXPECT_NE(std::strstr(err.message, "not enough memory"), nullptr) << err.message;
    // No allocation may be tried after the failed one, so the count stops exactly there.
    EXPECT_EQ(g_heap.allocations, fail_at);
    EXPECT_EQ(g_heap.live, 0);
    EXPECT_EQ(g_heap.persistent, 0);
    EXPECT_EQ(cache_.calculated, nullptr);
    EXPECT_EQ(cache_.num_offsets_at_scale, nullptr);
    EXPECT_EQ(cache_.valid_positions, nullptr);
    EXPECT_EQ(cache_.filled_bits, nullptr);
  }
  g_heap = {};
  // The same cache_ object is used again without any cleanup, which requires a failed creation to
  // leave it in the state of no cache.
  EXPECT_EQ(run(worked_example()), (std::vector<double>{38, 78, 73, 113}));
}

// The checks against the worked example, one input broken at a time; the
// accepted rows sit exactly at a limit.
TEST_F(SweepTest, prepare_refuses_each_broken_limit_and_accepts_its_edge) {
  struct row {
    const char *what;
    bool with_cache;
    std::function<void(sweep_args &)> change;
    sweep_status status;
    const char *message;  // substring of the message
  };
  constexpr double two_to_64 = 18446744073709551616.0;
  const row table[] = {
      {"NaN start_level", false, [](sweep_args &a) { a.start_level = kNaN; }, SWEEP_NOT_INTEGER,
       "input 1 (start_level) must be a finite number"},
      {"infinite num_levels", false, [](sweep_args &a) { a.num_levels = kInf; }, SWEEP_NOT_INTEGER,
       "input 2 (num_levels)"},
      {"NaN max_slope", false, [](sweep_args &a) { a.max_slope = kNaN; }, SWEEP_BAD_SLOPE,
       "input 3 (max_slope) must be finite"},
      {"negative first_offset", false, [](sweep_args &a) { a.first_offset = -1; }, SWEEP_NOT_INTEGER,
       "input 4 (first_offset) must be a finite number from 0 to 2^64 - 1"},
      {"first_offset just above -1", false, [](sweep_args &a) { a.first_offset = -0.9; }, SWEEP_OK, ""},
      {"num_offsets of 2^64", false, [](sweep_args &a) { a.num_offsets = two_to_64; }, SWEEP_NOT_INTEGER,
       "input 5 (num_offsets)"},
      {"NaN first_column", false, [](sweep_args &a) { a.first_column = kNaN; }, SWEEP_NOT_INTEGER,
       "input 6 (first_column)"},
      {"-Inf num_strips", false, [](sweep_args &a) { a.num_strips = -kInf; }, SWEEP_NOT_INTEGER,
       "input 10 (num_strips)"},
      {"num_levels 0", false, [](sweep_args &a) { a.num_levels = 0; }, SWEEP_BAD_LEVELS,
       "num_levels must be from 1 to 31 (got 0)"},
      {"num_levels 0.9 truncates to 0", false, [](sweep_args &a) { a.num_levels = 0.9; }, SWEEP_BAD_LEVELS,
       "num_levels must be from 1 to 31"},
      {"num_levels 32", false, [](sweep_args &a) { a.num_levels = 32; }, SWEEP_BAD_LEVELS, "(got 32)"},
      {"num_levels 31.9 without strips", false,
       [](sweep_args &a) {
         // Truncation makes this 31 levels. The slope is 0 because the worked example's slope of 1
         // needs a room past the limit at level 31. With a single knot per path there is no strip
         // to ask for columns, and nothing is allocated because only sweep_prepare runs.
         a.num_levels = 31.9;
         a.start_level = 1;
         a.max_slope = 0;
         a.positions = matrix_from_rows({{0}, {1}});
       },
       SWEEP_OK, ""},
      {"start_level 0", false, [](sweep_args &a) { a.start_level = 0; }, SWEEP_BAD_LEVELS,
       "start_level must be from 1 to num_levels = 2 (got 0)"},
      {"start_level above num_levels", false, [](sweep_args &a) { a.start_level = 3; }, SWEEP_BAD_LEVELS,
       "(got 3)"},
      {"max_slope too large", false, [](sweep_args &a) { a.max_slope = 536870912.0; }, SWEEP_BAD_SLOPE,
       "must stay below 2^30"},
      {"2^31 sums", false,
       [](sweep_args &a) {
         // Two paths times 2^30 offsets make exactly 2^31 sums, the first count refused. The next
         // row reaches 2^31 - 1 with one path. Paths of one knot have no strip, so the huge
         // offsets bring no row out of range.
         a.num_offsets = 1073741824.0;
         a.positions = matrix_from_rows({{0}, {1}});
       },
       SWEEP_OUTPUT_TOO_LARGE, "must be below 2^31"},
      {"2^31 - 1 sums", false,
       [](sweep_args &a) {
         a.num_offsets = 2147483647.0;
         a.positions = matrix_from_rows({{0}});
       },
       SWEEP_OK, ""},
      {"cache of other num_levels", true,
       [](sweep_args &a) {
         // With three levels strips start four columns apart, so the second one ends at column 6.
         // Nine columns hold it, which leaves the level count as what is wrong with this call.
         a.num_levels = 3;
         a.samples = ramp(6, 9);
       },
       SWEEP_CACHE_MISMATCH, "num_levels 2, but this call has 3; call brindal() with no arguments to release it"},
      {"cache of other rows", true, [](sweep_args &a) { a.samples = ramp(7, 5); }, SWEEP_CACHE_MISMATCH,
       "samples of 6 rows, but this call's have 7"},
      {"cache of other num_strips", true, [](sweep_args &a) { a.num_strips = 3; }, SWEEP_CACHE_MISMATCH,
       "num_strips 2, but this call has 3"},
      {"cache made with another max_slope", true,
       [](sweep_args &a) {
         // A new cache of slope 0 would have room for a change of one row only; the change of 3
         // from knot 0 to knot 3 passes because the existing cache was made with slope 1.
         a.max_slope = 0;  // not read once the cache exists: room stays 3
         a.positions = matrix_from_rows({{0, 3, 2}});
       },
       SWEEP_OK, ""},
      {"more strips than num_strips", false, [](sweep_args &a) { a.num_strips = 1; }, SWEEP_TOO_FEW_STRIPS,
       "positions has 3 columns, hence 2 strips, but num_strips is 1"},
      {"strips past the last column", false, [](sweep_args &a) { a.first_column = 1; }, SWEEP_COLUMN_RANGE,
       "need columns 1 to 5 of samples"},
      {"samples one column short", false, [](sweep_args &a) { a.samples = ramp(6, 4); }, SWEEP_COLUMN_RANGE,
       "samples has 4 columns"},
      {"start_level 1 needs fewer columns", false,
       [](sweep_args &a) {
         // The spacing of the strips follows num_levels and their width follows start_level. Strip
         // 1 starts at column 2 and at level 1 ends at column 3, so four columns are enough.
         a.start_level = 1;
         a.samples = ramp(6, 4);
       },
       SWEEP_OK, ""},
      {"cache too large", false, [](sweep_args &a) { a.num_strips = 4611686018427387904.0; },
       SWEEP_CACHE_TOO_LARGE, "does not fit in 64-bit sizes"},
      {"knot below row 0", false, [](sweep_args &a) { a.positions = matrix_from_rows({{-1, 0, 1}}); },
       SWEEP_ROW_RANGE, "positions(1, 1) = -1 at offset 0 gives row -1"},
      {"knot just above -1 is row 0", false, [](sweep_args &a) { a.positions = matrix_from_rows({{-0.9, 0, 1}}); },
       SWEEP_OK, ""},
      {"knot on the last row", false,
       [](sweep_args &a) {
         // 5.99 truncates to row 5, the last of six. A single offset is needed, as the worked
         // example's second one would move the knot to row 6.
         a.positions = matrix_from_rows({{5.99, 4, 3}});
         a.num_offsets = 1;
       },
       SWEEP_OK, ""},
      {"offset pushes a knot past the last row", false,
       [](sweep_args &a) {
         a.positions = matrix_from_rows({{5, 4, 3}});
         a.first_offset = 1;
       },
       SWEEP_ROW_RANGE, "positions(1, 1) = 5 at offset 1 gives row 6"},
      {"second offset pushes the last knot out", false, [](sweep_args &a) { a.first_offset = 3; },
       SWEEP_ROW_RANGE, "positions(2, 1) = 2.5 at offset 4 gives row 6.5"},
      {"NaN knot", false, [](sweep_args &a) { a.positions = matrix_from_rows({{0, kNaN, 1}}); }, SWEEP_ROW_RANGE,
       "positions(1, 2) = nan"},
      {"row change of the room", false, [](sweep_args &a) { a.positions = matrix_from_rows({{0, 3, 0}}); },
       SWEEP_OK, ""},
      {"row change one past the room", false, [](sweep_args &a) { a.positions = matrix_from_rows({{1, 1, 5}}); },
       SWEEP_ROW_STEP, "changes by 4 rows over strip 1"},
      {"rounding at a later offset adds a row", false,
       [](sweep_args &a) {
         // 4 + (5 - 2^-50) rounds to 9: one row more than the knots' floors
         a.samples = ramp(16, 5);
         // The knot is 5 - 2^-50. At offset 3 the sum is exact, just below 8, so the rows go from
         // 4 to 7, a change of 3 that fits. At offset 4 the exact sum lies halfway between two
         // doubles and rounds to 9, so the rows go from 5 to 9. The 16 rows of samples keep row 9
         // valid, so that the step is what gets refused.
         a.first_offset = 3;
         a.positions = matrix_from_rows({{1, std::nextafter(5.0, 0.0), 1}});
       },
       SWEEP_ROW_STEP, "at offset 4 changes by 4 rows over strip 0"},
      {"room of a lower start_level", false,
       [](sweep_args &a) {
         // At level 1 slope 1 gives K = 5, hence changes of at most 2 rows, although the same step
         // of 3 fits at level 2.
         a.start_level = 1;
         a.positions = matrix_from_rows({{0, 3, 2}});
       },
       SWEEP_ROW_STEP, "at start_level 1 the cache has room for at most 2"},
  };

  // Collects the statuses met, so that the loop at the end can report one that no row of the table
  // produces.
  std::set<sweep_status> seen;
  bool have_cache = false;
  for (const row &r : table) {
    SCOPED_TRACE(r.what);
    if (r.with_cache && !have_cache) {
      // The cache is made once, by the first row that needs it, and holds the worked example's
      // sizes: 2 levels, 6 rows and 2 strips, the numbers the mismatch messages must name.
      run(worked_example());
      have_cache = true;
    }
    sweep_args a = worked_example();
    r.change(a);
    const sweep_inputs in = a.inputs();
    sweep_call call;
    sweep_error err = {};
    const sweep_status status = sweep_prepare(&in, r.with_cache ? &cache_ : nullptr, &call, &err);
    EXPECT_EQ(status, r.status) << err.message;
    EXPECT_EQ(err.status, r.status);
    EXPECT_NE(std::strstr(err.message, r.message), nullptr) << "message: " << err.message;
    seen.insert(status);
  }
  for (int s = SWEEP_NOT_INTEGER; s <= SWEEP_ROW_STEP; ++s)
    EXPECT_TRUE(seen.count(static_cast<sweep_status>(s))) << sweep_status_id(static_cast<sweep_status>(s))
                                                          << " is produced by no row";
}

TEST(sweep_prepare, columns_stay_within_the_int_range) {
  // A samples this wide is never allocated: the check reads only its size.
  const matrix positions = matrix_from_rows({{0, 1, 2}});
  const double samples[6 * 5] = {};
  sweep_inputs in = {};
  in.start_level = 2;
  in.num_levels = 2;
  in.max_slope = 1;
  in.num_offsets = 1;
  in.positions = positions.data.data();
  in.rows_positions = 1;
  in.cols_positions = 3;
  in.samples = samples;
  in.rows_samples = 6;
  // With 2^40 columns the width of samples cannot be the reason for a refusal near INT_MAX, so the
  // int range alone decides.
  in.cols_samples = std::uint64_t{1} << 40;
  in.num_strips = 2;
  // The last column used is first_column + 2 + 2.
  const struct {
    double first_column;
    sweep_status status;
  } table[] = {{INT_MAX - 4.0, SWEEP_OK}, {INT_MAX - 3.0, SWEEP_COLUMN_RANGE}, {1e19, SWEEP_COLUMN_RANGE}};
  for (const auto &r : table) {
    SCOPED_TRACE(r.first_column);
    in.first_column = r.first_column;
    sweep_call call;
    sweep_error err = {};
    EXPECT_EQ(sweep_prepare(&in, nullptr, &call, &err), r.status) << err.message;
  }
}

TEST(sweep_status, every_status_has_its_own_identifier) {
  std::set<std::string> ids;
  EXPECT_EQ(sweep_status_id(SWEEP_OK), nullptr);
  for (int s = SWEEP_OK + 1; s < SWEEP_STATUS_COUNT; ++s) {
    const char *id = sweep_status_id(static_cast<sweep_status>(s));
    // Must stop the test on null, since the std::string built from the identifier below needs a
    // valid pointer.
    ASSERT_NE(id, nullptr) << s;
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(std::string(id).rfind("brindal:", 0), 0u) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(SWEEP_STATUS_COUNT - 1));
}

// A direct trapezoid integration along the halving's rasterised line, with
// no table, in the same order of additions.
double direct_piece(const matrix &s, int level, std::uint64_t start, std::uint64_t end, std::uint64_t c0) {
  // A level 1 piece spans one column step, and a piece of level L spans 2^(L - 1) of them.
  if (level == 1) return (s.at(start, c0) + s.at(end, c0 + 1)) * 0.5;
  // The middle row is truncated just as in the table's halving: rows 3 to 0 meet at row 1, not 2.
  // Another rounding would take the line through other samples and the bitwise comparison would
  // fail.
  const auto mid = static_cast<std::uint64_t>(static_cast<double>(start + end) * 0.5);
  const std::uint64_t half = std::uint64_t{1} << (level - 2);
  const double first = direct_piece(s, level - 1, start, mid, c0);
  const double second = direct_piece(s, level - 1, mid, end, c0 + half);
  return second + first;
}

// A generator with a fixed seed, so a test sees the same numbers on every run. The multiplication
// wraps in unsigned arithmetic, and the upper 31 bits of the state are used. next(n) gives 0 to n
// - 1 and needs n above 0.
struct lcg {
  std::uint64_t state;
  std::uint64_t next(std::uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  }
};

// Many calls of varied shapes share one cache: every sum must equal the
// direct integration bit for bit, which it cannot if two pieces share a
// cell or a stored piece is read for another.  cache_strips sizes the
// cache (the calls use at most four strips of it).
void SweepTest::memoised_calls(std::uint64_t cache_strips) {
  const int num_levels = 3;
  const double max_slope = 1.5;
  const std::uint64_t rows = 20, strips = 4, first_column = 3;
  lcg rng{12345};
  matrix s;
  s.rows = rows;
  s.cols = first_column + strips * 4 + 1;
  // Most multiples of 1/7 are not exact in binary, so sums added in another order would tend to
  // differ in their last bits and show up in the comparison.
  for (std::uint64_t i = 0; i < rows * s.cols; ++i) s.data.push_back((double(rng.next(2001)) - 1000.0) / 7.0);

  for (int call = 0; call < 60; ++call) {
    SCOPED_TRACE(call);
    sweep_args a;
    a.num_levels = num_levels;
    a.start_level = 1 + double(rng.next(num_levels));
    a.max_slope = max_slope;
    a.first_offset = double(rng.next(3));
    a.num_offsets = 1 + double(rng.next(3));
    a.first_column = first_column;
    a.samples = s;
    // Clears after every ninth call. In between, calls with different start levels, offsets and
    // paths meet pieces stored by earlier ones, which is the case under test.
    a.reset = call % 9 == 8 ? 1 : 0;
    a.num_strips = double(cache_strips);
    const int level = int(a.start_level);
    // The largest row change the cache can hold at this start level: 2, 4 and 7 rows for levels 1,
    // 2 and 3 at slope 1.5.
    const std::int64_t room = std::int64_t(std::floor((1 << (level - 1)) * max_slope)) + 1;
    // The highest row a knot may take so that the largest offset still lands in samples. With
    // first_offset 2 and three offsets the last offset is 4, so top is 19 - 4 = 15.
    const std::int64_t top = std::int64_t(rows) - 1 - std::int64_t(a.first_offset + a.num_offsets - 1);
    const std::uint64_t paths = 1 + rng.next(4), knots = 1 + rng.next(strips + 1);
    std::vector<std::vector<double>> p(paths, std::vector<double>(knots));
    for (auto &path : p) {
      std::int64_t row = std::int64_t(rng.next(std::uint64_t(top + 1)));
      for (double &knot : path) {
        knot = double(row) + double(rng.next(100)) / 100.0;  // fraction dropped by the truncation
        // Draws a change from -room to room, both ends included. The clamp on the next line can
        // only shorten the step, so the path keeps within the room and within 0 to top.
        row += std::int64_t(rng.next(std::uint64_t(2 * room + 1))) - room;
        row = row < 0 ? 0 : row > top ? top : row;
      }
    }
    a.positions = matrix_from_rows(p);

    const std::vector<double> sums = run(a);
    ASSERT_EQ(sums.size(), paths * std::uint64_t(a.num_offsets));
    for (std::uint64_t j = 0; j < sums.size(); ++j) {
      // Undoes the order of the sums: k is the path and d the offset, with the offsets running
      // fastest.
      const std::uint64_t k = j / std::uint64_t(a.num_offsets), d = std::uint64_t(a.first_offset) + j % std::uint64_t(a.num_offsets);
      double expected = 0.0;
      for (std::uint64_t i = 0; i + 1 < knots; ++i) {
        // The offset is added before the truncation, as in the sweep, because the addition can
        // round up to the next row.
        const auto start = static_cast<std::uint64_t>(double(d) + p[k][i]);
        const auto end = static_cast<std::uint64_t>(double(d) + p[k][i + 1]);
        // Strips are added from left to right onto a running sum that starts at 0. The grouping
        // has to match the sweep's, since floating-point addition is not associative.
        expected = direct_piece(s, level, start, end, first_column + i * 4) + expected;
      }
      ASSERT_EQ(std::memcmp(&sums[j], &expected, sizeof expected), 0) << "sum " << j << ": " << sums[j] << " vs "
                                                                     << expected;
    }
    // A cell is filled at most once between clearings.
    const std::vector<std::uint64_t> listed = fill_list(cache_);
    // A cell listed twice would make the set smaller than the list.
    EXPECT_EQ(std::set<std::uint64_t>(listed.begin(), listed.end()).size(), listed.size());
    EXPECT_LE(cache_.counter, cache_.cells);
  }
  // All 60 calls fit the sizes of the first, so its five blocks must serve them all, resets
  // included.
  EXPECT_EQ(g_heap.allocations, 5);
}

TEST_F(SweepTest, memoised_sums_equal_direct_integration) { memoised_calls(4); }

// A cache beyond 32 MiB of which the calls walk only a few strips.
TEST_F(SweepTest, a_large_fresh_cache_gives_the_same_sums) {
  // A strip has 400 + 360 + 300 = 1060 cells here, so 60000 strips make 63.6 million cells, of
  // which the calls can reach the first 4240.
  memoised_calls(60000);
  EXPECT_GE(cache_.cells * (sizeof(memo_cell) + sizeof(std::uint64_t)), std::uint64_t{32} << 20);
}


// Sets BRINDAL_THREADS for the life of the object; removes it after.
class sweep_threads_setting {
 public:
  // Objects of this class must not be nested: the end of the inner one removes the variable for
  // the outer one too.
  explicit sweep_threads_setting(const char *n) { set(n); }
  ~sweep_threads_setting() { set(nullptr); }

 private:
  static void set(const char *v) {
#ifdef _WIN32
    _putenv_s("BRINDAL_THREADS", v ? v : "");
#else
    if (v) setenv("BRINDAL_THREADS", v, 1);
    else unsetenv("BRINDAL_THREADS");
#endif
  }
};

// What one call gave: its sums, the fill list and the strips added on
// threads.
struct call_outcome {
  std::vector<double> sums;
  std::vector<std::uint64_t> fills;
  std::uint64_t threaded;
};

// A repeated call shares its stored strips between threads; a call that
// misses pieces goes on alone from the first strip that misses one.  Any
// thread count must give the sums, fill list and counter of one thread.
TEST(sweep_threads, stored_strips_on_threads_give_the_one_thread_call) {
  // Paths start at rows 8 to 27 and are clamped to 0 to 33. With the largest offset, 4, a knot
  // reaches row 37 at most, within the 40 rows.
  lcg rng{99};
  matrix s;
  s.rows = 40;
  s.cols = 4 * 4 + 1;
  for (std::uint64_t i = 0; i < s.rows * s.cols; ++i) s.data.push_back((double(rng.next(2001)) - 1000.0) / 3.0);
  // six paths of five knots, each step within the room of level 3 (7 rows)
  std::vector<std::vector<double>> knots(6, std::vector<double>(5));
  for (auto &path : knots) {
    double row = 8 + double(rng.next(20));
    for (double &k : path) {
      k = row + double(rng.next(100)) / 100.0;
      row += double(rng.next(13)) - 6.0;
      row = row < 0 ? 0 : row > 33 ? 33 : row;
    }
  }
  auto args = [&](std::uint64_t columns, double offsets, double reset) {
    sweep_args a;
    a.num_levels = 3;
    a.start_level = 3;
    a.max_slope = 1.5;
    a.first_offset = 1;
    a.num_offsets = offsets;
    a.samples = s;
    a.reset = reset;
    a.num_strips = 4;
    std::vector<std::vector<double>> p;
    for (const auto &path : knots) p.emplace_back(path.begin(), path.begin() + columns);
    a.positions = matrix_from_rows(p);
    return a;
  };
  // two strips; four (two stored); the same again (all stored); one offset
  // more (strip 0 misses pieces); all stored, then cleared; after clearing
  const std::vector<sweep_args> calls = {args(3, 3, 0), args(5, 3, 0), args(5, 3, 0),
                                         args(5, 4, 0), args(5, 3, 1), args(5, 3, 0)};
  // Strips expected on threads for each call when more than one thread is in use. The second call
  // finds strips 0 and 1 stored and adds 2 there. The fourth asks for a new offset, so sharing
  // ends at strip 0 already. The fifth still has all 4, as the reset comes after computing, and
  // the sixth starts from an empty table.
  const std::uint64_t on_threads[] = {0, 2, 4, 0, 4, 0};

  // Lets even these small calls be shared. The setting outlasts the test, so it is put back to
  // 2^17 after the runs.
  sweep_set_min_lookups_per_thread(1);
  std::vector<std::vector<call_outcome>> runs;
  for (const char *threads : {"1", "2", "3", "16"}) {
    SCOPED_TRACE(threads);
    sweep_threads_setting setting(threads);
    const bool shared = sweep_thread_count() > 1;
    // Each thread count starts from an empty cache and repeats the whole sequence, so that fill
    // lists of the same call can be compared between runs.
    sweep_cache cache = {};
    std::vector<call_outcome> run;
    for (std::size_t c = 0; c < calls.size(); ++c) {
      std::vector<double> sums;
      sweep_error err = {};
      ASSERT_EQ(run_sweep_call(&cache, calls[c], &sums, &err), SWEEP_OK) << err.message;
      EXPECT_EQ(cache.threaded_strips, shared ? on_threads[c] : 0) << "call " << c;
      run.push_back({sums, fill_list(cache), cache.threaded_strips});
    }
    free_sweep_cache(&cache, &kHeapAllocator);
    runs.push_back(run);
  }
  sweep_set_min_lookups_per_thread(std::uint64_t{1} << 17);

  // Run 0 used one thread and is the reference. Equal fill lists also mean equal counters, as the
  // list's length is the counter.
  for (std::size_t r = 1; r < runs.size(); ++r)
    for (std::size_t c = 0; c < calls.size(); ++c) {
      SCOPED_TRACE(testing::Message() << "run " << r << " call " << c);
      const call_outcome &a = runs[0][c], &b = runs[r][c];
      ASSERT_EQ(a.sums.size(), b.sums.size());
      EXPECT_EQ(std::memcmp(a.sums.data(), b.sums.data(), a.sums.size() * sizeof(double)), 0);
      EXPECT_EQ(a.fills, b.fills);
    }
}

#ifdef __linux__
// Bytes of [begin, end) the system holds in memory, by whole pages.
std::uint64_t resident_bytes(const void *begin, const void *end) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so pages shared with memory outside the range are
  // left out. With 4096-byte pages, 5000 to 13000 becomes 8192 to 12288, one page. mincore() also
  // requires an aligned start.
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(end) / page * page;
  if (hi <= lo) return 0;
  std::vector<unsigned char> in((hi - lo) / page);
  if (mincore(reinterpret_cast<void *>(lo), hi - lo, in.data()) != 0) return 0;
  std::uint64_t n = 0;
  // mincore() writes one byte per page, whose lowest bit says whether the page is resident.
  for (unsigned char c : in) n += c & 1;
  return n * page;
}

// Whether the system gives huge pages to any anonymous block, unasked.
bool thp_always() {
  std::FILE *f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (!f) return false;
  char buf[128] = {};
  // The file lists all the modes and puts the active one in brackets, so the brackets must be part
  // of the search. Where the file is absent the answer is false.
  const bool always = std::fgets(buf, sizeof buf, f) && std::strstr(buf, "[always]");
  std::fclose(f);
  return always;
}

// The first call into a fresh cache walks 70 of its 700 strips, more than
// 32 MiB of cells, so that it asks for huge pages there and, on four
// threads, helper threads map pages ahead of it: both reach only what this
// call can write.  On one thread and on four, the pages of the other strips
// and of the fill list's rest stay unmapped, and the sums of both are the
// same.
TEST(sweep_pages, a_first_call_maps_only_the_strips_it_walks) {
  const std::uint64_t rows = 2000, walked = 70;
  lcg rng{7};
  // the worked example's levels and slope, on a larger scale
  sweep_args a = worked_example();
  a.num_offsets = 600;
  a.num_strips = 700;
  a.samples = matrix{};
  a.samples.rows = rows;
  a.samples.cols = 2 * walked + 1;
  for (std::uint64_t i = 0; i < a.samples.rows * a.samples.cols; ++i) a.samples.data.push_back(double(rng.next(1000)));
  std::vector<std::vector<double>> p(96, std::vector<double>(walked + 1));
  for (auto &path : p) {
    std::int64_t row = 100 + std::int64_t(rng.next(1200));
    for (double &knot : path) {
      knot = double(row);
      // Steps of -2 to 2 rows stay within the room of 3 that slope 1 gives at level 2.
      row += std::int64_t(rng.next(5)) - 2;
    }
  }
  a.positions = matrix_from_rows(p);

  std::vector<double> sums[2];
  for (int t = 0; t < 2; ++t) {
    sweep_threads_setting setting(t == 0 ? "1" : "4");
    // A new cache for each thread count, since only a first call finds pages that have not been
    // touched.
    sweep_cache cache = {};
    sweep_error err = {};
    ASSERT_EQ(run_sweep_call(&cache, a, &sums[t], &err), SWEEP_OK) << err.message;
    // Strips lie one after the other in the table, so the walked ones take its first 70 * 34000 =
    // 2380000 cells. A cell is listed at most once, so the fill list cannot grow past as many
    // entries either.
    const std::uint64_t used = walked * cache.num_data_per_ssubstrip[cache.num_levels - 1];
    ASSERT_GE(used * (sizeof(memo_cell) + sizeof(std::uint64_t)), std::uint64_t{32} << 20);
    // Makes sure that most of the table lies beyond the walked strips; 700 strips are ten times
    // the 70 walked.
    ASSERT_LT(used * 5, cache.cells);
    // A fault maps at most the 2 MiB unit around a cell the call writes, and
    // only where the system gives huge pages unasked; elsewhere the call
    // itself must not reach past the walked strips.
    const std::uint64_t edge = thp_always() ? std::uint64_t{2} << 20 : 0;
    const char *table = reinterpret_cast<const char *>(cache.calculated);
    const char *list = reinterpret_cast<const char *>(cache.valid_positions);
    // Looks at the rest of the table from the end of the walked strips, moved on by edge, and
    // expects no resident page there. The message gives the resident bytes of the walked part for
    // comparison.
    EXPECT_EQ(resident_bytes(table + used * sizeof(memo_cell) + edge, table + cache.cells * sizeof(memo_cell)), 0u) << resident_bytes(table, table + used * sizeof(memo_cell));
    EXPECT_EQ(resident_bytes(list + used * sizeof(std::uint64_t) + edge, list + cache.cells * sizeof(std::uint64_t)),
              0u);
    free_sweep_cache(&cache, &kHeapAllocator);
  }
  ASSERT_EQ(sums[0].size(), sums[1].size());
  EXPECT_EQ(std::memcmp(sums[0].data(), sums[1].data(), sums[0].size() * sizeof(double)), 0);
}
#endif

}  // namespace
