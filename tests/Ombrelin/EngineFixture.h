#pragma once
// The base of the engine controller's tests: the microphone permission back
// to its start state around every test, a fresh and empty defaults suite, a
// probe of the chain's calls, and the controller made on them. A test's own
// fixture adds its simulated hardware in SetUp.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "AVFoundation/MicrophonePermission.h"
#include "CoreAudio/SimulatedDevices.h"
#include "EngineTestEnvironment.h"
#include "Foundation/UserDefaults.h"
#include "ScramblerEngine.h"
#include "VoiceParams.h"

class EngineFixture : public ::testing::Test {
 protected:
  // A voice whose only audible change is its pitch, by a known amount.
  static VoiceParams plainVoice(float semitones) {
    VoiceParams v;
    v.pitch = semitones;
    v.formant = 0;
    v.scramble = 0;
    v.shape = {0, 0, 0};
    v.flatten = 0;
    v.drift = 0;
    v.tilt = 0;
    return v;
  }

  void SetUp() override {
    MicrophonePermission::reset();
    newDefaults();
  }
  void TearDown() override { MicrophonePermission::reset(); }

  // A fresh, empty suite, also between the cases of one test.
  void newDefaults() {
    static int serial = 0;
    defaults = UserDefaults::suite(QStringLiteral("engine.test.%1").arg(++serial));
    ASSERT_TRUE(defaults);
  }

  // The simulated hardware, with its default devices by UID.
  static void useHardware(const std::vector<hal::SimulatedDeviceConfig>& devices, const char* defaultInput = "",
                          const char* defaultOutput = "") {
    hal::SimulatedDevices::configure(devices, defaultInput, defaultOutput);
  }

  // A controller on the suite; unset calls are the real ones (probe.calls()
  // counts engines and lets the test move the clock).
  std::unique_ptr<ScramblerEngine> newEngine(ScramblerEngine::ChainCalls calls = {}) {
    return std::make_unique<ScramblerEngine>(*defaults, std::move(calls));
  }
  // The same on the probe's calls with automatic mode off, for tests that
  // start the chain by hand (no call application listens).
  std::unique_ptr<ScramblerEngine> newManualEngine() {
    auto engine = newEngine(probe.calls());
    engine->setAutoMode(false);
    return engine;
  }

  ChainProbe probe;
  std::unique_ptr<UserDefaults> defaults;
};
