// The voice outline: its profile, the sampler's fit, the morph, the band
// smoothing and modulation, and when the glyph's timeline runs.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>
#include <cmath>
#include <limits>
#include <numbers>

#include "MeterReadings.h"
#include "Motion.h"
#include "Theme.h"
#include "VisualsTestSupport.h"
#include "VoiceGlyph.h"

namespace {

using visuals_test::ManualClock;
// Outlines are computed as lists of points and compared with ones the tests derive on their own,
// from written-out formulas or from a voice's profile run through the same sampler. Time in the
// widget tests comes from a clock that they advance by hand, so a morph can be examined at an
// exact moment. The frame timer runs on real time instead, so checks on repaints wait for events.
// Showing the glyph matters only to that timer: outlines and the timeline's state can be read from
// a glyph that was never shown.
constexpr double pi = std::numbers::pi;

// Starts from an inverted box so that the first point replaces all four limits. It needs at least
// one point, as an empty list would return the inverted box.
QRectF bounds(const std::vector<QPointF>& pts) {
  double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
  for (const QPointF& p : pts) {
    minX = std::min(minX, p.x()), maxX = std::max(maxX, p.x());
    minY = std::min(minY, p.y()), maxY = std::max(maxY, p.y());
  }
  return QRectF(QPointF(minX, minY), QPointF(maxX, maxY));
}

// The longer side of the outline, which is the measure that the sampler fits to its share of the
// rectangle.
double extent(const std::vector<QPointF>& pts) {
  const QRectF b = bounds(pts);
  return std::max(b.width(), b.height());
}

VoiceParams voiceWith(float pitch, float formant, std::vector<float> shape) {
  VoiceParams v;
  v.pitch = pitch, v.formant = formant, v.shape = std::move(shape);
  return v;
}

// An assertion here leaves only this helper, so the calling test goes on. The size check must come
// first, because the loop indexes both lists by the length of one.
void expectSameOutline(const std::vector<QPointF>& a, const std::vector<QPointF>& b, double tolerance = 1e-9) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i].x(), b[i].x(), tolerance) << i;
    ASSERT_NEAR(a[i].y(), b[i].y(), tolerance) << i;
  }
}

// The outline of a voice at rest, with the glyph's own fill and sample count but neither bands nor
// wobble. Most widget tests use it as their reference.
std::vector<QPointF> fitted(const VoiceParams& v, QSizeF size) {
  return GlyphGeometry::points(QRectF(QPointF(0, 0), size), VoiceGlyph::fill, VoiceGlyph::samples,
                               [&](double a) { return v.glyphProfile(a); });
}

TEST(GlyphProfileTest, TopValueFollowsTheVoice) {
  const VoiceParams brand = VoiceParams::brandMark();
  EXPECT_EQ(brand, (VoiceParams{.pitch = 3.0f,
                                .formant = 2.5f,
                                .scramble = 0.7f,
                                .shape = {0.75f, -0.55f, 0.45f},
                                .flatten = 0.4f,
                                .drift = 0.6f,
                                .tilt = 0.0f,
                                .natural = std::nullopt}));
  // 1 + (0.085 - 0.02475 + 0.009) + (0.025 + 0.03) - (0.005 + 0.0099)
  EXPECT_NEAR(brand.glyphProfile(-pi / 2), 1.10935, 1e-7);

  // The voices include one with a single shape value and one with none, to exercise missing
  // entries, and the extremes of both signs.
  const VoiceParams voices[] = {VoiceParams(), brand, voiceWith(-5, -4.4f, {1, 1, -1}), voiceWith(2, 1, {0.5f}),
                                voiceWith(0, 0, {})};
  for (const auto& v : voices) {
    const double s0 = v.shape.size() > 0 ? v.shape[0] : 0, s1 = v.shape.size() > 1 ? v.shape[1] : 0,
                 s2 = v.shape.size() > 2 ? v.shape[2] : 0;
    const double p = v.pitch, f = v.formant;
    // At the top only pitch, formant and the three shape values count. For pitch 2, formant 1 and
    // shape {0.5} this is 1 + 0.091 + 0.045 - 0.002 = 1.134. The brand voice also has scramble,
    // flatten and drift set, which shows that they leave this point alone.
    const double top = 1 + (0.085 + 0.045 * s1 + 0.003 * p) + (0.025 + 0.04 * s0) - (0.002 * f + 0.022 * s2);
    EXPECT_NEAR(v.glyphProfile(-pi / 2), top, 1e-12) << v.tag().toStdString();
  }
}

