// The voice setup controller with its recorder on a simulated microphone
// (the audio server's clock runs ten times fast) and a screening of the
// test's own that it releases, fails or lets notice cancellation: the phases,
// the floors and the auto-stop, cancel in every phase, stale screenings that
// must stay dead, the hooks' failures, and the live chain taking over.
// Test needs: plugin-bundle
#include "VoiceSetupController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CoreAudio/AudioServer.h"
#include "EngineFixture.h"
#include "NaturalVoices.h"
#include "NeuralError.h"

namespace {

using Phase = VoiceSetupController::Phase;
using Kind = Phase::Kind;

// Initialised before main() runs, so the environment is registered before gtest starts any test.
// The pointer itself isn't needed afterwards.
EngineTestEnvironment* const environment = addEngineEnvironment(true);

const char* const kMicUID = "setup-mic";

}  // namespace

// Readable phases in failure messages.
void PrintTo(const VoiceSetupController::Phase& p, std::ostream* os) {
  // Indexed by the number of the kind, so the order has to follow the Kind enum. The function
  // stands outside the unnamed namespace because gtest finds it by argument-dependent lookup, in
  // the namespace of the printed type.
  const char* const kinds[] = {"screening", "done", "failed", "idle", "recording"};
  *os << kinds[int(p.kind)] << " (" << p.progress.done << "/" << p.progress.total << ", count " << p.count
      << ", weak " << p.weak << ", \"" << p.message.toStdString() << "\")";
}

namespace {

AudioObjectID deviceID(const char* uid) {
  auto device = AudioHardware::device(QString::fromLatin1(uid));
  // Zero is Core Audio's unknown object, so a missing device shows up as one that can't be opened.
  return device ? device->id : 0;
}

// Fills in only ids and hides. The number of voices and how well they hide are what the done phase
// is expected to reflect.
VoiceSetup::Result resultWithHides(std::vector<float> hides) {
  VoiceSetup::Result result;
  for (size_t i = 0; i < hides.size(); ++i) {
    PersonalVoice v;
    v.id = QStringLiteral("x%1").arg(i);
    v.hide = hides[i];
    result.voices.push_back(v);
  }
  return result;
}

// Screenings the test controls: each call waits until it is released (or,
// when it heeds cancellation, until the controller cancels it), then reports
// its progress and returns its result or throws its error.
class Screenings {
 public:
  struct Call {
    bool heedsCancel = true;
    std::vector<VoiceSetup::Progress> reports;
    VoiceSetup::Result result;
    // When set, thrown as a NeuralError after the reports were sent, so a call can fail part of
    // the way through.
    std::optional<std::string> error;
  };
  // How the next calls behave, in order; later calls repeat the last.
  std::vector<Call> plan = {Call{}};
  // Atomic because the screening runs off the test's thread, which polls both of these while it
  // waits.
  std::atomic<int> calls{0};
  std::atomic<bool> sawCancel{false};
  // The length of the recording that call `index` was given.
  size_t recordingSize(size_t index) {
    // Throws if that call hasn't started yet, so wait for `calls` first. The counter goes up under
    // the same mutex that covers the push of the size, so whoever has seen the new count finds the
    // size here.
    std::lock_guard lock(mutex_);
    return recordingSizes_.at(index);
  }

