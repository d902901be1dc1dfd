/*
 * Checks what the engine controller keeps between launches: how it reads its stored settings when
 * it is constructed, and how its setters write them back. Each test puts values into a defaults
 * suite, makes an engine on it, and compares the getters with the suite; making a second engine on
 * the same suite plays a relaunch. Hardware and stored values must be set before the engine is
 * made, because construction reads both and replaces or clears devices it cannot find. The last
 * tests cover the signals around a change, the phase, and what starting and stopping leave in the
 * suite.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "CoreAudio/SimulatedDevices.h"
#include "EngineFixture.h"
#include "ScramblerEngine.h"

namespace {

// Settings land under a temporary configuration folder; the HAL finds no plug-ins.
const auto* const kEnvironment = addEngineEnvironment(false);

// A fresh, empty defaults suite per test, on hardware that holds every device
// the stored settings below name, so that the start-up device refresh keeps them.
class EngineSettings : public EngineFixture {
 protected:
  // Also called by hand inside a test, once per table row, so it has to work repeatedly on the
  // same fixture object.
  void SetUp() override {
    EngineFixture::SetUp();
    useHardware({simulatedDevice("Test Microphone", "mic-1", 1, 0), simulatedDevice("Test Headphones", "phones", 0, 2),
                 simulatedDevice("Loopback Audio", "out-1", 0, 2)},
                "mic-1", "phones");
  }
  // Builds on whatever the current defaults hold. Two calls in one test, with the first engine
  // gone, act as two launches of the application.
  std::unique_ptr<ScramblerEngine> makeEngine() { return newEngine(); }
};

// Fixed values that differ from a default voice, so that a voice lost on its way through JSON
// shows as a failed comparison.
VoiceParams sampleVoice() {
  VoiceParams v;
  v.pitch = -3.25f;
  v.formant = -1.5f;
  v.scramble = 0.2f;
  v.shape = {0.1f, 0.2f, -0.3f};
  v.flatten = 0.6f;
  v.drift = 0.1f;
  v.tilt = 2.0f;
  v.natural = QStringLiteral("nv-7");
  return v;
}

}  // namespace

// Starts on nothing at all and checks each start value. The first launch must leave the voice,
// wasRunning and autoMode keys absent, so that an absent key keeps meaning that nobody has chosen
// yet.
TEST_F(EngineSettings, EmptyDefaultsGiveTheDocumentedStartAndWriteNothingBack) {
  // No hardware, so the device refresh has no microphone to choose.
  hal::SimulatedDevices::configure({});
  auto engine = makeEngine();
  EXPECT_EQ(engine->inputUID(), QString());
  EXPECT_EQ(engine->outputUID(), QString());
  EXPECT_EQ(engine->monitorUID(), QString());
  EXPECT_TRUE(engine->confirmedHeadphones().isEmpty());
  EXPECT_TRUE(engine->autoMode());
  EXPECT_FALSE(engine->onboardingDone());
  EXPECT_TRUE(engine->savedVoices().empty());
  EXPECT_EQ(engine->voiceEngine(), ScramblerEngine::VoiceEngineMode::natural);
  EXPECT_EQ(engine->neuralProcessor(), ScramblerEngine::Processor::cpu);
  EXPECT_FALSE(engine->running());
  EXPECT_FALSE(engine->bypass());
  EXPECT_FALSE(engine->statusDetail());
  EXPECT_FALSE(engine->errorMessage());
  // The history already has its full length of 180 before any sound has been measured.
  EXPECT_EQ(engine->meters().inHistory().size(), 180);

  // A random voice, drawn afresh at every launch and not stored.
  const VoiceParams first = engine->voice();
  // A copy, because the engine is destroyed before the comparison with the second launch's voice.
  // Differing from VoiceParams{} shows that the voice was drawn and not just default constructed.
  EXPECT_NE(first, VoiceParams{});
  EXPECT_FALSE(defaults->objectForKey("voice").isValid());
  EXPECT_FALSE(defaults->objectForKey("wasRunning").isValid());
  EXPECT_FALSE(defaults->objectForKey("autoMode").isValid());
  engine.reset();
  EXPECT_NE(makeEngine()->voice(), first);
}

// Each row stores one raw value and tells how the engine must read it. A value of the wrong type
// or spelling counts as absent: the integer 0 leaves autoMode true, because only a stored boolean
// counts, and GPU in capitals gives cpu.
TEST_F(EngineSettings, StoredValuesAndTheirFallbacks) {
  struct Case {
    const char* key;
    // A QVariant, so that a row can store a type the setting does not expect.
    QVariant stored;
    std::function<bool(const ScramblerEngine&)> reads;
    const char* what;
  };
  using Mode = ScramblerEngine::VoiceEngineMode;
  using Processor = ScramblerEngine::Processor;
  const Case cases[] = {
      {"autoMode", false, [](auto& e) { return !e.autoMode(); }, "false reads false"},
      {"autoMode", true, [](auto& e) { return e.autoMode(); }, "true reads true"},
      {"autoMode", QStringLiteral("no"), [](auto& e) { return e.autoMode(); }, "a string reads true"},
      {"autoMode", qlonglong(0), [](auto& e) { return e.autoMode(); }, "an integer reads true"},
      {"onboardingDone", true, [](auto& e) { return e.onboardingDone(); }, "done"},
      {"voiceEngine", QStringLiteral("efficient"), [](auto& e) { return e.voiceEngine() == Mode::efficient; }, "efficient"},
      {"voiceEngine", QStringLiteral("Efficient"), [](auto& e) { return e.voiceEngine() == Mode::natural; }, "case matters"},
      {"voiceEngine", qlonglong(1), [](auto& e) { return e.voiceEngine() == Mode::natural; }, "not a string"},
      {"neuralProcessor", QStringLiteral("gpu"), [](auto& e) { return e.neuralProcessor() == Processor::gpu; }, "gpu"},
      {"neuralProcessor", QStringLiteral("GPU"), [](auto& e) { return e.neuralProcessor() == Processor::cpu; }, "case matters"},
      {"inputUID", QStringLiteral("mic-1"), [](auto& e) { return e.inputUID() == "mic-1"; }, "input"},
      {"outputUID", QStringLiteral("out-1"), [](auto& e) { return e.outputUID() == "out-1"; }, "output"},
      {"monitorUID", QStringLiteral("phones"), [](auto& e) { return e.monitorUID() == "phones"; }, "monitor"},
      {"confirmedHeadphones", QStringList{"a", "b"},
       [](auto& e) { return e.confirmedHeadphones() == QSet<QString>{"a", "b"}; }, "confirmed"},
      {"confirmedHeadphones", QStringLiteral("a"), [](auto& e) { return e.confirmedHeadphones().isEmpty(); },
       "not an array"},
      {"voice", QByteArray("{\"pitch\": 1"), [](auto& e) { return e.voice() != VoiceParams{}; }, "broken JSON"},
      {"voice", *sampleVoice().encodeJson(), [](auto& e) { return e.voice() == sampleVoice(); }, "stored voice"},
      {"savedVoices", QByteArray("[{]"), [](auto& e) { return e.savedVoices().empty(); }, "broken list"},
  };
  for (const Case& c : cases) {
    // The test framework has already run SetUp() once before the body. Running it again drops the
    // previous row's key, which could otherwise change what this engine reads.
    SetUp();  // a fresh suite per case
    ASSERT_TRUE(defaults->set(c.stored, c.key));
    // The comparison uses what the suite returns, not c.stored, so a conversion made by the suite
    // itself is not mistaken for a write by the engine.
    const QVariant before = defaults->objectForKey(c.key);
    auto engine = makeEngine();
    EXPECT_TRUE(c.reads(*engine)) << c.key << ": " << c.what;
    // Reading never writes back.
    EXPECT_EQ(defaults->objectForKey(c.key), before) << c.key;
  }
}

// Compares the whole list at once, so the names, the voices and their order all have to survive
// the encoding.
TEST_F(EngineSettings, SavedVoicesAreReadInOrder) {
  const std::vector<SavedVoice> saved{SavedVoice::create("Acme", sampleVoice()), SavedVoice::create("Zed", VoiceParams{})};
  ASSERT_TRUE(defaults->set(*SavedVoice::encodeList(saved), "savedVoices"));
  EXPECT_EQ(makeEngine()->savedVoices(), saved);
}

// Reads the suite directly after each setter, with no event loop in between, so a delayed write
// would fail here.
TEST_F(EngineSettings, EverySetterWritesItsKeyAtOnce) {
  auto engine = makeEngine();
  engine->setAutoMode(false);
  EXPECT_EQ(defaults->objectForKey("autoMode"), QVariant(false));
  engine->setOnboardingDone(true);
  EXPECT_EQ(defaults->objectForKey("onboardingDone"), QVariant(true));

  engine->setVoice(sampleVoice());
  const auto stored = defaults->dataForKey("voice");
  ASSERT_TRUE(stored);
  // Compared after decoding, so the test does not depend on how the JSON text is laid out.
  EXPECT_EQ(VoiceParams::decodeJson(*stored), sampleVoice());

  engine->setVoiceEngine(ScramblerEngine::VoiceEngineMode::efficient);
  EXPECT_EQ(defaults->objectForKey("voiceEngine"), QVariant(QStringLiteral("efficient")));
  engine->setNeuralProcessor(ScramblerEngine::Processor::gpu);
  EXPECT_EQ(defaults->objectForKey("neuralProcessor"), QVariant(QStringLiteral("gpu")));

  // Each device choice writes all three.
  defaults->removeObject("inputUID");
  // inputUID was removed just before, so its return shows that choosing the monitor stores the
  // input and output as well. The output is stored as an empty string, not left absent.
  engine->setMonitorUID("phones");
  EXPECT_EQ(defaults->objectForKey("inputUID"), QVariant(QStringLiteral("mic-1")));
  EXPECT_EQ(defaults->objectForKey("outputUID"), QVariant(QString()));
  EXPECT_EQ(defaults->objectForKey("monitorUID"), QVariant(QStringLiteral("phones")));

  // A new engine on the same defaults reads back everything written.
  engine.reset();
  // The old engine is destroyed first, so the two never share the suite and the new one sees only
  // what was stored.
  engine = makeEngine();
  EXPECT_FALSE(engine->autoMode());
  EXPECT_TRUE(engine->onboardingDone());
  EXPECT_EQ(engine->voice(), sampleVoice());
  EXPECT_EQ(engine->voiceEngine(), ScramblerEngine::VoiceEngineMode::efficient);
  EXPECT_EQ(engine->neuralProcessor(), ScramblerEngine::Processor::gpu);
  EXPECT_EQ(engine->monitorUID(), "phones");
}

// Contrasts two kinds of setter: the device setters store even when the value is the same, while
// the engine and processor setters do nothing then.
TEST_F(EngineSettings, UnchangedValuesStillRunTheirSideEffectsWhereTheyShould) {
  auto engine = makeEngine();
  // Setting a device to its current value still stores the routing.
  defaults->removeObject("inputUID");
  defaults->removeObject("outputUID");
  engine->setInputUID(engine->inputUID());
  EXPECT_TRUE(defaults->objectForKey("inputUID").isValid());
  EXPECT_TRUE(defaults->objectForKey("outputUID").isValid());

  // The engine and processor observers act only on a change.
  engine->setVoiceEngine(engine->voiceEngine());
  // The suite is fresh and nothing has stored this key, so its absence proves that the setter
  // returned without writing.
  EXPECT_FALSE(defaults->objectForKey("voiceEngine").isValid());
  engine->setNeuralProcessor(engine->neuralProcessor());
  EXPECT_FALSE(defaults->objectForKey("neuralProcessor").isValid());
}

TEST_F(EngineSettings, ObserversHearBeforeAndAfterEachChange) {
  std::vector<std::pair<const char*, bool>> heard;  // (signal, autoMode seen then); outlives the engine
  auto engine = makeEngine();
  // The signals arrive while the setter runs, so the slot sees the value of that moment: still
  // true here, and already false in autoModeChanged.
  QObject::connect(engine.get(), &ScramblerEngine::aboutToChange,
                   [&] { heard.emplace_back("about", engine->autoMode()); });
  QObject::connect(engine.get(), &ScramblerEngine::autoModeChanged,
                   [&] { heard.emplace_back("changed", engine->autoMode()); });
  engine->setAutoMode(false);
  // Only the first two entries are fixed. Further notifications after them are allowed, hence the
  // lower bound instead of an exact count.
  ASSERT_GE(heard.size(), 2u);
  EXPECT_STREQ(heard[0].first, "about");
  EXPECT_TRUE(heard[0].second);
  EXPECT_STREQ(heard[1].first, "changed");
  EXPECT_FALSE(heard[1].second);
}

TEST_F(EngineSettings, PhaseFollowsRunningAutoModeAndTheDriver) {
  auto engine = makeEngine();
  // No plug-in in this HAL folder and no copy to install: never ready.
  EXPECT_EQ(engine->driverState(), DriverState::unavailable);
  // autoMode is on by default, yet the phase is off because the driver is not ready.
  EXPECT_EQ(engine->phase(), ScramblerEngine::Phase::off);
}

TEST_F(EngineSettings, RunningIsRememberedAndBypassEndsWithTheChain) {
  auto engine = makeEngine();
  // No plug-in here: the Feed device is missing, and nothing is opened.
  ASSERT_EQ(engine->inputUID(), "mic-1");
  // A refused start gives a message and must leave wasRunning absent, so that a chain that never
  // ran is not remembered as running.
  engine->start();
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(engine->errorMessage(), QStringLiteral("Install the Ombrelin Microphone first."));
  EXPECT_FALSE(defaults->objectForKey("wasRunning").isValid());

  // A custom output carries the chain without the plug-in.
  engine->setOutputUID("out-1");
  engine->start();
  // The second start succeeds on out-1 and also clears the message that the first one left.
  ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
  EXPECT_FALSE(engine->errorMessage());
  EXPECT_EQ(defaults->objectForKey("wasRunning"), QVariant(true));
  EXPECT_EQ(engine->phase(), ScramblerEngine::Phase::live);

  engine->setBypass(true);
  EXPECT_TRUE(engine->bypass());
  engine->stop();
  EXPECT_FALSE(engine->running());
  // stop() ends bypass along with a running chain, so the next start does not begin with the real
  // voice.
  EXPECT_FALSE(engine->bypass());
  EXPECT_EQ(defaults->objectForKey("wasRunning"), QVariant(false));
  EXPECT_FALSE(engine->statusDetail());

  // Bypass chosen while stopped stays until the next stop; stopping when
  // nothing runs does not touch "wasRunning".
  defaults->removeObject("wasRunning");
  engine->setBypass(true);
  engine->stop();
  EXPECT_TRUE(engine->bypass());
  EXPECT_FALSE(defaults->objectForKey("wasRunning").isValid());
}
