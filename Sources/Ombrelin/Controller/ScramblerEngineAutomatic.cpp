// Automatic mode: starting with a call that opens the Ombrelin Microphone and stopping when it ends.
#include "ScramblerEngine.h"

#include <cmath>

#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

namespace {

constexpr double kVirtualMicIdleRate = 48000;
constexpr double kRateTolerance = 0.5;

}  // namespace

void ScramblerEngine::startAutomatically() {
  start();
  // Set before a deferred permission answer brings the chain up; a start that
  // failed leaves nothing for automatic mode to stop.
  startedAutomatically_ = running_ || permissionRequestPending_;
}

bool ScramblerEngine::virtualMicRunning() const {
  const auto mic = AudioHardware::device(QString::fromLatin1(kMicrophoneUID));
  return mic && runningSomewhere(mic->id);
}

void ScramblerEngine::autoTick() {
  guardMonitor();
  const bool inUse = virtualMicRunning();
  if (inUse != micInUse_) setMicInUse(inUse);
  // A custom output is not what call applications record from.
  if (!autoMode_ || !outputUID_.isEmpty()) return;

  if (inUse) {
    idleSince_.reset();
    // Not during an install: the audio server is about to restart.
    if (!running_ && !suppressUntilIdle_ && !errorMessage_ && !installing_) startAutomatically();
    return;
  }
  suppressUntilIdle_ = false;
  if (!running_ || !startedAutomatically_) return;
  const qint64 now = calls_.monotonicMs();
  if (!idleSince_)
    idleSince_ = now;
  else if (now - *idleSince_ > kIdleStopMs)
    stop();
}

void ScramblerEngine::restoreVirtualMicRate() {
  const auto mic = AudioHardware::device(QString::fromLatin1(kMicrophoneUID));
  if (!mic) return;
  // A client records at the rate it has.
  if (runningSomewhere(mic->id)) return;
  if (std::abs(AudioHardware::nominalSampleRate(mic->id).value_or(0) - kVirtualMicIdleRate) <= kRateTolerance) return;
  if (AudioHardware::supportsSampleRate(mic->id, kVirtualMicIdleRate))
    AudioHardware::setSampleRate(mic->id, kVirtualMicIdleRate);
}
