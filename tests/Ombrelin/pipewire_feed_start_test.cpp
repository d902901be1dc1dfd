// What a call hears from "Ombrelin Microphone" when it starts reading: only
// what the chain plays from then on. Audio that the feed had queued before
// the node went idle (the last call left while the voice was still playing)
// must never reach the next reader.
//
// A private PipeWire session; each test in its own process (its own server).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "PipeWireSession.h"
#include "ScramblerEngine.h"

using pipewire_session::Session;

namespace {

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

const char* const kMicName = "feed_start_microphone";

std::vector<float> readMono(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<float> mono;
  if (f == nullptr) return mono;
  std::vector<float> all(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  for (sf_count_t i = 0; i < info.frames; ++i) mono.push_back(all[size_t(i) * size_t(info.channels)]);
  return mono;
}

float peakOf(const std::vector<float>& v) {
  float peak = 0;
  for (float x : v) peak = std::max(peak, std::abs(x));
  return peak;
}

class PipeWireFeedStart : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(session.start()) << session.why();
    ASSERT_NE(session.virtualMicrophone(kMicName, "Feed Start Microphone"), 0);
  }

  std::unique_ptr<ScramblerEngine> engineOnTheMicrophone() {
    auto engine = newEngine();
    EXPECT_TRUE(pumpUntil([&] {
      return std::any_of(engine->devices().begin(), engine->devices().end(),
                         [](const AudioDevice& d) { return d.uid == QLatin1String(kMicName); });
    }, 10000));
    engine->setInputUID(QString::fromLatin1(kMicName));
    engine->setAutoMode(false);
    return engine;
  }

  pid_t record(const std::string& file) {
    return session.spawn({"pw-record", "--target", ScramblerEngine::kMicrophoneUID, "--rate", "48000", "--channels",
                          "1", file});
  }

  Session session;
};

}  // namespace

TEST_F(PipeWireFeedStart, AReaderThatComesAfterTheChainStoppedHearsNothingOfThePreviousCall) {
  // A steady loud tone, so that whatever the feed held when the last reader
  // left is voice, not a pause.
  const std::string tone = session.folder() + "/tone.wav";
  ASSERT_EQ(session.run({"sox", "-n", "-r", "48000", "-c", "1", tone, "synth", "30", "sine", "220", "vol", "0.5"}), 0);
  auto engine = engineOnTheMicrophone();
  engine->start();
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 5000)) << engine->errorMessage().value_or("").toStdString();
  session.spawn({"pw-play", "--target", std::string(kMicName) + "_in", tone});

  // The first call hears the voice, and leaves while it still plays.
  const std::string first = session.folder() + "/first.wav";
  const pid_t firstCall = record(first);
  pump(3000);
  Session::end(firstCall);
  ASSERT_GT(peakOf(readMono(first)), 0.05f) << "the first call heard the voice";
  pump(300);
  engine->stop();
  pump(500);

  // The next call, with no chain running: nothing but silence.
  const std::string next = session.folder() + "/next.wav";
  const pid_t nextCall = record(next);
  pump(1500);
  Session::end(nextCall);
  const std::vector<float> heard = readMono(next);
  ASSERT_GT(heard.size(), size_t(4800)) << "the next call recorded";
  size_t loud = 0;
  while (loud < heard.size() && std::abs(heard[loud]) < 1e-4f) ++loud;
  EXPECT_EQ(loud, heard.size()) << "the next call heard " << peakOf(heard) << " full scale, first at sample " << loud;
}