  VoiceSetupController::Screening screening() {
    return [this](std::vector<float> recording, const VoiceSetupController::Models&,
                  const VoiceSetup::ProgressCallback& progress, const VoiceSetup::CancelledQuery& cancelled) {
      int index;
      Call call;
      {
        std::lock_guard lock(mutex_);
        index = calls++;
        // Copied under the lock, so the call keeps its own behaviour from here on. The index stops
        // at the last entry: with two entries, a third call behaves like the second. The plan must
        // not be empty, or size() - 1 would wrap.
        call = plan[std::min(size_t(index), plan.size() - 1)];
        recordingSizes_.push_back(recording.size());
      }
      for (;;) {
        // A release is looked for before a cancellation and wins if both are there. Releases are
        // remembered in a set, so one given before the call begins counts too.
        std::unique_lock lock(mutex_);
        if (released_.count(index)) break;
        if (call.heedsCancel && cancelled()) {
          sawCancel = true;
          throw VoiceSetup::Cancelled();
        }
        // Nothing signals the condition when the controller cancels, so the wait ends every 5 ms
        // to ask again.
        changed_.wait_for(lock, std::chrono::milliseconds(5));
      }
      // The lock ended with the loop, so progress callbacks run without it and the test may use
      // this object meanwhile.
      for (const auto& report : call.reports) progress(report);
      if (call.error) throw NeuralError(*call.error);
      return call.result;
    };
  }
  void release(int index) {
    std::lock_guard lock(mutex_);
    released_.insert(index);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> released_;
  std::vector<size_t> recordingSizes_;
};

class VoiceSetupControllerTest : public EngineFixture {
 public:
  // The devices must be in place before a controller asks for its microphone. At ten times the
  // speed, fifteen seconds of audio take about a second and a half.
  void SetUp() override {
    EngineFixture::SetUp();
    useHardware({microphoneAt16k(), simulatedDevice("Test Phones", "setup-phones", 0, 2)}, kMicUID,
                "setup-phones");
    ASSERT_TRUE(hal::AudioServer::shared().setTestClock(10.0, 0));
    attach(setup);
  }
  void TearDown() override {
    // Comes first so that a screening still waiting for its release notices and ends. The clock
    // belongs to the shared audio server and would otherwise stay fast for later tests.
    setup.cancel();
    hal::AudioServer::shared().setTestClock(1.0, 0);
    EngineFixture::TearDown();
  }
  static hal::SimulatedDeviceConfig microphoneAt16k() {
    hal::SimulatedDeviceConfig mic = simulatedDevice("Setup Mic", kMicUID, 1, 0);
    // Sixteen kilohertz is the rate in which the tests count recorded samples: 15 s make 240000.
    mic.nominalRate = 16000;
    mic.availableRates = {16000, 48000};
    return mic;
  }
  void attach(VoiceSetupController& controller) {
    controller.setScreeningForTesting(screenings.screening());
    controller.inputDevice = [] { return std::optional<AudioObjectID>(deviceID(kMicUID)); };
    controller.models = [] { return VoiceSetupController::Models{}; };
    controller.onFinished = [this, &controller](const VoiceSetup::Result& result) {
      // The result is handed over before the phase turns to done, so a hook that fails can still
      // end the setup as failed.
      EXPECT_EQ(controller.phase().kind, Kind::screening);
      finished.push_back(result);
    };
    QObject::connect(&controller, &VoiceSetupController::phaseChanged,
                     [this, &controller] { phases.push_back(controller.phase()); });
  }
  // Records for `seconds` of audio and finishes (unless told not to).
  void record(double seconds, bool finish = true) {
    setup.startRecording();
    ASSERT_EQ(setup.phase(), Phase::recording());
    ASSERT_TRUE(pumpUntil([&] { return setup.recorder().seconds() >= seconds; }, 20000));
    if (finish) setup.finishRecording();
  }
  bool settlesOn(const Phase& phase) {
    return pumpUntil([&] { return setup.phase() == phase; }, 5000);
  }

