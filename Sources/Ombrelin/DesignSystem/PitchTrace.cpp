// The pitch trace: the own and the disguised voice's pitch over time.
#include "PitchTrace.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Accessibility.h"

namespace {
// Hertz as a whole number for text; out-of-range values cannot be converted.
double textSafe(float hz) { return std::isfinite(hz) ? std::clamp(static_cast<double>(hz), -1e15, 1e15) : 0.0; }
long long roundedHz(float hz) { return std::llround(textSafe(hz)); }
long long truncatedHz(float hz) { return static_cast<long long>(textSafe(hz)); }
}  // namespace

bool PitchTrace::voiced(float hz) {
  // A subnormal reading would overflow the axis's ratio of highest to lowest
  // pitch, and a non-finite one poisons it: neither is a pitch anyone spoke.
  return hz > 0 && std::isnormal(hz);
}

PitchTrace::PitchTrace(QWidget* parent)
    : QWidget(parent),
      ownPen_(Qt::black, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin),
      disguisedPen_(Qt::black, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin) {
  Visuals::installAccessibility();
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(QStringLiteral("Pitch comparison"));
  ownPen_.setMiterLimit(10);
  disguisedPen_.setMiterLimit(10);
  stretch_.reserve(MeterReadings::historyLength);
}

void PitchTrace::setMeters(const MeterReadings& meters) {
  meters_ = meters;
  // The label texts change only with a reading, so they are made here
  // rather than in every paint.
  inLabel_ = QStringLiteral("you %1 Hz").arg(roundedHz(meters_.inPitch));
  outLabel_ = QStringLiteral("%1 Hz").arg(roundedHz(meters_.outPitch));
  update();
}

void PitchTrace::setCaution(bool caution) {
  caution_ = caution;
  update();
}

PitchTrace::Axis PitchTrace::axis(std::span<const float> inHistory, std::span<const float> outHistory, float inPitch,
                                  float outPitch) {
  float lo = INFINITY, hi = -INFINITY;
  bool any = false;
  auto take = [&](float v) {
    if (!voiced(v)) return;
    lo = std::min(lo, v), hi = std::max(hi, v), any = true;
  };
  for (float v : inHistory) take(v);
  for (float v : outHistory) take(v);
  take(inPitch);
  take(outPitch);
  if (!any) lo = 100.f, hi = 200.f;
  const float centre = std::sqrt(lo * hi);
  const float half = std::sqrt(std::max(hi / lo, 2.f) * 1.2f);
  return {centre / half, centre * half};
}

double PitchTrace::y(double f, Axis axis, double h) {
  const double bottom = axis.bottom, top = axis.top;
  const double fc = f > bottom ? f : bottom;  // also takes NaN to the bottom line
  double n = (std::log2(fc) - std::log2(bottom)) / (std::log2(top) - std::log2(bottom));
  n = std::clamp(n, 0.0, 1.0);
  return h - n * (h - 2 * edge) - edge;
}

template <class Visit>
void PitchTrace::walkCurve(std::span<const float> history, Axis axis, QSizeF size, Visit&& visit) {
  const size_t c = history.size();
  const double step = (size.width() - plotInset) / static_cast<double>(std::max<size_t>(c, 2) - 1);
  bool voicedBefore = false;
  for (size_t i = 0; i < c; ++i) {
    const float v = history[i];
    if (!voiced(v)) {
      voicedBefore = false;
      continue;
    }
    visit(QPointF(static_cast<double>(i) * step, y(v, axis, size.height())), !voicedBefore);
    voicedBefore = true;
  }
}

std::vector<std::vector<QPointF>> PitchTrace::subpaths(std::span<const float> history, Axis axis, QSizeF size) {
  std::vector<std::vector<QPointF>> out;
  walkCurve(history, axis, size, [&](QPointF point, bool starts) {
    if (starts) out.emplace_back();
    out.back().push_back(point);
  });
  return out;
}

