#pragma once
// Host time and the unfair lock, as small inline shims. Host time counts
// nanoseconds of CLOCK_MONOTONIC, so the time base is 1/1. The lock is a
// futex word: no allocation, and no system call unless it is contended.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

struct mach_timebase_info_data_t {
  uint32_t numer;
  uint32_t denom;
};
using mach_timebase_info_t = mach_timebase_info_data_t*;

inline int mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return 4;  // invalid argument, as the kernel says it
  info->numer = 1;
  info->denom = 1;
  return 0;
}

inline uint64_t mach_absolute_time() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// Sleeps until the host time `deadline`; pacing on absolute deadlines keeps
// each wake-up's lateness from adding up over a run.
inline int mach_wait_until(uint64_t deadline) {
  const timespec until{time_t(deadline / 1000000000u), long(deadline % 1000000000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return 0;
}

// 0 free, 1 held, 2 held with waiters.
struct os_unfair_lock_s {
  std::atomic<uint32_t> state;
};
using os_unfair_lock = os_unfair_lock_s;
using os_unfair_lock_t = os_unfair_lock_s*;
#define OS_UNFAIR_LOCK_INIT {}
static_assert(sizeof(std::atomic<uint32_t>) == 4);

inline bool os_unfair_lock_trylock(os_unfair_lock_t lock) {
  uint32_t expected = 0;
  return lock->state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

inline void os_unfair_lock_lock(os_unfair_lock_t lock) {
  if (os_unfair_lock_trylock(lock)) return;
  // Critical sections here are a few loads and stores: spin briefly first.
  for (int i = 0; i < 64; ++i) {
    if (lock->state.load(std::memory_order_relaxed) == 0 && os_unfair_lock_trylock(lock)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (lock->state.exchange(2, std::memory_order_acquire) != 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&lock->state), FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
}

inline void os_unfair_lock_unlock(os_unfair_lock_t lock) {
  if (lock->state.exchange(0, std::memory_order_release) == 2)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&lock->state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Holds an unfair lock for one scope.
class UnfairLockGuard {
 public:
  explicit UnfairLockGuard(os_unfair_lock& lock) : lock_(lock) { os_unfair_lock_lock(&lock_); }
  ~UnfairLockGuard() { os_unfair_lock_unlock(&lock_); }
  UnfairLockGuard(const UnfairLockGuard&) = delete;
  UnfairLockGuard& operator=(const UnfairLockGuard&) = delete;

 private:
  os_unfair_lock& lock_;
};
