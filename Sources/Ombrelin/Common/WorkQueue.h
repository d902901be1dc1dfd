#pragma once
// Work off the main thread: a queue of jobs run by a pool of worker threads.
// The shared queue is for short jobs that end by themselves; a queue of one's
// own gives an order (one thread: one job at a time, in the order started), a
// wait, or a lifetime of its own.
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "MainThread.h"

class WorkQueue {
 public:
  // Qt's global pool: the application waits for its jobs when it quits.
  static WorkQueue& shared();

  // Threads of its own, at most `threads` jobs at once. Destroying the queue
  // waits for its jobs; one kept for the whole process and never destroyed
  // lets the process end without waiting for them.
  explicit WorkQueue(int threads);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Any thread.
  void start(std::function<void()> job);

  // Main thread: runs work() on the queue, then done(result) on the main
  // thread, unless by then the receiver (when one is given) is destroyed or
  // the run has been cancelled. work() catches what it throws.
  template <typename Work, typename Done>
  void start(QObject* receiver, Work work, Done done, CancelFlag cancelled = nullptr) {
    using Result = std::invoke_result_t<Work&>;
    const MainThread::Handback handback(receiver, std::move(cancelled));
    auto calls = std::make_shared<std::pair<Work, Done>>(std::move(work), std::move(done));
    start([handback, calls] {
      auto result = std::make_shared<Result>(calls->first());
      handback.post([calls, result] { calls->second(std::move(*result)); });
    });
  }

  // Blocks until every job started so far has ended. Not from a job of this queue.
  void wait();

 private:
  struct Threads;
  WorkQueue();  // the shared one
  std::unique_ptr<Threads> threads_;  // none for the shared queue
  std::mutex handover_;
};
