// The voice glyph (outline of a voice, its morph and its breathing with the
// spectrum) and the pitch trace.
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "Visuals.h"

// ---------------------------------------------------------------------------
// The glyph's voice shape

VoiceParams VoiceParams::brandMark() {
  VoiceParams v;
  v.pitch = 3.0f;
  v.formant = 2.5f;
  v.scramble = 0.7f;
  v.shape = {0.75f, -0.55f, 0.45f};
  v.flatten = 0.4f;
  v.drift = 0.6f;
  v.tilt = 0.0f;
  v.natural.reset();
  return v;
}

// Radius of the outline at an angle, as one plus three cosine waves. Of the voice, only pitch,
// formant and shape are read, and a shape entry past the end counts as zero. For the brand mark at
// the top, phi is 0 and the sum is 1 + 0.06925 + 0.055 - 0.0149 = 1.10935. Cosines are even in
// phi, so the left and right halves mirror each other.
double VoiceParams::glyphProfile(double theta) const {
  auto shapeAt = [this](size_t i) { return i < shape.size() ? static_cast<double>(shape[i]) : 0.0; };
  const double s0 = shapeAt(0), s1 = shapeAt(1), s2 = shapeAt(2);
  const double p = pitch, f = formant;
  const double phi = theta + std::numbers::pi / 2;  // phi = 0 is the top
  return 1 + (0.085 + 0.045 * s1 + p * 0.012 * 0.25) * std::cos(2 * phi) + (0.025 + 0.04 * s0) * std::cos(3 * phi) -
         (f * 0.01 / 5 + 0.022 * s2) * std::cos(4 * phi);
}

// Samples the closed curve around its own origin, then scales and centres it so that its longer
// side takes the share `fill` of the rect's shorter side. The fit is measured on the base radii
// alone. Modulation therefore moves single points in or out without rescaling or shifting the
// whole outline, and may push them past that share.
std::vector<QPointF> GlyphGeometry::points(QRectF rect, double fill, int samples,
                                           const std::function<double(double)>& base,
                                           const std::function<double(double)>& modulation) {
  std::vector<QPointF> out;
  if (samples <= 0) return out;
  std::vector<double> angle(samples), radius(samples), factor(samples);
  for (int j = 0; j < samples; ++j) {
    // The full turn is never sampled, as it would repeat the first point: four samples give 0, 90,
    // 180 and 270 degrees. The caller has to close the path.
    angle[j] = static_cast<double>(j) / samples * 2 * std::numbers::pi;
    radius[j] = base(angle[j]);
    factor[j] = modulation ? modulation(angle[j]) : 1.0;
  }
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (int j = 0; j < samples; ++j) {
    const double x = radius[j] * std::cos(angle[j]), y = radius[j] * std::sin(angle[j]);
    minX = std::min(minX, x), maxX = std::max(maxX, x);
    minY = std::min(minY, y), maxY = std::max(maxY, y);
  }
  const double cx = (minX + maxX) / 2, cy = (minY + maxY) / 2;
  const double extent = std::max(maxX - minX, maxY - minY);
  // A curve without extent (all radii zero) collapses to the centre instead
  // of dividing by zero.
  const double scale =
      extent > 0 && std::isfinite(extent) ? std::min(rect.width(), rect.height()) * fill / extent : 0.0;
  const QPointF mid = rect.center();
  out.reserve(samples);
  for (int j = 0; j < samples; ++j) {
    const double r = factor[j] * radius[j];
    out.emplace_back(mid.x() + (r * std::cos(angle[j]) - cx) * scale, mid.y() + (r * std::sin(angle[j]) - cy) * scale);
  }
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
      ticker_(this, [this] { return timelineRunning(); }) {
  installVisualsAccessibility();
  setAttribute(Qt::WA_TranslucentBackground);
  ticker_.kick();
}

// Setting an equal voice must leave a running morph alone, hence the early return. The old voice
// has to be saved before it is overwritten, since outline() blends from it.
void VoiceGlyph::setVoice(const VoiceParams& voice) {
  if (voice == voice_) return;
  // A change during a morph starts again from the voice current just before.
  previous_ = voice_;
  voice_ = voice;
  morphStart_ = Motion::now();
  ticker_.kick();
}

// The tone decides both the stroke and whether timelineRunning() holds, so the ticker is kicked
// here. The highlight changes nothing but the stroke's opacity, and a plain repaint is enough for
// it.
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

// Live and caution keep the timeline going for as long as they are set; the other tones need it
// only during a morph. Reduced motion overrides all of this.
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
  // Without an earlier voice there is nothing to blend from, and a duration of zero must not reach
  // the division below.
  if (!previous_ || Motion::reduceMotion() || morphDuration_ <= 0) return 1;
  const double x = std::max(0.0, (Motion::now() - morphStart_) / morphDuration_);
  return x < 1 ? easeInOut(x) : 1;
}

