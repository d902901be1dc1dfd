#pragma once
// The loop ring: what the Feed device receives at output sample time T is
// handed to the Microphone's readers at input sample time T.
//
// One writer (the Feed's IO) and any number of readers, without locks. The
// writer narrows the valid span before it overwrites older samples, stores the
// samples, then publishes the new end; a reader copies, then checks the span
// again and drops whatever was overwritten while it copied. So a reader never
// hands out a sample that was not written for its own sample time. The ring
// and its bounds live in LoopRing.cpp.
#include "ObjectModel.h"

namespace ombrelin_mic {

// Empties the ring and sets both bounds to 0 (clock reset and rate change).
void clearLoopRing();
// Real-time safe. Sample times are truncated to integers.
void writeLoopRing(Float64 sampleTime, const float* samples, UInt32 frames);
void readLoopRing(Float64 sampleTime, float* samples, UInt32 frames);

}  // namespace ombrelin_mic
