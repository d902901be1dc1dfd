// The controller's natural-voice hooks: when the voice is loaded, replaced or
// dropped, how a call switches to it, and how the download and the removal
// of the model reach the live chain.
// Test needs: plugin-bundle models model-archive
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "CoreAudio/SimulatedDevices.h"
#include "EngineFixture.h"
#include "ModelDownload.h"
#include "ModelServerTestSupport.h"
#include "NaturalModel.h"
#include "NeuralVoiceTestSupport.h"
#include "NaturalVoices.h"
#include "NeuralError.h"
#include "ScramblerEngine.h"
#include "PrivateHome.h"

namespace {

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

using Mode = ScramblerEngine::VoiceEngineMode;
using Processor = NeuralVoice::Processor;

// A loader that holds each load until the test lets it go, then loads the
// real voice (or fails).
struct GatedLoader {
  // Closed at first, so a load started by makeEngine stays in flight until the test opens the
  // gate. The flags are atomic because the test changes them while a load may be reading them on
  // another thread.
  std::atomic<bool> open{false};
  std::atomic<int> started{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> unstartableWorker{false};

  // The closure keeps a pointer to this gate, so the gate must outlive every load that uses it.
  // The other flags are read only after the gate opens, so a test may still set them while a load
  // is held.
  ScramblerEngine::NeuralLoader loader() {
    return [this](Processor processor) -> std::unique_ptr<NeuralVoice> {
      // Counted before the wait, so a load that is held already shows up in the count.
      ++started;
      while (!open.load()) QThread::msleep(2);
      if (fail) throw NeuralError("the model file is damaged");
      auto voice = NeuralVoice::load(processor);
      // No thread can have a stack this size.
      if (unstartableWorker) voice->setTestHooks({{}, size_t{1} << 50});
      return voice;
    };
  }
};

class NaturalVoiceHooks : public EngineFixture {
 protected:
  // Runs after the base set-up, and leaves one microphone with a single input channel as the only
  // hardware given to the engine.
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(home_.isValid());
    useHardware({simulatedDevice("Test Microphone", "test-mic", 1, 0)}, "test-mic");
  }

  void TearDown() override {
    // Loads still held must end before the gate goes.
    gate_.open = true;
    // A held load loops until the gate opens, so waiting here with the gate still closed would
    // never end. The test's engine is a local and already gone by now, but its loads may still be
    // running.
    QThreadPool::globalInstance()->waitForDone();
    EngineFixture::TearDown();
  }


  // Returns an engine set to Natural. With a model installed, its load is already under way, so a
  // test that wants it to fail or to pass at once must set the gate's flags first. Without a
  // model, no load starts.
  std::unique_ptr<ScramblerEngine> makeEngine() {
    auto engine = newManualEngine();
    engine->setNeuralLoader(gate_.loader());
    // The constructor's own load used the real loader: start over on the gate.
    engine->setVoiceEngine(Mode::efficient);
    // Changing the mode away and back is what starts a new load, this time through the gate.
    engine->setVoiceEngine(Mode::natural);
    return engine;
  }

  // Waits with the event loop running, so that queued work can bring the chain up; it gives up
  // after 10 seconds.
  static void startChain(ScramblerEngine& engine) {
    engine.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine.running(); }, 10'000));
  }

  PrivateHome home_;
  GatedLoader gate_;
};

}  // namespace