TEST(GlyphProfileTest, EmptyShapeCountsAsZerosAndTheOutlineIsMirrorSymmetric) {
  const VoiceParams empty = voiceWith(4, 3.1f, {}), zeros = voiceWith(4, 3.1f, {0, 0, 0});
  const VoiceParams brand = VoiceParams::brandMark();
  for (double theta = -pi; theta <= pi; theta += 0.1) {
    // Compared exactly, since a missing value must enter the same arithmetic as a zero.
    EXPECT_EQ(empty.glyphProfile(theta), zeros.glyphProfile(theta));
    // The vertical axis of the view is the mirror: theta and pi - theta.
    EXPECT_NEAR(brand.glyphProfile(theta), brand.glyphProfile(pi - theta), 1e-12);
  }
}

TEST(GlyphGeometryTest, FitsTheUnmodulatedCurveIntoTheFillOfTheShorterSide) {
  const VoiceParams brand = VoiceParams::brandMark();
  // A wide rectangle away from the origin: the shorter side of 100 gives an extent of 0.74 * 100 =
  // 74, and the centre must land on (110, 70) and not on (0, 0).
  const QRectF rect(10, 20, 200, 100);
  std::vector<double> baseAngles, modulationAngles;
  auto base = [&](double a) {
    baseAngles.push_back(a);
    return brand.glyphProfile(a);
  };
  const auto pts = GlyphGeometry::points(rect, 0.74, 240, base);
  ASSERT_EQ(pts.size(), 240u);
  EXPECT_NEAR(extent(pts), 74.0, 1e-9);
  EXPECT_NEAR(bounds(pts).center().x(), rect.center().x(), 1e-9);
  EXPECT_NEAR(bounds(pts).center().y(), rect.center().y(), 1e-9);
  ASSERT_EQ(baseAngles.size(), 240u);
  // The profile is asked once for each sample, in order, at j/240 of a turn. The angle 2 pi is not
  // sampled, so the first point is not repeated at the end.
  for (size_t j = 0; j < baseAngles.size(); ++j) EXPECT_DOUBLE_EQ(baseAngles[j], j / 240.0 * 2 * pi);

  // Modulation is applied after the fit: a factor of 1.1 grows the outline.
  const auto grown = GlyphGeometry::points(rect, 0.74, 240, base, [&](double a) {
    modulationAngles.push_back(a);
    return 1.1;
  });
  // Had the modulation been part of the fit, the constant factor would cancel out and the extent
  // would stay at 74 instead of 81.4.
  EXPECT_NEAR(extent(grown), 74.0 * 1.1, 1e-9);
  EXPECT_EQ(modulationAngles.size(), 240u);

  EXPECT_TRUE(GlyphGeometry::points(rect, 0.74, 0, base).empty());
  EXPECT_TRUE(GlyphGeometry::points(rect, 0.74, -3, base).empty());
  // A profile of zero has no extent to scale by, yet must give finite points, all exactly on the
  // centre.
  for (const QPointF& p : GlyphGeometry::points(rect, 0.74, 12, [](double) { return 0.0; }))
    EXPECT_EQ(p, rect.center());
}

TEST(GlyphGeometryTest, BandSmoothingIsANormalisedGaussian) {
  EXPECT_TRUE(VoiceGlyph::smoothBands({}).empty());
  // Equal bands stay equal even at the ends, because each weighted sum is divided by the weights
  // of the bands that exist.
  const std::vector<float> flat(32, 0.4f);
  for (double v : VoiceGlyph::smoothBands(flat)) EXPECT_NEAR(v, 0.4, 1e-6);

  // With one band at 1, each result is that band's share of the weights, with a spread of three
  // bands. For i = 0 the weights are 1, 0.946, 0.801, 0.607 and 0.411, so the result is 1 / 3.764,
  // about 0.266.
  const std::vector<float> impulse = {1, 0, 0, 0, 0};
  const auto smooth = VoiceGlyph::smoothBands(impulse);
  for (int i = 0; i < 5; ++i) {
    double sum = 0;
    for (int j = 0; j < 5; ++j) sum += std::exp(-0.5 * std::pow((j - i) / 3.0, 2));
    EXPECT_NEAR(smooth[i], std::exp(-0.5 * std::pow(i / 3.0, 2)) / sum, 1e-12) << i;
  }
  // Out-of-range and non-finite bands are made safe before smoothing.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // NaN and both negative values count as 0, while infinity and 1e30 count as 1. One NaN let
  // through would spread to every smoothed band.
  const std::vector<float> wild = {nan, -1, inf, -inf, 1e30f};
  const std::vector<float> tame = {0, 0, 1, 0, 1};
  const auto a = VoiceGlyph::smoothBands(wild), b = VoiceGlyph::smoothBands(tame);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(a[i], b[i]);
}

