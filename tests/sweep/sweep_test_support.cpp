/*
 * Backs the tests with an allocator table over malloc and calloc that records its work in g_heap,
 * and with a driver for one computing call. Both allocating functions share one attempt counter,
 * so fail_at counts across them. The driver creates the cache through this table, so an armed
 * failure can strike there.
 */
#include "sweep_test_support.h"

#include <cstdlib>

heap_log g_heap = {};

namespace {

void *heap_allocate(std::size_t bytes) {
  if (++g_heap.allocations == g_heap.fail_at) return nullptr;
  void *block = std::malloc(bytes);
  if (block) ++g_heap.live;
  return block;
}

void *heap_allocate_zeroed(std::size_t count, std::size_t size) {
  if (++g_heap.allocations == g_heap.fail_at) return nullptr;
  void *block = std::calloc(count, size);
  if (block) ++g_heap.live;
  return block;
}

void heap_make_persistent(void *) { ++g_heap.persistent; }

void heap_release(void *block) {
  --g_heap.live;
  std::free(block);
}

}  // namespace

const sweep_allocator kHeapAllocator = {heap_allocate, heap_allocate_zeroed, heap_make_persistent, heap_release};

void heap_log_clear() {
  // Blocks from before the clear may still be released later, so live carries over. fail_at
  // returns to 0, so arm it after clearing.
  const int live = g_heap.live;
  g_heap = {};
  g_heap.live = live;
}

sweep_inputs sweep_args::inputs() const {
  sweep_inputs in;
  in.start_level = start_level;
  in.num_levels = num_levels;
  in.max_slope = max_slope;
  in.first_offset = first_offset;
  in.num_offsets = num_offsets;
  in.first_column = first_column;
  // Borrowed pointers: the sweep_args must outlive the result and keep its matrices unresized.
  in.positions = positions.data.data();
  in.rows_positions = positions.rows;
  in.cols_positions = positions.cols;
  in.samples = samples.data.data();
  in.rows_samples = samples.rows;
  in.cols_samples = samples.cols;
  in.reset = reset;
  in.num_strips = num_strips;
  return in;
}

sweep_status run_sweep_call(sweep_cache *cache, const sweep_args &args, std::vector<double> *sums,
                            sweep_error *err) {
  sums->clear();
  const sweep_inputs in = args.inputs();
  sweep_call call;
  if (sweep_prepare(&in, cache, &call, err) != SWEEP_OK) return err->status;
  std::vector<double> out(call.n, 0.0);
  // An existing cache is reused, so state carries between calls until a reset.
  if (cache->calculated == nullptr && new_sweep_cache(cache, &kHeapAllocator, &call.sizing, err) != SWEEP_OK)
    return err->status;
  sweep_compute(&call, cache, out.data());
  if (call.reset) reset_sweep_cache(cache);
  *sums = out;
  return SWEEP_OK;
}

matrix matrix_from_rows(const std::vector<std::vector<double>> &rows) {
  matrix m;
  m.rows = rows.size();
  m.cols = rows.empty() ? 0 : rows[0].size();
  m.data.assign(m.rows * m.cols, 0.0);
  // Column-major store: with 2 rows, rows[1][2] lands at 1 + 2 * 2 = 5. Each row needs at least as
  // many entries as the first.
  for (std::uint64_t r = 0; r < m.rows; ++r)
    for (std::uint64_t c = 0; c < m.cols; ++c) m.data[r + c * m.rows] = rows[r][c];
  return m;
}
