#pragma once
// Every property the plug-in's objects answer, and the settable sample rate.
#include "CoreAudio/AudioServerPlugIn.h"

namespace ombrelin_mic {

// What a caller asked for: with data null, only the size is produced.
struct PropertyRequest {
  UInt32 bufferSize;
  UInt32* outSize;
  void* outData;
};

// The one property dispatcher behind HasProperty, GetPropertyDataSize and
// GetPropertyData. A too-small buffer gives '!siz', except that lists return
// as many whole entries as fit. Strings are new CFStrings the caller owns.
OSStatus AnyProperty(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                     const void* qualifier, const PropertyRequest& request);

OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                            Boolean* outIsSettable);

// A new rate (from 'nsrt' or a stream format) is requested from the host as a
// configuration change of both devices; it is applied later by
// PerformDeviceConfigurationChange.
OSStatus SetProperty(AudioServerPlugInHostRef host, AudioObjectID object,
                     const AudioObjectPropertyAddress* address, UInt32 dataSize, const void* data);

}  // namespace ombrelin_mic
