// Where the chain's voice goes, and the restart that keeps how a running chain was started.
#include "ScramblerEngine.h"

#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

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
