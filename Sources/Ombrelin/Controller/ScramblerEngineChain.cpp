// The live chain's start (after the microphone permission) and stop, and the user's toggle.
#include "ScramblerEngine.h"


#include "AVFoundation/MicrophonePermission.h"
#include "PacedTimer.h"
#include "SampleRateWatch.h"
#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

namespace {

const QString kNeuralWorkerFailed =
    QStringLiteral("Couldn’t load the natural voice: its worker thread couldn’t be started.");

}  // namespace

void ScramblerEngine::toggle() {
  if (!running_) {
    setErrorMessage(std::nullopt);
    start();
    return;
  }
  if (micInUse_ && autoMode_) suppressUntilIdle_ = true;
  stop();
}

void ScramblerEngine::start() {
  startedAutomatically_ = false;
  switch (MicrophonePermission::authorizationStatus()) {
    case AVAuthorizationStatus::authorized:
      startAudio();
      break;
    case AVAuthorizationStatus::notDetermined: {
      // Automatic mode calls start() every half second; one prompt is enough.
      if (permissionRequestPending_) return;
      permissionRequestPending_ = true;
      const MainThread::Handback handback(this);
      MicrophonePermission::requestAccess([handback, this](bool granted) {
        handback.post([this, granted] {
          permissionRequestPending_ = false;
          if (granted)
            startAudio();
          else
            setErrorMessage(QStringLiteral("Microphone access was denied."));
          if (!running_) startedAutomatically_ = false;
        });
      });
      break;
    }
    case AVAuthorizationStatus::restricted:
    case AVAuthorizationStatus::denied:
      setErrorMessage(QStringLiteral("Allow microphone access in System Settings → Privacy & Security → Microphone."));
      break;
  }
}

void ScramblerEngine::startAudio() {
  if (running_) return;
  // The call takes the microphone and the models; the setup can be redone after it.
  const auto setupKind = voiceSetup_->phase().kind;
  if (setupKind == VoiceSetupController::Phase::Kind::recording ||
      setupKind == VoiceSetupController::Phase::Kind::screening)
    voiceSetup_->cancel(QStringLiteral("Voice setup stopped because a call started. Try again after the call."));

  const std::optional<AudioDevice> input = deviceWithUID(inputUID_);
  if (!input) {
    setErrorMessage(kPickMicrophone);
    return;
  }
  const std::optional<AudioDevice> output = resolveOutput();
  if (!output) {
    setErrorMessage(driverState_ == DriverState::installed
                        ? QStringLiteral("The Ombrelin Microphone isn't available. Try reinstalling it.")
                        : QStringLiteral("Install the Ombrelin Microphone first."));
    return;
  }
  std::optional<AudioDevice> monitor;
  if (!monitorUID_.isEmpty()) monitor = deviceWithUID(monitorUID_);

  try {
    chain_ = std::make_unique<LiveChain>(calls_);
    chain_->startOutputs(*input, *output, monitor, voice_.dsp(bypass_));

    setUsingNeural(false);
    if (voiceEngine_ == VoiceEngineMode::natural && neural_) {
      // Silence while the worker's first chunk is on its way, sized from
      // what its path holds back, so the call starts without a gap.
      chain_->setNeural(true, neural_->startSilenceFrames(chain_->inputRate(), chain_->inputBufferFrames()));
      if (neural_->start(chain_->engine(), chain_->inputRate())) {
        setUsingNeural(true);
        if (neuralError_ == kNeuralWorkerFailed) setNeuralError(std::nullopt);
      } else {
        // Without its worker the natural voice would stay silent: this call
        // uses Efficient, and says why (also when the loaded voice outlived
        // its model's files).
        chain_->setNeural(false, 0);
        setNeuralError(kNeuralWorkerFailed);
        setNotice(kNeuralWorkerFailed);
      }
    } else {
      chain_->setNeural(false, 0);
    }
    if (!usingNeural_ && voiceEngine_ == VoiceEngineMode::natural && neuralSupported() && naturalModelInstalled()) {
      if (neuralLoading_)
        setNotice(QStringLiteral("The natural voice is still loading, so this call uses Efficient."));
      else if (neuralError_)
        setNotice(*neuralError_);
      else
        setNotice(QStringLiteral("The natural voice isn’t available, so this call uses Efficient."));
    }

    chain_->startInput();

    rateWatch_->watch(chain_->rates(), chain_->inputBufferFrames());
    setRunning(true);
    setErrorMessage(std::nullopt);
    const double inRate = chain_->inputRate();
    const double voiceFrames =
        usingNeural_ ? chain_->neuralPrefillFrames() + NeuralVoice::kModelDelaySamples * inRate / 16000
                     : double(scrambler_latency_frames(chain_->engine()));
    const double delayMs = chain_->delayMs(voiceFrames);
    setStatusDetail(usingNeural_ ? QString::asprintf("Natural · %.3g kHz · %.0f ms", inRate / 1000, delayMs)
                                 : QString::asprintf("%.3g kHz · %.0f ms", inRate / 1000, delayMs));
    startMeters();
  } catch (const AudioHardwareError& error) {
    stop();
    setErrorMessage(error.message());
  } catch (const std::exception& error) {
    // Anything else (memory, say) must not leave half a chain behind either.
    stop();
    setErrorMessage(QString::fromUtf8(error.what()));
  }
}

void ScramblerEngine::stop() {
  rateWatch_->unwatch();

  if (chain_ && running_) chain_->fadeOut();
  if (chain_) chain_->stopIO();

  // Returns once the worker thread has finished.
  if (neural_) neural_->stop();
  setUsingNeural(false);
  setNeuralHealth(std::nullopt);

  meterTimer_->stop();

  // Nothing uses the engine any more: no IO callback (and no worker) is left.
  chain_.reset();

  setRunning(false);
  startedAutomatically_ = false;
  idleSince_.reset();
  setStatusDetail(std::nullopt);
  meters_->reset();
  restoreVirtualMicRate();
}