TEST(GlyphGeometryTest, ModulationPutsBandZeroAtTheTopAndMirrors) {
  const std::vector<double> ramp = {0.0, 0.25, 0.5, 1.0};
  // The band's height enters with the power 1.5, so quiet bands hardly show and a full one adds a
  // tenth.
  auto factor = [](double v) { return 1 + 0.1 * std::pow(v, 1.5); };
  struct Case {
    double angle, expected;
  };
  // The distance from the top, as a share of the half turn, is spread over the gaps between the
  // bands. The right side is half of 3 gaps, position 1.5, so it blends 0.25 and 0.5 to 0.375 and
  // the factor is about 1.023.
  const Case cases[] = {
      {-pi / 2, factor(0.0)},                // top: band 0
      {3 * pi / 2, factor(0.0)},             // the same angle, a turn later
      {pi / 2, factor(1.0)},                 // bottom: the last band
      {0, factor(0.5 * 0.25 + 0.5 * 0.5)},   // right: halfway down (position 1.5)
      {pi, factor(0.5 * 0.25 + 0.5 * 0.5)},  // left mirrors right
  };
  for (const auto& c : cases)
    EXPECT_NEAR(VoiceGlyph::modulation(c.angle, ramp, 0, false), c.expected, 1e-12) << c.angle;
  // Wobble adds 0.005 sin(1.1 t + 2a).
  EXPECT_NEAR(VoiceGlyph::modulation(0.3, ramp, 2.0, true) - VoiceGlyph::modulation(0.3, ramp, 2.0, false),
              0.005 * std::sin(2.2 + 0.6), 1e-12);
  // One band or none: exactly 1, without wobble.
  const std::vector<double> one = {1.0};
  // Without a gap between two bands there is no position to interpolate, so the wobble is dropped
  // too, although it is switched on here.
  EXPECT_EQ(VoiceGlyph::modulation(0.3, one, 2.0, true), 1.0);
  EXPECT_EQ(VoiceGlyph::modulation(0.3, {}, 2.0, true), 1.0);
}

TEST(GlyphGeometryTest, MorphEasingIsACubicEaseInOut) {
  // The first half follows 4x^3, so 0.25 gives 0.0625, and the second mirrors it to 0.9375. The
  // morph test below relies on the values at 0.25 and 0.5.
  const std::pair<double, double> cases[] = {{0, 0}, {0.25, 0.0625}, {0.5, 0.5}, {0.75, 0.9375}, {1, 1}};
  for (auto [x, k] : cases) EXPECT_NEAR(VoiceGlyph::easeInOut(x), k, 1e-12) << x;
}

class VoiceGlyphTest : public ManualClock {
 protected:
  const QSizeF size{152, 152};
  // Three voices with clearly different outlines, so that a comparison with the wrong one cannot
  // pass within the tolerance.
  const VoiceParams a = VoiceParams::brandMark(), b = voiceWith(-5, -4.4f, {-1, -1, 1}),
                    c = voiceWith(5.5f, 4.4f, {1, 1, -1});

  // Mixes the two profiles before the fit, not the finished points after it, so the outline fills
  // its share of the square at every stage of a morph.
  std::vector<QPointF> blend(const VoiceParams& from, const VoiceParams& to, double k) {
    return GlyphGeometry::points(QRectF(QPointF(0, 0), size), 0.74, 240,
                                 [&](double t) { return k * to.glyphProfile(t) + (1 - k) * from.glyphProfile(t); });
  }
};

TEST_F(VoiceGlyphTest, AVoiceChangeMorphsAndARestartJumpsToTheVoiceBeforeIt) {
  VoiceGlyph glyph(a, GlyphTone::ready, false);
  expectSameOutline(glyph.outline(size), fitted(a, size));
  glyph.setVoice(a);  // the same voice starts nothing
  EXPECT_FALSE(glyph.morphing());

  glyph.setVoice(b);
  expectSameOutline(glyph.outline(size), fitted(a, size));
  // The morph lasts 0.6 s, so 0.15 s is a quarter of the way and eases to 0.0625; twice that is
  // half way and eases to 0.5.
  now += 0.15;
  expectSameOutline(glyph.outline(size), blend(a, b, 0.0625), 1e-6);
  now += 0.15;
  expectSameOutline(glyph.outline(size), blend(a, b, 0.5), 1e-6);

  // Midway to b, change to c: starts again from b's own outline.
  glyph.setVoice(c);
  expectSameOutline(glyph.outline(size), fitted(b, size));
  // The small extra step keeps rounding in the summed times from leaving the morph a hair short of
  // its end.
  now += 0.6 + justAfter;
  expectSameOutline(glyph.outline(size), fitted(c, size));
  EXPECT_DOUBLE_EQ(glyph.morphProgress(), 1.0);
}

