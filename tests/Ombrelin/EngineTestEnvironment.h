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

#include <functional>
#include <memory>

#include "AudioHardware.h"
#include "CoreAudio/AudioHardware.h"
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

// Runs the Qt loop (listeners, timers) for a while.
inline void pump(int ms) {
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
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
  return true;
}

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
// IO runs, the device is running somewhere.
class ListeningClient {
 public:
  explicit ListeningClient(const char* uid) {
    if (auto device = AudioHardware::device(QString::fromLatin1(uid))) device_ = device->id;
    AudioDeviceCreateIOProcIDWithBlock(&proc_, device_, nullptr,
                                       AudioDeviceIOBlock([](const AudioTimeStamp*, const AudioBufferList*,
                                                             const AudioTimeStamp*, AudioBufferList*,
                                                             const AudioTimeStamp*) {}));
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

 private:
  AudioObjectID device_ = kAudioObjectUnknown;
  AudioDeviceIOProcID proc_ = nullptr;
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
