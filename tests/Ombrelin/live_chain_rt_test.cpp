// The live chain under load: repeated starts and stops, voice and bypass
// changes while the IO threads run, a rate change mid-call, calls starting the
// chain while the hear-yourself output is unplugged and plugged back, and a
// check that the running chain's IO paths never allocate.
#include <gtest/gtest.h>

#include <QThread>

#include <memory>

#include "AVFoundation/MicrophonePermission.h"
#include "AllocationCounter.h"
#include "CoreAudio/SimulatedDevices.h"
#include "EngineFixture.h"
#include "ScramblerEngine.h"

namespace {

const char* const kMicUID = "rt-mic";
const char* const kPhonesUID = "rt-phones";

const auto* const kEnvironment = addEngineEnvironment(true);

class LiveChainStress : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    hal::SimulatedDeviceConfig mic;
    mic.name = "Stress Microphone";
    mic.uid = kMicUID;
    mic.transportType = kAudioDeviceTransportTypeUSB;
    mic.inputChannels = 2;  // only the left channel is used
    mic.source = hal::SampleSource::tone(180, 0.3f);
    hal::SimulatedDeviceConfig& phones = phonesConfig;
    phones.name = "Stress Headphones";
    phones.uid = kPhonesUID;
    phones.transportType = kAudioDeviceTransportTypeUSB;
    phones.outputChannels = 2;
    phones.nominalRate = 44100;  // the monitor resamples
    useHardware({mic, phones}, kMicUID, kPhonesUID);
    engine = newEngine();
    engine->setInputUID(kMicUID);
    engine->setMonitorUID(kPhonesUID);
  }
  void TearDown() override {
    engine.reset();
    EngineFixture::TearDown();
  }

  hal::SimulatedDeviceConfig phonesConfig;
  std::unique_ptr<ScramblerEngine> engine;
};

}  // namespace

TEST_F(LiveChainStress, StartsStopsAndChangesWhileTheIOThreadsRun) {
  VoiceParams voice;
  for (int round = 0; round < 12; ++round) {
    engine->start();
    ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
    for (int i = 0; i < 10; ++i) {
      voice.pitch = float((round * 10 + i) % 13) - 6.0f;
      voice.scramble = float(i) / 10.0f;
      engine->setVoice(voice);
      engine->setBypass(i % 3 == 0);
      pump(15);
    }
    engine->stop();
    EXPECT_FALSE(engine->running());
  }

  // A rate change in the middle of a call restarts the chain on the IO threads' watch.
  engine->start();
  ASSERT_TRUE(engine->running());
  pump(200);
  ASSERT_TRUE(hal::SimulatedDevices::update(kMicUID, [](hal::SimulatedDeviceConfig& c) { c.nominalRate = 44100; }));
  // The restart waits out the debounce and the fade; a loaded machine may take longer.
  EXPECT_TRUE(pumpUntil([&] { return engine->statusDetail() == QStringLiteral("44.1 kHz · 84 ms"); }, 20000))
      << engine->statusDetail().value_or("stopped").toStdString();
  EXPECT_TRUE(engine->running());
  engine->stop();
}

TEST_F(LiveChainStress, CallsStartTheChainWhileTheMonitorComesAndGoes) {
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(call.start());
    tick(*engine);
    ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
    ASSERT_TRUE(engine->startedAutomatically());
    pump(40);
    // Unplugged mid-call: the refresh restarts the chain without it.
    ASSERT_TRUE(hal::SimulatedDevices::remove(kPhonesUID));
    ASSERT_TRUE(pumpUntil([&] { return engine->monitorUID().isEmpty(); }, 20000));
    EXPECT_TRUE(engine->running());
    pump(40);
    ASSERT_NE(hal::SimulatedDevices::add(phonesConfig), 0u);
    ASSERT_TRUE(pumpUntil([&] { return engine->monitorVerdict(kPhonesUID) == ScramblerEngine::MonitorVerdict::ok &&
                                       !engine->monitorOutputs().empty(); },
                          20000));
    engine->setMonitorUID(kPhonesUID);
    EXPECT_TRUE(engine->running());
    EXPECT_TRUE(engine->startedAutomatically());
    pump(40);
    engine->toggle();  // the user stops it; automatic mode holds off until the call ends
    call.stop();
    tick(*engine);
    EXPECT_FALSE(engine->running());
  }
}

TEST_F(LiveChainStress, RunningChainDoesNotAllocate) {
  SKIP_WITHOUT_ALLOCATION_COUNTER();
  engine->start();
  ASSERT_TRUE(engine->running());
  pump(500);  // pre-roll done, rings primed, listeners settled
  uint64_t allocations = 0;
  {
    // The main thread only sleeps here, so whatever is counted comes from the
    // IO threads running capture and render.
    alloc_count::Scope scope;
    QThread::msleep(1000);
    allocations = scope.allocations();
  }
  engine->stop();
  EXPECT_EQ(allocations, 0u);
}
