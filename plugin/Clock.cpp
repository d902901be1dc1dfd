/*
 * Derives one timeline for both devices from the host clock: an anchor host time plus a
 * ticks-per-frame ratio, from which the latest period boundary is computed on demand, with no
 * per-period state. Plug-in initialization, the first IO start and a real rate change all go
 * through resetClockLocked, so sample time 0 and an empty ring begin together.
 */
#include "Clock.h"

#include <cmath>

#include "CoreAudio/HostTime.h"
#include "LoopRing.h"

namespace ombrelin_mic {

namespace {

// Guarded by gLock.
os_unfair_lock gLock = OS_UNFAIR_LOCK_INIT;
Float64 gSampleRate = kInitialSampleRate;
// Stays 0 until the first reset; zeroTimeStamp then reports period 0.
Float64 gTicksPerFrame = 0;
UInt64 gAnchorHostTime = 0;
UInt32 gIOCount[2] = {0, 0};  // [0] the Microphone, [1] the Feed

int ioCountIndex(AudioObjectID device) { return device == kObjectMicrophone ? 0 : 1; }

// Recomputes the ticks per frame, re-anchors at the current host time and
// empties the loop ring. Caller holds gLock.
void resetClockLocked() {
  mach_timebase_info_data_t timebase;
  mach_timebase_info(&timebase);
  // Host ticks per second divided by the rate: a 125/3 timebase gives 24,000,000 ticks, so 500 per
  // frame at 48000.
  gTicksPerFrame = Float64(timebase.denom) * 1.0e9 / Float64(timebase.numer) / gSampleRate;
  gAnchorHostTime = mach_absolute_time();
  clearLoopRing();
}

}  // namespace

void resetClock() {
  UnfairLockGuard guard(gLock);
  resetClockLocked();
}

OSStatus startIO(AudioObjectID device) {
  if (!isDevice(device)) return kAudioHardwareBadObjectError;
  UnfairLockGuard guard(gLock);
  // Must be tested before the increment; a second device joining leaves the running timeline
  // untouched.
  if (gIOCount[0] == 0 && gIOCount[1] == 0) resetClockLocked();
  UInt32& count = gIOCount[ioCountIndex(device)];
  if (count < UINT32_MAX) ++count;
  return kAudioHardwareNoError;
}

OSStatus stopIO(AudioObjectID device) {
  if (!isDevice(device)) return kAudioHardwareBadObjectError;
  UnfairLockGuard guard(gLock);
  UInt32& count = gIOCount[ioCountIndex(device)];
  // An unmatched stop leaves the count at 0 instead of wrapping.
  if (count > 0) --count;
  return kAudioHardwareNoError;
}

bool deviceIsRunning(AudioObjectID device) {
  UnfairLockGuard guard(gLock);
  return gIOCount[ioCountIndex(device)] != 0;
}

Float64 sampleRate() {
  UnfairLockGuard guard(gLock);
  return gSampleRate;
}

OSStatus changeSampleRate(Float64 rate) {
  if (!isSupportedRate(rate)) return kAudioHardwareIllegalOperationError;
  UnfairLockGuard guard(gLock);
  if (rate != gSampleRate) {
    gSampleRate = rate;
    resetClockLocked();
  }
  return kAudioHardwareNoError;
}

ZeroTimeStamp zeroTimeStamp() {
  UInt64 anchor;
  Float64 ticksPerFrame;
  {
    UnfairLockGuard guard(gLock);
    anchor = gAnchorHostTime;
    ticksPerFrame = gTicksPerFrame;
  }
  const UInt64 now = mach_absolute_time();
  const Float64 ticksPerPeriod = Float64(kRingFrames) * ticksPerFrame;
  Float64 periods = 0;
  // Whole periods only: at 500 ticks per frame a period is 8,192,000 ticks, so 20,000,000 ticks
  // after the anchor gives 2 periods, sample time 32768.
  if (now > anchor && ticksPerPeriod > 0) periods = std::floor(Float64(now - anchor) / ticksPerPeriod);
  return ZeroTimeStamp{periods * kRingFrames, anchor + UInt64(periods * ticksPerPeriod), 1};
}

}  // namespace ombrelin_mic
