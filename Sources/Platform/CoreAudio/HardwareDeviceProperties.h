#pragma once
// The properties every hardware device of the server answers from its
// configuration (name, UID, transport, rates, buffer size, data sources,
// streams and their 32-bit float formats).
#include "CoreAudio/PropertyValue.h"
#include "CoreAudio/ServerDevice.h"
#include "CoreAudio/SimulatedDevices.h"

namespace hal {

// Packed native 32-bit float linear PCM.
AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channels);

// The value of a property of the device or one of its streams (an unknown
// stream id for a direction the device lacks); false when it has none.
// status carries a configured read failure.
bool hardwareDeviceValue(const SimulatedDeviceConfig& config, AudioObjectID device, AudioObjectID inputStream,
                         AudioObjectID outputStream, AudioObjectID object, const AudioObjectPropertyAddress& a,
                         PropertyValue& out, OSStatus& status);

}  // namespace hal
