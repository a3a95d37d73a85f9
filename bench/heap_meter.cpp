/*
 * Replaces the C allocation functions for the whole program, so that operator new and library code
 * built on malloc are counted too. Each wrapper calls glibc's own entry point and passes the block
 * to add or sub, which adjust a shared atomic total by the block's usable size. Because the same
 * size is read on allocation and release, the total balances without a header of its own.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> high{0};

inline void add(void *p) {
  if (!p) return;
  // fetch_add returns the total before the addition, so the size is added again to get the new
  // one.
  std::size_t now = live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t h = high.load(std::memory_order_relaxed);
  // A failed exchange reloads h, so the loop ends once another thread has stored a higher peak.
  while (now > h && !high.compare_exchange_weak(h, now, std::memory_order_relaxed)) {
  }
}
inline void sub(void *p) {
  if (p) live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

namespace heap_meter {
std::size_t current() { return live.load(); }
std::size_t peak() { return high.load(); }
void reset_peak() { high.store(live.load()); }
}  // namespace heap_meter

extern "C" {

void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  add(p);
  return p;
}

void *calloc(size_t n, size_t s) {
  void *p = __libc_calloc(n, s);
  add(p);
  return p;
}

void free(void *p) {
  sub(p);
  __libc_free(p);
}

void *realloc(void *p, size_t n) {
  if (!p) return malloc(n);
  // Read before the call, since p may be gone afterwards.
  std::size_t old = malloc_usable_size(p);
  void *q = __libc_realloc(p, n);
  if (q) {
    live.fetch_sub(old, std::memory_order_relaxed);
    add(q);
  } else if (n == 0) {
    // With size 0 glibc frees the block and returns null; after any other null result the old
    // block stays live and counted.
    live.fetch_sub(old, std::memory_order_relaxed);
  }
  return q;
}

void *memalign(size_t a, size_t n) {
  void *p = __libc_memalign(a, n);
  add(p);
  return p;
}

void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }

int posix_memalign(void **out, size_t a, size_t n) {
  void *p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  add(p);
  *out = p;
  return 0;
}

void *valloc(size_t n) { return memalign(4096, n); }

}  // extern "C"
