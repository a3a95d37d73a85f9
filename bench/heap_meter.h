// Heap accounting for the benchmarks: the bench binary replaces malloc and
// its relatives with thin wrappers around glibc's own allocator that count
// the bytes handed out (usable size of every live block).  peak() is the
// largest live total since the last reset_peak().
#ifndef BENCH_HEAP_METER_H
#define BENCH_HEAP_METER_H

#include <cstddef>

namespace heap_meter {

std::size_t current();
std::size_t peak();
void reset_peak();  // peak = current

}  // namespace heap_meter

#endif
