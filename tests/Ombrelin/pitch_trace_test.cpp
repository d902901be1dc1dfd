// The pitch trace's axis, mapping, broken curves, labels and spoken value.
#include <gtest/gtest.h>

#include <QAccessible>
#include <cmath>
#include <limits>

#include "MeterReadings.h"
#include "PitchTrace.h"
#include "VisualsTestSupport.h"

namespace {

using Axis = PitchTrace::Axis;

TEST(PitchTraceAxisTest, WithoutVoicedPointsSpansOneHundredToTwoHundredWidened) {
  const std::vector<float> silent(180, 0.f);
  const Axis axis = PitchTrace::axis(silent, silent, 0, 0);
  EXPECT_NEAR(axis.bottom, 91.287, 1e-3);
  EXPECT_NEAR(axis.top, 219.089, 1e-3);
  EXPECT_NEAR(std::sqrt(axis.bottom * axis.top), 141.421, 1e-3);
}

TEST(PitchTraceAxisTest, CentresOnTheVoicesShownAndSpansAtLeastTwoPointFour) {
  struct Case {
    std::vector<float> in, out;
    float inPitch, outPitch, lo, hi;
  };
  const Case cases[] = {
      {{0, 120, 0, 130}, {0, 180, 0, 190}, 125, 185, 120, 190},
      {{110}, {440}, 0, 0, 110, 440},           // wide range: ratio above 2
      {{150, -20}, {150}, 150, 150, 150, 150},  // one pitch: negatives ignored
      {{0}, {0}, 200, 0, 200, 200},             // current pitch only
  };
  for (const auto& c : cases) {
    const Axis axis = PitchTrace::axis(c.in, c.out, c.inPitch, c.outPitch);
    const float centre = std::sqrt(c.lo * c.hi), half = std::sqrt(std::max(c.hi / c.lo, 2.f) * 1.2f);
    EXPECT_FLOAT_EQ(axis.bottom, centre / half) << c.lo << " " << c.hi;
    EXPECT_FLOAT_EQ(axis.top, centre * half);
    EXPECT_GE(axis.top / axis.bottom, 2.4f * 0.9999f);
  }
  // Values that are not finite do not take part.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> wild = {inf, nan, 150};
  const Axis a = PitchTrace::axis(wild, {}, 0, 0), b = PitchTrace::axis(std::vector<float>{150}, {}, 0, 0);
  EXPECT_EQ(a.bottom, b.bottom);
  EXPECT_EQ(a.top, b.top);
}

TEST(PitchTraceMappingTest, LogarithmicAndClampedToTheEdges) {
  const Axis axis{100, 400};
  const double h = 48;
  struct Case {
    double f, y;
  };
  const Case cases[] = {
      {100, 45},
      {400, 3},
      {200, 24},  // bottom 3 pt above the lower edge, top 3 below the upper
      {50, 45},
      {0, 45},
      {-10, 45},  // below the bottom and unvoiced: bottom line
      {800, 3},   // above the top: top line
      {std::numeric_limits<double>::quiet_NaN(), 45},
  };
  for (const auto& c : cases) EXPECT_NEAR(PitchTrace::y(c.f, axis, h), c.y, 1e-9) << c.f;
}

TEST(PitchTraceCurveTest, UnvoicedPointsBreakTheCurve) {
  const Axis axis{100, 400};
  const QSizeF size(280, 48);
  const std::vector<float> history = {0, 150, 0, 150, 160, 0, 170, 180, 190};
  const auto subs = PitchTrace::subpaths(history, axis, size);
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].size(), 1u);  // an isolated point: nothing visible
  EXPECT_EQ(subs[1].size(), 2u);
  EXPECT_EQ(subs[2].size(), 3u);
  const double step = (280 - 76) / 8.0;
  EXPECT_DOUBLE_EQ(subs[1][0].x(), 3 * step);
  EXPECT_DOUBLE_EQ(subs[2][2].x(), 8 * step);
  EXPECT_DOUBLE_EQ(subs[2][2].y(), PitchTrace::y(190, axis, 48));

  // The main page: 180 points over 204 pt.
  std::vector<float> full(180, 150.f);
  const auto one = PitchTrace::subpaths(full, axis, size);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0][1].x(), 204.0 / 179);
  EXPECT_DOUBLE_EQ(one[0].back().x(), 204.0);
  // A single point still has a finite step.
  EXPECT_EQ(PitchTrace::subpaths(std::vector<float>{150}, axis, size)[0][0].x(), 0.0);
  EXPECT_TRUE(PitchTrace::subpaths(std::vector<float>(180, 0.f), axis, size).empty());
}

