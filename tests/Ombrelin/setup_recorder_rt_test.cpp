// The setup recorder on simulated microphones: speech comes back at 16 kHz
// with its pitch and length, the meter moves at its timer's pace, the cap
// holds at 36 s, only the first channel is taken, and every refusal names
// what went wrong. The audio server's clock runs fast where minutes of audio
// would otherwise pass in real time.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "AllocationCounter.h"
#include "CoreAudio/AudioServer.h"
#include "EngineTestEnvironment.h"
#include "NeuralError.h"
#include "SetupRecorder.h"
#include "SetupTestSupport.h"
#include "VoiceAnalysis.h"

namespace {

EngineTestEnvironment* const environment = addEngineEnvironment(false);

hal::SimulatedDeviceConfig microphone(const char* uid, double rate, UInt32 channels = 1,
                                      hal::SampleSource source = hal::SampleSource::tone(220)) {
  hal::SimulatedDeviceConfig c = simulatedDevice(uid, uid, channels, 0);
  c.nominalRate = rate;
  c.availableRates = {rate};
  c.source = source;
  return c;
}

AudioObjectID deviceID(const char* uid) {
  auto device = AudioHardware::device(QString::fromLatin1(uid));
  return device ? device->id : 0;
}

class SetupRecorderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    recorder.stop();
    hal::AudioServer::shared().setTestClock(1.0, 0);
  }
  // Runs the loop until the recorder shows `seconds`.
  bool recordUntil(double seconds, int timeoutMs = 20000) {
    return pumpUntil([&] { return recorder.seconds() >= seconds; }, timeoutMs);
  }
  SetupRecorder recorder;
};

