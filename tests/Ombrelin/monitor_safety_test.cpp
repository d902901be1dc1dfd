// Hear-yourself safety against the in-process audio server with the real
// plug-in: the disguised voice may go to headphones, never to loudspeakers
// that would feed it back into the microphone.
// Test needs: plugin-bundle
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <memory>

#include "AVFoundation/MicrophonePermission.h"
#include "CoreAudio/SimulatedDevices.h"
#include "EngineFixture.h"
#include "ScramblerEngine.h"

namespace {

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

using Verdict = ScramblerEngine::MonitorVerdict;

hal::SimulatedDeviceConfig output(const char* name, const char* uid, UInt32 transport,
                                  std::vector<UInt32> sources = {}) {
  hal::SimulatedDeviceConfig c = simulatedDevice(name, uid, 0, 2, transport);
  c.dataSources = sources;
  c.dataSource = sources.empty() ? 0 : sources.front();
  return c;
}

std::vector<hal::SimulatedDeviceConfig> hardware() {
  return {simulatedDevice("Test Microphone", "test-mic", 1, 0),
          output("Studio Headphones", "studio-phones", kAudioDeviceTransportTypeUSB),
          output("Built-in Output", "builtin-out", kAudioDeviceTransportTypeBuiltIn, {FourCC("hdpn"), FourCC("ispk")}),
          output("Built-in Speakers", "builtin-speakers", kAudioDeviceTransportTypeBuiltIn, {FourCC("ispk")}),
          output("Living Room", "hdmi-tv", kAudioDeviceTransportTypeHDMI),
          output("USB Audio Interface", "usb-audio", kAudioDeviceTransportTypeUSB)};
}

QString speakerNotice(const QString& name) {
  return QStringLiteral("Hear yourself turned off: ") + name +
         QStringLiteral(" is playing through speakers, which would feed back into your microphone.");
}

// Runs only what the HAL's listeners queued, never the poll timer, so that
// what happens is the listener's doing.
template <typename Predicate>
bool deliverListenersUntil(Predicate done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::sendPostedEvents();
    QThread::msleep(2);
  }
  return true;
}

class MonitorSafety : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    useHardware(hardware(), "test-mic");
  }
  std::unique_ptr<ScramblerEngine> makeEngine() { return newManualEngine(); }
};

}  // namespace

TEST_F(MonitorSafety, VerdictsFollowWhatTheOutputIs) {
  auto engine = makeEngine();
  // Hot-plugged and not yet in the device list: judged by what the HAL says it is.
  ASSERT_NE(hal::SimulatedDevices::add(output("Late Headphones", "late-phones", kAudioDeviceTransportTypeUSB)), 0u);
  ASSERT_NE(hal::SimulatedDevices::add(output("Late Speaker", "late-speaker", kAudioDeviceTransportTypeUSB)), 0u);
  struct Case {
    const char* uid;
    Verdict verdict;
  };
  const Case cases[] = {
      {"", Verdict::ok},                     // hear-yourself off
      {"studio-phones", Verdict::ok},        // headphones by name
      {"builtin-out", Verdict::ok},          // the jack's data source is headphones
      {"builtin-speakers", Verdict::refused},
      {"hdmi-tv", Verdict::refused},         // a display plays into the room
      {"usb-audio", Verdict::ask},           // unknown kind
      {"no-such-output", Verdict::refused},  // the HAL does not know it
      {"late-phones", Verdict::ok},
      {"late-speaker", Verdict::refused},
  };
  for (const Case& c : cases) EXPECT_EQ(engine->monitorVerdict(c.uid), c.verdict) << c.uid;
  EXPECT_TRUE(engine->monitorUID().isEmpty()) << "asking changes nothing";
}

TEST_F(MonitorSafety, OnlyAnOutputThatAsksCanBeConfirmedAsHeadphones) {
  auto engine = makeEngine();
  for (const char* uid : {"studio-phones", "builtin-speakers", "no-such-output"}) {
    engine->confirmHeadphones(uid);
    EXPECT_TRUE(engine->confirmedHeadphones().isEmpty()) << uid;
    EXPECT_TRUE(engine->monitorUID().isEmpty()) << uid;
    EXPECT_FALSE(defaults->objectForKey("confirmedHeadphones").isValid()) << uid;
  }

  engine->confirmHeadphones("usb-audio");
  EXPECT_EQ(engine->monitorVerdict("usb-audio"), Verdict::ok);
  EXPECT_EQ(engine->monitorUID(), "usb-audio");
  EXPECT_EQ(defaults->stringArrayForKey("confirmedHeadphones"), QStringList{"usb-audio"});
  EXPECT_EQ(defaults->stringForKey("monitorUID"), "usb-audio");

  // Remembered by the next launch: the guard leaves it on.
  engine.reset();
  engine = makeEngine();
  tick(*engine);
  EXPECT_EQ(engine->monitorUID(), "usb-audio");
  EXPECT_EQ(engine->monitorVerdict("usb-audio"), Verdict::ok);
  EXPECT_FALSE(engine->notice());
}

