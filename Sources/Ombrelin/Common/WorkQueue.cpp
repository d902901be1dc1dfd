#include "WorkQueue.h"

WorkQueue& WorkQueue::shared() {
  static WorkQueue* const queue = new WorkQueue(QThreadPool::globalInstance(), false);
  return *queue;
}

WorkQueue::WorkQueue(int threads) : pool_(new QThreadPool), owned_(true) {
  pool_->setMaxThreadCount(threads);
  // Idle threads stay: a queue of one's own is used again and again, and a
  // thread that expired while a job was being queued would only be made again.
  pool_->setExpiryTimeout(-1);
}

WorkQueue::WorkQueue(QThreadPool* pool, bool owned) : pool_(pool), owned_(owned) {}

WorkQueue::~WorkQueue() {
  if (owned_) delete pool_;  // waits for its jobs
}

void WorkQueue::start(std::function<void()> job) { pool_->start(std::move(job)); }

void WorkQueue::wait() { pool_->waitForDone(); }