TEST_F(VoiceGlyphTest, HiddenFromAccessibility) {
  VoiceGlyph glyph(a, GlyphTone::live, false);
  // The interface has to exist and call itself invisible, so that assistive technology passes over
  // the drawing.
  QAccessibleInterface* access = QAccessible::queryAccessibleInterface(&glyph);
  ASSERT_NE(access, nullptr);
  EXPECT_TRUE(access->state().invisible);
  EXPECT_EQ(access->childCount(), 0);
}

TEST_F(VoiceGlyphTest, ReduceMotionShowsTheNewVoiceAtOnce) {
  // The setting leaves no morph to run: the outline is that of b without any time passing, and
  // even a live glyph needs no timeline.
  Motion::setReduceMotion(true);
  VoiceGlyph glyph(a, GlyphTone::live, false);
  glyph.setVoice(b);
  expectSameOutline(glyph.outline(size), fitted(b, size));
  EXPECT_FALSE(glyph.timelineRunning());
}

TEST_F(VoiceGlyphTest, TimelineRunsOnlyWhileLiveCautionedOrMorphing) {
  struct Case {
    GlyphTone tone;
    bool reduceMotion, running;
  };
  // Only live and caution animate by themselves, and Reduce Motion stills both. The glyph is shown
  // for each row because the frame timer needs that as well.
  const Case cases[] = {
      {GlyphTone::dormant, false, false}, {GlyphTone::ready, false, false}, {GlyphTone::live, false, true},
      {GlyphTone::caution, false, true},  {GlyphTone::live, true, false},   {GlyphTone::caution, true, false},
  };
  for (const auto& t : cases) {
    Motion::setReduceMotion(t.reduceMotion);
    VoiceGlyph glyph(a, t.tone, false);
    glyph.show();
    EXPECT_EQ(glyph.timelineRunning(), t.running) << static_cast<int>(t.tone) << t.reduceMotion;
    EXPECT_EQ(glyph.frameTimerActive(), t.running);
  }
  Motion::setReduceMotion(false);

  // A morph keeps a still glyph's timeline running for 0.65 s after the
  // latest change, even when an earlier morph would have ended sooner.
  VoiceGlyph glyph(a, GlyphTone::dormant, false);
  glyph.show();
  glyph.setVoice(b);
  EXPECT_TRUE(glyph.timelineRunning());
  EXPECT_TRUE(glyph.frameTimerActive());
  // The first morph alone would run until 0.65 s. The change at 0.4 s moves the end to 1.05 s, so
  // the timeline still runs at 0.7 s and has stopped just after 1.05 s.
  now += 0.4;
  glyph.setVoice(c);
  now += 0.3;  // 0.7 s after the first change
  EXPECT_TRUE(glyph.timelineRunning());
  now += 0.35 + justAfter;
  EXPECT_FALSE(glyph.timelineRunning());
  // The frame timer notices on its next tick and stops.
  QTRY_VERIFY_WITH_TIMEOUT(!glyph.frameTimerActive(), 5000);
}