TEST_F(MonitorSafety, TheGuardTurnsHearYourselfOffAndRestartsWithoutIt) {
  struct Case {
    const char* uid;
    const char* name;
  };
  const Case cases[] = {
      {"builtin-speakers", "Built-in Speakers"},
      {"usb-audio", "USB Audio Interface"},  // never confirmed
      {"no-such-output", "That output"},
  };
  for (const Case& c : cases) {
    probe.engines = 0;
    auto engine = makeEngine();
    engine->setMonitorUID(c.uid);  // as a stored setting from before would
    engine->start();
    ASSERT_TRUE(engine->running()) << c.uid;
    tick(*engine);
    EXPECT_TRUE(engine->monitorUID().isEmpty()) << c.uid;
    EXPECT_EQ(defaults->stringForKey("monitorUID"), QString()) << c.uid;
    EXPECT_EQ(engine->notice(), speakerNotice(c.name)) << c.uid;
    EXPECT_EQ(probe.engines, 2) << c.uid << ": restarted without the monitor";
    EXPECT_TRUE(engine->running()) << c.uid;
    engine->stop();
  }

  // Headphones pass the guard untouched.
  auto engine = makeEngine();
  engine->setMonitorUID("studio-phones");
  tick(*engine);
  EXPECT_EQ(engine->monitorUID(), "studio-phones");
  EXPECT_FALSE(engine->notice());
}

TEST_F(MonitorSafety, UnpluggingHeadphonesFromTheBuiltInJackTurnsItOffAtOnce) {
  auto engine = makeEngine();
  ASSERT_EQ(engine->monitorVerdict("builtin-out"), Verdict::ok);
  engine->setMonitorUID("builtin-out");
  engine->start();
  ASSERT_TRUE(engine->running());

  // The jack's data source moves from headphones to the internal speaker.
  ASSERT_TRUE(hal::SimulatedDevices::update("builtin-out", [](hal::SimulatedDeviceConfig& c) {
    c.dataSource = FourCC("ispk");
  }));
  ASSERT_TRUE(deliverListenersUntil([&] { return engine->monitorUID().isEmpty(); }, 3000));
  EXPECT_EQ(engine->notice(), speakerNotice("Built-in Output"));
  EXPECT_TRUE(engine->running()) << "the call goes on without hear-yourself";
  engine->stop();

  // The watch follows the chosen output: the old one's changes no longer matter.
  ASSERT_TRUE(hal::SimulatedDevices::update("builtin-out", [](hal::SimulatedDeviceConfig& c) {
    c.dataSource = FourCC("hdpn");
  }));
  engine->setNotice(std::nullopt);
  engine->setMonitorUID("builtin-out");
  engine->setMonitorUID("studio-phones");
  ASSERT_TRUE(hal::SimulatedDevices::update("builtin-out", [](hal::SimulatedDeviceConfig& c) {
    c.dataSource = FourCC("ispk");
  }));
  deliverListenersUntil([] { return false; }, 200);
  EXPECT_EQ(engine->monitorUID(), "studio-phones");
  EXPECT_FALSE(engine->notice());
}

// Unplugged and back within one device refresh, the jack is a new device
// under the same UID: the watch moves to it, and so does the running chain.
TEST_F(MonitorSafety, TheDataSourceWatchFollowsAReplugWithinOneRefresh) {
  auto engine = makeEngine();
  engine->setMonitorUID("builtin-out");
  engine->start();
  ASSERT_TRUE(engine->running());
  pump(300);  // the first rate check has run: only the device refresh can notice
  hal::SimulatedDeviceConfig jack;
  ASSERT_TRUE(hal::SimulatedDevices::current("builtin-out", jack));
  ASSERT_TRUE(hal::SimulatedDevices::remove("builtin-out"));
  ASSERT_NE(hal::SimulatedDevices::add(jack), 0u);
  ASSERT_TRUE(deliverListenersUntil([&] { return probe.engines == 2; }, 3000));
  EXPECT_EQ(engine->monitorUID(), "builtin-out");

  ASSERT_TRUE(hal::SimulatedDevices::update("builtin-out", [](hal::SimulatedDeviceConfig& c) {
    c.dataSource = FourCC("ispk");
  }));
  ASSERT_TRUE(deliverListenersUntil([&] { return engine->monitorUID().isEmpty(); }, 3000));
  EXPECT_EQ(engine->notice(), speakerNotice("Built-in Output"));
  EXPECT_TRUE(engine->running());
  engine->stop();
}
