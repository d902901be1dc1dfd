// The live chain when its devices go and come back on real PipeWire: the
// chain's microphone removed and added again at once, and the daemon
// restarted during a call. In both, the controller as the application runs it
// must end up disguising again by itself, and a recorder on "Ombrelin
// Microphone" must hear it. Deadlines are generous hang guards; nothing is
// timed.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "PipeWireSession.h"
#include "ScramblerEngine.h"

using pipewire_session::Session;

namespace {

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

const char* const kMicName = "test_microphone";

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

class PipeWireReturn : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(session.start()) << session.why();
    speech = session.folder() + "/speech.wav";
    ASSERT_EQ(session.run({"sox", std::string(OMBRELIN_SOURCE_DIR) + "/tests/audio/arctic-20s.wav", "-r", "48000",
                           speech}),
              0);
    ASSERT_TRUE(startMicrophone());
  }

  // The test's microphone and a player speaking into it, in a loop.
  bool startMicrophone() {
    microphone = session.virtualMicrophone(kMicName, "Test Microphone");
    if (microphone == 0) return false;
    player = session.spawn({"sh", "-c", "while pw-play --target " + std::string(kMicName) + "_in '" + speech +
                                            "'; do :; done"});
    return player != 0;
  }
  void stopMicrophone() {
    Session::end(player);
    Session::end(microphone);
  }

  bool listsTheMicrophone(ScramblerEngine& engine) {
    return std::any_of(engine.devices().begin(), engine.devices().end(),
                       [](const AudioDevice& d) { return d.uid == QLatin1String(kMicName); });
  }

  pid_t record(const std::string& file) {
    return session.spawn({"pw-record", "--target", ScramblerEngine::kMicrophoneUID, "--rate", "48000", "--channels",
                          "1", file});
  }

  // The loudest sample a recorder on "Ombrelin Microphone" hears in `ms`.
  float heardFor(int ms, const std::string& name) {
    const std::string file = session.folder() + "/" + name + ".wav";
    const pid_t recorder = record(file);
    pump(ms);
    Session::end(recorder);
    const std::vector<float> v = readMono(file);
    float peak = 0;
    for (float x : v) peak = std::max(peak, std::abs(x));
    return peak;
  }

  static std::string message(ScramblerEngine& e) { return e.errorMessage().value_or("").toStdString(); }

  Session session;
  std::string speech;
  pid_t microphone = 0, player = 0;
};

}  // namespace

namespace {

// What a command of the session prints.
std::string printed(Session& session, const std::string& command) {
  const std::string file = session.folder() + "/printed.txt";
  if (session.run({"sh", "-c", command + " > '" + file + "'"}) != 0) return {};
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The nodes that pw-record streams (the calls) are linked from now.
std::set<std::string> recorderSources(Session& session) {
  std::istringstream links(printed(session, "pw-link -l"));
  std::set<std::string> sources;
  bool inRecorder = false;
  for (std::string line; std::getline(links, line);) {
    if (!line.empty() && line[0] != ' ') inRecorder = line.rfind("pw-record:", 0) == 0;
    const size_t from = line.find("|<- ");
    if (inRecorder && from != std::string::npos)
      sources.insert(line.substr(from + 4, line.find(':', from) - from - 4));
  }
  return sources;
}

// Some stream has a node of its own as target.node in the session manager's
// default metadata (-1 is "follow the default").
bool keptByTarget(Session& session) {
  const std::string values = printed(session, "pw-metadata -n default");
  const std::string key = "key:'target.node' value:'";
  for (size_t at = values.find(key); at != std::string::npos; at = values.find(key, at + 1))
    if (values.compare(at + key.size(), 3, "-1'") != 0) return true;
  return false;
}

}  // namespace

TEST_F(PipeWireReturn, TheChainsMicrophoneRemovedAndAddedBackAtOnceIsDisguisedAgain) {
  auto engine = newEngine();
  ASSERT_TRUE(pumpUntil([&] { return listsTheMicrophone(*engine); }, 10000));
  engine->setInputUID(QString::fromLatin1(kMicName));
  ASSERT_TRUE(engine->autoMode());
  // A call records all along.
  const pid_t call = record(session.folder() + "/call.wav");
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 15000)) << message(*engine);
  ASSERT_GT(heardFor(3000, "before"), 0.02f) << "the chain is heard";

  stopMicrophone();
  ASSERT_TRUE(startMicrophone());
  // The same name back under a new node: the chain must run on it, not on
  // the stream the session manager destroyed with the old one.
  EXPECT_TRUE(pumpUntil([&] { return engine->running() && session.hasNode("ombrelin.capture"); }, 15000))
      << "error \"" << message(*engine) << "\", running " << engine->running() << ", in use " << engine->micInUse()
      << ", input " << engine->inputUID().toStdString();
  EXPECT_EQ(engine->inputUID(), QLatin1String(kMicName));
  pump(1000);
  EXPECT_GT(heardFor(4000, "after"), 0.02f) << "disguised again after the return";
  // Never "running" on a chain that captures nothing.
  EXPECT_TRUE(!engine->running() || session.hasNode("ombrelin.capture"));

  // The call itself is still on "Ombrelin Microphone" and nothing else: the
  // session manager must not have moved it to the returning microphone.
  EXPECT_EQ(recorderSources(session), std::set<std::string>{ScramblerEngine::kMicrophoneUID});
  Session::end(call);
}

