/*
 * Drives the setup through its phases, from recording to screening to done or failed. The phase
 * and current_ change on the main thread, while the screening runs on a work queue and posts
 * progress, result and errors back as closures. Each screening has its own Run, and a posted
 * closure takes effect only if that Run is still the current one and not cancelled. This lets a
 * new screening begin while an abandoned one is still winding down.
 */
#include "VoiceSetupController.h"

#include <QTimer>

#include <exception>

#include "MainThread.h"
#include "WorkQueue.h"
#include "NeuralError.h"
#include "NeuralVoice.h"
#include "SpeakerModel.h"

namespace {

VoiceSetup::Result screenWithModels(std::vector<float> recording, const VoiceSetupController::Models& models,
                                    const VoiceSetup::ProgressCallback& progress,
                                    const VoiceSetup::CancelledQuery& cancelled) {
  // Both models are dereferenced on the next line, so either one missing ends as an ordinary
  // error.
  if (!models.first || !models.second) throw NeuralError("The natural voice isn\u2019t ready.");
  return VoiceSetup::run(std::move(recording), *models.first, *models.second, progress, cancelled);
}

}  // namespace

VoiceSetupController::VoiceSetupController(QObject* parent)
    : QObject(parent), recorder_(new SetupRecorder(this)), screening_(screenWithModels),
      // A cancelled screening may still be ending while the next one runs.
      screenings_(std::make_unique<WorkQueue>(kScreeningThreads)) {}

VoiceSetupController::~VoiceSetupController() {
  delete autoStop_;
  recorder_->stop();
  // A running screening stops before its next conversion, and no screening
  // outlives the controller; its reports, still queued, are dropped.
  for (const std::weak_ptr<Run>& weak : runs_)
    if (const auto run = weak.lock()) run->cancelled = true;
  // Waiting comes after the flags are set; otherwise it would last for all remaining conversions.
  screenings_->wait();
}

void VoiceSetupController::setPhase(Phase phase) {
  if (phase == phase_) return;
  phase_ = std::move(phase);
  emit phaseChanged();
}

void VoiceSetupController::startRecording() {
  // Starting again is allowed from idle, done and failed. During a recording it would discard what
  // was already captured.
  if (phase_.kind == Phase::Kind::recording || phase_.kind == Phase::Kind::screening) return;
  const std::optional<AudioObjectID> device = inputDevice ? inputDevice() : std::nullopt;
  try {
    recorder_->start(device);
  } catch (const std::exception& error) {
    // A failed start returns before the auto-stop timer exists, so nothing is left to undo.
    setPhase(Phase::failed(QString::fromUtf8(error.what())));
    return;
  }
  setPhase(Phase::recording());
  autoStop_ = new QTimer(this);
  connect(autoStop_, &QTimer::timeout, this, &VoiceSetupController::autoStopTick);
  autoStop_->start(kAutoStopIntervalMs);
}

void VoiceSetupController::autoStopTick() {
  // The seconds come from the recorder's meter, so the limit is noticed with the delay of both
  // timers.
  if (phase_.kind == Phase::Kind::recording && recorder_->seconds() >= kAutoStopSeconds) finishRecording();
}

void VoiceSetupController::finishRecording() {
  // The user and the timer can both ask to finish; whichever comes second finds another phase and
  // does nothing.
  if (phase_.kind != Phase::Kind::recording) return;
  delete autoStop_;
  autoStop_ = nullptr;
  std::vector<float> samples = recorder_->stop();
  // Counted after resampling to 16 kHz, so the limit does not depend on the microphone's rate. A
  // failed resampling arrives as an empty vector and ends here as well.
  if (qint64(samples.size()) < kMinSamples) {
    setPhase(Phase::failed(QStringLiteral("That was a bit short. Read the whole text, about 20 seconds.")));
    return;
  }
  // Shows a provisional total until the first progress report brings the real one.
  setPhase(Phase::screening({0, kShownTotal}));
  startScreening(std::move(samples));
}

void VoiceSetupController::cancel(std::optional<QString> reason) {
  delete autoStop_;
  autoStop_ = nullptr;
  if (phase_.kind == Phase::Kind::recording) recorder_->stop();
  if (current_) current_->cancelled = true;
  // Cleared before the phase changes, so a listener that reacts to the signal finds no current
  // run.
  current_ = nullptr;
  setPhase(reason ? Phase::failed(*reason) : Phase::idle());
}

void VoiceSetupController::fail(const Run* run, const QString& message) {
  // Comparing addresses is enough, because the posted closure still owns its Run and a newer one
  // cannot reuse that address.
  if (run != current_ || run->cancelled) return;
  current_ = nullptr;
  setPhase(Phase::failed(message));
}

void VoiceSetupController::startScreening(std::vector<float> samples) {
  // Weak pointers let finished runs free themselves; the list exists so that the destructor can
  // reach those still alive.
  std::erase_if(runs_, [](const std::weak_ptr<Run>& run) { return run.expired(); });
  auto run = std::make_shared<Run>();
  current_ = run.get();
  runs_.push_back(run);
  // The screening touches the controller only through what it hands back,
  // which is dropped once the controller is gone.
  const MainThread::Handback handback(this);
  // Copies both hooks on the main thread, so replacing them later affects only the next screening.
  screenings_->start([this, handback, run, samples = std::move(samples), hook = models,
                      screening = screening_]() mutable {
    try {
      if (!hook) throw NeuralError("The natural voice isn\u2019t ready.");
      // Called on the worker thread, so the time this hook takes does not hold up the main thread.
      const Models loaded = hook();
      auto progress = [this, run, handback](VoiceSetup::Progress p) {
        handback.post([this, run, p] {
          // A report may arrive after its run was cancelled or replaced, and must not overwrite
          // the newer phase.
          if (run.get() == current_ && !run->cancelled && phase_.kind == Phase::Kind::screening)
            setPhase(Phase::screening(p));
        });
      };
      auto cancelled = [run] { return run->cancelled.load(); };
      VoiceSetup::Result result = screening(std::move(samples), loaded, progress, cancelled);
      handback.post([this, run, result = std::move(result)] {
        if (run.get() != current_ || run->cancelled) return;
        if (onFinished) {
          try {
            // Runs before the done phase is announced, and while current_ is still set: fail()
            // ignores any run that is not current, so clearing it earlier would lose the error.
            onFinished(result);
          } catch (const std::exception& error) {
            fail(run.get(), QString::fromUtf8(error.what()));
            return;
          }
        }
        current_ = nullptr;
        // True when no voice stays below 0.25: hides of 0.27 and 0.31 count as weak, but adding
        // one of 0.10 does not. An empty list also gives true.
        const bool weak = std::all_of(result.voices.begin(), result.voices.end(),
                                      [](const PersonalVoice& v) { return v.hide >= VoiceSetup::kPartlyFrom; });
        setPhase(Phase::done(qint64(result.voices.size()), weak));
      });
    } catch (const VoiceSetup::Cancelled&) {
      // A cancelled screening ends without a word.
    } catch (const std::exception& error) {
      handback.post([this, run, message = QString::fromUtf8(error.what())] { fail(run.get(), message); });
    } catch (...) {
      handback.post([this, run] { fail(run.get(), QStringLiteral("The voice setup failed.")); });
    }
  });
}