std::optional<std::pair<double, double>> PitchTrace::labelPositions(float inPitch, float outPitch, Axis axis,
                                                                    double h) {
  if (!voiced(inPitch)) return std::nullopt;
  if (!voiced(outPitch)) outPitch = 0;  // drawn on the bottom line
  double yIn = y(inPitch, axis, h), yOut = y(outPitch, axis, h);
  if (std::abs(yIn - yOut) < labelGap) {
    // The higher pitch keeps the upper label; equal pitches put ours on top.
    const double m = (yIn + yOut) / 2, half = labelGap / 2;
    if (outPitch >= inPitch)
      yOut = m - half, yIn = m + half;
    else
      yOut = m + half, yIn = m - half;
  }
  yIn = std::min(h - labelMargin, std::max(labelMargin, yIn));
  yOut = std::min(h - labelMargin, std::max(labelMargin, yOut));
  return std::pair{yIn, yOut};
}

std::optional<PitchTrace::Labels> PitchTrace::labels(float inPitch, float outPitch, Axis axis, double h) {
  const auto at = labelPositions(inPitch, outPitch, axis, h);
  if (!at) return std::nullopt;
  return Labels{at->first, at->second, QStringLiteral("you %1 Hz").arg(roundedHz(inPitch)),
                QStringLiteral("%1 Hz").arg(roundedHz(outPitch))};
}

QString PitchTrace::accessibilityValue(float inPitch, float outPitch) {
  if (!voiced(inPitch)) return QStringLiteral("No voice detected");
  return QStringLiteral("Your pitch %1 hertz, disguised %2 hertz").arg(truncatedHz(inPitch)).arg(truncatedHz(outPitch));
}

QColor PitchTrace::disguisedColor(bool caution, AppearanceName appearance) {
  return (caution ? Theme::caution() : Theme::signal()).resolve(appearance);
}

QFont PitchTrace::disguisedFont() {
  static const QFont f = Typo::system(10.5, QFont::Medium, true);
  return f;
}

void PitchTrace::paintEvent(QPaintEvent*) {
  const QSizeF size(width(), height());
  const Axis ax = axis(meters_.inHistory, meters_.outHistory, meters_.inPitch, meters_.outPitch);
  const AppearanceName appearance = Appearance::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // One polyline per voiced stretch, gathered in a buffer kept between
  // paints; a lone point draws nothing.
  // The paint engine keeps a reference to the last pen it drew with, so
  // setting an unchanged colour would still copy the pen.
  auto drawCurve = [&](std::span<const float> history, QPen& pen, QColor color) {
    if (pen.color() != color) pen.setColor(color);
    p.setPen(pen);
    auto flush = [&] {
      if (stretch_.size() > 1) p.drawPolyline(stretch_.data(), static_cast<int>(stretch_.size()));
      stretch_.clear();
    };
    walkCurve(history, ax, size, [&](QPointF point, bool starts) {
      if (starts) flush();
      stretch_.push_back(point);
    });
    flush();
  };
  const QColor disguised = disguisedColor(caution_, appearance);
  drawCurve(meters_.inHistory, ownPen_, Theme::text3().resolve(appearance));
  drawCurve(meters_.outHistory, disguisedPen_, disguised);

  const auto at = labelPositions(meters_.inPitch, meters_.outPitch, ax, size.height());
  if (!at) return;
  // Each label is written with its curve's pen, whose colour it shares.
  auto drawLabel = [&](const QString& text, double y, const QFont& font, const QPen& pen) {
    p.setPen(pen);
    Typo::drawText(p, QRectF(size.width() - labelInset, y - 20, labelInset + 40, 40), Qt::AlignLeft | Qt::AlignVCenter,
                   text, font);
  };
  static const QFont disguisedLabelFont = disguisedFont();
  drawLabel(inLabel_, at->first, Typo::numeric(), ownPen_);
  drawLabel(outLabel_, at->second, disguisedLabelFont, disguisedPen_);
}
