// Painting the glyph and the pitch trace keeps its paths and buffers between
// paints. QPainter allocates on its own, so each paint is compared with the
// paint of an empty widget of the same size.
#include <gtest/gtest.h>

#include <QPainter>
#include <functional>
#include <tuple>
#include <utility>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "AllocationCounter.h"
#include "VisualsTestSupport.h"

namespace {

using visuals_test::ManualClock;

// Replays QPainter calls prepared beforehand: what QPainter itself allocates
// for the same drawing. A translucent stroke (the dormant glyph, the trace's
// own-pitch curve) and text cost QPainter tens of allocations a paint, which
// an empty widget would not show.
class Replay : public QWidget {
 public:
  Replay() { setAttribute(Qt::WA_TranslucentBackground); }  // as the glyph and the trace are
  std::function<void(QPainter&)> draw = [](QPainter&) {};

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
  }
};

MeterReadings speaking() {
  MeterReadings m;
  for (int i = 0; i < MeterReadings::bandCount; ++i) m.bands[i] = 0.5f + 0.5f * std::sin(i * 0.7f);
  for (int i = 0; i < MeterReadings::historyLength; ++i) {
    const bool voiced = (i / 25) % 3 != 2;  // gaps break the curves into sub-paths
    m.inHistory[i] = voiced ? 118.f + 12.f * std::sin(i * 0.09f) : 0.f;
    m.outHistory[i] = voiced ? 205.f + 20.f * std::sin(i * 0.09f + 0.4f) : 0.f;
  }
  m.inPitch = 121.4f, m.outPitch = 212.6f;
  return m;
}

// Allocations of one paint into the same image, after two paints that warm
// up what may be built once (fonts, glyph caches, buffers). QPainter's
// translucent strokes allocate a varying amount from paint to paint, so the
// least of several paints is taken, for the widget and its reference alike.
uint64_t paintAllocations(QWidget& widget) {
  QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Qt::transparent);
  widget.render(&image);
  widget.render(&image);
  uint64_t least = UINT64_MAX;
  for (int i = 0; i < 32; ++i) {
    alloc_count::ThreadScope scope;  // Qt's own pool threads are not the paint's
    widget.render(&image);
    least = std::min<uint64_t>(least, scope.allocations());
  }
  return least;
}

uint64_t replayAllocations(QSize size, std::function<void(QPainter&)> draw) {
  Replay replay;
  replay.resize(size);
  replay.draw = std::move(draw);
  return paintAllocations(replay);
}

class PaintAllocationTest : public ManualClock {
 protected:
  void SetUp() override {
    ManualClock::SetUp();
    SKIP_WITHOUT_ALLOCATION_COUNTER();
  }
  static constexpr uint64_t kSlack = 2;
  // QPainter's own count for a translucent stroke moves from one paint to
  // the next when the machine is busy (by up to about 20 under load, with the
  // tests running in parallel); the opaque tones, which run the same code of
  // ours, keep the strict bound, and a per-point allocation would still show.
  static constexpr uint64_t kTranslucentSlack = 32;
};

TEST_F(PaintAllocationTest, GlyphFramesAllocateNoMoreThanQPainterDoes) {
  VoiceParams other = VoiceParams::brandMark();
  other.pitch = -5;
  struct Case {
    const char* name;
    GlyphTone tone;
    bool morph;
  };
  const Case cases[] = {{"live", GlyphTone::live, false},         {"ready", GlyphTone::ready, false},
                        {"dormant", GlyphTone::dormant, false},   {"dormant morphing", GlyphTone::dormant, true},
                        {"caution morphing", GlyphTone::caution, true}};
  const uint64_t blank = replayAllocations({152, 152}, [](QPainter&) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceGlyph glyph(VoiceParams::brandMark(), c.tone, true);
    glyph.resize(152, 152);
    glyph.setMeters(speaking());
    if (c.morph) glyph.setVoice(other);
    now += 0.2;  // mid-morph: both profiles are evaluated
    const auto points = glyph.outline(QSizeF(152, 152));
    const auto stroke = VoiceGlyph::stroke(c.tone, true);
    QColor color = stroke.color.resolve(AppearanceName::darkAqua);
    color.setAlphaF(color.alphaF() * stroke.opacity);
    const QPen pen(color, stroke.width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    const uint64_t qpainter = replayAllocations({152, 152}, [&](QPainter& p) {
      p.setPen(pen);
      p.drawPolygon(points.data(), static_cast<int>(points.size()));
    });
    const uint64_t painted = paintAllocations(glyph);
    EXPECT_LE(painted, qpainter + (color.alpha() == 255 ? kSlack : kTranslucentSlack))
        << "QPainter alone: " << qpainter << ", an empty paint: " << blank;
    // An opaque stroke costs QPainter nothing, so the animated tones paint
    // for the price of an empty widget.
    if (color.alpha() == 255) {
      EXPECT_LE(painted, blank + kSlack);
    }
  }
}

TEST_F(PaintAllocationTest, PitchTracePaintsAllocateNoMoreThanQPainterDoes) {
  const QSizeF size(280, 48);
  const MeterReadings m = speaking();
  const auto axis = PitchTrace::axis(m.inHistory, m.outHistory, m.inPitch, m.outPitch);
  const auto own = PitchTrace::subpaths(m.inHistory, axis, size);
  const auto disguised = PitchTrace::subpaths(m.outHistory, axis, size);
  const auto labels = PitchTrace::labels(m.inPitch, m.outPitch, axis, size.height());
  ASSERT_TRUE(labels);
  // Both label fonts are 10.5 pt: drawn at 21 px under a half scale.
  QFont numeric = Typo::numeric(), medium = PitchTrace::disguisedFont();
  numeric.setPixelSize(21), medium.setPixelSize(21);
  for (bool caution : {false, true}) {
    SCOPED_TRACE(caution);
    const QPen ownPen(Theme::text3().dark(), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const QPen disguisedPen(PitchTrace::disguisedColor(caution, AppearanceName::darkAqua), 1.6, Qt::SolidLine,
                            Qt::RoundCap, Qt::RoundJoin);
    const uint64_t qpainter = replayAllocations(size.toSize(), [&](QPainter& p) {
      for (const auto& [pen, curve] : {std::pair{&ownPen, &own}, std::pair{&disguisedPen, &disguised}}) {
        p.setPen(*pen);
        for (const auto& sub : *curve)
          if (sub.size() > 1) p.drawPolyline(sub.data(), static_cast<int>(sub.size()));
      }
      // Each label under its own half scale, the transform restored after.
      for (const auto& [font, y, text] : {std::tuple{&numeric, labels->yIn, &labels->inText},
                                          std::tuple{&medium, labels->yOut, &labels->outText}}) {
        const QTransform before = p.worldTransform();
        p.scale(0.5, 0.5);
        p.setFont(*font);
        p.drawText(QRectF(424, (y - 20) * 2, 216, 80), Qt::AlignLeft | Qt::AlignVCenter, *text);
        p.setWorldTransform(before);
      }
    });
    PitchTrace trace;
    trace.resize(size.toSize());
    trace.setCaution(caution);
    trace.setMeters(m);
    const uint64_t painted = paintAllocations(trace);
    EXPECT_LE(painted, qpainter + kTranslucentSlack) << "QPainter alone: " << qpainter;
  }
}

}  // namespace
