// Where the chain's voice goes, and its restarts when the routing or a watched device's rate changes.
#include "ScramblerEngine.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

namespace {

constexpr int kRateRestartDelayMs = 150;

const AudioObjectPropertyAddress kNominalRateAddress{kAudioDevicePropertyNominalSampleRate,
                                                     kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

}  // namespace

void ScramblerEngine::routingChanged(bool changed) {
  store(inputUID_, kKeyInputUID);
  store(outputUID_, kKeyOutputUID);
  store(monitorUID_, kKeyMonitorUID);
  if (changed && running_) restartKeepingAutomaticStart();
}

void ScramblerEngine::restartKeepingAutomaticStart() {
  // The install stopped the chain and restarts the audio server; its
  // follow-up starts the chain again when it ran.
  if (installing_) return;
  const bool automatic = startedAutomatically_;
  stop();
  start();
  // A restart that failed leaves nothing for automatic mode to stop.
  startedAutomatically_ = automatic && (running_ || permissionRequestPending_);
}

std::optional<AudioDevice> ScramblerEngine::resolveOutput() const {
  // Feed is hidden, so only the HAL's UID translation finds it.
  if (outputUID_.isEmpty()) {
    if (auto feed = AudioHardware::device(QString::fromLatin1(kFeedUID))) return *feed;
    return std::nullopt;
  }
  return deviceWithUID(outputUID_);
}

void ScramblerEngine::watchSampleRates(const std::vector<std::pair<AudioObjectID, Float64>>& rates) {
  unwatchSampleRates();
  QPointer<ScramblerEngine> self(this);
  for (const auto& [id, rate] : rates) {
    const bool watched =
        std::any_of(rateWatches_.begin(), rateWatches_.end(), [id = id](const RateWatch& w) { return w.id == id; });
    if (watched) continue;
    AudioObjectPropertyListenerBlock block([self](UInt32, const AudioObjectPropertyAddress*) {
      if (self) self->sampleRateChanged();
    });
    if (AudioObjectAddPropertyListenerBlock(id, &kNominalRateAddress, dispatch_get_main_queue(), block) ==
        kAudioHardwareNoError)
      rateWatches_.push_back({id, rate, block});
  }
  // A change between reading the rates and watching them is caught here.
  QMetaObject::invokeMethod(
      this, [this] { sampleRateChanged(); }, Qt::QueuedConnection);
}

void ScramblerEngine::unwatchSampleRates() {
  for (const RateWatch& watch : rateWatches_)
    AudioObjectRemovePropertyListenerBlock(watch.id, &kNominalRateAddress, dispatch_get_main_queue(), watch.block);
  rateWatches_.clear();
  rateRestart_->stop();
}

bool ScramblerEngine::watchedRateMoved() const {
  for (const RateWatch& watch : rateWatches_)
    if (std::abs(calls_.nominalSampleRate(watch.id) - watch.rate) > kRateTolerance) return true;
  return false;
}

void ScramblerEngine::sampleRateChanged() {
  if (!running_) return;
  if (!watchedRateMoved()) return;
  // Several changes within the delay cause one restart.
  rateRestart_->start(kRateRestartDelayMs);
}

void ScramblerEngine::restartAfterRateChange() {
  if (!running_) return;
  // The rate went back: nothing to do.
  if (!watchedRateMoved()) return;
  restartKeepingAutomaticStart();
}
