// The animation clock, transitions, hover tracking, the frame ticker and the
// fade-in.
#include "Motion.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPointF>
#include <QWidget>
#include <chrono>
#include <utility>

// ---------------------------------------------------------------------------
// Motion

namespace {
// Held in a function-local static, so the clock exists at its first use whatever the order of
// static initialisation. An empty function makes now() fall back to the steady clock.
std::function<double()>& motionClock() {
  static std::function<double()> clock;
  return clock;
}
bool reduceMotionOn = false;
}  // namespace

double Motion::now() {
  if (const auto& clock = motionClock()) return clock();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void Motion::setClock(std::function<double()> clock) { motionClock() = std::move(clock); }
bool Motion::reduceMotion() { return reduceMotionOn; }
void Motion::setReduceMotion(bool on) { reduceMotionOn = on; }

double Motion::easeOut(double x) {
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
  }();
  // The ends are returned exactly, without the curve, so progress outside 0..1 neither undershoots
  // nor overshoots.
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  return curve.valueForProgress(x);
}

// Both ends start equal, so a new transition is at rest on its value until setTarget().
Transition::Transition(double duration, double value) : duration_(duration), from_(value), to_(value) {}

void Transition::setTarget(double target) {
  // Read before any field changes, since value() depends on all of them. Retargeting in mid-flight
  // therefore goes on without a jump, but takes the full duration again: a fade from 0 to 1 turned
  // back at 0.7 runs from 0.7 to 0.
  const double current = value();
  from_ = current;
  to_ = target;
  start_ = Motion::now();
}

void Transition::jump(double value) {
  from_ = to_ = value;
  // A start this far in the past makes the elapsed share at least 1, so value() gives the target
  // at once.
  start_ = -1e300;
}

double Transition::value() const {
  // A zero duration ends at once and must not reach the division below.
  if (duration_ <= 0) return to_;
  const double x = (Motion::now() - start_) / duration_;
  if (x >= 1) return to_;
  return from_ + (to_ - from_) * Motion::easeOut(x);
}

bool Transition::running() const { return duration_ > 0 && from_ != to_ && Motion::now() - start_ < duration_; }

void HoverTracker::set(bool hovering) {
  hovering_ = hovering;
  amount_.setTarget(hovering ? 1 : 0);
}

FrameTicker::FrameTicker(QWidget* widget, std::function<bool()> active)
    : QObject(widget), widget_(widget), active_(std::move(active)) {
  timer_.setInterval(17);  // at most 60 frames a second
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &FrameTicker::tick);
}

bool FrameTicker::wanted() const {
  // A hidden widget draws nothing, so its timer would only wake the process.
  return widget_->isVisible() && active_();
}

void FrameTicker::kick() {
  // Repaints even when no animation is wanted, so a change that takes effect at once is still
  // drawn.
  widget_->update();
  if (wanted()) {
    if (!timer_.isActive()) timer_.start();
  } else {
    timer_.stop();
  }
}

void FrameTicker::tick() {
  // The repaint is requested before the check, so the tick that finds the animation over still
  // gets its final state drawn.
  widget_->update();
  if (!wanted()) timer_.stop();
}

// ---------------------------------------------------------------------------
// FadeInOnAppear

FadeInOnAppear::FadeInOnAppear(QWidget* target)
    : QObject(target), target_(target), effect_(new QGraphicsOpacityEffect(target)) {
  // Before the first show this is 0, or 1 under Reduce Motion, so the widget doesn't flash at full
  // opacity before the fade starts.
  effect_->setOpacity(opacity());
  // The widget takes ownership of the effect.
  target_->setGraphicsEffect(effect_);
  target_->installEventFilter(this);
  timer_.setInterval(17);
  connect(&timer_, &QTimer::timeout, this, &FadeInOnAppear::refresh);
}

double FadeInOnAppear::opacity() const {
  if (Motion::reduceMotion()) return 1.0;
  return shown_ ? fade_.value() : 0.0;
}

bool FadeInOnAppear::eventFilter(QObject* watched, QEvent* event) {
  if (watched == target_ && event->type() == QEvent::Show && !shown_) {
    // Set before refresh(), as opacity() stays 0 until then. It is never cleared, so later shows
    // don't fade again.
    shown_ = true;
    fade_.jump(0);
    fade_.setTarget(1);
    refresh();
    if (fade_.running()) timer_.start();
  }
  // The event is only observed; the widget still handles it.
  return false;
}

void FadeInOnAppear::refresh() {
  const double o = opacity();
  effect_->setOpacity(o);
  effect_->setEnabled(o < 1.0);  // no offscreen pass once fully visible
  if (!fade_.running()) timer_.stop();
}

FadeInOnAppear* fadeInOnAppear(QWidget* widget) { return new FadeInOnAppear(widget); }
