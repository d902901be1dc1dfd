// Device choices against the in-process audio server with the real plug-in:
// which changes restart the chain, how the chosen devices stay valid as
// devices come and go, and the device lists the settings page shows.
// Test needs: plugin-bundle
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <memory>
#include <string>
#include <vector>

#include "AVFoundation/MicrophonePermission.h"
#include "CoreAudio/AudioServer.h"
#include "CoreAudio/SimulatedDevices.h"
#include "EngineFixture.h"
#include "ScramblerEngine.h"

namespace {

// The argument asks for an environment with the plug-in, which the Feed and Microphone devices
// below come from. The pointer is kept because one test needs root() to find the plug-in's place
// on disk.
EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

// Two microphones, headphones and another virtual driver.
std::vector<hal::SimulatedDeviceConfig> studio() {
  // The two numbers are input and output channels. The order matters: the first microphone is what
  // the engine falls back to when the default input does not serve, and the fallback test picks
  // entries 0 and 1 by index.
  return {simulatedDevice("Test Microphone", "test-mic", 1, 0), simulatedDevice("Second Microphone", "second-mic", 1, 0),
          simulatedDevice("Test Headphones", "test-phones", 0, 2),
          simulatedDevice("Loopback Audio", "loopback", 0, 2, kAudioDeviceTransportTypeVirtual)};
}

// Keeps the order of the list, so comparing the result checks the sorting of a device list as well
// as its members.
std::vector<std::string> uids(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> out;
  for (const AudioDevice& d : devices) out.push_back(d.uid.toStdString());
  return out;
}

// Starts each test on the studio() hardware with test-mic as the default input. A test that needs
// other devices has to call configure() before it makes its engine, because the engine settles its
// devices while it is constructed.
class Routing : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    useHardware(studio(), "test-mic");
  }
  std::unique_ptr<ScramblerEngine> makeEngine() { return newManualEngine(); }
};

}  // namespace

// Runs the same steps for the three device choices. probe.engines serves as a count of chain
// starts: 1 after startAutomatically(), still 1 after setting the same value, 2 after a real
// change.
TEST_F(Routing, AChangedDeviceRestartsARunningChainAndKeepsHowItStarted) {
  struct Case {
    const char* what;
    const char* key;
    // Pointers to members let one loop body drive three setters and getters. A new device choice
    // needs one more row and a UID that studio() contains.
    void (ScramblerEngine::*set)(const QString&);
    const QString& (ScramblerEngine::*get)() const;
    const char* other;
  };
  const Case cases[] = {
      {"input", "inputUID", &ScramblerEngine::setInputUID, &ScramblerEngine::inputUID, "second-mic"},
      {"output", "outputUID", &ScramblerEngine::setOutputUID, &ScramblerEngine::outputUID, "loopback"},
      {"hear yourself", "monitorUID", &ScramblerEngine::setMonitorUID, &ScramblerEngine::monitorUID, "test-phones"},
  };
  for (const Case& c : cases) {
    // The count outlives the engine of the previous case, so it goes back to 0 before each one.
    probe.engines = 0;
    auto engine = makeEngine();
    engine->startAutomatically();
    ASSERT_TRUE(engine->running()) << c.what;
    // The keys are removed after the start, so finding them again below can only be the work of
    // the setter call.
    for (const char* key : {"inputUID", "outputUID", "monitorUID"}) defaults->removeObject(key);

    // A copy, although the getter returns a reference: the value is needed again at the end, after
    // the engine's own string has changed.
    const QString same = ((*engine).*c.get)();
    ((*engine).*c.set)(same);
    EXPECT_EQ(probe.engines, 1) << c.what << ": the same value does not restart";
    for (const char* key : {"inputUID", "outputUID", "monitorUID"})
      EXPECT_TRUE(defaults->objectForKey(key).isValid()) << c.what << ": all three are stored every time";

    ((*engine).*c.set)(c.other);
    EXPECT_EQ(probe.engines, 2) << c.what;
    EXPECT_TRUE(engine->running()) << c.what << ": " << engine->errorMessage().value_or("").toStdString();
    EXPECT_TRUE(engine->startedAutomatically()) << c.what;
    EXPECT_EQ(defaults->stringForKey(c.key), c.other) << c.what;

    // A stopped chain is only stored, never started.
    engine->stop();
    ((*engine).*c.set)(same);
    // Going back to the first value is a real change, not a repeat. That the count stays at 2
    // therefore comes from the chain being stopped.
    EXPECT_FALSE(engine->running()) << c.what;
    EXPECT_EQ(probe.engines, 2) << c.what;
  }
}

