// The natural voice's load on a background thread, its support check and its health line.
#include "ScramblerEngine.h"

#include <algorithm>

#include "ScramblerEngineShared.h"
#include "WorkQueue.h"

using namespace ScramblerEngineShared;

void ScramblerEngine::loadNeuralIfNeeded() {
  if (voiceEngine_ == VoiceEngineMode::natural && neuralSupported() && naturalModelInstalled()) {
    if (neural_ && neural_->processor() == neuralProcessor_) {
      // Back to the voice already loaded: a load for the other processor is
      // no longer wanted, and must not keep the loading flag up.
      cancelNeuralLoad();
      setNeuralLoading(false);
      return;
    }
    const Processor processor = neuralProcessor_;
    setNeuralLoading(true);
    setNeuralError(std::nullopt);
    cancelNeuralLoad();
    neuralLoadTask_ = std::make_shared<std::atomic<bool>>(false);
    using Loaded = std::pair<std::shared_ptr<NeuralVoice>, std::optional<QString>>;
    WorkQueue::shared().start(
        this,
        [processor, loader = neuralLoader_]() -> Loaded {
          try {
            return {loader(processor), std::nullopt};
          } catch (const std::exception& failure) {
            return {nullptr, QString::fromUtf8(failure.what())};
          }
        },
        // Every field is read and written on the main thread.
        [this, processor](Loaded loaded) { finishNeuralLoad(processor, loaded.first, loaded.second); },
        neuralLoadTask_);
    return;
  }
  cancelNeuralLoad();
  setNeuralLoading(false);
  // The Natural engine without a model or support keeps a loaded voice.
  if (voiceEngine_ == VoiceEngineMode::efficient && neural_) {
    neural_->stop();
    setNeural(nullptr);
  }
}

void ScramblerEngine::setNeural(std::shared_ptr<NeuralVoice> voice) {
  neural_ = std::move(voice);
  std::lock_guard guard(setupModels_->lock);
  setupModels_->neural = neural_;
}

void ScramblerEngine::cancelNeuralLoad() {
  if (neuralLoadTask_) neuralLoadTask_->store(true);
  neuralLoadTask_.reset();
}

void ScramblerEngine::finishNeuralLoad(Processor processor, std::shared_ptr<NeuralVoice> voice,
                                       const std::optional<QString>& error) {
  neuralLoadTask_.reset();
  if (error) {
    setNeuralLoading(false);
    setNeuralError(QStringLiteral("Couldn’t load the natural voice: ") + *error);
    return;
  }
  // A newer load, started when the processor changed, delivers its own.
  if (processor != neuralProcessor_) return;
  if (neural_) neural_->stop();
  setNeural(std::move(voice));
  neural_->setVoice(int(neuralVoiceIndex()), 1, 1);
  setNeuralLoading(false);
  // A call that started with Efficient meanwhile, or ran the replaced voice,
  // now runs this one.
  if (running_ && voiceEngine_ == VoiceEngineMode::natural) restartKeepingAutomaticStart();
}

bool ScramblerEngine::neuralSupported() const { return library_.neuralSupported(); }

bool ScramblerEngine::naturalModelInstalled() const { return NeuralVoice::isInstalled(neuralProcessor_); }

void ScramblerEngine::updateNeuralHealth() {
  ScramblerState* const dsp = chain_ ? chain_->engine() : nullptr;
  if (!dsp || !neural_) return;
  std::vector<double> calls = neural_->statistics().latest(InferenceStatistics::kHealthEntries);
  std::sort(calls.begin(), calls.end());
  const double p99 =
      calls.empty() ? 0 : calls[std::min(calls.size() - 1, size_t(double(calls.size() - 1) * 0.99))];
  double rate = 0;
  if (deviceWithUID(inputUID_)) rate = AudioHardware::nominalSampleRate(deviceWithUID(inputUID_)->id).value_or(0);
  if (!(rate > 0)) rate = 48000;
  const double dropoutsMs = double(scrambler_neural_underrun_frames(dsp)) / rate * 1000;
  setNeuralHealth(QString::asprintf("%s · p99 %.0f ms · %d late · %.0f ms dropouts",
                                    neural_->processor() == Processor::gpu ? "GPU" : "CPU", p99,
                                    int(neural_->statistics().lateChunks()), dropoutsMs));
}
