#pragma once
// The plug-in's fixed object tree, rates and stream format; its identity
// strings are the ones it shares with the application (DeviceContract.h).
#include "CoreAudio/AudioHardwareBase.h"
#include "DeviceContract.h"

namespace ombrelin_mic {

enum : AudioObjectID {
  kObjectPlugIn = 1,
  kObjectMicrophone = 2,
  kObjectMicrophoneStream = 3,
  kObjectFeed = 4,
  kObjectFeedStream = 5,
};

// Both devices always run at one of these, and always at the same one.
inline constexpr Float64 kSupportedRates[] = {16000, 24000, 32000, 44100, 48000, 88200, 96000};
inline constexpr UInt32 kSupportedRateCount = sizeof(kSupportedRates) / sizeof(kSupportedRates[0]);
inline constexpr Float64 kInitialSampleRate = 48000;

// Frames per zero time-stamp period, and the loop ring's length.
inline constexpr UInt32 kRingFrames = 16384;

inline bool isSupportedRate(Float64 rate) {
  for (Float64 supported : kSupportedRates)
    if (rate == supported) return true;
  return false;
}

inline bool isDevice(AudioObjectID object) { return object == kObjectMicrophone || object == kObjectFeed; }

// Mono 32-bit float, packed.
inline AudioStreamBasicDescription streamFormat(Float64 rate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 32;
  return format;
}

}  // namespace ombrelin_mic

// The constant device list of the plug-in object.
namespace PlugInProperty {
inline constexpr AudioObjectID devices[] = {ombrelin_mic::kObjectMicrophone, ombrelin_mic::kObjectFeed};
}