TEST_F(SetupRecorderTest, SpeechComesBackAtSixteenKilohertzWithItsPitchAndLength) {
  constexpr double kSpoken = 6.0;
  const std::vector<float>& source16k = setup_test::reading("slt");
  ASSERT_GT(source16k.size(), size_t(kSpoken * 16000)) << "flite missing";
  const std::vector<float> expected(source16k.begin(), source16k.begin() + ptrdiff_t(kSpoken * 16000));
  const VoiceAnalysis expectedAnalysis = VoiceAnalysis::analyze(expected);

  for (const double rate : {48000.0, 44100.0, 16000.0}) {
    SCOPED_TRACE(rate);
    hal::SimulatedDevices::configure({microphone("mic", rate, 1, hal::SampleSource::pushed(30))}, "mic");
    ASSERT_TRUE(hal::AudioServer::shared().setTestClock(4.0, 0));
    const std::vector<float>& source = setup_test::reading("slt", rate);
    ASSERT_EQ(hal::SimulatedDevices::push("mic", source.data(), size_t(kSpoken * rate)), size_t(kSpoken * rate));

    std::vector<qint64> ticks;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&recorder, &SetupRecorder::secondsChanged, [&] { ticks.push_back(clock.elapsed()); });
    float loudest = 0;
    QObject::connect(&recorder, &SetupRecorder::levelChanged, [&] { loudest = std::max(loudest, recorder.level()); });
    recorder.start(deviceID("mic"));
    ASSERT_TRUE(recordUntil(kSpoken + 1));
    const double seconds = recorder.seconds();
    const std::vector<float> out = recorder.stop();
    QObject::disconnect(&recorder, nullptr, nullptr, nullptr);
    hal::AudioServer::shared().setTestClock(1.0, 0);

    EXPECT_EQ(recorder.level(), 0.0f);
    EXPECT_GT(loudest, 0.05f);
    // One update per meter tick: seconds advance in steps 50 ms apart (or
    // more, when a busy machine runs the timer late).
    ASSERT_GE(ticks.size(), 10u);
    std::vector<qint64> gaps;
    for (size_t i = 1; i < ticks.size(); ++i) gaps.push_back(ticks[i] - ticks[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + ptrdiff_t(gaps.size() / 2), gaps.end());
    EXPECT_GE(double(gaps[gaps.size() / 2]), 38.0);

    // The last tick came before the stop, and the IO ran on in between.
    EXPECT_GE(double(out.size()), seconds * 16000 - 0.01 * 16000);
    if (rate == 16000.0) {
      ASSERT_GE(out.size(), expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    }
    // The speech's extent: what is louder than -40 dB starts and ends where the reading does.
    auto loud = [](float s) { return std::fabs(s) > 0.01f; };
    const auto first = std::find_if(out.begin(), out.end(), loud);
    const auto last = std::find_if(out.rbegin(), out.rend(), loud).base();
    const auto sourceFirst = std::find_if(expected.begin(), expected.end(), loud);
    const auto sourceLast = std::find_if(expected.rbegin(), expected.rend(), loud).base();
    EXPECT_NEAR(double(last - first), double(sourceLast - sourceFirst), 0.01 * 16000);
    const VoiceAnalysis analysis = VoiceAnalysis::analyze(out);
    EXPECT_NEAR(analysis.f0, expectedAnalysis.f0, 0.02 * expectedAnalysis.f0);
  }
}

TEST_F(SetupRecorderTest, CapHoldsAtThirtySixSeconds) {
  hal::SimulatedDevices::configure({microphone("mic", 16000)}, "mic");
  ASSERT_TRUE(hal::AudioServer::shared().setTestClock(10.0, 0));
  recorder.start(std::nullopt);  // the default input
  EXPECT_EQ(recorder.device(), deviceID("mic"));
  ASSERT_TRUE(pumpUntil([&] { return recorder.framesSeen() >= 40 * 16000; }, 20000));
  pump(120);  // a meter tick after the last capture
  EXPECT_EQ(recorder.seconds(), 36.0);
  EXPECT_GT(recorder.callbacks(), 0);
  EXPECT_EQ(recorder.stop().size(), size_t(36 * 16000));
  EXPECT_EQ(recorder.seconds(), 36.0);  // kept until the next start
}

TEST_F(SetupRecorderTest, RefusesWhatItCannotRecordWithTheMessageThatSaysWhy) {
  const char* const badRate = "Couldn\u2019t read the microphone\u2019s sample rate.";
  struct Case {
    const char* name;
    std::vector<hal::SimulatedDeviceConfig> devices;
    std::optional<AudioObjectID> device;  // nothing: the default input; 0: the device "mic"
    const char* message;
  };
  auto failing = microphone("mic", 48000);
  failing.failStart = true;
  const Case cases[] = {
      {"no input at all", {simulatedDevice("Speakers", "out", 0, 2)}, std::nullopt, "No microphone is available."},
      {"7,999 Hz", {microphone("mic", 7999)}, 0, badRate},
      {"0 Hz", {microphone("mic", 0)}, 0, badRate},
      {"infinite rate", {microphone("mic", std::numeric_limits<double>::infinity())}, 0, badRate},
      {"above 768 kHz", {microphone("mic", 768001)}, 0, badRate},
      {"a device that is gone", {microphone("mic", 48000)}, 424242, badRate},
      {"a device that fails to start", {failing}, 0, "Couldn\u2019t start the microphone (2003329396)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hal::SimulatedDevices::configure(c.devices);
    const std::optional<AudioObjectID> device = c.device && *c.device == 0 ? deviceID("mic") : c.device;
    const int64_t callbacks = recorder.callbacks();
    try {
      recorder.start(device);
      ADD_FAILURE() << "started";
    } catch (const NeuralError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_FALSE(recorder.isRecording());
    pump(60);
    EXPECT_EQ(recorder.callbacks(), callbacks);
  }
}

TEST_F(SetupRecorderTest, TakesOnlyTheFirstChannel) {
  hal::SimulatedDevices::configure({microphone("mic", 16000, 2, hal::SampleSource::pushed(5))}, "mic");
  std::vector<float> stereo, left;
  for (int i = 0; i < 16000; ++i) {
    left.push_back(float(i % 100) / 100.0f);
    stereo.push_back(left.back());
    stereo.push_back(-1.0f);
  }
  ASSERT_EQ(hal::SimulatedDevices::push("mic", stereo.data(), left.size()), left.size());
  recorder.start(deviceID("mic"));
  ASSERT_TRUE(recordUntil(1.2));
  const std::vector<float> out = recorder.stop();
  ASSERT_GE(out.size(), left.size());
  EXPECT_TRUE(std::equal(left.begin(), left.end(), out.begin()));
}

TEST_F(SetupRecorderTest, StartingAgainDropsTheFirstRecordingAndStoppingIdleGivesNothing) {
  EXPECT_TRUE(recorder.stop().empty());
  EXPECT_EQ(recorder.level(), 0.0f);
  hal::SimulatedDevices::configure({microphone("mic", 16000)}, "mic");
  // The audio moves only while the loop runs: what the second recording
  // holds at its stop cannot grow with a busy machine's delays.
  ASSERT_TRUE(hal::AudioServer::shared().setSteppedTestClock());
  recorder.start(deviceID("mic"));
  ASSERT_TRUE(recordUntil(1.0));
  recorder.start(deviceID("mic"));
  EXPECT_EQ(recorder.seconds(), 0.0);
  ASSERT_TRUE(recordUntil(0.3));
  EXPECT_LT(recorder.stop().size(), size_t(0.8 * 16000));
  EXPECT_TRUE(recorder.stop().empty());
}

TEST_F(SetupRecorderTest, CaptureDoesNotAllocate) {
  SKIP_WITHOUT_ALLOCATION_COUNTER();
  hal::SimulatedDevices::configure({microphone("mic", 48000)}, "mic");
  recorder.start(deviceID("mic"));
  ASSERT_TRUE(recordUntil(0.3));
  uint64_t allocations = 0;
  {
    // Only the device's IO thread runs the recorder while the main thread sleeps.
    alloc_count::Scope scope;
    QThread::msleep(1000);
    allocations = scope.allocations();
  }
  EXPECT_GT(recorder.stop().size(), size_t(16000));
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
