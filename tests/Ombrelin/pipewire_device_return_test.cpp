// The live chain when its devices go and come back on real PipeWire: the
// chain's microphone removed and added again at once, and the daemon
// restarted during a call. In both, the controller as the application runs it
// must end up disguising again by itself, and a recorder on "Ombrelin
// Microphone" must hear it. Deadlines are generous hang guards; nothing is
// timed.
// Test needs: plugin-bundle
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PipeWireChainFixture.h"
#include "ScramblerEngine.h"

using pipewire_session::peakOf;
using pipewire_session::readMono;
using pipewire_session::Session;

namespace {

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

const char* const kMicName = "test_microphone";

class PipeWireReturn : public PipeWireChainFixture {
 protected:
  // The test's microphone, with a player speaking into it in a loop.
  PipeWireReturn() : PipeWireChainFixture(kMicName, "Test Microphone", true) {}

  bool startMicrophone() { return session.startMicrophone(true); }
  void stopMicrophone() { session.stopMicrophone(); }

  // The loudest sample a recorder on "Ombrelin Microphone" hears in `ms`.
  float heardFor(int ms, const std::string& name) {
    const std::string file = session.file(name + ".wav");
    const pid_t recorder = record(file);
    pump(ms);
    Session::end(recorder);
    return peakOf(readMono(file));
  }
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
  session.stopPlayer();
  session.stopDaemons();
  Session::end(call);
  session.stopMicrophone();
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
  EXPECT_GT(peakOf(readMono(file)), 0.02f) << "the new call hears the disguise";
}
