// What a call hears from "Ombrelin Microphone" when it starts reading: only
// what the chain plays from then on. Audio that the feed had queued before
// the node went idle (the last call left while the voice was still playing)
// must never reach the next reader.
//
// A private PipeWire session; each test in its own process (its own server).
// Test needs: plugin-bundle
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "PipeWireChainFixture.h"
#include "ScramblerEngine.h"

using pipewire_session::peakOf;
using pipewire_session::readMono;
using pipewire_session::Session;

namespace {

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

const char* const kMicName = "feed_start_microphone";

class PipeWireFeedStart : public PipeWireChainFixture {
 protected:
  PipeWireFeedStart() : PipeWireChainFixture(kMicName, "Feed Start Microphone") {}
};

}  // namespace

TEST_F(PipeWireFeedStart, AReaderThatComesAfterTheChainStoppedHearsNothingOfThePreviousCall) {
  // A steady loud tone, so that whatever the feed held when the last reader
  // left is voice, not a pause.
  const std::string tone = session.folder() + "/tone.wav";
  ASSERT_EQ(session.run({"sox", "-n", "-r", "48000", "-c", "1", tone, "synth", "30", "sine", "220", "vol", "0.5"}), 0);
  auto engine = engineOnTheMicrophone();
  engine->setAutoMode(false);
  engine->start();
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 5000)) << engine->errorMessage().value_or("").toStdString();
  session.play(tone);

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
