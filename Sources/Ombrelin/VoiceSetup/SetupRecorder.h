#pragma once
// Records the user reading the setup passage from one input device: a live
// level and the seconds so far for the setup page, and on stop the whole
// recording as mono floats at 16 kHz. The recording stays in memory only.
//
// Threads: start, stop, the meter and the published properties belong to the
// main thread. The IO block runs on the device's IO thread; it appends
// channel 0 into room reserved before the device starts and publishes the
// count with a release store, so it never allocates, locks or waits. The
// main thread reads the samples only after the device has stopped.
#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CoreAudio/AudioHardware.h"

class QTimer;

class SetupRecorder final : public QObject {
  Q_OBJECT
  Q_PROPERTY(float level READ level NOTIFY levelChanged)
  Q_PROPERTY(double seconds READ seconds NOTIFY secondsChanged)

 public:
  static constexpr double kOutputRate = 16000.0;
  static constexpr double kCapSeconds = 36.0;      // samples past this are dropped
  static constexpr double kReserveSeconds = 37.0;  // room made before the device starts
  static constexpr int kMeterIntervalMs = 50;
  static constexpr float kMeterDecay = 0.8f;
  static constexpr double kMinRate = 8000.0;
  static constexpr double kMaxRate = 768000.0;

  explicit SetupRecorder(QObject* parent = nullptr);
  ~SetupRecorder() override;  // stops any capture

  float level() const { return level_; }
  double seconds() const { return seconds_; }
  AudioObjectID device() const { return device_; }
  double rate() const { return rate_; }
  bool isRecording() const { return procID_.has_value(); }
  // Over the recorder's life, never reset.
  int64_t callbacks() const;
  int64_t framesSeen() const;

  // Stops and drops any earlier capture, then records from `deviceID`, or
  // from the system's default input when none is given. Throws NeuralError.
  void start(std::optional<AudioObjectID> deviceID);
  // Ends capture and returns the recording at 16 kHz (empty when nothing was
  // captured). Also discards a recording when the result is ignored.
  std::vector<float> stop();

  // What the IO block shares with the main thread. It outlives the recorder
  // when a block still holds it.
  struct Capture {
    std::vector<float> samples;  // sized to the reserve before each start
    size_t cap = 0;
    std::atomic<size_t> count{0};
    std::atomic<float> peak{0};
    std::atomic<int64_t> callbacks{0};
    std::atomic<int64_t> framesSeen{0};
  };
  // The IO block's body (device IO thread): channel 0 of the first buffer
  // into the room left below the cap. Public for the benchmark.
  static void capture(Capture& capture, const AudioBufferList* input);

 signals:
  void levelChanged();
  void secondsChanged();

 private:
  static std::optional<AudioObjectID> defaultInput();
  static std::vector<float> resample(const std::vector<float>& samples, double rate);
  void meterTick();
  void setLevel(float level);
  void setSeconds(double seconds);

  float level_ = 0;
  double seconds_ = 0;
  AudioObjectID device_ = 0;
  std::optional<AudioDeviceIOProcID> procID_;
  double rate_ = 48000;
  std::shared_ptr<Capture> capture_;
  QTimer* meterTimer_ = nullptr;
};
