// The voice glyph: the outline of a voice, its morph to another and its
// breathing with the spectrum.
#include "VoiceGlyph.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "Accessibility.h"

namespace {
// The sampler behind GlyphGeometry::points, writing into a buffer the caller
// keeps so that a frame allocates nothing. Each point holds its modulated
// polar position until the unmodulated box is known, then is fitted in place.
template <class Base, class Modulation>
void fitPoints(std::vector<QPointF>& out, QRectF rect, double fill, int samples, Base&& base,
               Modulation&& modulation) {
  out.clear();
  if (samples <= 0) return;
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (int j = 0; j < samples; ++j) {
    const double angle = static_cast<double>(j) / samples * 2 * std::numbers::pi;
    const double radius = base(angle);
    const double factor = modulation(angle);
    const double c = std::cos(angle), s = std::sin(angle);
    const double x = radius * c, y = radius * s;
    minX = std::min(minX, x), maxX = std::max(maxX, x);
    minY = std::min(minY, y), maxY = std::max(maxY, y);
    const double r = factor * radius;
    out.emplace_back(r * c, r * s);
  }
  const double cx = (minX + maxX) / 2, cy = (minY + maxY) / 2;
  const double extent = std::max(maxX - minX, maxY - minY);
  // A curve without extent (all radii zero) collapses to the centre instead
  // of dividing by zero.
  const double scale =
      extent > 0 && std::isfinite(extent) ? std::min(rect.width(), rect.height()) * fill / extent : 0.0;
  const QPointF mid = rect.center();
  for (QPointF& p : out) p = QPointF(mid.x() + (p.x() - cx) * scale, mid.y() + (p.y() - cy) * scale);
}
}  // namespace

std::vector<QPointF> GlyphGeometry::points(QRectF rect, double fill, int samples,
                                           const std::function<double(double)>& base,
                                           const std::function<double(double)>& modulation) {
  std::vector<QPointF> out;
  out.reserve(static_cast<size_t>(std::max(samples, 0)));
  fitPoints(out, rect, fill, samples, base, [&](double a) { return modulation ? modulation(a) : 1.0; });
  return out;
}

// ---------------------------------------------------------------------------
// VoiceGlyph

VoiceGlyph::VoiceGlyph(const VoiceParams& voice, GlyphTone tone, bool highlighted, QWidget* parent,
                       double morphDuration)
    : QWidget(parent),
      voice_(voice),
      tone_(tone),
      highlighted_(highlighted),
      morphDuration_(morphDuration),
      smooth_(MeterReadings::bandCount, 0.0),
      pen_(Qt::black, 1, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin),
      ticker_(this, [this] { return timelineRunning(); }) {
  Visuals::installAccessibility();
  setAttribute(Qt::WA_TranslucentBackground);
  points_.reserve(samples);
  pen_.setMiterLimit(10);
  ticker_.kick();
}

void VoiceGlyph::showEvent(QShowEvent*) { ticker_.kick(); }
void VoiceGlyph::hideEvent(QHideEvent*) { ticker_.kick(); }

void VoiceGlyph::setVoice(const VoiceParams& voice) {
  if (voice == voice_) return;
  // A change during a morph starts again from the voice current just before.
  previous_ = voice_;
  voice_ = voice;
  morphStart_ = Motion::now();
  ticker_.kick();
}

void VoiceGlyph::setTone(GlyphTone tone) {
  tone_ = tone;
  ticker_.kick();
}

void VoiceGlyph::setHighlighted(bool highlighted) {
  highlighted_ = highlighted;
  update();
}

void VoiceGlyph::setMeters(const MeterReadings& meters) {
  // Smoothed once a reading rather than once a frame.
  smooth_ = smoothBands(meters.bands);
  ticker_.kick();
}

bool VoiceGlyph::morphing() const {
  // Runs until the latest change's morph (plus its tail) is over, so a
  // second change during a morph is never cut short by the first one's end.
  return Motion::now() < morphStart_ + morphDuration_ + morphTail;
}

bool VoiceGlyph::timelineRunning() const {
  if (Motion::reduceMotion()) return false;
  return tone_ == GlyphTone::live || tone_ == GlyphTone::caution || morphing();
}

double VoiceGlyph::easeInOut(double x) {
  if (x < 0.5) return 4 * x * x * x;
  const double r = 2 - 2 * x;
  return 1 - 0.5 * r * r * r;
}

