// Values of the session manager's metadata, which PipeWire writes in its own
// relaxed JSON: the default devices ({"name":"alsa_input.pci-0000"}) and the
// graph's allowed rates ([ 44100 48000 ]).
#pragma once

#include <string>
#include <vector>

#include "CoreAudio/CoreAudioTypes.h"

namespace hal {

// The "name" member of a default-device value; empty when there is none.
std::string defaultDeviceName(const char* json);

// The rates of an allowed-rates value that a device could run at (8 kHz and
// up), in their order; empty when there are none.
std::vector<Float64> allowedRates(const char* json);

}  // namespace hal
