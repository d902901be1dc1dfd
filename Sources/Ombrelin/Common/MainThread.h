#pragma once
// Handing work to the main thread, where every QObject of the application
// lives and its event loop runs. Everything here may be called from any thread.
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

// Set from the main thread to drop a run's results that are still on their way.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

namespace MainThread {

// Runs `work` on the main loop after what is queued there already. Dropped
// when there is no application, or when the loop has ended first.
void post(std::function<void()> work);

// Runs `work` on the main loop for `receiver`, dropped if the receiver is
// destroyed before it runs. The receiver must be alive during this call
// itself: the caller owns or joins the thread it posts from, or posts from the
// main thread to run later.
void post(QObject* receiver, std::function<void()> work);

// Made on the main thread for work that runs elsewhere and reports back:
// what it posts runs on the main thread only while the receiver (when there
// is one) still exists and the run has not been cancelled. Copies may cross
// threads and outlive the receiver.
class Handback {
 public:
  explicit Handback(QObject* receiver = nullptr, CancelFlag cancelled = nullptr);
  void post(std::function<void()> work) const;

 private:
  QPointer<QObject> receiver_;
  bool hasReceiver_;
  CancelFlag cancelled_;
};

}  // namespace MainThread
