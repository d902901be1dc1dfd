#pragma once
// A repeating main-thread timer that keeps an exact rate on average. A plain
// millisecond interval cannot: 1/30 s is 33.3 ms, and a 33 ms interval makes
// 30.3 ticks a second. Due times here are counted from the start, so the
// rounding of each wait never accumulates.
#include <QObject>
#include <QTimer>

#include <functional>

// Tick n is due at start + n / perSecond seconds, in integer nanoseconds.
class TickSchedule {
 public:
  explicit TickSchedule(int perSecond) : perSecond_(perSecond) {}

  void start(qint64 nowNs) {
    startNs_ = nowNs;
    next_ = 1;
  }
  qint64 nextDueNs() const { return startNs_ + next_ * kNanosecondsPerSecond / perSecond_; }
  // The tick due next was delivered at nowNs. One that comes more than a
  // period late skips the ticks it missed instead of delivering them in a burst.
  void fired(qint64 nowNs) {
    ++next_;
    while (nextDueNs() <= nowNs) ++next_;
  }

 private:
  static constexpr qint64 kNanosecondsPerSecond = 1'000'000'000;
  int perSecond_;
  qint64 startNs_ = 0;
  qint64 next_ = 1;
};

class PacedTimer : public QObject {
  Q_OBJECT
 public:
  // A monotonic clock in nanoseconds; unset means the steady clock.
  using Clock = std::function<qint64()>;

  explicit PacedTimer(int perSecond, QObject* parent = nullptr, Clock clock = {});

  // Starts the schedule afresh; the first tick is one period from now.
  void start();
  void stop() { timer_.stop(); }
  bool isActive() const { return timer_.isActive(); }

 signals:
  void timeout();

 private:
  void arm();
  void fire();

  Clock clock_;
  TickSchedule schedule_;
  QTimer timer_;
};