TEST_F(NaturalVoiceHooks, LoadedVoiceTakesOverARunningCall) {
  neural_test::installGeneratedModels();
  auto engine = makeEngine();
  EXPECT_TRUE(engine->neuralLoading());
  startChain(*engine);
  EXPECT_FALSE(engine->usingNeural());
  EXPECT_EQ(engine->notice(), "The natural voice is still loading, so this call uses Efficient.");
  // Taken once the Efficient chain is up, so that the count below measures only the restart.
  const int engines = probe.engines;

  gate_.open = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->usingNeural(); }, 10'000));
  EXPECT_FALSE(engine->neuralLoading());
  ASSERT_NE(engine->neural(), nullptr);
  EXPECT_TRUE(engine->neural()->isRunning());
  EXPECT_EQ(probe.engines, engines + 1) << "restarted once, on the natural voice";
  EXPECT_TRUE(engine->running());
  EXPECT_TRUE(engine->statusDetail()->startsWith("Natural · "));

  // Once a second, the worker's health.
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->neuralHealth().has_value(); }, 5000));
  // The pattern is anchored at both ends and takes whole numbers only: "CPU · p99 12 ms · 0 late ·
  // 0 ms dropouts" would match.
  EXPECT_TRUE(engine->neuralHealth()->contains(
      QRegularExpression(R"(^CPU · p99 \d+ ms · \d+ late · \d+ ms dropouts$)")))
      << engine->neuralHealth()->toStdString();
  engine->stop();
  // Stopping ends the worker and clears its health, but the voice stays loaded for the next call.
  EXPECT_FALSE(engine->neuralHealth());
  EXPECT_FALSE(engine->neural()->isRunning());
}

TEST_F(NaturalVoiceHooks, LoadFailureIsShownAndBecomesTheCallsNotice) {
  neural_test::installGeneratedModels();
  // Both flags are set before the engine exists, because makeEngine starts the load.
  gate_.fail = true;
  gate_.open = true;
  auto engine = makeEngine();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->neuralLoading(); }, 10'000));
  // The loader's exception text follows a fixed prefix.
  EXPECT_EQ(engine->neuralError(), "Couldn’t load the natural voice: the model file is damaged");
  EXPECT_EQ(engine->neural(), nullptr);
  startChain(*engine);
  EXPECT_FALSE(engine->usingNeural());
  EXPECT_EQ(engine->notice(), "Couldn’t load the natural voice: the model file is damaged");
}

TEST_F(NaturalVoiceHooks, AWorkerThatCannotStartLeavesTheCallOnEfficientWithANotice) {
  const QString failure = "Couldn’t load the natural voice: its worker thread couldn’t be started.";
  neural_test::installGeneratedModels();
  gate_.unstartableWorker = true;
  gate_.open = true;
  auto engine = makeEngine();
  // The load itself succeeds here, unlike in the test above: the voice exists, and the failure
  // comes only when the call starts its worker.
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->neural() != nullptr; }, 10'000));
  startChain(*engine);
  EXPECT_FALSE(engine->usingNeural());
  EXPECT_FALSE(engine->neural()->isRunning());
  EXPECT_EQ(engine->neuralError(), failure);
  EXPECT_EQ(engine->notice(), failure);
  EXPECT_FALSE(engine->statusDetail()->startsWith("Natural")) << engine->statusDetail()->toStdString();
  engine->stop();

  // Once a worker can start, the next call is Natural and the error is gone.
  engine->neural()->setTestHooks({});
  // The same voice object is tried again, with no new load: a failed start is not held against it.
  startChain(*engine);
  EXPECT_TRUE(engine->usingNeural());
  EXPECT_TRUE(engine->neural()->isRunning());
  EXPECT_FALSE(engine->neuralError());
  EXPECT_TRUE(engine->statusDetail()->startsWith("Natural · "));
  engine->stop();
}

