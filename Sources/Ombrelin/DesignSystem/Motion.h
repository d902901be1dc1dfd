#pragma once
// The panel's animation clock and what eases with it: transitions, hover
// tracking, the frame ticker and the fade-in. Everything here runs on the
// main thread.
#include <QObject>
#include <QTimer>
#include <functional>

class QEvent;
class QGraphicsOpacityEffect;
class QWidget;

// ---------------------------------------------------------------------------
// Motion: the clock that every animation of the panel reads, and Reduce
// Motion, which is our own static setting (no system one exists here).

namespace Motion {
double now();  // seconds on a monotonic clock
// Tests drive animations with a clock of their own; an empty function
// restores the real one.
void setClock(std::function<double()> clock);
bool reduceMotion();
void setReduceMotion(bool on);
// The platform's standard ease-out curve (cubic Bézier 0, 0, 0.58, 1).
double easeOut(double x);
}  // namespace Motion

// A value that eases from where it is to a target over a fixed duration.
class Transition {
 public:
  explicit Transition(double duration, double value = 0);
  void setTarget(double target);  // starts from the current value, now
  void jump(double value);        // no animation
  double value() const;
  double target() const { return to_; }
  bool running() const;

 private:
  double duration_;
  double from_, to_;
  double start_ = -1e300;
};

// Shared hover tracking: a flag set by enter and leave, eased over 0.12 s.
class HoverTracker {
 public:
  static constexpr double duration = 0.12;
  bool hovering() const { return hovering_; }
  double amount() const { return amount_.value(); }  // 0 clear .. 1 hovered
  bool running() const { return amount_.running(); }
  void set(bool hovering);

 private:
  bool hovering_ = false;
  Transition amount_{duration};
};

// Repaints a widget at up to 60 frames a second while `active` says so and
// the widget is visible; its owner kicks it again when it is shown.
class FrameTicker : public QObject {
  Q_OBJECT
 public:
  FrameTicker(QWidget* widget, std::function<bool()> active);
  void kick();  // call after anything that may start an animation, and on show
  bool ticking() const { return timer_.isActive(); }

 private:
  bool wanted() const;
  void tick();
  QWidget* widget_;
  std::function<bool()> active_;
  QTimer timer_;
};

// Fades a widget in the first time it is shown (at once under Reduce Motion).
class FadeInOnAppear : public QObject {
  Q_OBJECT
 public:
  static constexpr double duration = 0.18;
  explicit FadeInOnAppear(QWidget* target);
  bool shown() const { return shown_; }
  double opacity() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  QWidget* target_;
  QGraphicsOpacityEffect* effect_;
  bool shown_ = false;
  Transition fade_{duration};
  QTimer timer_;
};
FadeInOnAppear* fadeInOnAppear(QWidget* widget);