TEST(PitchTraceLabelTest, CollisionRuleAndEdgeClamp) {
  const Axis axis{100, 400};
  const double h = 48;
  auto y = [&](double f) { return PitchTrace::y(f, axis, h); };
  struct Case {
    float in, out;
    double yIn, yOut;
  };
  const double mEqual = y(200);
  const double mClose = (y(200) + y(210)) / 2;
  const Case cases[] = {
      {200, 200, mEqual + 6.5, mEqual - 6.5},  // equal: disguised on top
      {200, 210, mClose + 6.5, mClose - 6.5},  // disguised higher keeps the upper label
      {210, 200, mClose - 6.5, mClose + 6.5},  // user higher
      {110, 380, y(110), y(380)},              // far apart: untouched
      {400, 400, 9.5, 6},                      // at the top: pushed apart, then clamped to 6
      {100, 0, 38.5, 42},                      // both on the bottom line: pushed apart, clamped to H - 6
  };
  for (const auto& c : cases) {
    const auto l = PitchTrace::labels(c.in, c.out, axis, h);
    ASSERT_TRUE(l);
    EXPECT_NEAR(l->yIn, std::clamp(c.yIn, 6.0, 42.0), 1e-9) << c.in << " " << c.out;
    EXPECT_NEAR(l->yOut, std::clamp(c.yOut, 6.0, 42.0), 1e-9) << c.in << " " << c.out;
  }
  EXPECT_FALSE(PitchTrace::labels(0, 200, axis, h));
  EXPECT_FALSE(PitchTrace::labels(std::numeric_limits<float>::quiet_NaN(), 200, axis, h));
}

TEST(PitchTraceLabelTest, LabelsRoundButTheSpokenValueTruncates) {
  const Axis axis{100, 400};
  struct Case {
    float in, out;
    const char *inText, *outText, *spoken;
  };
  const Case cases[] = {
      {149.5f, 199.5f, "you 150 Hz", "200 Hz", "Your pitch 149 hertz, disguised 199 hertz"},
      {150.4f, 210.9f, "you 150 Hz", "211 Hz", "Your pitch 150 hertz, disguised 210 hertz"},
      {120.f, 0.f, "you 120 Hz", "0 Hz", "Your pitch 120 hertz, disguised 0 hertz"},
  };
  for (const auto& c : cases) {
    const auto l = PitchTrace::labels(c.in, c.out, axis, 48);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->inText, c.inText);
    EXPECT_EQ(l->outText, c.outText);
    EXPECT_EQ(PitchTrace::accessibilityValue(c.in, c.out), c.spoken);
  }
  EXPECT_EQ(PitchTrace::accessibilityValue(0, 180), "No voice detected");
  // Not a pitch at all: read as no voice.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(PitchTrace::accessibilityValue(inf, inf), "No voice detected");
  EXPECT_FALSE(PitchTrace::labels(inf, 200, axis, 48));
}

TEST(PitchTraceReadingTest, SubnormalAndNonFiniteReadingsCountAsNoPitch) {
  // A subnormal pitch made the ratio of highest to lowest infinite and the
  // axis NaN; a non-finite one must not get that far either.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float junk[] = {1e-40f, std::numeric_limits<float>::denorm_min(), nan, inf, -inf, -1e-40f};
  const Axis clean = PitchTrace::axis(std::vector<float>(4, 150.f), std::vector<float>(4, 230.f), 150, 230);
  const Axis none = PitchTrace::axis({}, {}, 0, 0);
  for (float bad : junk) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PitchTrace::voiced(bad));
    // Among real readings the axis is as if the bad one were unvoiced ...
    std::vector<float> in = {150, bad, 150, 150, 150}, out = {230, 230, bad, 230, 230};
    const Axis mixed = PitchTrace::axis(in, out, 150, bad);
    EXPECT_FLOAT_EQ(mixed.bottom, clean.bottom);
    EXPECT_FLOAT_EQ(mixed.top, clean.top);
    // ... and alone it leaves the axis for no voice at all.
    const Axis alone = PitchTrace::axis(std::vector<float>{bad}, std::vector<float>{bad}, bad, bad);
    EXPECT_FLOAT_EQ(alone.bottom, none.bottom);
    EXPECT_FLOAT_EQ(alone.top, none.top);
    // It breaks the curve like silence.
    const auto subs = PitchTrace::subpaths(in, mixed, {280, 48});
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[1].size(), 3u);
    // As the user's pitch it means no voice; as the disguised one, the bottom line.
    EXPECT_FALSE(PitchTrace::labels(bad, 200, clean, 48));
    EXPECT_EQ(PitchTrace::accessibilityValue(bad, 200), "No voice detected");
    const auto l = PitchTrace::labels(150, bad, clean, 48);
    ASSERT_TRUE(l);
    EXPECT_DOUBLE_EQ(l->yOut, 48 - PitchTrace::labelMargin);
    EXPECT_TRUE(std::isfinite(l->yIn));
  }
  EXPECT_TRUE(PitchTrace::voiced(std::numeric_limits<float>::min()));  // the smallest normal number
}

TEST(PitchTraceLabelTest, OneAccessibleElementWithLabelAndValue) {
  PitchTrace trace;
  MeterReadings m;
  m.inPitch = 131.7f, m.outPitch = 187.2f;
  trace.setMeters(m);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&trace);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(QAccessible::Name), "Pitch comparison");
  EXPECT_EQ(a->text(QAccessible::Value), "Your pitch 131 hertz, disguised 187 hertz");
  EXPECT_EQ(a->childCount(), 0);
  trace.setMeters(MeterReadings());
  EXPECT_EQ(a->text(QAccessible::Value), "No voice detected");
}

}  // namespace
