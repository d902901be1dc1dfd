#pragma once
// The voice glyph: the outline of a voice, its morph to another and its
// breathing with the spectrum.
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "MeterReadings.h"
#include "Motion.h"
#include "Theme.h"
#include "VoiceParams.h"

enum class GlyphTone { dormant, ready, live, caution };

namespace GlyphGeometry {
// Samples the polar curve `base` (times `modulation`) at `samples` angles
// and fits the unmodulated curve into `fill` of the rectangle's shorter side.
std::vector<QPointF> points(QRectF rect, double fill, int samples, const std::function<double(double)>& base,
                            const std::function<double(double)>& modulation = {});
}  // namespace GlyphGeometry

class VoiceGlyph : public QWidget {
  Q_OBJECT
 public:
  static constexpr double fill = 0.74;
  static constexpr int samples = 240;
  static constexpr double morphTail = 0.05;  // the timeline runs this long past a morph

  struct Stroke {
    ThemeColor color;
    double opacity;
    double width;
  };

  VoiceGlyph(const VoiceParams& voice, GlyphTone tone, bool highlighted, QWidget* parent = nullptr,
             double morphDuration = 0.6);

  const VoiceParams& voice() const { return voice_; }
  void setVoice(const VoiceParams& voice);  // a different voice morphs to it
  GlyphTone tone() const { return tone_; }
  void setTone(GlyphTone tone);
  bool highlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  void setMeters(const MeterReadings& meters);
  double morphDuration() const { return morphDuration_; }

  bool morphing() const;         // a morph is in progress (until its tail ends)
  bool timelineRunning() const;  // frames are being produced
  bool frameTimerActive() const { return ticker_.ticking(); }
  double morphProgress() const;
  // The outline as drawn at the current time in a canvas of this size.
  std::vector<QPointF> outline(QSizeF size) const;

  static Stroke stroke(GlyphTone tone, bool highlighted);
  static double easeInOut(double x);  // the morph's cubic ease-in-out
  // Gaussian smoothing (sigma 3 bands) of the bands, which are first made
  // finite and kept within 0..1.
  static std::vector<double> smoothBands(std::span<const float> bands);
  // The outline's breathing factor at an angle: band 0 at the top.
  static double modulation(double angle, std::span<const double> smooth, double t, bool wobble);

 protected:
  void paintEvent(QPaintEvent*) override;
  // The frame timer runs only while the glyph is on screen.
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  VoiceParams voice_;
  std::optional<VoiceParams> previous_;
  GlyphTone tone_;
  bool highlighted_;
  double morphDuration_;
  double morphStart_ = -1e300;
  void fillOutline(std::vector<QPointF>& out, QSizeF size) const;

  std::vector<double> smooth_;  // smoothBands() of the latest readings
  std::vector<QPointF> points_;
  QPen pen_;
  FrameTicker ticker_;
};