// Checks the choice made at construction for a stored microphone that may be gone. With gone-mic
// stored and second-mic as the default, second-mic is chosen; with a virtual default the first
// real microphone, test-mic, is; with no real microphone the UID becomes empty. The result is
// written back to the defaults too.
TEST_F(Routing, AMissingMicrophoneIsReplacedByTheDefaultInputOrTheFirstOne) {
  // It has two input channels, so it is passed over for its virtual transport type and not for
  // want of an input.
  const auto virtualInput = simulatedDevice("Loopback Audio", "loopback-in", 2, 0, kAudioDeviceTransportTypeVirtual);
  struct Case {
    const char* what;
    std::vector<hal::SimulatedDeviceConfig> hardware;
    const char* defaultInput;
    const char* stored;
    const char* chosen;
  };
  const Case cases[] = {
      {"kept while present", studio(), "test-mic", "second-mic", "second-mic"},
      {"the default input", studio(), "second-mic", "gone-mic", "second-mic"},
      {"a virtual default is passed over", {studio()[0], studio()[1], virtualInput}, "loopback-in", "gone-mic",
       "test-mic"},
      {"nothing to choose", {virtualInput}, "loopback-in", "gone-mic", ""},
  };
  for (const Case& c : cases) {
    // Both the hardware and the fresh defaults must be in place before makeEngine(), which reads
    // them. Without newDefaults() a case would also start from what the previous engine had
    // stored.
    hal::SimulatedDevices::configure(c.hardware, c.defaultInput);
    newDefaults();
    defaults->set(QString::fromLatin1(c.stored), "inputUID");
    auto engine = makeEngine();
    // Nothing is pumped between construction and this check, so the replacement has to be finished
    // when the constructor returns.
    EXPECT_EQ(engine->inputUID(), c.chosen) << c.what;
    EXPECT_EQ(defaults->stringForKey("inputUID"), c.chosen) << c.what;
  }
}

// Uses second-mic because it is not the default input: losing it then shows as a move to test-mic.
TEST_F(Routing, UnpluggingTheMicrophoneInUseMovesTheChainToTheFallback) {
  auto engine = makeEngine();
  // Chosen before the start, so it does not count as a restart. The start makes the count 1 and
  // the fallback makes it 2.
  engine->setInputUID("second-mic");
  engine->startAutomatically();
  ASSERT_TRUE(engine->running());
  ASSERT_TRUE(hal::SimulatedDevices::remove("second-mic"));
  ASSERT_TRUE(pumpUntil([&] { return engine->inputUID() == "test-mic"; }, 3000));
  EXPECT_TRUE(engine->running());
  EXPECT_EQ(probe.engines, 2) << "restarted on the default input";
  EXPECT_TRUE(engine->startedAutomatically());
  EXPECT_FALSE(engine->errorMessage());
  engine->stop();
}

// Covers two ways to lose an output: one that is unfit when the engine is made, and two that
// vanish afterwards. The cleared choice must reach the defaults as an empty string, or the next
// launch would read the old UID again.
TEST_F(Routing, VanishedOrUnfitOutputsAreCleared) {
  // A custom output that is a real device, not another virtual driver.
  defaults->set(QStringLiteral("test-phones"), "outputUID");
  // The headphones are present in studio(), so the stored UID is cleared because the device is not
  // virtual, not because it is missing.
  auto engine = makeEngine();
  EXPECT_EQ(engine->outputUID(), QString());

  engine->setOutputUID("loopback");
  engine->setMonitorUID("test-phones");
  // Both outputs go before the event loop runs again, and the wait below ends only when both
  // choices are empty.
  ASSERT_TRUE(hal::SimulatedDevices::remove("loopback"));
  ASSERT_TRUE(hal::SimulatedDevices::remove("test-phones"));
  ASSERT_TRUE(pumpUntil([&] { return engine->outputUID().isEmpty() && engine->monitorUID().isEmpty(); }, 3000));
  EXPECT_EQ(defaults->stringForKey("outputUID"), QString());
  EXPECT_EQ(defaults->stringForKey("monitorUID"), QString());
  EXPECT_FALSE(engine->notice()) << "a missing hear-yourself output is dropped quietly";
  EXPECT_EQ(engine->inputUID(), "test-mic") << "the microphone stays";
}

