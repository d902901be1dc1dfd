// The live chain on real devices: a private PipeWire session with a virtual
// microphone, the controller as the application runs it, and PipeWire's own
// recorder reading "Ombrelin Microphone" the way a call application does.
//
// Each test starts its own audio server, so each runs in its own process (as
// ctest runs them). The sound check records about ten seconds, not a minute,
// to keep the suite short. The sound
// check records the microphone alongside, so that a machine too busy to feed
// the test's own microphone is told apart from a gap of ours.
// Test needs: plugin-bundle
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "LiveChain.h"
#include "PipeWireChainFixture.h"
#include "PitchEstimator.h"
#include "ScramblerEngine.h"

using pipewire_session::readMono;
using pipewire_session::Session;

namespace {

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

const char* const kMicName = "test_microphone";
const char* const kSecondMicName = "second_microphone";

class PipeWireChain : public PipeWireChainFixture {};

}  // namespace

TEST_F(PipeWireChain, TheVirtualMicrophoneIsHeardDisguisedThroughOmbrelinMicrophoneWithNoGaps) {
  const std::string speech = session.speech();
  ASSERT_FALSE(speech.empty());
  auto engine = engineOnTheMicrophone();
  engine->setAutoMode(false);
  VoiceParams voice;  // pitch and formant raised
  engine->setVoice(voice);
  engine->start();
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 5000)) << engine->errorMessage().value_or("").toStdString();

  session.play(speech);
  const std::string recorded = session.folder() + "/recorded.wav";
  const pid_t recorder = record(recorded);
  // The microphone as the graph delivers it, recorded alongside: its own
  // dropouts (a starved machine can starve the test's player) are not ours.
  const std::string reference = session.folder() + "/reference.wav";
  const pid_t referenceRecorder = session.record(reference, kMicName);
  pump(12000);
  Session::end(recorder);
  Session::end(referenceRecorder);
  EXPECT_TRUE(engine->running());
  engine->stop();

  double rate = 0;
  const std::vector<float> out = readMono(recorded, &rate);
  ASSERT_EQ(rate, 48000);
  ASSERT_GT(out.size(), size_t(48000 * 8)) << "the recorder ran";
  // From the first sound on, no run of digital silence: a dropped period
  // would read as zeros from the loop ring.
  auto longestZeroRun = [](const std::vector<float>& v, size_t& first, size_t& at) {
    first = 0;
    while (first < v.size() && v[first] == 0.0f) ++first;
    size_t longest = 0, run = 0;
    for (size_t i = first; i + 4800 < v.size(); ++i) {  // the end may stop mid-period
      run = v[i] == 0.0f ? run + 1 : 0;
      if (run > longest) at = i + 1 - run - first;
      longest = std::max(longest, run);
    }
    return longest;
  };
  size_t first = 0, at = 0, referenceFirst = 0, referenceAt = 0;
  const size_t longestZeros = longestZeroRun(out, first, at);
  ASSERT_LT(first, size_t(48000 * 3)) << "the disguised voice arrives";
  double referenceRate = 0;
  const size_t referenceZeros = longestZeroRun(readMono(reference, &referenceRate), referenceFirst, referenceAt);
  std::printf("longest run of zeros: %zu samples out (%.3f s after the first sound), %zu in the microphone\n",
              longestZeros, double(at) / 48000, referenceZeros);
  if (referenceZeros < 48)
    EXPECT_LT(longestZeros, 48u) << "no gap of a millisecond or more";
  else
    std::printf("the machine starved the test's own microphone: gaps are not judged this run\n");

  double speechRate = 0;
  const std::vector<float> in = readMono(speech, &speechRate);
  const double inF0 =
      pitch_estimator::medianF0(pitch_estimator::estimate(std::vector<float>(in.begin(), in.begin() + 48000 * 9), 48000));
  const double outF0 = pitch_estimator::medianF0(
      pitch_estimator::estimate(std::vector<float>(out.begin() + long(first), out.end()), 48000));
  ASSERT_GT(inF0, 0);
  std::printf("median f0 %.1f Hz in, %.1f Hz out\n", inF0, outF0);
  EXPECT_GT(outF0, inF0 * 1.1) << "the pitch moved up as the voice says: " << inF0 << " Hz in, " << outF0 << " Hz out";
}

