/*
 * Runs delayed jobs on one worker thread. Jobs sit in a multimap keyed by steady-clock due time,
 * so the first entry is the next to run and equal times keep the order they were scheduled in.
 * schedule() and stop() change the map and the quit flag under the lock, then wake the worker to
 * look again. AudioServer's delayed work and configuration changes go through it.
 */
#include "CoreAudio/ServerJobThread.h"

#include <algorithm>

#include "CoreAudio/AudioServerState.h"

namespace hal {

ServerJobThread::ServerJobThread() {
  std::unique_lock<std::mutex> starting(lock_);  // id_ is set before the thread looks at jobs
  thread_ = std::thread([this] { run(); });
  id_ = thread_.get_id();
}

ServerJobThread::~ServerJobThread() { stop(); }

void ServerJobThread::stop() {
  {
    std::lock_guard<std::mutex> l(lock_);
    quitting_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  // The joinable check lets the destructor call stop() again after an explicit one.
  if (thread_.joinable()) thread_.join();
}

void ServerJobThread::schedule(int delayMs, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (quitting_) return;
    // A negative delay counts as 0, so the job is due at once.
    jobs_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, delayMs)), std::move(job));
  }
  wake_.notify_all();
}

void ServerJobThread::run() {
  std::unique_lock<std::mutex> l(lock_);
  while (!quitting_) {
    if (jobs_.empty()) {
      wake_.wait(l);
      continue;
    }
    // Copied, since the map may change while the wait has released the lock. Each wake goes back
    // to the top, as an earlier job or a stop may have arrived.
    auto due = jobs_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(l, due);
      continue;
    }
    // Moved out and erased before unlocking, so the job may itself schedule others.
    auto job = std::move(jobs_.begin()->second);
    jobs_.erase(jobs_.begin());
    l.unlock();
    job();
    l.lock();
  }
}

void AudioServer::schedule(int delayMs, std::function<void()> job) {
  state_->notifications.schedule(delayMs, std::move(job));
}

void AudioServer::requestConfigurationChange(AudioObjectID device, std::function<void(ServerDevice&)> perform) {
  // Keeps the device's id, not a pointer, and looks the device up when the job runs.
  schedule(0, [this, device, perform = std::move(perform)] { withDevice(device, true, perform); });
}

}  // namespace hal