TEST_F(PipeWireReturn, ACallMadeWhileNoMicrophoneIsLeftStaysWhenOneComesBack) {
  auto engine = newEngine();
  ASSERT_TRUE(pumpUntil([&] { return listsTheMicrophone(*engine); }, 15000));
  engine->setInputUID(QString::fromLatin1(kMicName));
  // The only microphone goes: "Ombrelin Microphone" is the default source
  // when the call links to it, which WirePlumber takes as a call that follows
  // the default.
  stopMicrophone();
  ASSERT_TRUE(pumpUntil([&] { return !listsTheMicrophone(*engine); }, 10000));
  const pid_t call = record(session.folder() + "/call.wav");
  const std::set<std::string> ours{ScramblerEngine::kMicrophoneUID};
  ASSERT_TRUE(pumpUntil([&] { return recorderSources(session) == ours; }, 15000));
  ASSERT_TRUE(pumpUntil([&] { return keptByTarget(session); }, 15000)) << "the call is kept on the node";

  ASSERT_TRUE(startMicrophone());
  EXPECT_TRUE(pumpUntil([&] { return engine->running() && session.hasNode("ombrelin.capture"); }, 15000))
      << "error \"" << message(*engine) << "\"";
  pump(3000);
  EXPECT_EQ(recorderSources(session), ours) << "the call never reads the returning microphone";
  Session::end(call);
}

TEST_F(PipeWireReturn, AfterTheDaemonRestartsANewCallIsDisguisedWithoutAClick) {
  auto engine = newEngine();
  ASSERT_TRUE(pumpUntil([&] { return listsTheMicrophone(*engine); }, 10000));
  engine->setInputUID(QString::fromLatin1(kMicName));
  ASSERT_TRUE(engine->autoMode());
  const pid_t call = record(session.folder() + "/call.wav");
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 15000)) << message(*engine);

  // The daemon goes and takes every client with it.
  Session::end(player);
  session.stopDaemons();
  Session::end(call);
  Session::end(microphone);
  EXPECT_TRUE(pumpUntil([&] { return !engine->running(); }, 10000));
  EXPECT_TRUE(engine->errorMessage().has_value()) << "the stop is told";

  ASSERT_TRUE(session.startDaemons());
  ASSERT_TRUE(startMicrophone());
  ASSERT_TRUE(pumpUntil([&] { return listsTheMicrophone(*engine); }, 15000));
  EXPECT_FALSE(engine->errorMessage().has_value()) << "a microphone is back: " << message(*engine);
  ASSERT_TRUE(pumpUntil([&] { return session.hasNode(ScramblerEngine::kMicrophoneUID); }, 15000))
      << "published again";

  // A new call, and nobody dismisses anything.
  const std::string file = session.folder() + "/new-call.wav";
  const pid_t newCall = record(file);
  EXPECT_TRUE(pumpUntil([&] { return engine->running(); }, 15000)) << message(*engine);
  pump(4000);
  Session::end(newCall);
  const std::vector<float> v = readMono(file);
  float peak = 0;
  for (float x : v) peak = std::max(peak, std::abs(x));
  EXPECT_GT(peak, 0.02f) << "the new call hears the disguise";
}