// Takes the plug-in away from a running chain by removing its bundle from the HAL folder and
// restarting the audio server, then puts it back and checks that the chain stays stopped.
TEST_F(Routing, LosingTheFeedDeviceStopsTheChainWithItsMessage) {
  auto engine = makeEngine();
  engine->start();
  ASSERT_TRUE(engine->running());
  // QFile::remove() deletes a link and leaves what it points to alone, so the link() call further
  // down can restore the plug-in from the same built bundle.
  const QString bundle = kEnvironment->root() + "/hal/OmbrelinMic.driver";
  ASSERT_TRUE(QFile::remove(bundle));
  hal::AudioServer::shared().restart();
  // The results are kept in locals and checked after the plug-in is back. A failing ASSERT here
  // would leave the test at once, and later tests in this process would run without the Feed
  // device.
  const bool stopped = pumpUntil([&] { return !engine->running(); }, 5000);
  const auto message = engine->errorMessage();
  const DriverState state = engine->driverState();
  // Put the plug-in back for the tests that follow.
  ASSERT_TRUE(QFile::link(QStringLiteral(OMBRELIN_PLUGIN_BUNDLE), bundle));
  hal::AudioServer::shared().restart();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(message, QStringLiteral("A device in use disappeared, so disguising stopped."));
  // The application carries no copy here, so nothing could be installed.
  EXPECT_EQ(state, DriverState::unavailable);
  EXPECT_TRUE(pumpUntil([&] { return engine->driverState() == DriverState::installed; }, 5000));
  EXPECT_FALSE(engine->running()) << "the plug-in coming back does not restart by itself";
}

// Looks the UID up anew on each call, so calls before and after a server restart can be compared.
// A UID that no device has gives kAudioObjectUnknown.
AudioObjectID deviceID(const char* uid) {
  const auto device = AudioHardware::device(QString::fromLatin1(uid));
  return device ? device->id : kAudioObjectUnknown;
}

// A restart of the audio server brings the plug-in's devices back under new
// ids; the chain's IO procs went with the old ones.
TEST_F(Routing, AnAudioServerRestartMovesTheRunningChainToTheNewIds) {
  auto engine = makeEngine();
  engine->startAutomatically();
  ASSERT_TRUE(engine->running());
  pump(300);  // the first rate check has run: only the device refresh can notice
  // The UID stays the same over the restart, so the id has to be noted now to show afterwards that
  // the device is a new object.
  const AudioObjectID feedBefore = deviceID(ScramblerEngine::kFeedUID);
  hal::AudioServer::shared().restart();
  ASSERT_NE(deviceID(ScramblerEngine::kFeedUID), feedBefore);
  ASSERT_TRUE(pumpUntil([&] { return probe.engines == 2; }, 5000)) << "the chain restarts on the new ids";
  EXPECT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
  EXPECT_TRUE(engine->startedAutomatically());
  EXPECT_FALSE(engine->errorMessage());

  // A running flag alone would not show that sound arrives. This client opens the plug-in's
  // Microphone as a call application would, and a peak above 0.01 means that audio passes through
  // the restarted chain.
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  EXPECT_TRUE(pumpUntil([&] { return call.peak() > 0.01f; }, 3000))
      << "the call hears the disguised voice; peak " << call.peak();
  // Waits a little longer so that a second, unwanted restart would have time to show in the count.
  pump(300);
  EXPECT_EQ(probe.engines, 2) << "one restart";
  engine->stop();
}

// Unplugged and back before the device list is read again: the same UIDs, new
// ids. (A longer absence falls back to another device first.)
TEST_F(Routing, AReplugWithinOneRefreshRestartsTheChainOnTheNewDevice) {
  // One round replaces the input and the other the hear-yourself output. Both devices are part of
  // the chain in both rounds, so each loss concerns a device in use.
  for (const char* uid : {"test-mic", "test-phones"}) {
    probe.engines = 0;
    auto engine = makeEngine();
    engine->setMonitorUID("test-phones");
    engine->startAutomatically();
    ASSERT_TRUE(engine->running()) << uid;
    pump(300);  // the first rate check has run: only the device refresh can notice
    hal::SimulatedDeviceConfig config;
    // The description is taken while the device still exists. Adding it again from this copy gives
    // the same UID under a new id.
    ASSERT_TRUE(hal::SimulatedDevices::current(uid, config));
    ASSERT_TRUE(hal::SimulatedDevices::remove(uid));
    // No event loop runs between remove() and add(). Pumping here would let the engine see the gap
    // and choose a fallback device, which is a different path.
    ASSERT_NE(hal::SimulatedDevices::add(config), 0u);
    ASSERT_TRUE(pumpUntil([&] { return probe.engines == 2; }, 3000)) << uid;
    pump(300);
    EXPECT_EQ(probe.engines, 2) << uid << ": one restart";
    EXPECT_TRUE(engine->running()) << uid;
    EXPECT_TRUE(engine->startedAutomatically()) << uid;
    EXPECT_EQ(engine->inputUID(), "test-mic") << uid;
    EXPECT_EQ(engine->monitorUID(), "test-phones") << uid;
    EXPECT_FALSE(engine->errorMessage()) << uid;
    engine->stop();
  }
}

