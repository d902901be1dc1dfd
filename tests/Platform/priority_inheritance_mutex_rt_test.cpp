// The mutex shared by a real-time worker and the main thread: it is made with
// priority inheritance, it excludes, and a normally scheduled holder really
// runs at a real-time waiter's priority while the waiter waits.
#include <gtest/gtest.h>

#include "Realtime/PriorityInheritanceMutex.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The kernel's effective priority of a thread of this process (the
// "priority" field of its stat: 20 for a nice-0 thread, below 0 for a
// real-time one, and the boosted value while it lends a waiter's priority).
long effectivePriority(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces; the fields after it are plain.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  // state is field 3; priority is field 18.
  for (int i = 3; i < 18; ++i) fields >> field;
  long priority = 0;
  fields >> priority;
  return priority;
}

pid_t threadId() { return pid_t(syscall(SYS_gettid)); }

}  // namespace

TEST(PriorityInheritanceMutex, IsMadeWithPriorityInheritanceAndExcludes) {
  realtime::PriorityInheritanceMutex mutex;
  EXPECT_EQ(mutex.protocol(), PTHREAD_PRIO_INHERIT);

  std::unique_lock held(mutex);
  bool taken = true;
  std::thread([&] { taken = mutex.try_lock(); }).join();
  EXPECT_FALSE(taken) << "a second thread must not get a held mutex";
  held.unlock();
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  EXPECT_TRUE(taken);

  // Two threads counting under it lose no increment.
  long count = 0;
  auto add = [&] {
    for (int i = 0; i < 20000; ++i) {
      std::lock_guard guard(mutex);
      ++count;
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(count, 40000);
}

TEST(PriorityInheritanceMutex, HolderRunsAtTheRealTimeWaitersPriority) {
  realtime::PriorityInheritanceMutex mutex;
  const pid_t holder = threadId();
  const long normal = effectivePriority(holder);

  std::unique_lock held(mutex);
  std::atomic<int> waiterState{0};  // 0 starting, 1 real-time and about to wait, -1 not allowed
  std::thread waiter([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      waiterState = -1;
      return;
    }
    waiterState = 1;
    std::lock_guard guard(mutex);
  });
  while (waiterState == 0) std::this_thread::yield();
  if (waiterState < 0) {
    held.unlock();
    waiter.join();
    GTEST_SKIP() << "this process may not use real-time scheduling";
  }

  // The boost begins once the waiter blocks, whenever that is; the limit only
  // stops a broken mutex from hanging the suite.
  long boosted = normal;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (boosted >= normal && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    boosted = effectivePriority(holder);
  }
  held.unlock();
  waiter.join();
  EXPECT_LT(boosted, 0) << "the holder stayed at priority " << boosted;
  EXPECT_EQ(effectivePriority(holder), normal) << "the loan ends with the hold";
}
