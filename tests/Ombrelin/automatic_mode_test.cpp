// Automatic mode against the in-process audio server with the real plug-in:
// a call application recording from "Ombrelin Microphone" starts the chain,
// and an automatically started chain stops once the Microphone has been idle.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <memory>

#include "AVFoundation/MicrophonePermission.h"
#include "CoreAudio/SimulatedDevices.h"
#include "EngineFixture.h"
#include "ScramblerEngine.h"

namespace {

// The initialiser runs before main, and so ahead of the tests that need the environment.
EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

const char* const kMicUID = "test-mic";
const char* const kLoopbackUID = "loopback-out";

// The base SetUp runs first, then the hardware is put in place: one microphone, which is also the
// default input, and one output that serves the tests of a custom output.
class AutomaticMode : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    useHardware({simulatedDevice("Test Microphone", kMicUID, 1, 0),
                 simulatedDevice("Loopback Audio", kLoopbackUID, 0, 2, kAudioDeviceTransportTypeVirtual)},
                kMicUID);
  }

  // The engine runs on the calls of the probe, so time moves only when a test changes probe.nowMs,
  // and polls come from tick(). The check is an EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  std::unique_ptr<ScramblerEngine> makeEngine() {
    auto engine = newEngine(probe.calls());
    EXPECT_EQ(engine->inputUID(), kMicUID) << "the refresh picks the default input";
    return engine;
  }
};

// Gives 0 if the Microphone is missing or the read fails, which equals none of the rates compared
// below.
Float64 virtualMicRate() {
  auto mic = AudioHardware::device(QString::fromLatin1(ScramblerEngine::kMicrophoneUID));
  if (!mic) return 0;
  const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  Float64 rate = 0;
  UInt32 size = sizeof rate;
  AudioObjectGetPropertyData(mic->id, &address, 0, nullptr, &size, &rate);
  return rate;
}

// setSampleRate waits until the device reports the rate, so a test can go on at once. A missing
// Microphone gives false.
bool setVirtualMicRate(Float64 rate) {
  auto mic = AudioHardware::device(QString::fromLatin1(ScramblerEngine::kMicrophoneUID));
  return mic && AudioHardware::setSampleRate(mic->id, rate);
}

}  // namespace

// The real poll timer, end to end: a call starts the chain, and it stops no
// sooner than 2 s after the Microphone went idle. How soon each tick comes is
// the machine's doing; the ticks' own rules are the tests below, on a clock
// of the test's.
TEST_F(AutomaticMode, FollowsACallOnTheRealTimer) {
  auto engine = std::make_unique<ScramblerEngine>(*defaults);  // the real clock
  ASSERT_EQ(engine->driverState(), DriverState::installed);
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  QElapsedTimer clock;
  ASSERT_TRUE(call.start());
  // The 30 s are only a limit for a slow machine; the wait ends as soon as the chain runs.
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 30000))
      << engine->errorMessage().value_or("").toStdString();
  EXPECT_TRUE(engine->micInUse());
  EXPECT_TRUE(engine->startedAutomatically());

  call.stop();
  // Started after the call has stopped and before events are pumped again. The engine can notice
  // the idle Microphone only later than this, so the measured time is never shorter than its own
  // idle count.
  clock.start();
  ASSERT_TRUE(pumpUntil([&] { return !engine->running(); }, 30000));
  EXPECT_GT(clock.elapsed(), ScramblerEngine::kIdleStopMs) << "idle for more than 2 s first";
  EXPECT_FALSE(engine->micInUse());
  EXPECT_FALSE(engine->startedAutomatically());
}

// Walks one engine through three situations in turn: the exact limit, an interrupted idle period,
// and a start made by the user.
TEST_F(AutomaticMode, StopsOnlyTheChainItStartedOnceIdleForMoreThanTwoSeconds) {
  auto engine = makeEngine();
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  tick(*engine);
  ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
  EXPECT_TRUE(engine->startedAutomatically());
  tick(*engine);
  EXPECT_EQ(probe.engines, 1) << "a running chain is not started again";

  call.stop();
  // Idle time counts from this tick and not from the end of the call. If it falls at time t, the
  // tick at t + 2000 ms leaves the chain running and the one at t + 2001 ms stops it.
  tick(*engine);  // the first idle tick
  probe.nowMs += ScramblerEngine::kIdleStopMs;
  tick(*engine);
  EXPECT_TRUE(engine->running()) << "exactly 2 s is not more than 2 s";
  probe.nowMs += 1;
  tick(*engine);
  EXPECT_FALSE(engine->running());

  // A call that comes back while idle time is counting resets the count.
  ASSERT_TRUE(call.start());
  tick(*engine);
  ASSERT_TRUE(engine->running());
  call.stop();
  tick(*engine);
  probe.nowMs += 1500;
  ASSERT_TRUE(call.start());
  tick(*engine);
  call.stop();
  tick(*engine);
  // With the first idle tick at t, the call returns and ends again at t + 1500, and this step
  // leads to t + 3000. That is more than 2 s after the first idle tick but only 1.5 s after the
  // latest, so the chain must still run.
  probe.nowMs += 1500;
  tick(*engine);
  EXPECT_TRUE(engine->running()) << "idle counted from the latest idle tick";

  // The user's own start during a call is never stopped automatically.
  engine->stop();
  // No tick comes between the call and the start below, so automatic mode has no chance to start
  // the chain first.
  ASSERT_TRUE(call.start());
  engine->start();
  ASSERT_TRUE(engine->running());
  EXPECT_FALSE(engine->startedAutomatically());
  call.stop();
  // The ticks fall 0, 5, 10 and 15 s into the idle time, far past the limit that would end an
  // automatic chain.
  for (int i = 0; i < 4; ++i) {
    tick(*engine);
    probe.nowMs += 5000;
  }
  EXPECT_TRUE(engine->running());
  engine->stop();
}