// Counts the repaints that the frame timer asks for.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  // Returning false lets the event continue to the glyph, so counting does not alter what is
  // painted.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST_F(VoiceGlyphTest, FramesRunOnlyWhileTheGlyphIsShown) {
  // A live glyph on a panel that is closed, or was never opened, must not
  // wake the process sixty times a second.
  QWidget panel;
  panel.resize(200, 200);
  // The panel owns the glyph and deletes it, hence the plain new.
  auto* glyph = new VoiceGlyph(a, GlyphTone::live, false, &panel);
  glyph->setGeometry(0, 0, 152, 152);
  PaintCounter counter;
  glyph->installEventFilter(&counter);
  auto settle = [] { QTest::qWait(120); };  // about seven frames

  glyph->setMeters(MeterReadings());
  glyph->setVoice(b);  // a morph and new readings while never shown
  // The two differ on purpose: the timeline tells whether there is something to animate, and the
  // timer runs only when the glyph is visible too.
  EXPECT_TRUE(glyph->timelineRunning());
  EXPECT_FALSE(glyph->frameTimerActive());
  settle();
  EXPECT_EQ(counter.paints, 0);

  panel.show();
  EXPECT_TRUE(glyph->frameTimerActive());
  // Showing the panel causes a paint by itself, so several are required as a sign that the timer
  // is asking for them.
  QTRY_VERIFY_WITH_TIMEOUT(counter.paints >= 3, 5000);

  panel.hide();  // the glyph is hidden with its window
  EXPECT_FALSE(glyph->frameTimerActive());
  settle();
  // Read after a first wait, so that a repaint already queued when the panel was hidden is not
  // mistaken for a new frame.
  const int whileHidden = counter.paints;
  settle();
  EXPECT_EQ(counter.paints, whileHidden);

  panel.show();
  EXPECT_TRUE(glyph->frameTimerActive());
  // The panel is still open here, so the timer has to follow the glyph's own visibility and not
  // just its window's.
  glyph->hide();  // and on its own
  EXPECT_FALSE(glyph->frameTimerActive());
}

TEST_F(VoiceGlyphTest, LiveBandsBreatheOnlyForAnimatedTones) {
  MeterReadings meters;
  // With every band full, smoothing changes nothing and the factor is 1.1 all around, so the
  // outline only grows and keeps its shape.
  std::fill(meters.bands.begin(), meters.bands.end(), 1.0f);
  const double base = extent(fitted(a, size));

  VoiceGlyph ready(a, GlyphTone::ready, false);
  ready.setMeters(meters);
  expectSameOutline(ready.outline(size), fitted(a, size));

  VoiceGlyph live(a, GlyphTone::live, false);
  live.setMeters(meters);
  // The wobble adds at most 0.005 either way, which the tolerance just covers. Under Reduce Motion
  // the bands still count but the wobble does not, so the ratio is then exact.
  EXPECT_NEAR(extent(live.outline(size)) / base, 1.1, 0.0051);
  Motion::setReduceMotion(true);  // no wobble
  EXPECT_NEAR(extent(live.outline(size)) / base, 1.1, 1e-9);
  Motion::setReduceMotion(false);

  // A single band, and then none, must bring back the resting outline exactly, wobble included.
  meters.bands = {1.0f};
  live.setMeters(meters);
  expectSameOutline(live.outline(size), fitted(a, size));
  meters.bands.clear();
  live.setMeters(meters);
  expectSameOutline(live.outline(size), fitted(a, size));

  // Wild values stay within the fitted size's breathing range.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  meters.bands.assign(32, nan);
  meters.bands[3] = -inf, meters.bands[7] = inf, meters.bands[9] = -5, meters.bands[20] = 1e30f;
  VoiceGlyph caution(a, GlyphTone::caution, false);
  caution.setMeters(meters);
  const auto pts = caution.outline(size);
  for (const QPointF& p : pts) ASSERT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y()));
  // The limit is the full band's 0.1 plus the wobble's 0.005, with a little room for rounding.
  EXPECT_LE(extent(pts) / base, 1.1051);
}

TEST_F(VoiceGlyphTest, StrokeByTone) {
  struct Case {
    GlyphTone tone;
    bool highlighted;
    const ThemeColor& color;
    double opacity, width;
  };
  // Highlighting raises only the opacity, from 0.28 to 0.5 for dormant and from 0.88 to 1 for
  // ready; their widths stay the same.
  const Case cases[] = {
      {GlyphTone::dormant, false, Theme::text(), 0.28, 1.5}, {GlyphTone::dormant, true, Theme::text(), 0.5, 1.5},
      {GlyphTone::ready, false, Theme::text(), 0.88, 1.6},   {GlyphTone::ready, true, Theme::text(), 1.0, 1.6},
      {GlyphTone::live, false, Theme::signal(), 1.0, 2},     {GlyphTone::caution, true, Theme::caution(), 1.0, 2},
  };
  for (const auto& c : cases) {
    const auto s = VoiceGlyph::stroke(c.tone, c.highlighted);
    // The dark and light variants are compared separately, so a colour that matches in only one
    // appearance does not pass.
    EXPECT_EQ(s.color.dark(), c.color.dark());
    EXPECT_EQ(s.color.light(), c.color.light());
    EXPECT_DOUBLE_EQ(s.opacity, c.opacity);
    EXPECT_DOUBLE_EQ(s.width, c.width);
  }
}

}  // namespace
