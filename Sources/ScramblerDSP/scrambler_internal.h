#pragma once
// Views into the engine state for the engine's own tests and benchmarks;
// not part of the application's interface.
#include <cstdint>

#include "output_resampler.h"
#include "scrambler.h"

namespace scrambler {

// Frames queued in output index's ring (write index - read index); any thread.
uint32_t outputFill(ScramblerState* s, unsigned index);

// The output's resampler, to read only while no capture is running.
const OutputResampler* outputResampler(ScramblerState* s, unsigned index);

}  // namespace scrambler
