#include "PacedTimer.h"

#include <chrono>

PacedTimer::PacedTimer(int perSecond, QObject* parent, Clock clock)
    : QObject(parent), clock_(std::move(clock)), schedule_(perSecond) {
  if (!clock_)
    clock_ = [] {
      return qint64(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    };
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &PacedTimer::fire);
}

void PacedTimer::start() {
  schedule_.start(clock_());
  arm();
}

void PacedTimer::arm() {
  // Rounded up: a wait cut short would deliver the tick before it is due.
  const qint64 waitNs = schedule_.nextDueNs() - clock_();
  timer_.start(waitNs > 0 ? int((waitNs + 999'999) / 1'000'000) : 0);
}

void PacedTimer::fire() {
  schedule_.fired(clock_());
  // Armed before the tick is delivered, so that a receiver may stop the timer.
  arm();
  emit timeout();
}