TEST_F(PipeWireChain, ARecorderOnOmbrelinMicrophoneStartsTheChainAndItsEndStopsIt) {
  auto engine = engineOnTheMicrophone();
  ASSERT_TRUE(engine->autoMode());
  ASSERT_FALSE(engine->running());
  QElapsedTimer clock;
  clock.start();
  const pid_t recorder = record(session.folder() + "/call.wav");
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 15000)) << engine->errorMessage().value_or("").toStdString();
  const qint64 startMs = clock.elapsed();
  EXPECT_TRUE(engine->micInUse());
  EXPECT_TRUE(engine->startedAutomatically());
  pump(1000);
  Session::end(recorder);
  clock.restart();
  EXPECT_TRUE(pumpUntil([&] { return !engine->running(); }, 20000));
  EXPECT_GT(clock.elapsed(), ScramblerEngine::kIdleStopMs) << "after the grace";
  std::printf("automatic start %lld ms after the recorder, stop %lld ms after it ended\n",
              static_cast<long long>(startMs), static_cast<long long>(clock.elapsed()));
}

TEST_F(PipeWireChain, LosingTheChainsMicrophoneMovesItToTheFallbackAndThenAsksForOne) {
  auto engine = engineOnTheMicrophone();
  engine->setAutoMode(false);
  engine->start();
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 5000)) << engine->errorMessage().value_or("").toStdString();

  const pid_t second = session.virtualMicrophone(kSecondMicName, "Second Microphone");
  ASSERT_NE(second, 0);
  ASSERT_TRUE(pumpUntil([&] {
    return std::any_of(engine->devices().begin(), engine->devices().end(),
                       [](const AudioDevice& d) { return d.uid == QLatin1String(kSecondMicName); });
  }, 10000)) << "the list follows";
  EXPECT_EQ(engine->inputUID(), QLatin1String(kMicName)) << "a new device does not take over";

  session.stopMicrophone();
  ASSERT_TRUE(pumpUntil([&] { return engine->inputUID() == QLatin1String(kSecondMicName); }, 10000));
  EXPECT_TRUE(pumpUntil([&] { return engine->running(); }, 5000)) << "restarted on the fallback";

  Session::end(second);
  ASSERT_TRUE(pumpUntil([&] { return engine->inputUID().isEmpty(); }, 10000));
  EXPECT_TRUE(pumpUntil([&] { return !engine->running(); }, 5000));
  EXPECT_EQ(engine->errorMessage().value_or(""), QStringLiteral("Pick a microphone."));
}

TEST_F(PipeWireChain, ARateChangeOfTheMicrophoneRestartsTheChainAtTheNewRate) {
  auto engine = engineOnTheMicrophone();
  engine->setAutoMode(false);
  engine->start();
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 5000)) << engine->errorMessage().value_or("").toStdString();
  ASSERT_TRUE(engine->statusDetail().value_or("").startsWith(QStringLiteral("48 kHz")))
      << engine->statusDetail().value_or("").toStdString();
  ASSERT_EQ(session.run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}), 0);
  EXPECT_TRUE(pumpUntil([&] { return engine->statusDetail().value_or("").startsWith(QStringLiteral("44.1 kHz")); },
                        10000))
      << engine->statusDetail().value_or("").toStdString();
  EXPECT_TRUE(engine->running());
  session.run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});
}

// The status line counts the buffers the graph really runs: forcing its
// quantum to 1,024 frames under a running chain makes the microphone report
// 1,024 and the chain start again on it, with the figure of a chain on
// 1,024-frame input buffers (chain_delay_test has its parts); lifting the
// force brings the 256 frames back.
TEST_F(PipeWireChain, AForcedQuantumIsTheBufferTheStatusLineCounts) {
  auto engine = engineOnTheMicrophone();
  engine->setAutoMode(false);
  auto microphoneFrames = [] {
    const auto device = AudioHardware::device(QString::fromLatin1(kMicName));
    return device ? AudioHardware::uint32(device->id, kAudioDevicePropertyBufferFrameSize).value_or(0) : 0u;
  };
  auto status = [&] { return engine->statusDetail().value_or(""); };
  engine->start();
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 5000)) << engine->errorMessage().value_or("").toStdString();
  EXPECT_EQ(microphoneFrames(), LiveChain::kDeviceBufferFrames);
  EXPECT_EQ(status(), QStringLiteral("48 kHz · 76 ms"));

  ASSERT_EQ(session.run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "1024"}), 0);
  EXPECT_TRUE(pumpUntil([&] { return status() == QStringLiteral("48 kHz · 116 ms"); }, 10000))
      << status().toStdString();
  EXPECT_EQ(microphoneFrames(), 1024u) << "asking for 256 frames changes nothing while the quantum is forced";
  EXPECT_TRUE(engine->running());

  ASSERT_EQ(session.run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0"}), 0);
  EXPECT_TRUE(pumpUntil([&] { return status() == QStringLiteral("48 kHz · 76 ms"); }, 10000)) << status().toStdString();
  EXPECT_EQ(microphoneFrames(), LiveChain::kDeviceBufferFrames);
  EXPECT_TRUE(engine->running());
}