TEST_F(AutomaticMode, AUserStopDuringACallHoldsUntilTheMicrophoneWentIdle) {
  auto engine = makeEngine();
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  tick(*engine);
  ASSERT_TRUE(engine->running());

  // The call is still recording, so without a hold the very next tick would start the chain again.
  engine->toggle();  // the user stops it mid-call
  EXPECT_FALSE(engine->running());
  for (int i = 0; i < 3; ++i) tick(*engine);
  EXPECT_FALSE(engine->running()) << "no restart during the same call";

  call.stop();
  tick(*engine);  // one idle tick ends the hold
  ASSERT_TRUE(call.start());
  tick(*engine);
  EXPECT_TRUE(engine->running()) << "the next call starts it again";
  EXPECT_TRUE(engine->startedAutomatically());

  // With automatic mode off a user stop sets no hold: turning it on starts at once.
  engine->setAutoMode(false);
  // The call goes on recording here as well. The difference from the stop above is that automatic
  // mode is off at this moment.
  engine->toggle();
  EXPECT_FALSE(engine->running());
  engine->setAutoMode(true);
  // No tick has run since the switch, so setAutoMode itself must look at the Microphone and start
  // the chain.
  EXPECT_TRUE(engine->running());
  engine->stop();
}

// An automatic start would otherwise be tried on every tick of the call and hide the message from
// the user.
TEST_F(AutomaticMode, AnErrorOnShowKeepsItFromStartingUntilDismissed) {
  auto engine = makeEngine();
  engine->setErrorMessage(QStringLiteral("Something went wrong."));
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  tick(*engine);
  EXPECT_FALSE(engine->running());
  // The error blocks the start only. Whether the Microphone is in use is still tracked.
  EXPECT_TRUE(engine->micInUse());
  engine->setErrorMessage(std::nullopt);
  tick(*engine);
  EXPECT_TRUE(engine->running());
  engine->stop();

  // The user's toggle dismisses the error itself.
  engine->setErrorMessage(QStringLiteral("Something went wrong."));
  // With automatic mode off, only the toggle can account for the chain running afterwards.
  engine->setAutoMode(false);
  engine->toggle();
  EXPECT_TRUE(engine->running());
  EXPECT_FALSE(engine->errorMessage());
  engine->stop();
}

TEST_F(AutomaticMode, ACustomOutputOrAutomaticModeOffOnlyTracksTheMicrophone) {
  struct Case {
    const char* what;
    bool autoMode;
    const char* outputUID;
  };
  // Each row alone is enough to prevent the start: the first has automatic mode on but a custom
  // output, the second has automatic mode off.
  for (const Case& c : {Case{"custom output", true, kLoopbackUID}, Case{"automatic mode off", false, ""}}) {
    auto engine = makeEngine();
    engine->setOutputUID(c.outputUID);
    engine->setAutoMode(c.autoMode);
    {
      // Lives in its own block so that its destruction ends the recording. The tick after the
      // block must then see an idle Microphone.
      ListeningClient call(ScramblerEngine::kMicrophoneUID);
      ASSERT_TRUE(call.start());
      tick(*engine);
      EXPECT_TRUE(engine->micInUse()) << c.what;
      EXPECT_FALSE(engine->running()) << c.what;
    }
    tick(*engine);
    EXPECT_FALSE(engine->micInUse()) << c.what;
  }

  // An automatically started chain moved onto a custom output is left running.
  auto engine = makeEngine();
  engine->setOutputUID("");
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  // The call is already recording, so this starts the chain at once and marks it as automatic.
  engine->setAutoMode(true);
  ASSERT_TRUE(engine->running());
  engine->setOutputUID(kLoopbackUID);
  ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
  EXPECT_TRUE(engine->startedAutomatically());
  call.stop();
  // The last tick comes 10 s into the idle time and the chain is still marked automatic, so the
  // mark alone does not lead to a stop. The custom output has to be checked as well.
  for (int i = 0; i < 3; ++i) {
    tick(*engine);
    probe.nowMs += 5000;
  }
  EXPECT_TRUE(engine->running());
  engine->stop();
}

