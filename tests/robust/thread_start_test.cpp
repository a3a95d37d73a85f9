// A thread that cannot be started, because the system refuses it or there
// is no memory for its state, leaves its share of the work to the threads
// that were: a detection and a repeated sweep give the results of one
// thread, and nothing ends the process.  The process's own pthread_create
// and operator new stand in front of the system's here, to refuse the
// second thread a call starts.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "brindal_core.h"
#include "detection_run.h"

namespace {

enum refusal { NONE, NO_THREAD, NO_MEMORY };
std::atomic<int> armed{NONE};
std::atomic<int> starts{0};
std::thread::id caller;
/* the size of the calling thread's last allocation, and that of the one
 * before its first thread start: the state of that thread, the size the
 * states of the threads started next to it have too */
std::atomic<std::size_t> last_size{0}, state_size{0};

// The next call's second thread start meets `r`, once.
void refuse_second_thread(refusal r) {
  caller = std::this_thread::get_id();
  starts.store(0);
  state_size.store(0);
  armed.store(r);
}

}  // namespace

extern "C" int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) noexcept {
  using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const create_fn real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  int expected = NO_THREAD;
  if (starts.load() == 1 && armed.compare_exchange_strong(expected, NONE)) return EAGAIN;
  const int r = real(t, a, f, arg);
  if (r == 0 && starts.fetch_add(1) == 0) state_size.store(last_size.load());
  return r;
}

// Once a thread is started, the calling thread's next allocation of the
// size of that thread's state (the state of the next one) fails.
__attribute__((noinline)) void *operator new(std::size_t n) {
  if (std::this_thread::get_id() == caller) {
    int expected = NO_MEMORY;
    if (starts.load() >= 1 && n == state_size.load() && armed.compare_exchange_strong(expected, NONE))
      throw std::bad_alloc();
    last_size.store(n);
  }
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The library's operator delete hands the blocks to free().  The address
// sanitizer's does not: it wants its own blocks, so under it the blocks
// from malloc() go back with free() here.  (Valgrind replaces both
// functions, and its operator delete must stay.)
#if defined(__SANITIZE_ADDRESS__)
#define THREAD_START_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define THREAD_START_TEST_ASAN 1
#endif
#endif
#ifdef THREAD_START_TEST_ASAN
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "the thread sanitizer keeps thread starts to itself"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "the thread sanitizer keeps thread starts to itself"
#endif
#endif
#ifndef SKIP_UNDER_THREAD_SANITIZER
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

// The refusal happened, unless a memory checker put its own operator new
// in front of the program's (as Valgrind does): that case is then not
// tested, the rest is.
void expect_refused(refusal r) {
  const bool refused = armed.load() == NONE;
  armed.store(NONE);
  if (r == NO_MEMORY && !refused) return;
  EXPECT_TRUE(refused) << "no second thread was asked for";
}

TEST(ThreadStart, DetectionGoesOnWithTheThreadsItHas) {
  SKIP_UNDER_THREAD_SANITIZER();
  const int X = 1000, Y = 800; /* enough pixels for four threads a pass */
  std::vector<double> img(static_cast<size_t>(X) * Y);
  std::uint32_t s = 7;
  for (int y = 0; y < Y; y++)
    for (int x = 0; x < X; x++) {
      s = s * 1664525u + 1013904223u;
      img[x + static_cast<size_t>(y) * X] = ((x / 37 + y / 23) % 2 ? 180.0 : 40.0) + static_cast<double>(s >> 28);
    }
  const robust::tuning t = robust::gateway_values(0.8);
  robust::outcome one;
  {
    robust::env_setting threads("LSD_THREADS", "1");
    one = robust::detect(img, X, Y, t);
  }
  ASSERT_FALSE(one.refused) << one.message;
  ASSERT_GT(one.n, 0);
  robust::env_setting threads("LSD_THREADS", "4");
  for (refusal r : {NO_THREAD, NO_MEMORY}) {
    SCOPED_TRACE(r == NO_THREAD ? "refused by the system" : "no memory for the thread");
    refuse_second_thread(r);
    const robust::outcome o = robust::detect(img, X, Y, t);
    expect_refused(r);
    ASSERT_FALSE(o.refused) << o.message;
    EXPECT_TRUE(robust::same_detection(one, o));
  }
}

// A repeated call, whose strips are all stored, shares them out between
// threads.
TEST(ThreadStart, RepeatedSweepGoesOnWithTheThreadsItHas) {
  SKIP_UNDER_THREAD_SANITIZER();
  const std::uint64_t rows = 64, strips = 6, paths = 40, offsets = 8;
  const int levels = 4;
  const std::uint64_t columns = strips * (std::uint64_t{1} << (levels - 1)) + 1;
  std::vector<double> samples(rows * columns), positions(paths * (strips + 1));
  for (std::uint64_t i = 0; i < samples.size(); i++) samples[i] = std::sin(0.37 * static_cast<double>(i));
  for (std::uint64_t k = 0; k < paths; k++)
    for (std::uint64_t i = 0; i <= strips; i++)
      positions[k + i * paths] = 10.0 + static_cast<double>((k * 7 + i * 3) % 30) * 0.25 + 0.125;
  sweep_inputs in{};
  in.start_level = levels;
  in.num_levels = levels;
  in.max_slope = 1.0;
  in.num_offsets = static_cast<double>(offsets);
  in.positions = positions.data();
  in.rows_positions = paths;
  in.cols_positions = strips + 1;
  in.samples = samples.data();
  in.rows_samples = rows;
  in.cols_samples = columns;
  in.num_strips = static_cast<double>(strips);
  const sweep_allocator heap = {std::malloc, std::calloc, nullptr, std::free};

  sweep_cache cache{};
  auto call = [&](std::vector<double> &sums) {
    sweep_call c{};
    sweep_error err{};
    ASSERT_EQ(sweep_prepare(&in, &cache, &c, &err), SWEEP_OK) << err.message;
    if (!cache.calculated) {
      ASSERT_EQ(new_sweep_cache(&cache, &heap, &c.sizing, &err), SWEEP_OK) << err.message;
    }
    sums.assign(c.n, 0.0);
    sweep_compute(&c, &cache, sums.data());
  };
  sweep_set_min_lookups_per_thread(1);
  std::vector<double> one;
  {
    robust::env_setting threads("BRINDAL_THREADS", "1");
    call(one);  // fills the cache
    call(one);
  }
  robust::env_setting threads("BRINDAL_THREADS", "4");
  for (refusal r : {NO_THREAD, NO_MEMORY}) {
    SCOPED_TRACE(r == NO_THREAD ? "refused by the system" : "no memory for the thread");
    std::vector<double> sums;
    refuse_second_thread(r);
    call(sums);
    expect_refused(r);
    EXPECT_EQ(cache.threaded_strips, strips);
    ASSERT_EQ(sums.size(), one.size());
    EXPECT_EQ(std::memcmp(sums.data(), one.data(), sums.size() * sizeof(double)), 0);
  }
  sweep_set_min_lookups_per_thread(std::uint64_t{1} << 17);
  free_sweep_cache(&cache, &heap);
}

}  // namespace