  // Declared before the controller so that it is destroyed after it, because the screening
  // function points back to this object.
  Screenings screenings;
  VoiceSetupController setup;
  std::vector<Phase> phases;
  std::vector<VoiceSetup::Result> finished;
};

TEST_F(VoiceSetupControllerTest, RecordsScreensAndFinishesThroughEveryPhase) {
  screenings.plan[0].reports = {{0, 3}, {1, 3}, {2, 3}, {3, 3}};
  screenings.plan[0].result = resultWithHides({0.1f, 0.3f});
  setup.startRecording();
  setup.startRecording();  // ignored while recording
  ASSERT_TRUE(pumpUntil([&] { return setup.recorder().seconds() >= 15; }, 20000));
  setup.finishRecording();
  setup.startRecording();  // ignored while screening
  screenings.release(0);
  ASSERT_TRUE(settlesOn(Phase::done(2, false)));
  // The phase starts with a total of 60 before the screening has said anything, and its own total
  // of 3 replaces that with the first report. The two ignored starts must leave no entry in the
  // list.
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::recording(), Phase::screening({0, 60}), Phase::screening({0, 3}),
                                        Phase::screening({1, 3}), Phase::screening({2, 3}),
                                        Phase::screening({3, 3}), Phase::done(2, false)}));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].voices.size(), 2u);
  EXPECT_GE(screenings.recordingSize(0), size_t(15 * 16000));
  EXPECT_EQ(screenings.calls, 1);
  // From done a new setup may start.
  setup.startRecording();
  EXPECT_EQ(setup.phase(), Phase::recording());
}

TEST_F(VoiceSetupControllerTest, FourteenSecondsAreTooShortAndFifteenScreen) {
  // A slower clock, so that the meter shows the seconds within a fifth of one.
  ASSERT_TRUE(hal::AudioServer::shared().setTestClock(4.0, 0));
  record(14);
  EXPECT_EQ(setup.phase(), Phase::failed("That was a bit short. Read the whole text, about 20 seconds."));
  // The recording is turned down before any screening starts. The next record() also shows that a
  // failed setup can simply be started again.
  EXPECT_EQ(screenings.calls, 0);
  record(15);
  EXPECT_EQ(setup.phase(), Phase::screening({0, 60}));
}

TEST_F(VoiceSetupControllerTest, StopsByItselfAtThirtyFiveSeconds) {
  record(0.1, false);
  ASSERT_TRUE(pumpUntil([&] { return setup.phase().kind == Kind::screening; }, 20000));
  EXPECT_FALSE(setup.recorder().isRecording());
  // The phase changes before the screening function has necessarily been entered, so its call is
  // awaited. If it never comes, 0 makes the lower bound fail instead of recordingSize() throwing.
  const size_t samples = pumpUntil([&] { return screenings.calls == 1; }, 5000) ? screenings.recordingSize(0) : 0;
  // The timer looks every quarter second, 2.5 s of audio at this clock; the cap stays.
  EXPECT_GE(samples, size_t(35 * 16000));
  // Reading 2.5 s past the limit would give 600000 samples, so staying within 576000 shows that
  // the late look of the timer doesn't lengthen the recording.
  EXPECT_LE(samples, size_t(36 * 16000));
}

TEST_F(VoiceSetupControllerTest, CancelEndsEveryPhaseQuietlyOrWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(VoiceSetupControllerTest&)> reach;
    Kind reached;
  };
  const Case cases[] = {
      {"idle", [](VoiceSetupControllerTest&) {}, Kind::idle},
      {"recording", [](VoiceSetupControllerTest& t) { t.record(0.5, false); }, Kind::recording},
      {"screening", [](VoiceSetupControllerTest& t) { t.record(15); }, Kind::screening},
      {"done",
       [](VoiceSetupControllerTest& t) {
         // The cases share one Screenings, whose calls are numbered on from case to case, so the
         // index of the coming call is read before it is made.
         const int index = t.screenings.calls;
         t.record(15);
         ASSERT_TRUE(pumpUntil([&] { return t.screenings.calls > index; }, 5000));
         t.screenings.release(index);
         // The planned result has no voices, and that counts as a weak outcome.
         ASSERT_TRUE(t.settlesOn(Phase::done(0, true)));
       },
       Kind::done},
      {"failed", [](VoiceSetupControllerTest& t) { t.record(1); }, Kind::failed},
  };
  for (const Case& c : cases) {
    for (const std::optional<QString>& reason : {std::optional<QString>(), std::optional<QString>("Because.")}) {
      SCOPED_TRACE(std::string(c.name) + (reason ? " with a reason" : ""));
      // Brings the controller back to idle from whatever the previous round left behind.
      setup.cancel();
      c.reach(*this);
      ASSERT_EQ(setup.phase().kind, c.reached);
      const size_t finishedBefore = finished.size();
      // Cleared before cancelling; clearing it afterwards could wipe out the notice this round
      // waits for.
      screenings.sawCancel = false;
      setup.cancel(reason);
      // A reason turns every phase into failed, even idle, where there was nothing to stop.
      const Phase expected = reason ? Phase::failed(*reason) : Phase::idle();
      EXPECT_EQ(setup.phase(), expected);
      EXPECT_FALSE(setup.recorder().isRecording());
      if (c.reached == Kind::screening) {
        // The screening notices and ends; nothing of it arrives.
        EXPECT_TRUE(pumpUntil([&] { return screenings.sawCancel.load(); }, 5000));
      }
      // Gives anything still on its way time to arrive, so the two checks after it would catch a
      // late phase or result.
      pump(100);
      EXPECT_EQ(setup.phase(), expected);
      EXPECT_EQ(finished.size(), finishedBefore);
    }
  }
}

