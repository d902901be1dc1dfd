// The voice setup's hooks: its input device, its models and what a finished setup changes.
#include "ScramblerEngine.h"

#include <QPointer>

#include "NaturalVoices.h"
#include "NeuralError.h"
#include "ScramblerEngineShared.h"
#include "SpeakerModel.h"

using namespace ScramblerEngineShared;

void ScramblerEngine::configureVoiceSetup() {
  QPointer<ScramblerEngine> self(this);
  voiceSetup_->inputDevice = [self]() -> std::optional<AudioObjectID> {
    if (!self) return std::nullopt;
    if (const auto device = self->deviceWithUID(self->inputUID_)) return device->id;
    return std::nullopt;  // the system's default input
  };
  // On the screening's thread: never touches the controller itself.
  voiceSetup_->models = [shared = setupModels_]() -> VoiceSetupController::Models {
    std::shared_ptr<NeuralVoice> voice;
    std::shared_ptr<SpeakerModel> speaker;
    {
      std::lock_guard guard(shared->lock);
      if (shared->gone) throw NeuralError("The voice setup was cancelled.");
      voice = shared->neural;
      speaker = shared->speakerModel;
    }
    // This voice serves the setup only; the engine's stays as it is.
    if (!voice) voice = NeuralVoice::load(Processor::cpu);
    if (!speaker) {
      speaker = SpeakerModel::load(&NeuralVoice::compiledModel);
      std::lock_guard guard(shared->lock);
      if (!shared->speakerModel) shared->speakerModel = speaker;
    }
    return {voice, speaker};
  };
  voiceSetup_->onFinished = [self](const VoiceSetup::Result& result) {
    if (!self) return;
    NaturalVoices::savePersonal(result);  // a throw ends the setup as failed
    emit self->aboutToChange();           // the catalogue has changed
    if (!self->currentSavedVoice() && !result.voices.empty()) {
      // The voice that hides the speaker best; the first on ties.
      const PersonalVoice* best = &result.voices.front();
      for (const PersonalVoice& voice : result.voices)
        if (voice.hide < best->hide) best = &voice;
      VoiceParams voice = self->voice_;
      voice.natural = best->id;
      self->setVoice(voice);
    } else if (self->neural_) {
      self->neural_->setVoice(int(self->neuralVoiceIndex()), 1, 1);
    }
  };
  // Views bound to the controller refresh with the setup.
  connect(voiceSetup_, &VoiceSetupController::phaseChanged, this, [this] {
    MainThread::post(this, [this] { emit aboutToChange(); });
  });
}

bool ScramblerEngine::voiceSetupAvailable() const {
  return neuralSupported() && NeuralVoice::isInstalled(Processor::cpu) && SpeakerModel::isInstalled();
}
