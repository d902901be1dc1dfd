// Property answers of a hardware device described by its configuration:
// shared by the simulated hardware and the PipeWire devices, so both read
// the same way to clients.
#include "CoreAudio/HardwareDeviceProperties.h"

#include <cstddef>

namespace hal {

// Channels are interleaved in one buffer, so a packet is one frame and holds 4 bytes per channel:
// with 2 channels both byte sizes are 8, while mBitsPerChannel stays 32 because it counts a single
// sample.
AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  f.mBytesPerPacket = 4 * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4 * channels;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

namespace {

// Answers for a stream of the device. It writes status only on failure and relies on the caller
// having set it to no error. A true result means out is filled, not that the read succeeded: a
// configured format failure returns true with an error in status.
bool streamValue(const SimulatedDeviceConfig& config, AudioObjectID device, AudioObjectID inputStream, AudioObjectID object,
               const AudioObjectPropertyAddress& a, PropertyValue& out, OSStatus& status) {
  // The output stream's id is not passed in: an id other than inputStream gets the output side's
  // answers.
  const bool input = object == inputStream;
  const UInt32 ch = input ? config.inputChannels : config.outputChannels;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: out = PropertyValue::of(UInt32(kAudioObjectClassID)); return true;
    case kAudioObjectPropertyClass: out = PropertyValue::of(UInt32(kAudioStreamClassID)); return true;
    case kAudioObjectPropertyOwner: out = PropertyValue::of(device); return true;
    case kAudioObjectPropertyName: out = PropertyValue::string(config.name); return true;
    case kAudioObjectPropertyOwnedObjects: out = PropertyValue::list(std::vector<AudioObjectID>{}); return true;
    case kAudioStreamPropertyIsActive: out = PropertyValue::of(UInt32(1)); return true;
    case kAudioStreamPropertyDirection:
      out = PropertyValue::of(UInt32(input ? kAudioStreamDirectionInput : kAudioStreamDirectionOutput));
      return true;
    case kAudioStreamPropertyTerminalType: {
      // An input reads as a microphone whatever the data source; an output reads as headphones
      // only while the selected source is 'hdpn', else as a speaker.
      UInt32 t = input ? kAudioStreamTerminalTypeMicrophone
                       : config.dataSource == FourCC("hdpn") ? kAudioStreamTerminalTypeHeadphones
                                                             : kAudioStreamTerminalTypeSpeaker;
      out = PropertyValue::of(t);
      return true;
    }
    case kAudioStreamPropertyStartingChannel: out = PropertyValue::of(UInt32(1)); return true;
    case kAudioStreamPropertyLatency: out = PropertyValue::of(UInt32(0)); return true;
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      if (config.failFormatRead) status = kAudioHardwareUnspecifiedError;
      out = PropertyValue::of(floatFormat(config.nominalRate, ch));
      return true;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      std::vector<AudioStreamRangedDescription> formats;
      // A rate becomes a range with equal ends, so 44100 and 48000 give two separate formats and
      // nothing between them.
      for (Float64 r : config.availableRates) formats.push_back({floatFormat(r, ch), {r, r}});
      out = PropertyValue::list(formats);
      return true;
    }
    default: status = kAudioHardwareUnknownPropertyError; return false;
  }
}

}  // namespace