// Gaussian blur across the bands with a sigma of three bands. Dividing by the summed weights keeps
// a flat spectrum flat up to its ends: {1, 0} becomes about {0.51, 0.49}. Each band weighs 1 on
// itself, so the divisor is never zero. Empty input gives empty output.
std::vector<double> VoiceGlyph::smoothBands(std::span<const float> bands) {
  const size_t n = bands.size();
  std::vector<double> clean(n), out(n);
  for (size_t i = 0; i < n; ++i) {
    const double v = bands[i];
    // NaN has to be caught first, because clamp would let it through and the blur would spread it
    // to every band.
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

// Radius factor for one angle: the first band sits at the top, the last at the bottom, and both
// sides read the same bands. With five bands, angle 0 gives u = pi/2 and pos = 2, the middle band;
// angle pi folds back to the same place. Levels must not be negative, or pow yields NaN. A full
// level adds 0.1 and the wobble at most 0.005.
double VoiceGlyph::modulation(double angle, std::span<const double> smooth, double t, bool wobble) {
  const size_t n = smooth.size();
  if (n <= 1) return 1;
  constexpr double pi = std::numbers::pi;
  double u = std::fmod(angle + pi / 2, 2 * pi);
  // fmod keeps the sign of its input, so angles left of the top come out negative and are moved
  // into the 0 to 2 pi range.
  if (u < 0) u += 2 * pi;
  const double m = u <= pi ? u : 2 * pi - u;
  const double pos = static_cast<double>(n - 1) * m / pi;
  // At the very bottom pos equals n - 1, so both indices are held to the last band.
  const size_t i0 = std::min(n - 1, static_cast<size_t>(pos));
  const size_t i1 = std::min(n - 1, i0 + 1);
  const double frac = pos - static_cast<double>(i0);
  const double v = frac * smooth[i1] + (1 - frac) * smooth[i0];
  const double w = wobble ? 0.005 * std::sin(1.1 * t + 2 * angle) : 0.0;
  return 1 + 0.1 * std::pow(v, 1.5) + w;
}

// Highlighting matters only to the dormant and ready tones. Caution leaves the switch and takes
// the final return.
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

// Blends the radii of the two voices before the fit, so every stage of a morph fills the same
// share of the widget. Reduced motion stops the wobble, yet the bands still shape a live or
// caution outline.
std::vector<QPointF> VoiceGlyph::outline(QSizeF size) const {
  const double k = morphProgress();
  const bool animated = tone_ == GlyphTone::live || tone_ == GlyphTone::caution;
  const double t = Motion::now();
  const bool wobble = !Motion::reduceMotion();
  const VoiceParams* from = k < 1 && previous_ ? &*previous_ : nullptr;
  auto base = [this, k, from](double a) {
    const double r = voice_.glyphProfile(a);
    return from ? k * r + (1 - k) * from->glyphProfile(a) : r;
  };
  // Left empty, this makes points() use a factor of 1 throughout.
  std::function<double(double)> modulate;
  if (animated && smooth_.size() > 1)
    modulate = [this, t, wobble](double a) { return modulation(a, smooth_, t, wobble); };
  return GlyphGeometry::points(QRectF(QPointF(0, 0), size), fill, samples, base, modulate);
}

void VoiceGlyph::paintEvent(QPaintEvent*) {
  const std::vector<QPointF> pts = outline(QSizeF(size()));
  if (pts.empty()) return;
  QPainterPath path(pts.front());
  for (size_t i = 1; i < pts.size(); ++i) path.lineTo(pts[i]);
  path.closeSubpath();
  // A voice with non-finite numbers has no outline to draw.
  const QRectF bounds = path.boundingRect();
  if (!std::isfinite(bounds.x()) || !std::isfinite(bounds.y()) || !std::isfinite(bounds.width()) ||
      !std::isfinite(bounds.height()))
    return;
  const Stroke s = stroke(tone_, highlighted_);
  QColor color = s.color.resolve(this);
  // The tone's opacity multiplies the theme colour's own alpha instead of replacing it.
  color.setAlphaF(static_cast<float>(color.alphaF() * s.opacity));
  QPen pen(color, s.width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
  pen.setMiterLimit(10);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

// ---------------------------------------------------------------------------
// PitchTrace

namespace {
// Hertz as a whole number for text; out-of-range values cannot be converted.
double textSafe(float hz) { return std::isfinite(hz) ? std::clamp(static_cast<double>(hz), -1e15, 1e15) : 0.0; }
// The drawn labels round while the accessibility text truncates: 219.6 Hz shows as 220 and is read
// as 219. Non-finite values become 0.
long long roundedHz(float hz) { return std::llround(textSafe(hz)); }
long long truncatedHz(float hz) { return static_cast<long long>(textSafe(hz)); }
}  // namespace

PitchTrace::PitchTrace(QWidget* parent) : QWidget(parent) {
  installVisualsAccessibility();
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(QStringLiteral("Pitch comparison"));
}

void PitchTrace::setMeters(const MeterReadings& meters) {
  meters_ = meters;
  update();
}

void PitchTrace::setCaution(bool caution) {
  caution_ = caution;
  update();
}

// Picks a range centred on the geometric mean, so it is balanced on a log scale. The ratio of top
// to bottom is 1.2 times that of the pitches, which counts as at least 2, so a steady voice is not
// magnified. A lone 200 Hz gives about 129 to 310 Hz.
PitchTrace::Axis PitchTrace::axis(std::span<const float> inHistory, std::span<const float> outHistory, float inPitch,
                                  float outPitch) {
  float lo = INFINITY, hi = -INFINITY;
  bool any = false;
  auto take = [&](float v) {
    // The negated test also rejects NaN, along with the zeros that stand for unvoiced samples.
    if (!(v > 0) || !std::isfinite(v)) return;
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

// Maps a frequency to a height on a log scale, with y growing downwards: the axis bottom lands at
// h - edge, the top at edge. On an axis of 100 to 400, 200 Hz falls halfway.
double PitchTrace::y(double f, Axis axis, double h) {
  const double bottom = axis.bottom, top = axis.top;
  const double fc = f > bottom ? f : bottom;  // also takes NaN to the bottom line
  double n = (std::log2(fc) - std::log2(bottom)) / (std::log2(top) - std::log2(bottom));
  n = std::clamp(n, 0.0, 1.0);
  return h - n * (h - 2 * edge) - edge;
}

std::vector<std::vector<QPointF>> PitchTrace::subpaths(std::span<const float> history, Axis axis, QSizeF size) {
  std::vector<std::vector<QPointF>> out;
  const size_t c = history.size();
  // Counting at least two samples keeps the divisor at 1 or more for short histories.
  const double step = (size.width() - plotInset) / static_cast<double>(std::max<size_t>(c, 2) - 1);
  bool voicedBefore = false;
  for (size_t i = 0; i < c; ++i) {
    const float v = history[i];
    if (!(v > 0)) {
      voicedBefore = false;
      continue;
    }
    if (!voicedBefore) out.emplace_back();
    // x follows the index in the whole history, so unvoiced gaps keep their width. {200, 0, 210,
    // 220} gives one path with a single point and one with two.
    out.back().emplace_back(static_cast<double>(i) * step, y(v, axis, size.height()));
    voicedBefore = true;
  }
  return out;
}

std::optional<PitchTrace::Labels> PitchTrace::labels(float inPitch, float outPitch, Axis axis, double h) {
  if (!(inPitch > 0)) return std::nullopt;
  double yIn = y(inPitch, axis, h), yOut = y(outPitch, axis, h);
  if (std::abs(yIn - yOut) < labelGap) {
    // The higher pitch keeps the upper label; equal pitches put ours on top.
    const double m = (yIn + yOut) / 2, half = labelGap / 2;
    if (outPitch >= inPitch)
      yOut = m - half, yIn = m + half;
    else
      yOut = m + half, yIn = m - half;
  }
  // With the minimum applied last, a widget too low for both margins still gets a defined
  // position, h - labelMargin.
  yIn = std::min(h - labelMargin, std::max(labelMargin, yIn));
  yOut = std::min(h - labelMargin, std::max(labelMargin, yOut));
  return Labels{yIn, yOut, QStringLiteral("you %1 Hz").arg(roundedHz(inPitch)),
                QStringLiteral("%1 Hz").arg(roundedHz(outPitch))};
}

QString PitchTrace::accessibilityValue(float inPitch, float outPitch) {
  if (!(inPitch > 0)) return QStringLiteral("No voice detected");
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
  // One axis serves both curves and both labels, which keeps each label level with its pitch on
  // the plot before any spreading.
  const Axis ax = axis(meters_.inHistory, meters_.outHistory, meters_.inPitch, meters_.outPitch);
  const AppearanceName appearance = Appearance::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  auto drawCurve = [&](std::span<const float> history, QColor color, double width) {
    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    // One polyline per voiced stretch; a lone point draws nothing.
    for (const auto& sub : subpaths(history, ax, size))
      if (sub.size() > 1) p.drawPolyline(sub.data(), static_cast<int>(sub.size()));
  };
  const QColor disguised = disguisedColor(caution_, appearance);
  drawCurve(meters_.inHistory, Theme::text3().resolve(appearance), 1.3);
  // Drawn second, so it lies on top where the curves cross.
  drawCurve(meters_.outHistory, disguised, 1.6);

  const auto l = labels(meters_.inPitch, meters_.outPitch, ax, size.height());
  if (!l) return;
  auto drawLabel = [&](const QString& text, double y, const QFont& font, QColor color) {
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRectF(size.width() - labelInset, y - 20, labelInset + 40, 40), Qt::AlignLeft | Qt::AlignVCenter, text);
  };
  drawLabel(l->inText, l->yIn, Typo::numeric(), Theme::text3().resolve(appearance));
  drawLabel(l->outText, l->yOut, disguisedFont(), disguised);
}