double VoiceGlyph::morphProgress() const {
  if (!previous_ || Motion::reduceMotion() || morphDuration_ <= 0) return 1;
  const double x = std::max(0.0, (Motion::now() - morphStart_) / morphDuration_);
  return x < 1 ? easeInOut(x) : 1;
}

std::vector<double> VoiceGlyph::smoothBands(std::span<const float> bands) {
  const size_t n = bands.size();
  std::vector<double> clean(n), out(n);
  for (size_t i = 0; i < n; ++i) {
    const double v = bands[i];
    clean[i] = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
  }
  for (size_t i = 0; i < n; ++i) {
    double sum = 0, weight = 0;
    for (size_t j = 0; j < n; ++j) {
      const double d = (static_cast<double>(j) - static_cast<double>(i)) / 3.0;
      const double w = std::exp(-0.5 * d * d);
      sum += clean[j] * w;
      weight += w;
    }
    out[i] = sum / weight;
  }
  return out;
}

double VoiceGlyph::modulation(double angle, std::span<const double> smooth, double t, bool wobble) {
  const size_t n = smooth.size();
  if (n <= 1) return 1;
  constexpr double pi = std::numbers::pi;
  double u = std::fmod(angle + pi / 2, 2 * pi);
  if (u < 0) u += 2 * pi;
  const double m = u <= pi ? u : 2 * pi - u;
  const double pos = static_cast<double>(n - 1) * m / pi;
  const size_t i0 = std::min(n - 1, static_cast<size_t>(pos));
  const size_t i1 = std::min(n - 1, i0 + 1);
  const double frac = pos - static_cast<double>(i0);
  const double v = frac * smooth[i1] + (1 - frac) * smooth[i0];
  const double w = wobble ? 0.005 * std::sin(1.1 * t + 2 * angle) : 0.0;
  return 1 + 0.1 * std::pow(v, 1.5) + w;
}

VoiceGlyph::Stroke VoiceGlyph::stroke(GlyphTone tone, bool highlighted) {
  switch (tone) {
    case GlyphTone::dormant:
      return {Theme::text(), highlighted ? 0.5 : 0.28, 1.5};
    case GlyphTone::ready:
      return {Theme::text(), highlighted ? 1.0 : 0.88, 1.6};
    case GlyphTone::live:
      return {Theme::signal(), 1.0, 2};
    case GlyphTone::caution:
      break;
  }
  return {Theme::caution(), 1.0, 2};
}

void VoiceGlyph::fillOutline(std::vector<QPointF>& out, QSizeF size) const {
  const double k = morphProgress();
  const bool animated = tone_ == GlyphTone::live || tone_ == GlyphTone::caution;
  const double t = Motion::now();
  const bool wobble = !Motion::reduceMotion();
  const VoiceParams* from = k < 1 && previous_ ? &*previous_ : nullptr;
  auto base = [this, k, from](double a) {
    const double r = voice_.glyphProfile(a);
    return from ? k * r + (1 - k) * from->glyphProfile(a) : r;
  };
  const bool modulated = animated && smooth_.size() > 1;
  auto modulate = [this, t, wobble, modulated](double a) {
    return modulated ? modulation(a, smooth_, t, wobble) : 1.0;
  };
  fitPoints(out, QRectF(QPointF(0, 0), size), fill, samples, base, modulate);
}

std::vector<QPointF> VoiceGlyph::outline(QSizeF size) const {
  std::vector<QPointF> out;
  out.reserve(samples);
  fillOutline(out, size);
  return out;
}

void VoiceGlyph::paintEvent(QPaintEvent*) {
  // The points and the pen live between frames: a frame reuses their
  // storage instead of allocating its own. The outline is stroked as a
  // closed polygon, which QPainter draws without building a path of its own.
  fillOutline(points_, QSizeF(size()));
  if (points_.empty()) return;
  // A voice with non-finite numbers has no outline to draw.
  for (const QPointF& q : points_)
    if (!std::isfinite(q.x()) || !std::isfinite(q.y())) return;
  const Stroke s = stroke(tone_, highlighted_);
  QColor color = s.color.resolve(this);
  color.setAlphaF(static_cast<float>(color.alphaF() * s.opacity));
  // The paint engine keeps a reference to the last pen it drew with, so
  // setting an unchanged value would still copy the pen.
  if (pen_.color() != color) pen_.setColor(color);
  if (pen_.widthF() != s.width) pen_.setWidthF(s.width);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(pen_);
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(points_.data(), static_cast<int>(points_.size()));
}