// Sorts six devices into three lists. A headset with one input and two outputs appears among the
// inputs and the monitor outputs, while loopback, which has both directions too, appears only
// among the virtual outputs because of its transport type.
TEST_F(Routing, DeviceListsAndFactsAboutTheChosenMicrophone) {
  hal::SimulatedDevices::configure(
      {simulatedDevice("Built-in Microphone", "builtin-mic", 1, 0, kAudioDeviceTransportTypeBuiltIn),
       simulatedDevice("Jabra Headset", "bt-headset", 1, 2, kAudioDeviceTransportTypeBluetooth),
       simulatedDevice("Buds LE", "ble-buds", 1, 2, kAudioDeviceTransportTypeBluetoothLE),
       simulatedDevice("Built-in Speakers", "builtin-speakers", 0, 2, kAudioDeviceTransportTypeBuiltIn),
       simulatedDevice("Loopback Audio", "loopback", 2, 2, kAudioDeviceTransportTypeVirtual),
       simulatedDevice("BlackHole 2ch", "blackhole", 0, 2, kAudioDeviceTransportTypeVirtual)},
      "builtin-mic");
  auto engine = makeEngine();
  // The plug-in's Microphone is virtual and its Feed hidden: in none of the lists.
  EXPECT_EQ(uids(engine->inputs()), (std::vector<std::string>{"builtin-mic", "bt-headset", "ble-buds"}));
  EXPECT_EQ(uids(engine->monitorOutputs()),
            (std::vector<std::string>{"bt-headset", "ble-buds", "builtin-speakers"}));
  EXPECT_EQ(uids(engine->otherVirtualOutputs()), (std::vector<std::string>{"loopback", "blackhole"}));

  struct Case {
    const char* input;
    const char* name;
    bool bluetooth;
    bool builtIn;
  };
  const Case cases[] = {
      {"builtin-mic", "Built-in Microphone", false, true},
      {"bt-headset", "Jabra Headset", true, false},
      {"ble-buds", "Buds LE", true, false},
      {"no-such-mic", "None", false, false},
  };
  for (const Case& c : cases) {
    // The setter takes a UID that no device has and does not correct it on the spot: no-such-mic
    // reads as the name None and is neither Bluetooth nor built in.
    engine->setInputUID(c.input);
    EXPECT_EQ(engine->inputName(), c.name) << c.input;
    EXPECT_EQ(engine->inputIsBluetooth(), c.bluetooth) << c.input;
    EXPECT_EQ(engine->inputIsBuiltIn(), c.builtIn) << c.input;
  }
}

TEST_F(Routing, AnotherAppIsRecordingWhenAnyMicrophoneRunsButOurOwnChain) {
  auto engine = makeEngine();
  EXPECT_FALSE(engine->anotherAppIsRecording());
  {
    // The inner block limits the recorder's life. Its end stops the recording, which the check
    // after the block relies on.
    ListeningClient recorder("second-mic");
    ASSERT_TRUE(recorder.start());
    EXPECT_TRUE(engine->anotherAppIsRecording());
  }
  EXPECT_FALSE(engine->anotherAppIsRecording());

  engine->start();
  ASSERT_TRUE(engine->running());
  EXPECT_FALSE(engine->anotherAppIsRecording()) << "our own chain keeps the microphone running";
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  // micInUse() is read after a tick. anotherAppIsRecording() gave its answer further up without
  // one.
  tick(*engine);
  EXPECT_TRUE(engine->micInUse());
  EXPECT_TRUE(engine->anotherAppIsRecording()) << "a call application records the disguised voice";
  engine->stop();
}