bool hardwareDeviceValue(const SimulatedDeviceConfig& config, AudioObjectID device, AudioObjectID inputStream,
                       AudioObjectID outputStream, AudioObjectID object, const AudioObjectPropertyAddress& a,
                       PropertyValue& out, OSStatus& status) {
  // Cleared first because the cases below touch status only to report an error.
  status = kAudioHardwareNoError;
  if (object != device) return streamValue(config, device, inputStream, object, a, out, status);
  const bool in = a.mScope == kAudioObjectPropertyScopeInput, outScope = a.mScope == kAudioObjectPropertyScopeOutput;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: out = PropertyValue::of(UInt32(kAudioObjectClassID)); return true;
    case kAudioObjectPropertyClass: out = PropertyValue::of(UInt32(kAudioDeviceClassID)); return true;
    case kAudioObjectPropertyOwner: out = PropertyValue::of(UInt32(kAudioObjectSystemObject)); return true;
    case kAudioObjectPropertyName:
      if (config.failNameRead) status = kAudioHardwareUnspecifiedError;
      out = PropertyValue::string(config.name);
      return true;
    case kAudioObjectPropertyManufacturer: out = PropertyValue::string(config.manufacturer); return true;
    case kAudioDevicePropertyDeviceUID:
      if (config.failUIDRead) status = kAudioHardwareUnspecifiedError;
      out = PropertyValue::string(config.uid);
      return true;
    case kAudioDevicePropertyModelUID:
      // Without a configured model the UID stands in: "abc" gives "abc:model", so devices with
      // different UIDs report different models.
      out = PropertyValue::string(config.modelUID.empty() ? config.uid + ":model" : config.modelUID);
      return true;
    case kAudioDevicePropertyTransportType: out = PropertyValue::of(config.transportType); return true;
    case kAudioDevicePropertyDeviceIsAlive: out = PropertyValue::of(UInt32(1)); return true;
    case kAudioDevicePropertyIsHidden: out = PropertyValue::of(UInt32(config.hidden ? 1 : 0)); return true;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      // With a direction in the scope, the device needs channels that way; in the global scope
      // canBeDefault alone decides. An output-only device with the flag set thus answers 0 for
      // input and 1 for output.
      out = PropertyValue::of(UInt32(config.canBeDefault && (in ? (config.inputChannels > 0) : outScope ? (config.outputChannels > 0) : true)));
      return true;
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      // The scope plays no part here: an input-only device answers 0 in every scope, as output
      // channels are required.
      out = PropertyValue::of(UInt32(config.canBeDefault && (config.outputChannels > 0)));
      return true;
    case kAudioDevicePropertyLatency: out = PropertyValue::of(config.latency); return true;
    case kAudioDevicePropertySafetyOffset: out = PropertyValue::of(config.safetyOffset); return true;
    case kAudioDevicePropertyClockDomain: out = PropertyValue::of(UInt32(0)); return true;
    case kAudioDevicePropertyRelatedDevices: out = PropertyValue::list(std::vector<AudioObjectID>{device}); return true;
    case kAudioDevicePropertyNominalSampleRate: out = PropertyValue::of(config.nominalRate); return true;
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      std::vector<AudioValueRange> ranges;
      for (Float64 r : config.availableRates) ranges.push_back({r, r});
      out = PropertyValue::list(ranges);
      return true;
    }
    case kAudioDevicePropertyBufferFrameSize: out = PropertyValue::of(config.bufferFrameSize); return true;
    case kAudioDevicePropertyBufferFrameSizeRange:
      out = PropertyValue::of(AudioValueRange{Float64(kMinBufferFrames), Float64(kMaxBufferFrames)});
      return true;
    case kAudioDevicePropertyStreamConfiguration: {
      // The global scope names no direction and so counts 0 channels, giving an empty list even on
      // a device with both streams.
      UInt32 ch = in ? config.inputChannels : outScope ? config.outputChannels : 0;
      AudioBufferList list{};
      list.mNumberBuffers = ch > 0 ? 1 : 0;
      // Describes the layout only, hence the null data pointer. The byte size covers one whole
      // buffer: 2 channels at 512 frames give 2 × 4 × 512 = 4096.
      list.mBuffers[0] = {ch, UInt32(ch * sizeof(float) * config.bufferFrameSize), nullptr};
      out = PropertyValue::of(list);
      // AudioBufferList is declared with one buffer built in; cutting the value at mBuffers leaves
      // just the header with its count of 0, so size and count agree.
      if (ch == 0) out.bytes.resize(offsetof(AudioBufferList, mBuffers));
      return true;
    }
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyOwnedObjects: {
      std::vector<AudioObjectID> ids;
      // Each test excludes only the opposite scope, so the global scope lists both streams, input
      // first, and a direction without channels adds none.
      if ((config.inputChannels > 0) && !outScope) ids.push_back(inputStream);
      if ((config.outputChannels > 0) && !in) ids.push_back(outputStream);
      out = PropertyValue::list(ids);
      return true;
    }
    case kAudioDevicePropertyDataSource:
      // Leaves the switch for the shared ending, so a device without data sources reports the
      // property as unknown rather than as empty.
      if (config.dataSources.empty()) break;
      out = PropertyValue::of(config.dataSource);
      return true;
    case kAudioDevicePropertyDataSources:
      if (config.dataSources.empty()) break;
      out = PropertyValue::list(config.dataSources);
      return true;
    case kAudioObjectPropertyControlList: out = PropertyValue::list(std::vector<AudioObjectID>{}); return true;
    default: break;
  }
  status = kAudioHardwareUnknownPropertyError;
  return false;
}

}  // namespace hal
