// The natural voice's model download and its removal.
#include "ScramblerEngine.h"

#include <QPointer>

#include "ModelDownload.h"
#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

void ScramblerEngine::downloadNaturalVoice() {
  QPointer<ScramblerEngine> self(this);
  modelDownload_->onInstalled = [self] {
    if (!self) return;
    emit self->aboutToChange();
    self->setNeuralError(std::nullopt);
    self->loadNeuralIfNeeded();
  };
  modelDownload_->onPhaseChange = [self] {
    if (self) emit self->aboutToChange();
  };
  modelDownload_->start();
}

void ScramblerEngine::removeNaturalVoice() {
  const bool wasNatural = running_ && usingNeural_;
  if (wasNatural) stop();
  cancelNeuralLoad();
  setNeuralLoading(false);
  if (neural_) neural_->stop();
  setNeural(nullptr);
  // Cancels the download; an install still running finishes first and is
  // then removed with the rest.
  modelDownload_->removeInstalled();
  emit aboutToChange();
  if (wasNatural) start();
}
