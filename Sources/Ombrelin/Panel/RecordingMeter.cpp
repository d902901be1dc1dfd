/*
 * Paints the recorder's level and elapsed time by hand in one widget, without child widgets. Both
 * recorder signals lead to refresh, which renews the accessible name and asks for a repaint;
 * paintEvent then reads level and seconds afresh. The static helpers hold the arithmetic.
 */
#include "RecordingMeter.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "SetupRecorder.h"
#include "Theme.h"

RecordingMeter::RecordingMeter(SetupRecorder& recorder, QWidget* parent) : QWidget(parent), recorder_(recorder) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(sizeHint().height());
  connect(&recorder, &SetupRecorder::levelChanged, this, &RecordingMeter::refresh);
  connect(&recorder, &SetupRecorder::secondsChanged, this, &RecordingMeter::refresh);
  refresh();
}

// The negated test also sends NaN to 0. A level of 0.25 gives 0.4, and louder input stops at 1.
float RecordingMeter::fill(float level) {
  if (!(level > 0)) return 0;
  return std::min(level * levelGain, 1.0f);
}

QString RecordingMeter::timerText(double seconds) {
  // Negative and non-finite times both show "0:00".
  const long whole = std::isfinite(seconds) ? std::max(0L, static_cast<long>(std::trunc(seconds))) : 0;
  return QString::asprintf("0:%02ld", whole);
}

QString RecordingMeter::timer() const { return timerText(recorder_.seconds()); }

QSize RecordingMeter::sizeHint() const {
  return {200, static_cast<int>(std::ceil(std::max<double>(dotDiameter, QFontMetricsF(Typo::numeric()).height())))};
}

void RecordingMeter::refresh() {
  const long whole = static_cast<long>(std::max(0.0, std::trunc(recorder_.seconds())));
  // One element for assistive technology: what it says, not its parts.
  setAccessibleName(QStringLiteral("Recording, %1 seconds").arg(whole));
  update();
}

void RecordingMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double y = height() / 2.0;
  p.setPen(Qt::NoPen);
  p.setBrush(Theme::signal().resolve(this));
  p.drawEllipse(QRectF(0, y - dotDiameter / 2.0, dotDiameter, dotDiameter));

  const QString text = timer();
  const double textWidth = std::ceil(Typo::horizontalAdvance(Typo::numeric(), text));
  const double barLeft = dotDiameter + spacing;
  // The bar gets what the dot, two gaps and the timer leave, and never less than 0. With a width
  // of 200 and a 28 wide text that is 200 - 20 - 12 - 28 = 140, of which a level of 0.25 fills 56.
  const double barWidth = std::max(0.0, width() - barLeft - spacing - textWidth);
  const QRectF track(barLeft, y - barHeight / 2.0, barWidth, barHeight);
  p.setBrush(Theme::hairline().resolve(this));
  p.drawRoundedRect(track, barHeight / 2.0, barHeight / 2.0);
  const double filled = fill(recorder_.level()) * barWidth;
  if (filled > 0) {
    p.setBrush(Theme::signal().resolve(this));
    p.drawRoundedRect(QRectF(barLeft, track.top(), filled, barHeight), barHeight / 2.0, barHeight / 2.0);
  }
  p.setPen(Theme::text2().resolve(this));
  Typo::drawText(p, QRectF(width() - textWidth, 0, textWidth + 1, height()), Qt::AlignRight | Qt::AlignVCenter, text,
                 Typo::numeric());
}