TEST_F(VoiceSetupControllerTest, ACancelledScreeningThatFinishesLaterReportsNothing) {
  // The first screening does not look at its cancellation; it ends only when released.
  Screenings::Call stale;
  stale.heedsCancel = false;
  stale.reports = {{5, 5}};
  stale.result = resultWithHides({0.1f});
  Screenings::Call fresh;
  fresh.result = resultWithHides({0.1f, 0.1f, 0.1f});
  screenings.plan = {stale, fresh};
  record(15);
  setup.cancel();
  // The first call is still waiting at this point, so two screenings exist side by side, and
  // releasing index 0 ends the one that was cancelled.
  record(15);
  screenings.release(0);
  pump(200);
  // The old screening has now reported {5, 5} and returned one voice. Had either got through, the
  // phase would no longer show the start of the second screening.
  EXPECT_EQ(setup.phase(), Phase::screening({0, 60}));
  EXPECT_TRUE(finished.empty());
  screenings.release(1);
  ASSERT_TRUE(settlesOn(Phase::done(3, false)));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].voices.size(), 3u);
}

TEST_F(VoiceSetupControllerTest, FailuresOfTheHooksAndTheScreeningEndTheSetupWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(VoiceSetupController&, Screenings&)> arrange;
    Phase ends;
  };
  // The failures come from the model hook, the screening and the result hook, with two exception
  // types, and each message must reach the phase as it is. An outcome is weak when no voice hides
  // well: 0.1 with 0.2 is not weak, 0.25 with 0.4 is, and so is an empty result.
  const Case cases[] = {
      {"no model hook", [](VoiceSetupController& s, Screenings&) { s.models = nullptr; },
       Phase::failed("The natural voice isn\u2019t ready.")},
      {"a model hook that throws",
       [](VoiceSetupController& s, Screenings&) {
         s.models = []() -> VoiceSetupController::Models { throw NeuralError("The voice gallery is missing."); };
       },
       Phase::failed("The voice gallery is missing.")},
      {"a screening that fails",
       [](VoiceSetupController&, Screenings& sc) { sc.plan[0].error = "The recording is too short."; },
       Phase::failed("The recording is too short.")},
      {"a result hook that throws",
       [](VoiceSetupController& s, Screenings& sc) {
         sc.plan[0].result = resultWithHides({0.1f});
         s.onFinished = [](const VoiceSetup::Result&) {
           throw NaturalVoicesError("The previews folder could not be made.");
         };
       },
       Phase::failed("The previews folder could not be made.")},
      {"no result hook", [](VoiceSetupController& s, Screenings& sc) {
         sc.plan[0].result = resultWithHides({0.1f, 0.2f});
         s.onFinished = nullptr;
       },
       Phase::done(2, false)},
      {"no voices", [](VoiceSetupController&, Screenings&) {}, Phase::done(0, true)},
      {"only voices that hide partly",
       [](VoiceSetupController&, Screenings& sc) { sc.plan[0].result = resultWithHides({0.25f, 0.4f}); },
       Phase::done(2, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A controller and screenings for each case, so a hook that one case removes or replaces
    // doesn't carry over to the next.
    Screenings own;
    VoiceSetupController controller;
    controller.setScreeningForTesting(own.screening());
    controller.inputDevice = [] { return std::optional<AudioObjectID>(deviceID(kMicUID)); };
    controller.models = [] { return VoiceSetupController::Models{}; };
    std::vector<Phase> seen;
    QObject::connect(&controller, &VoiceSetupController::phaseChanged, [&] { seen.push_back(controller.phase()); });
    // Runs after the usual hooks are set, so a case can override them.
    c.arrange(controller, own);
    // Released in advance, so the screening never has to wait and its outcome follows directly.
    own.release(0);
    controller.startRecording();
    // Even without a model hook the recording runs its full length, so that failure shows only
    // once the recording is finished.
    ASSERT_TRUE(pumpUntil([&] { return controller.recorder().seconds() >= 15; }, 20000));
    controller.finishRecording();
    ASSERT_TRUE(pumpUntil([&] { return controller.phase() == c.ends; }, 5000))
        << controller.phase().message.toStdString();
    pump(50);
    EXPECT_EQ(seen.back(), c.ends);
    // Done must not flash up before a failure, as it would if the phase changed before the result
    // hook had run.
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end() - 1, [](const Phase& p) { return p.kind == Kind::done; }));
  }
}