// The signal follows the change and not the poll. Three ticks during the call raise the count by
// one, and three after it by one more.
TEST_F(AutomaticMode, MicInUseIsPublishedOnlyWhenItChanges) {
  auto engine = makeEngine();
  engine->setAutoMode(false);  // watching, not starting
  int changes = 0;
  QObject::connect(engine.get(), &ScramblerEngine::micInUseChanged, [&] { ++changes; });
  // The Microphone was idle from the start, so the first look is not a change either.
  tick(*engine);
  EXPECT_EQ(changes, 0);
  {
    ListeningClient call(ScramblerEngine::kMicrophoneUID);
    ASSERT_TRUE(call.start());
    for (int i = 0; i < 3; ++i) tick(*engine);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(engine->micInUse());
  }
  for (int i = 0; i < 3; ++i) tick(*engine);
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(engine->micInUse());
}

// The call records throughout, so each time automatic mode is switched on the engine tries to
// start at once and runs into the fault prepared for that row.
TEST_F(AutomaticMode, AFailedAutomaticStartIsNotMarkedAutomatic) {
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  struct Case {
    const char* what;
    std::function<void(ScramblerEngine&)> breakIt;
    const char* message;
  };
  const Case cases[] = {
      {"no microphone", [](ScramblerEngine& e) { e.setInputUID("gone-mic"); }, "Pick a microphone."},
      {"engine not created", [this](ScramblerEngine&) { probe.failEngine = true; }, "Could not create the DSP."},
      {"permission denied",
       [](ScramblerEngine&) { MicrophonePermission::setAuthorizationStatus(AVAuthorizationStatus::denied); },
       "Allow microphone access in System Settings → Privacy & Security → Microphone."},
  };
  for (const Case& c : cases) {
    // Each row begins from a clean state, because the faults of the later rows sit in the shared
    // permission and in the probe and would carry over to the next.
    MicrophonePermission::reset();
    probe.failEngine = false;
    auto engine = makeEngine();
    // Off while the fault is put in place, so that the start attempt comes with the switch below
    // and not before.
    engine->setAutoMode(false);
    c.breakIt(*engine);
    engine->setAutoMode(true);
    EXPECT_FALSE(engine->running()) << c.what;
    EXPECT_EQ(engine->errorMessage().value_or("").toStdString(), c.message) << c.what;
    EXPECT_FALSE(engine->startedAutomatically()) << c.what;
    tick(*engine);
    EXPECT_FALSE(engine->running()) << c.what << ": the error holds automatic mode back";
  }
}

// The start cannot finish until the permission prompt is answered. The automatic mark is set in
// the meantime and must be taken back if the answer is no.
TEST_F(AutomaticMode, AStartWaitingForPermissionIsAutomaticOnlyIfItComesUp) {
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  for (bool granted : {true, false}) {
    MicrophonePermission::reset();
    MicrophonePermission::setAuthorizationStatus(AVAuthorizationStatus::notDetermined);
    // Keeps the prompt open, so the state before the answer can be checked.
    MicrophonePermission::setPromptBehaviour(MicrophonePermission::PromptBehaviour::hold);
    auto engine = makeEngine();
    engine->setAutoMode(false);
    engine->setAutoMode(true);
    EXPECT_TRUE(engine->startedAutomatically()) << "set before the answer arrives";
    // Exactly one request may be waiting; a second would mean that the start was tried twice.
    ASSERT_EQ(MicrophonePermission::answerPendingRequests(granted), 1);
    // The answer takes effect through the event loop. Waiting for either a running chain or an
    // error covers both outcomes without using up the time limit on a denial.
    ASSERT_TRUE(pumpUntil([&] { return engine->running() || engine->errorMessage(); }, 5000));
    EXPECT_EQ(engine->running(), granted);
    EXPECT_EQ(engine->startedAutomatically(), granted);
    engine->stop();
  }
}

// The rate goes back to 48000 when an engine is created and when a chain stops, but only while
// nobody records from the Microphone.
TEST_F(AutomaticMode, TheIdleMicrophoneReturnsTo48kHz) {
  ASSERT_TRUE(setVirtualMicRate(44100));
  auto engine = makeEngine();
  EXPECT_EQ(virtualMicRate(), 48000) << "at start-up";

  // Keeps automatic mode out of the way, so that the starts and stops below are the test's own
  // even while the call records.
  engine->setAutoMode(false);
  engine->start();
  ASSERT_TRUE(engine->running());
  ASSERT_TRUE(setVirtualMicRate(44100));
  engine->stop();
  EXPECT_EQ(virtualMicRate(), 48000) << "after a stop";

  // A call application records at the rate it chose.
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  ASSERT_TRUE(setVirtualMicRate(44100));
  engine->start();
  ASSERT_TRUE(engine->running());
  engine->stop();
  // The same stop that restored the rate above leaves it alone now, since changing it would
  // disturb the recording.
  EXPECT_EQ(virtualMicRate(), 44100);
  call.stop();
  // With the call over, one more start and stop is enough to bring 48000 back.
  engine->start();
  engine->stop();
  EXPECT_EQ(virtualMicRate(), 48000);
}
