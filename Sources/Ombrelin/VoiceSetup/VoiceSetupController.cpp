#include "VoiceSetupController.h"

#include <QPointer>
#include <QTimer>

#include <exception>

#include "NeuralError.h"
#include "NeuralVoice.h"
#include "SpeakerModel.h"

namespace {

VoiceSetup::Result screenWithModels(std::vector<float> recording, const VoiceSetupController::Models& models,
                                    const VoiceSetup::ProgressCallback& progress,
                                    const VoiceSetup::CancelledQuery& cancelled) {
  if (!models.first || !models.second) throw NeuralError("The natural voice isn\u2019t ready.");
  return VoiceSetup::run(std::move(recording), *models.first, *models.second, progress, cancelled);
}

}  // namespace

VoiceSetupController::VoiceSetupController(QObject* parent)
    : QObject(parent), recorder_(new SetupRecorder(this)), screening_(screenWithModels) {}

VoiceSetupController::~VoiceSetupController() {
  delete autoStop_;
  recorder_->stop();
  // A running screening stops before its next conversion; its reports, still
  // queued for this object, go with it.
  for (auto& run : runs_) run->cancelled = true;
  for (auto& run : runs_)
    if (run->thread.joinable()) run->thread.join();
}

void VoiceSetupController::setPhase(Phase phase) {
  if (phase == phase_) return;
  phase_ = std::move(phase);
  emit phaseChanged();
}

void VoiceSetupController::startRecording() {
  if (phase_.kind == Phase::Kind::recording || phase_.kind == Phase::Kind::screening) return;
  const std::optional<AudioObjectID> device = inputDevice ? inputDevice() : std::nullopt;
  try {
    recorder_->start(device);
  } catch (const std::exception& error) {
    setPhase(Phase::failed(QString::fromUtf8(error.what())));
    return;
  }
  setPhase(Phase::recording());
  autoStop_ = new QTimer(this);
  connect(autoStop_, &QTimer::timeout, this, &VoiceSetupController::autoStopTick);
  autoStop_->start(kAutoStopIntervalMs);
}

void VoiceSetupController::autoStopTick() {
  if (phase_.kind == Phase::Kind::recording && recorder_->seconds() >= kAutoStopSeconds) finishRecording();
}

void VoiceSetupController::finishRecording() {
  if (phase_.kind != Phase::Kind::recording) return;
  delete autoStop_;
  autoStop_ = nullptr;
  std::vector<float> samples = recorder_->stop();
  if (qint64(samples.size()) < kMinSamples) {
    setPhase(Phase::failed(QStringLiteral("That was a bit short. Read the whole text, about 20 seconds.")));
    return;
  }
  setPhase(Phase::screening({0, kShownTotal}));
  startScreening(std::move(samples));
}

void VoiceSetupController::cancel(std::optional<QString> reason) {
  delete autoStop_;
  autoStop_ = nullptr;
  if (phase_.kind == Phase::Kind::recording) recorder_->stop();
  if (current_) current_->cancelled = true;
  current_ = nullptr;
  setPhase(reason ? Phase::failed(*reason) : Phase::idle());
}

void VoiceSetupController::reapFinishedRuns() {
  std::erase_if(runs_, [](const std::unique_ptr<Run>& run) {
    if (!run->finished) return false;
    run->thread.join();
    return true;
  });
}

void VoiceSetupController::fail(const Run* run, const QString& message) {
  if (run != current_ || run->cancelled) return;
  current_ = nullptr;
  setPhase(Phase::failed(message));
}

void VoiceSetupController::startScreening(std::vector<float> samples) {
  reapFinishedRuns();
  auto owned = std::make_unique<Run>();
  Run* run = owned.get();
  current_ = run;
  runs_.push_back(std::move(owned));
  // The thread touches the controller only by posting to it; posts still
  // queued when it goes are dropped with it, and it joins the thread first.
  run->thread = std::thread([this, run, samples = std::move(samples), hook = models,
                             screening = screening_]() mutable {
    auto post = [this](auto job) { QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection); };
    try {
      if (!hook) throw NeuralError("The natural voice isn\u2019t ready.");
      const Models loaded = hook();
      auto progress = [this, run, post](VoiceSetup::Progress p) {
        post([this, run, p] {
          if (run == current_ && !run->cancelled && phase_.kind == Phase::Kind::screening)
            setPhase(Phase::screening(p));
        });
      };
      auto cancelled = [run] { return run->cancelled.load(); };
      VoiceSetup::Result result = screening(std::move(samples), loaded, progress, cancelled);
      post([this, run, result = std::move(result)] {
        if (run != current_ || run->cancelled) return;
        if (onFinished) {
          try {
            onFinished(result);
          } catch (const std::exception& error) {
            fail(run, QString::fromUtf8(error.what()));
            return;
          }
        }
        current_ = nullptr;
        const bool weak = std::all_of(result.voices.begin(), result.voices.end(),
                                      [](const PersonalVoice& v) { return v.hide >= VoiceSetup::kPartlyFrom; });
        setPhase(Phase::done(qint64(result.voices.size()), weak));
      });
    } catch (const VoiceSetup::Cancelled&) {
      // A cancelled screening ends without a word.
    } catch (const std::exception& error) {
      post([this, run, message = QString::fromUtf8(error.what())] { fail(run, message); });
    } catch (...) {
      post([this, run] { fail(run, QStringLiteral("The voice setup failed.")); });
    }
    run->finished = true;
  });
}
