#include <gtest/gtest.h>

#include <cmath>

#include "ScramblerEngine.h"

namespace {

struct LevelCase {
  float peak;    // linear peak pushed onto a meter at rest
  float expect;  // level after one push
};

// The linear peak whose display target is exactly `target`.
float peakForTarget(float target) { return std::pow(10.0f, (target * 44.0f - 50.0f) / 20.0f); }

}  // namespace

TEST(LiveMetersLevel, FollowsTheDecibelLawWithAttackAndRelease) {
  // One push from rest moves by 0.6 of the way up (attack) ...
  const LevelCase cases[] = {
      {1.0f, 0.6f},                       // target clamped to 1
      {4.0f, 0.6f},                       // above full scale still 1
      {0.5f, 0.6f * 0.99953f},            // -6.02 dBFS: target just under 1
      {0.001f, 0.0f},                     // -60 dBFS: below the floor
      {0.0f, 0.0f},                      // silence
      {peakForTarget(0.5f), 0.3f},        // -28 dBFS: half scale
  };
  for (const auto& c : cases) {
    LiveMeters meters;
    meters.push(c.peak, 0, 0);
    EXPECT_NEAR(meters.level(), c.expect, 1e-4) << "peak " << c.peak;
  }

  // ... and releases by 0.18 of the way down.
  LiveMeters meters;
  meters.push(1.0f, 0, 0);
  meters.push(1.0f, 0, 0);  // 0.6 -> 0.84
  EXPECT_NEAR(meters.level(), 0.84f, 1e-5);
  meters.push(0.0f, 0, 0);
  EXPECT_NEAR(meters.level(), 0.84f * 0.82f, 1e-5);
  meters.push(peakForTarget(0.5f), 0, 0);  // target below level: release towards 0.5
  EXPECT_NEAR(meters.level(), 0.6888f + (0.5f - 0.6888f) * 0.18f, 1e-4);
}

TEST(LiveMetersLevel, ReleaseFromFullScaleToSilence) {
  LiveMeters meters;
  for (int i = 0; i < 60; ++i) meters.push(1.0f, 0, 0);
  EXPECT_NEAR(meters.level(), 1.0f, 1e-5);
  meters.push(0.0f, 0, 0);
  EXPECT_NEAR(meters.level(), 0.82f, 1e-5);
}

TEST(LiveMetersPitch, HistoriesShiftEveryPushAndReadoutsHoldTheLastVoicedMoment) {
  LiveMeters meters;
  ASSERT_EQ(meters.inHistory().size(), 180);
  ASSERT_EQ(meters.outHistory().size(), 180);
  ASSERT_EQ(meters.bands().size(), 32);

  meters.push(0.1f, 120.0f, 180.0f);
  meters.push(0.1f, 0.0f, 0.0f);  // unvoiced
  EXPECT_EQ(meters.inPitch(), 120.0f);
  EXPECT_EQ(meters.outPitch(), 180.0f);
  ASSERT_EQ(meters.inHistory().size(), 180);
  ASSERT_EQ(meters.outHistory().size(), 180);
  EXPECT_EQ(meters.inHistory()[178], 120.0f);
  EXPECT_EQ(meters.inHistory()[179], 0.0f);
  EXPECT_EQ(meters.outHistory()[178], 180.0f);
  EXPECT_EQ(meters.outHistory()[179], 0.0f);

  // A voiced input with an unvoiced output still updates both readouts.
  meters.push(0.1f, 130.0f, 0.0f);
  EXPECT_EQ(meters.inPitch(), 130.0f);
  EXPECT_EQ(meters.outPitch(), 0.0f);

  // Oldest first: after 200 pushes of a rising ramp the window holds the last 180.
  for (int i = 1; i <= 200; ++i) meters.push(0.1f, float(i), float(2 * i));
  ASSERT_EQ(meters.inHistory().size(), 180);
  EXPECT_EQ(meters.inHistory().front(), 21.0f);
  EXPECT_EQ(meters.inHistory().back(), 200.0f);
  EXPECT_EQ(meters.outHistory().front(), 42.0f);
  EXPECT_EQ(meters.outHistory().back(), 400.0f);
}

TEST(LiveMetersBands, AlwaysThirtyTwoAndResetRestoresRest) {
  LiveMeters meters;
  QList<float> many(40, 0.5f);
  meters.setBands(many);
  EXPECT_EQ(meters.bands().size(), 32);
  meters.setBands({0.25f, 0.75f});
  ASSERT_EQ(meters.bands().size(), 32);
  EXPECT_EQ(meters.bands()[1], 0.75f);
  EXPECT_EQ(meters.bands()[2], 0.0f);

  int levelSignals = 0, historySignals = 0;
  QObject::connect(&meters, &LiveMeters::levelChanged, [&] { ++levelSignals; });
  QObject::connect(&meters, &LiveMeters::inHistoryChanged, [&] { ++historySignals; });
  meters.push(1.0f, 200.0f, 300.0f);
  EXPECT_EQ(levelSignals, 1);
  EXPECT_EQ(historySignals, 1);

  meters.reset();
  EXPECT_EQ(meters.level(), 0.0f);
  EXPECT_EQ(meters.inPitch(), 0.0f);
  EXPECT_EQ(meters.outPitch(), 0.0f);
  EXPECT_EQ(meters.inHistory(), QList<float>(180, 0.0f));
  EXPECT_EQ(meters.outHistory(), QList<float>(180, 0.0f));
  EXPECT_EQ(meters.bands(), QList<float>(32, 0.0f));
  EXPECT_EQ(levelSignals, 2);
}
