#pragma once
// The one software clock both devices run on, the shared nominal rate and the
// IO counts, kept in Clock.cpp under one unfair lock. Every call takes the
// lock only for a few loads and stores; none allocates.
#include "ObjectModel.h"

namespace ombrelin_mic {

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