TEST_F(NaturalVoiceHooks, EfficientDropsTheVoiceAndCancelsItsLoad) {
  neural_test::installGeneratedModels();
  auto engine = makeEngine();
  // While loading: the load's outcome is discarded.
  engine->setVoiceEngine(Mode::efficient);
  // Loading reads as over at once, although the loader is still waiting at the gate.
  EXPECT_FALSE(engine->neuralLoading());
  gate_.open = true;
  // A discarded load gives no sign to wait for, so this allows a fixed time for it to finish and
  // wrongly appear.
  QTest::qWait(1500);
  EXPECT_EQ(engine->neural(), nullptr);

  // Loaded and running: the call restarts with Efficient.
  engine->setVoiceEngine(Mode::natural);
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->neural() != nullptr; }, 10'000));
  startChain(*engine);
  ASSERT_TRUE(engine->usingNeural());
  engine->setVoiceEngine(Mode::efficient);
  EXPECT_EQ(engine->neural(), nullptr);
  // Checked without waiting: the restart is complete when setVoiceEngine returns.
  EXPECT_TRUE(engine->running());
  EXPECT_FALSE(engine->usingNeural());
  EXPECT_FALSE(engine->statusDetail()->startsWith("Natural"));
}

TEST_F(NaturalVoiceHooks, SwitchingBackToTheLoadedProcessorCancelsTheOtherLoad) {
  neural_test::installGeneratedModels(true);
  gate_.open = true;
  auto engine = makeEngine();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->neural() != nullptr; }, 10'000));
  // Kept to compare identity: the voice must survive the cancelled switch, not be loaded again.
  NeuralVoice* const cpuVoice = engine->neural();
  gate_.open = false;
  engine->setNeuralProcessor(Processor::gpu);
  EXPECT_TRUE(engine->neuralLoading());
  // The constructor's load bypassed the gate and is not counted. Waiting for 2 makes sure the GPU
  // load is really held in the loader before it is cancelled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate_.started == 2; }, 10'000));  // the first CPU load, then the GPU one
  engine->setNeuralProcessor(Processor::cpu);
  // The CPU voice was kept during the GPU load, so going back needs no load at all.
  EXPECT_FALSE(engine->neuralLoading());
  gate_.open = true;
  QTest::qWait(1500);
  EXPECT_EQ(engine->neural(), cpuVoice);
  EXPECT_EQ(engine->neural()->processor(), Processor::cpu);
  EXPECT_FALSE(engine->neuralLoading());
}

TEST_F(NaturalVoiceHooks, RemovalDuringANaturalCallRestartsItWithEfficient) {
  neural_test::installGeneratedModels();
  gate_.open = true;
  auto engine = makeEngine();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->neural() != nullptr; }, 10'000));
  startChain(*engine);
  ASSERT_TRUE(engine->usingNeural());
  engine->removeNaturalVoice();
  EXPECT_TRUE(engine->running());
  EXPECT_FALSE(engine->usingNeural());
  EXPECT_EQ(engine->neural(), nullptr);
  EXPECT_FALSE(engine->notice()) << "without a model the call is silently Efficient";
  EXPECT_FALSE(QFileInfo::exists(NaturalModel::modelsFolder()));
  engine->stop();

  // Stopped: only the files and the state go.
  neural_test::installGeneratedModels();
  // Putting the files back does not start a load by itself; changing the mode does.
  engine->setVoiceEngine(Mode::efficient);
  engine->setVoiceEngine(Mode::natural);
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->neural() != nullptr; }, 10'000));
  engine->removeNaturalVoice();
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(engine->neural(), nullptr);
  EXPECT_FALSE(NaturalModel::isInstalled());
}

TEST_F(NaturalVoiceHooks, FinishedDownloadLoadsTheVoice) {
  ModelServer server(ModelTest::builtArchive());
  setenv("OMBRELIN_MODEL_URL", qPrintable(server.url().toString()), 1);
  gate_.open = true;
  auto engine = makeEngine();
  EXPECT_FALSE(engine->neuralLoading()) << "nothing to load before the download";
  int notified = 0;
  QObject::connect(engine.get(), &ScramblerEngine::aboutToChange, [&] { ++notified; });
  engine->downloadNaturalVoice();
  // The time covers the download, the installation and the load that follows without another call
  // from the test.
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->neural() != nullptr; }, 20'000))
      << engine->modelDownload().state().message().toStdString();
  EXPECT_TRUE(NaturalModel::isInstalled());
  EXPECT_EQ(engine->modelDownload().state(), ModelDownload::State::idle());
  EXPECT_GE(notified, 3) << "downloading, installing, idle and installed";
  unsetenv("OMBRELIN_MODEL_URL");
}

