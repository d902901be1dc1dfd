#pragma once
// Shared set-up of the engine controller's tests: one Qt application per
// executable, HOME and the configuration folder in a temporary directory, and
// a HAL plug-in folder that is empty or holds the built plug-in bundle; plus
// helpers that run the Qt loop while audio plays.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

#include "AudioHardware.h"
#include "CoreAudio/AudioHardware.h"
#include "CoreAudio/AudioServer.h"
#include "CoreAudio/SimulatedDevices.h"
#include "ScramblerEngine.h"

class EngineTestEnvironment : public ::testing::Environment {
 public:
  explicit EngineTestEnvironment(bool withPlugIn) : withPlugIn_(withPlugIn) {}

  void SetUp() override {
    root_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(root_->isValid());
    qputenv("HOME", root_->path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (root_->path() + "/config").toUtf8());
    const QString hal = root_->path() + "/hal";
    ASSERT_TRUE(QDir().mkpath(hal));
    // The server loads the bundle from this folder as it would from the system's.
    if (withPlugIn_) {
      ASSERT_TRUE(QFile::link(QStringLiteral(OMBRELIN_PLUGIN_BUNDLE), hal + "/OmbrelinMic.driver"));
    }
    qputenv("OMBRELIN_HAL_PLUGIN_DIR", hal.toUtf8());
    static int argc = 1;
    static char name[] = "ombrelin-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override {
    app_.reset();
    root_.reset();
  }

  // The temporary folder, valid between SetUp and TearDown.
  QString root() const { return root_ ? root_->path() : QString(); }

 private:
  bool withPlugIn_;
  std::unique_ptr<QTemporaryDir> root_;
  std::unique_ptr<QCoreApplication> app_;
};

// Registers the environment of a test executable; once, at namespace scope.
inline EngineTestEnvironment* addEngineEnvironment(bool withPlugIn) {
  return static_cast<EngineTestEnvironment*>(
      ::testing::AddGlobalTestEnvironment(new EngineTestEnvironment(withPlugIn)));
}

// On the audio server's stepped clock (a test sets it while no IO runs),
// the helpers below move it on a step at a time between turns of the Qt
// loop, so what the devices do no longer depends on the machine's load.
constexpr int kSteppedPumpMs = 5;

inline bool audioClockStepped() { return hal::AudioServer::shared().advanceTestClock(0); }

inline void stepAudioClock() { hal::AudioServer::shared().advanceTestClock(UInt64(kSteppedPumpMs) * 1'000'000); }

// Runs the Qt loop (listeners, timers) for a while: `ms` of host time on the
// stepped clock, of wall time otherwise.
inline void pump(int ms) {
  if (audioClockStepped()) {
    for (int passed = 0; passed < ms; passed += kSteppedPumpMs) {
      stepAudioClock();
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return;
  }
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
}

// Runs the Qt loop until done() or the timeout; whether done() came true.
template <typename Predicate>
bool pumpUntil(Predicate done, int timeoutMs) {
  const bool stepped = audioClockStepped();
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // At most 2.5 times real time on the stepped clock, so the controller's
    // timers still see the audio go by at about the pace they expect.
    if (stepped) stepAudioClock();
    QThread::msleep(2);
  }
  return true;
}

// The stepped clock for the scope of a test; make it before the first IO
// starts and let it go after the last has stopped.
class SteppedAudioClock {
 public:
  SteppedAudioClock() : set_(hal::AudioServer::shared().setSteppedTestClock()) {}
  ~SteppedAudioClock() { hal::AudioServer::shared().setTestClock(1.0, 0); }
  SteppedAudioClock(const SteppedAudioClock&) = delete;
  SteppedAudioClock& operator=(const SteppedAudioClock&) = delete;
  bool set() const { return set_; }

 private:
  bool set_;
};

// A simulated device for a test's hardware; inputs play a steady tone.
inline hal::SimulatedDeviceConfig simulatedDevice(const char* name, const char* uid, UInt32 inputs, UInt32 outputs,
                                                  UInt32 transport = kAudioDeviceTransportTypeUSB) {
  hal::SimulatedDeviceConfig c;
  c.name = name;
  c.uid = uid;
  c.transportType = transport;
  c.inputChannels = inputs;
  c.outputChannels = outputs;
  if (inputs > 0) c.source = hal::SampleSource::tone(220);
  return c;
}

// A client that records from a device, as a call application does: while its
// IO runs, the device is running somewhere. It keeps the loudest sample it
// heard (on its IO thread, without allocating).
class ListeningClient {
 public:
  explicit ListeningClient(const char* uid) {
    if (auto device = AudioHardware::device(QString::fromLatin1(uid))) device_ = device->id;
    AudioDeviceCreateIOProcIDWithBlock(&proc_, device_, nullptr,
                                       AudioDeviceIOBlock([this](const AudioTimeStamp*, const AudioBufferList* in,
                                                                 const AudioTimeStamp*, AudioBufferList*,
                                                                 const AudioTimeStamp*) { hear(in); }));
  }
  ~ListeningClient() {
    if (!proc_) return;
    AudioDeviceStop(device_, proc_);
    AudioDeviceDestroyIOProcID(device_, proc_);
  }
  ListeningClient(const ListeningClient&) = delete;
  ListeningClient& operator=(const ListeningClient&) = delete;

  bool start() { return proc_ && AudioDeviceStart(device_, proc_) == kAudioHardwareNoError; }
  void stop() { AudioDeviceStop(device_, proc_); }
  float peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  void hear(const AudioBufferList* in) {
    if (!in) return;
    float loudest = peak_.load(std::memory_order_relaxed);
    for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
      const auto* samples = static_cast<const float*>(in->mBuffers[b].mData);
      if (!samples) continue;
      for (UInt32 i = 0; i < in->mBuffers[b].mDataByteSize / sizeof(float); ++i)
        loudest = std::max(loudest, std::abs(samples[i]));
    }
    peak_.store(loudest, std::memory_order_relaxed);
  }

  AudioObjectID device_ = kAudioObjectUnknown;
  AudioDeviceIOProcID proc_ = nullptr;
  std::atomic<float> peak_{0};
};

// The chain's real platform calls, counting the engines made (one per start),
// with engine creation failing on demand and a clock the test moves.
struct ChainProbe {
  int engines = 0;
  bool failEngine = false;
  qint64 nowMs = 1'000'000;

  ScramblerEngine::ChainCalls calls() {
    ScramblerEngine::ChainCalls c;
    c.createEngine = [this](double rate) -> ScramblerState* {
      if (failEngine) return nullptr;
      ++engines;
      return scrambler_create(rate);
    };
    c.monotonicMs = [this] { return nowMs; };
    return c;
  }
};

// Setting automatic mode runs one automatic-mode tick at once, so a test can
// tick without waiting for the poll timer.
inline void tick(ScramblerEngine& engine) { engine.setAutoMode(engine.autoMode()); }
