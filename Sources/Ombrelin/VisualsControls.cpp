// The value controls of the design system: the progress bar, the menu picker
// and the switch.
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Visuals.h"

// ---------------------------------------------------------------------------
// ProgressBar

ProgressBar::ProgressBar(ThemeColor tint, QWidget* parent)
    : QWidget(parent), tint_(tint), ticker_(this, [this] { return indeterminate(); }) {
  setFixedHeight(rowHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ProgressBar::setValue(std::optional<double> fraction) {
  if (fraction) fraction = std::isnan(*fraction) ? 0.0 : std::clamp(*fraction, 0.0, 1.0);
  if (fraction == value_) return;
  value_ = fraction;
  update();
  ticker_.kick();
}

std::pair<double, double> ProgressBar::filledSpan() const {
  if (value_) return {0.0, *value_};
  // The segment enters at the left edge and leaves at the right, once per
  // period; the track clips what lies outside it.
  const double phase = std::fmod(Motion::now(), sweepPeriod) / sweepPeriod;
  const double start = -sweepLength + phase * (1 + sweepLength);
  return {std::max(0.0, start), std::min(1.0, start + sweepLength)};
}

void ProgressBar::showEvent(QShowEvent*) { ticker_.kick(); }

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF track(0, (height() - barHeight) / 2.0, width(), barHeight);
  const double radius = barHeight / 2.0;
  QPainterPath clip;
  clip.addRoundedRect(track, radius, radius);
  p.setClipPath(clip);
  p.fillRect(track, Theme::hairline().resolve(this));
  const auto [from, to] = filledSpan();
  if (to <= from) return;
  p.setBrush(tint_.resolve(this));
  QRectF fill(track.left() + from * track.width(), track.top(), (to - from) * track.width(), barHeight);
  p.drawRoundedRect(fill, radius, radius);
}
