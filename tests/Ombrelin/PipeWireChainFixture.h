#pragma once
// The base of the live chain's tests on real PipeWire: the controller's
// fixture on a private session with a virtual microphone (and, for the tests
// that ask, the test speech playing into it in a loop), the controller once
// the server lists that microphone, and recorders of "Ombrelin Microphone".
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "CoreAudio/AudioHardware.h"
#include "EngineFixture.h"
#include "PipeWireChainSession.h"
#include "ScramblerEngine.h"

class PipeWireChainFixture : public EngineFixture {
 protected:
  explicit PipeWireChainFixture(const char* microphone = "test_microphone",
                                const char* description = "Test Microphone", bool speaking = false)
      : session(microphone, description), speaking_(speaking) {}

  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(session.start(speaking_)) << session.why();
  }

  bool listsTheMicrophone(ScramblerEngine& engine) const {
    const QString uid = QString::fromStdString(session.microphone());
    return std::any_of(engine.devices().begin(), engine.devices().end(),
                       [&](const AudioDevice& d) { return d.uid == uid; });
  }

  // The controller capturing the microphone, once the server lists it.
  std::unique_ptr<ScramblerEngine> engineOnTheMicrophone() {
    auto engine = newEngine();
    const bool listed = pumpUntil([&] { return listsTheMicrophone(*engine); }, 10000);
    std::string seen;
    for (const AudioDevice& d : engine->devices()) seen += d.uid.toStdString() + " ";
    std::string server;
    for (const AudioDevice& d : AudioHardware::devices()) server += d.uid.toStdString() + " ";
    EXPECT_TRUE(listed) << "engine: " << seen << "; server: " << server;
    engine->setInputUID(QString::fromStdString(session.microphone()));
    return engine;
  }

  // A recorder of "Ombrelin Microphone", as a call application records.
  pid_t record(const std::string& file) { return session.record(file); }

  static std::string message(ScramblerEngine& e) { return e.errorMessage().value_or("").toStdString(); }

  pipewire_session::ChainSession session;

 private:
  bool speaking_;
};
