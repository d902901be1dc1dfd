#pragma once
// Real-time scheduling for a periodic worker thread, in place of a
// time-constraint policy: SCHED_FIFO at the lowest real-time priority where
// the process may use it, normal scheduling otherwise, silently.
//
// A SCHED_FIFO thread that never blocks would starve the rest of the machine,
// so RLIMIT_RTTIME caps the CPU time a real-time thread may use without
// sleeping. Crossing the soft limit raises SIGXCPU, whose default action kills
// the process; the handler installed here instead moves every registered
// thread back to normal scheduling, and the work goes on there.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

namespace realtime {

// Continuous real-time CPU time allowed before SIGXCPU (microseconds).
inline constexpr rlim_t kRealtimeBudgetMicroseconds = 500'000;

namespace detail {

inline std::array<std::atomic<pid_t>, 16> realtimeThreads{};

inline void dropRealtimeThreads(int) {
  // Only async-signal-safe calls: a raw sched_setscheduler per thread id.
  const sched_param normal{};
  for (auto& slot : realtimeThreads) {
    const pid_t tid = slot.load(std::memory_order_relaxed);
    if (tid != 0) syscall(SYS_sched_setscheduler, tid, SCHED_OTHER, &normal);
  }
}

inline void installBackstop() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = dropRealtimeThreads;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGXCPU, &action, nullptr);
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) == 0) {
      // The hard limit (SIGKILL) is left as it is; the soft one only warns.
      const rlim_t soft = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kRealtimeBudgetMicroseconds
                              ? kRealtimeBudgetMicroseconds
                              : limit.rlim_max;
      if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > soft) {
        limit.rlim_cur = soft;
        setrlimit(RLIMIT_RTTIME, &limit);
      }
    }
  });
}

}  // namespace detail

// Moves the calling thread to SCHED_FIFO at the lowest priority; returns
// whether it now runs so. The thread must call leaveRealtime before it ends.
inline bool enterRealtime() {
  detail::installBackstop();
  const pid_t tid = pid_t(syscall(SYS_gettid));
  std::atomic<pid_t>* slot = nullptr;
  for (auto& candidate : detail::realtimeThreads) {
    pid_t empty = 0;
    if (candidate.compare_exchange_strong(empty, tid)) {
      slot = &candidate;
      break;
    }
  }
  if (!slot) return false;  // too many real-time threads already: stay normal
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    slot->store(0);
    return false;
  }
  return true;
}

// Back to normal scheduling; the thread is no longer the handler's concern.
inline void leaveRealtime() {
  const pid_t tid = pid_t(syscall(SYS_gettid));
  const sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  for (auto& slot : detail::realtimeThreads) {
    pid_t mine = tid;
    slot.compare_exchange_strong(mine, 0);
  }
}

}  // namespace realtime
