#pragma once
// The one software clock both devices run on, the shared nominal rate and the
// IO counts, all guarded by one unfair lock. Every call takes the lock only
// for a few loads and stores; none allocates.
#include "CoreAudio/HostTime.h"
#include "ObjectModel.h"

namespace ombrelin_mic {

extern os_unfair_lock gLock;
extern Float64 gSampleRate;
extern Float64 gTicksPerFrame;
extern UInt64 gAnchorHostTime;
extern UInt32 gIOCount[2];  // [0] the Microphone, [1] the Feed

// Recomputes the ticks per frame, re-anchors at the current host time and
// empties the loop ring. Caller holds gLock.
void resetClockLocked();

// Initialize: a fresh clock and an empty ring.
void resetClock();

// Counts started IO; the first start on an idle plug-in resets the clock.
OSStatus startIO(AudioObjectID device);
OSStatus stopIO(AudioObjectID device);
bool deviceIsRunning(AudioObjectID device);

Float64 sampleRate();
// Applies a supported rate to both devices; a new rate resets the clock.
OSStatus changeSampleRate(Float64 rate);

struct ZeroTimeStamp {
  Float64 sampleTime;
  UInt64 hostTime;
  UInt64 seed;
};
ZeroTimeStamp zeroTimeStamp();

}  // namespace ombrelin_mic
