// Loaded in front of the C library (LD_PRELOAD), this refuses every thread
// a program asks for, as a system out of threads or memory would.
#include <pthread.h>

#include <cerrno>

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t *, const pthread_attr_t *,
                                                                     void *(*)(void *), void *) noexcept {
  return EAGAIN;
}
