#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "PacedTimer.h"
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

namespace {

constexpr qint64 kSecondNs = 1'000'000'000;

// How late a timer wakes, a few milliseconds at most, in a repeatable pattern.
qint64 wakeDelayNs(int tick) { return qint64((tick * 7919) % 5) * 1'000'000 + (tick % 3) * 170'000; }

}  // namespace

TEST(MeterSchedule, ThirtyTicksEverySecondHoweverLateEachWakes) {
  TickSchedule schedule(LiveMeters::kPushesPerSecond);
  const qint64 start = 7 * kSecondNs;
  schedule.start(start);
  int ticks = 0;
  std::vector<int> perSecond(60, 0);
  while (schedule.nextDueNs() <= start + 60 * kSecondNs) {
    const qint64 due = schedule.nextDueNs();
    ++perSecond[size_t((due - start - 1) / kSecondNs)];
    ++ticks;
    schedule.fired(due + wakeDelayNs(ticks));
  }
  EXPECT_EQ(ticks, 1800) << "a 33 ms interval would give 1818";
  for (size_t second = 0; second < perSecond.size(); ++second) EXPECT_EQ(perSecond[second], 30) << second;
  EXPECT_EQ(schedule.nextDueNs(), start + 60 * kSecondNs + kSecondNs / 30) << "no drift after a minute";
}

TEST(MeterSchedule, AStalledLoopSkipsTheMissedTicksInsteadOfBursting) {
  TickSchedule schedule(LiveMeters::kPushesPerSecond);
  schedule.start(0);
  schedule.fired(schedule.nextDueNs());  // tick 1 on time
  // The main thread was busy for a second: the next wake comes long after tick 2.
  const qint64 late = kSecondNs + 10'000'000;
  schedule.fired(late);
  EXPECT_GT(schedule.nextDueNs(), late);
  EXPECT_LE(schedule.nextDueNs(), late + kSecondNs / 30);
  EXPECT_EQ(schedule.nextDueNs(), 31 * kSecondNs / 30) << "still on the start's grid";
}

// The pitch trace shows six seconds: 180 pushes at the meter timer's rate.
TEST(LiveMetersPitch, HistorySpansSixSecondsAtTheMeterRate) {
  LiveMeters meters;
  TickSchedule schedule(LiveMeters::kPushesPerSecond);
  schedule.start(0);
  for (int tick = 1; schedule.nextDueNs() <= 10 * kSecondNs; ++tick) {
    const qint64 due = schedule.nextDueNs();
    meters.push(0.1f, float(double(due) / 1e6), 0);  // the push's time in ms as its pitch
    schedule.fired(due + wakeDelayNs(tick));
  }
  const double periodMs = 1000.0 / LiveMeters::kPushesPerSecond;
  const double spanMs = meters.inHistory().back() - meters.inHistory().front() + periodMs;
  EXPECT_NEAR(spanMs, 6000.0, 0.01);
}