TEST_F(VoiceSetupControllerTest, ARecorderThatCannotStartFailsTheSetup) {
  // No simulated device has this id. The failure is expected as soon as startRecording() returns,
  // without any events being pumped.
  setup.inputDevice = [] { return std::optional<AudioObjectID>(424242); };
  setup.startRecording();
  EXPECT_EQ(setup.phase(), Phase::failed("Couldn\u2019t read the microphone\u2019s sample rate."));
}

TEST_F(VoiceSetupControllerTest, ACallStartingStopsTheSetupWithItsReason) {
  const Phase stopped = Phase::failed("Voice setup stopped because a call started. Try again after the call.");
  // Screening first, with the fast clock; then a call at the real pace.
  auto engine = newManualEngine();
  VoiceSetupController& inEngine = engine->voiceSetup();
  // Replaces the hooks of the engine's own controller, so its phases and results are recorded like
  // those of the fixture's.
  attach(inEngine);
  inEngine.startRecording();
  ASSERT_TRUE(pumpUntil([&] { return inEngine.recorder().seconds() >= 15; }, 20000));
  inEngine.finishRecording();
  ASSERT_EQ(inEngine.phase(), Phase::screening({0, 60}));
  ASSERT_TRUE(hal::AudioServer::shared().setTestClock(1.0, 0));
  engine->setInputUID(QString::fromLatin1(kMicUID));
  engine->start();
  ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
  // Checked without pumping: start() itself must have stopped the setup by the time it returns.
  // The screening learns of it a little later, hence the wait below.
  EXPECT_EQ(inEngine.phase(), stopped);
  EXPECT_TRUE(pumpUntil([&] { return screenings.sawCancel.load(); }, 5000));
  engine->stop();

  // Recording: the recorder lets the microphone go.
  inEngine.startRecording();
  ASSERT_TRUE(pumpUntil([&] { return inEngine.recorder().seconds() >= 0.3; }, 5000));
  engine->start();
  ASSERT_TRUE(engine->running());
  EXPECT_EQ(inEngine.phase(), stopped);
  EXPECT_FALSE(inEngine.recorder().isRecording());
  engine->stop();

  // Anything else is left as it is.
  inEngine.cancel();
  engine->start();
  EXPECT_EQ(inEngine.phase(), Phase::idle());
  engine->stop();
}

}  // namespace
