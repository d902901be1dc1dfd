#include "WorkQueue.h"

#include <QThreadPool>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

// Threads of the queue's own, made as jobs need them up to the limit, then
// kept. Plain standard threads and locks, so that the thread checker sees
// every hand-over.
struct WorkQueue::Threads {
  explicit Threads(int limit) : limit(limit > 0 ? size_t(limit) : 1) {}

  ~Threads() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) thread.join();
  }

  void start(std::function<void()> job) {
    {
      std::lock_guard guard(lock);
      jobs.push_back(std::move(job));
      if (idle == 0 && threads.size() < limit) threads.emplace_back([this] { work(); });
    }
    changed.notify_all();
  }

  void wait() {
    std::unique_lock guard(lock);
    changed.wait(guard, [this] { return jobs.empty() && busy == 0; });
  }

  // Runs jobs until the queue is destroyed; what was queued by then still runs.
  void work() {
    std::unique_lock guard(lock);
    for (;;) {
      if (jobs.empty()) {
        if (stopping) return;
        ++idle;
        changed.wait(guard, [this] { return stopping || !jobs.empty(); });
        --idle;
        continue;
      }
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      ++busy;
      guard.unlock();
      job();
      job = nullptr;  // its captures go before the queue counts it done
      guard.lock();
      --busy;
      changed.notify_all();
    }
  }

  const size_t limit;
  std::mutex lock;
  std::condition_variable changed;  // a job queued or ended, or stopping
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  int idle = 0;
  int busy = 0;
  bool stopping = false;
};

WorkQueue& WorkQueue::shared() {
  static WorkQueue* const queue = new WorkQueue;
  return *queue;
}

WorkQueue::WorkQueue() = default;

WorkQueue::WorkQueue(int threads) : threads_(std::make_unique<Threads>(threads)) {}

WorkQueue::~WorkQueue() = default;  // the threads' destructor waits for the jobs

void WorkQueue::start(std::function<void()> job) {
  if (threads_) {
    threads_->start(std::move(job));
    return;
  }
  // Qt's pool hands jobs over with synchronisation the thread checker can't
  // see (Qt is not built for it), so the hand-over and the end of each job
  // also pass through a lock of ours: held while the job is queued, taken
  // before it runs and after it ends.
  std::lock_guard guard(handover_);
  QThreadPool::globalInstance()->start([this, job = std::move(job)] {
    { std::lock_guard taken(handover_); }
    job();
    std::lock_guard ended(handover_);
  });
}

void WorkQueue::wait() {
  if (threads_) {
    threads_->wait();
    return;
  }
  QThreadPool::globalInstance()->waitForDone();
  std::lock_guard guard(handover_);
}