TEST_F(NaturalVoiceHooks, VoiceSetupRecordsTheChosenMicrophone) {
  auto engine = makeEngine();
  VoiceSetupController& setup = engine->voiceSetup();
  ASSERT_TRUE(setup.inputDevice);
  engine->setInputUID("test-mic");
  // The hook looks up the engine's current choice each time it is called, so a later change of
  // microphone reaches the setup.
  EXPECT_EQ(setup.inputDevice(), AudioHardware::device("test-mic")->id);
  engine->setInputUID("unplugged-mic");
  EXPECT_EQ(setup.inputDevice(), std::nullopt) << "the system's default input then";
}

TEST_F(NaturalVoiceHooks, VoiceSetupModelsAreTheLoadedVoiceAndOneSpeakerModel) {
  neural_test::installGeneratedModels();
  auto engine = makeEngine();
  VoiceSetupController& setup = engine->voiceSetup();
  // Nothing loaded yet: the setup loads a CPU voice of its own.
  const VoiceSetupController::Models first = setup.models();
  // The gate is still closed, so the setup's own voice cannot have come through the gated loader.
  ASSERT_TRUE(first.first && first.second);
  EXPECT_EQ(engine->neural(), nullptr);
  gate_.open = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->neural() != nullptr; }, 10'000));
  const VoiceSetupController::Models second = setup.models();
  EXPECT_EQ(second.first.get(), engine->neural());
  // The first pair is still held here, so equal pointers mean the same speaker model and not a
  // reused address.
  EXPECT_EQ(second.second, first.second) << "the speaker model is loaded once";
}

TEST_F(NaturalVoiceHooks, FinishedSetupStoresTheGalleryAndPicksTheBestHidingVoice) {
  auto engine = makeEngine();
  auto personal = [](const char* id, float hide) {
    PersonalVoice voice;
    voice.id = id;
    voice.name = QString("Voice ") + id;
    voice.description = "Personal";
    voice.index = 3;
    voice.hide = hide;
    return voice;
  };
  // x5 and x2 tie at 0.12, below x3 at 0.31, and x5 comes first in the list. The index is the same
  // for all three, so it cannot decide.
  const VoiceSetup::Result result{{personal("x3", 0.31f), personal("x5", 0.12f), personal("x2", 0.12f)}, {}};
  int notified = 0;
  QObject::connect(engine.get(), &ScramblerEngine::aboutToChange, [&] { ++notified; });
  engine->voiceSetup().onFinished(result);
  ASSERT_TRUE(NaturalVoices::personal());
  EXPECT_EQ(NaturalVoices::personal()->size(), 3u);
  EXPECT_EQ(engine->voice().natural, "x5") << "the lowest hide, the first on ties";
  EXPECT_GE(notified, 1);

  // A current saved voice keeps its own natural voice.
  ASSERT_TRUE(engine->saveVoice("Mine"));
  const VoiceParams saved = engine->voice();
  // At 0.01 this voice would win any choice by hide, so an unchanged voice shows that no choice
  // was made. The new gallery replaces the old one: 1 entry, not 4.
  engine->voiceSetup().onFinished({{personal("x2", 0.01f)}, {}});
  EXPECT_EQ(engine->voice(), saved);
  EXPECT_EQ(NaturalVoices::personal()->size(), 1u);

  // A result that cannot be saved fails the hook and changes nothing.
  EXPECT_ANY_THROW(engine->voiceSetup().onFinished({{personal("../x", 0.1f)}, {}}));
  EXPECT_EQ(NaturalVoices::personal()->size(), 1u);
}
