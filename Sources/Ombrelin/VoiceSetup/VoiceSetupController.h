#pragma once
// Drives the voice setup as the user sees it: record the reading, screen the
// candidate voices on a background thread, and end with a count of new
// personal voices or a message. It knows nothing of the engine: the engine
// controller plugs in where the models come from, which microphone to record
// and what to do with a finished result.
//
// Threads: everything here belongs to the main thread, the hooks' calls and
// every phase change included, except the screening itself and the `models`
// hook, which run on the screening's own thread. Each screening has its own
// cancellation token, so a cancelled run that is still finishing its current
// conversion can never report into a later one. The destructor cancels and
// waits for running screenings (at most one conversion each).
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CoreAudio/AudioHardware.h"
#include "SetupRecorder.h"
#include "VoiceSetup.h"

class NeuralVoice;
class QTimer;
class SpeakerModel;
class WorkQueue;

class VoiceSetupController final : public QObject {
  Q_OBJECT

 public:
  struct Phase {
    enum class Kind { screening, done, failed, idle, recording };
    Kind kind = Kind::idle;
    VoiceSetup::Progress progress;  // screening
    qint64 count = 0;               // done: personal voices
    bool weak = false;              // done: every chosen voice hides ≥ 0.25 (or none was chosen)
    QString message;                // failed

    static Phase idle() { return {}; }
    static Phase recording() { return with(Kind::recording); }
    static Phase screening(VoiceSetup::Progress progress) {
      Phase p = with(Kind::screening);
      p.progress = progress;
      return p;
    }
    static Phase done(qint64 count, bool weak) {
      Phase p = with(Kind::done);
      p.count = count;
      p.weak = weak;
      return p;
    }
    static Phase failed(QString message) {
      Phase p = with(Kind::failed);
      p.message = std::move(message);
      return p;
    }
    static Phase with(Kind kind) {
      Phase p;
      p.kind = kind;
      return p;
    }
    bool operator==(const Phase&) const = default;
  };

  static constexpr double kAutoStopSeconds = 35.0;
  static constexpr int kAutoStopIntervalMs = 250;
  static constexpr qint64 kMinSamples = 232000;  // 14.5 s at 16 kHz
  static constexpr qint64 kShownTotal = 60;      // until the first real report

  // Loaded models for one screening; called on the screening's thread, may
  // take its time and throw.
  using Models = std::pair<std::shared_ptr<const NeuralVoice>, std::shared_ptr<const SpeakerModel>>;
  std::function<Models()> models;
  // The device to record from; unset or nothing: the system's default input.
  std::function<std::optional<AudioObjectID>()> inputDevice;
  // Receives a finished result before the phase becomes done; a throw ends
  // the setup as failed with its message.
  std::function<void(const VoiceSetup::Result&)> onFinished;

  explicit VoiceSetupController(QObject* parent = nullptr);
  ~VoiceSetupController() override;

  const Phase& phase() const { return phase_; }
  SetupRecorder& recorder() { return *recorder_; }

  // From idle, done or failed; ignored while recording or screening.
  void startRecording();
  // Ends the recording and starts the screening; only while recording.
  void finishRecording();
  // Stops whatever runs; failed(reason) when a reason is given, else idle.
  void cancel(std::optional<QString> reason = std::nullopt);

  // The screening, replaceable for tests: the real one runs the models the
  // hook gives over the shipped catalogue.
  using Screening = std::function<VoiceSetup::Result(std::vector<float> recording, const Models& models,
                                                     const VoiceSetup::ProgressCallback& progress,
                                                     const VoiceSetup::CancelledQuery& cancelled)>;
  void setScreeningForTesting(Screening screening) { screening_ = std::move(screening); }

  // A fixed phase for the snapshot's pictures, with nothing recording or
  // screening behind it; never used in normal operation.
  void setPreviewPhase(Phase phase) { setPhase(std::move(phase)); }

 signals:
  void phaseChanged();

 private:
  struct Run {
    std::atomic<bool> cancelled{false};
  };
  static constexpr int kScreeningThreads = 4;
  void setPhase(Phase phase);
  void autoStopTick();
  void startScreening(std::vector<float> samples);
  // Main thread: a run's error, unless it was cancelled or replaced.
  void fail(const Run* run, const QString& message);

  Phase phase_;
  SetupRecorder* recorder_;
  QTimer* autoStop_ = nullptr;
  Screening screening_;
  std::vector<std::weak_ptr<Run>> runs_;  // those that may still be running
  Run* current_ = nullptr;                 // the run whose reports count
  std::unique_ptr<WorkQueue> screenings_;
};

Q_DECLARE_METATYPE(VoiceSetupController::Phase)
