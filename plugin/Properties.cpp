/*
 * Answers property queries on five objects (the plug-in, two devices and one stream per device)
 * and turns a new sample rate into requests to the host. AnyProperty wraps the caller's request in
 * a Reply and picks a handler by object; the handler picks a value by selector, and Reply writes
 * the data and its size, or the size alone when there is no data pointer. IsPropertySettable and
 * SetProperty use that size-only path to learn whether a property exists. SetProperty does not
 * store the rate: later reads see a change once sampleRate() returns it.
 */
#include "Properties.h"

#include <cstring>

#include "Clock.h"
#include "ObjectModel.h"

namespace ombrelin_mic {

namespace {

constexpr OSStatus kNoError = kAudioHardwareNoError;

// Writes one answer into the caller's buffer, never past its size.
class Reply {
 public:
  explicit Reply(const PropertyRequest& request) : request_(request) {}

  bool wantsData() const { return request_.outData != nullptr; }

  // The size reported comes from the argument's type, so a handler must pass exactly the type the
  // property is defined with. On a buffer that is too small neither the data nor the caller's size
  // is written.
  template <typename T>
  OSStatus value(const T& v) const {
    if (wantsData()) {
      if (request_.bufferSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
      std::memcpy(request_.outData, &v, sizeof(T));
    }
    *request_.outSize = sizeof(T);
    return kNoError;
  }

  // As many whole entries as fit.
  template <typename T>
  OSStatus list(const T* items, UInt32 count) const {
    UInt32 fitting = count;
    if (wantsData()) {
      // Integer division drops a partial entry: two 4-byte object IDs and a 7-byte buffer give
      // room 1, so 4 bytes are copied and 4 is reported. A buffer smaller than one entry succeeds
      // with size 0.
      const UInt32 room = request_.bufferSize / UInt32(sizeof(T));
      if (room < fitting) fitting = room;
      if (fitting > 0) std::memcpy(request_.outData, items, fitting * sizeof(T));
    }
    *request_.outSize = fitting * UInt32(sizeof(T));
    return kNoError;
  }

  OSStatus empty() const {
    *request_.outSize = 0;
    return kNoError;
  }

  OSStatus string(const char* text) const {
    // A size query must not create a string, because there is nowhere to hand it over and it would
    // leak. A null reference has the same size and stands in for it.
    if (!wantsData()) return value(CFStringRef{});
    // Checked before the string is created: if value() found the buffer too small afterwards, the
    // new string would have no owner.
    if (request_.bufferSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    return value(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
  }

  OSStatus u32(UInt32 v) const { return value(v); }

 private:
  // Held by reference, so the request must outlive the Reply. The temporary requests made by
  // IsPropertySettable and SetProperty last until their AnyProperty call returns, which is long
  // enough.
  const PropertyRequest& request_;
};

// The type check keeps a different kind of CF object from being read as a string. A UID that
// matches neither device is no error: the caller gets success with kAudioObjectUnknown as the
// answer.
AudioObjectID translateUID(CFStringRef uid) {
  if (uid == nullptr || CFGetTypeID(uid) != CFStringGetTypeID()) return kAudioObjectUnknown;
  const char* text = CFStringGetCStringPtr(uid, kCFStringEncodingUTF8);
  if (text == nullptr) return kAudioObjectUnknown;
  if (std::strcmp(text, kMicrophoneUID) == 0) return kObjectMicrophone;
  if (std::strcmp(text, kFeedUID) == 0) return kObjectFeed;
  return kAudioObjectUnknown;
}

OSStatus plugInProperty(const AudioObjectPropertyAddress& address, UInt32 qualifierSize, const void* qualifier,
                        const Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass: return reply.u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass: return reply.u32(kAudioPlugInClassID);
    case kAudioObjectPropertyOwner: return reply.u32(kAudioObjectUnknown);
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyDeviceList: return reply.list(PlugInProperty::devices, 2);
    case kAudioObjectPropertyManufacturer: return reply.string(kManufacturer);
    case kAudioPlugInPropertyResourceBundle: return reply.string("");
    case kAudioPlugInPropertyTranslateUIDToDevice: {
      // The size is the same for every UID, so a size query is answered before the qualifier is
      // looked at. IsPropertySettable relies on this, since it passes no qualifier.
      if (!reply.wantsData()) return reply.u32(0);
      if (qualifier == nullptr || qualifierSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      CFStringRef uid;
      // Copied out by bytes because the qualifier is an untyped pointer with no promise of
      // alignment.
      std::memcpy(&uid, qualifier, sizeof uid);
      return reply.u32(translateUID(uid));
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

AudioChannelLayout monoLayout() {
  AudioChannelLayout layout{};
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
  layout.mChannelBitmap = 0;
  layout.mNumberChannelDescriptions = 1;
  // AudioChannelLayout already contains room for one description, so a mono layout fits in the
  // plain struct and can be returned as a single value. A second channel would need a larger
  // allocation and a reply that is not sized by the type.
  layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Mono;
  return layout;
}

OSStatus deviceProperty(AudioObjectID device, const AudioObjectPropertyAddress& address, const Reply& reply) {
  const bool microphone = device == kObjectMicrophone;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass: return reply.u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass: return reply.u32(kAudioDeviceClassID);
    case kAudioObjectPropertyOwner: return reply.u32(kObjectPlugIn);
    case kAudioObjectPropertyName: return reply.string(microphone ? kMicrophoneName : kFeedName);
    case kAudioObjectPropertyManufacturer: return reply.string(kManufacturer);
    case kAudioDevicePropertyDeviceUID: return reply.string(microphone ? kMicrophoneUID : kFeedUID);
    case kAudioDevicePropertyModelUID: return reply.string(kModelUID);
    case kAudioDevicePropertyTransportType: return reply.u32(kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices: return reply.list(&device, 1);
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: return reply.u32(0);
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      // The microphone may become the default device in the input and global scopes but not for
      // output; the feed answers 0 in every scope.
      return reply.u32(microphone && address.mScope != kAudioObjectPropertyScopeOutput ? 1 : 0);
    // Being hidden does not stop a client that knows the feed's UID from finding it through
    // translateUID.
    case kAudioDevicePropertyIsHidden: return reply.u32(microphone ? 0 : 1);
    case kAudioDevicePropertyDeviceIsAlive: return reply.u32(1);
    case kAudioDevicePropertyDeviceIsRunning: return reply.u32(deviceIsRunning(device) ? 1 : 0);
    case kAudioDevicePropertyNominalSampleRate: return reply.value(sampleRate());
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      AudioValueRange ranges[kSupportedRateCount];
      // Minimum and maximum are equal, which offers separate rates and not a continuous span
      // between them.
      for (UInt32 i = 0; i < kSupportedRateCount; ++i) ranges[i] = {kSupportedRates[i], kSupportedRates[i]};
      return reply.list(ranges, kSupportedRateCount);
    }
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyOwnedObjects: {
      const AudioObjectPropertyScope ownDirection =
          microphone ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
      // A device has a stream in one direction only. Asking the feed for its input streams
      // therefore succeeds with size 0, while the output and global scopes give its one stream.
      if (address.mScope != kAudioObjectPropertyScopeGlobal && address.mScope != ownDirection) return reply.empty();
      const AudioObjectID stream = microphone ? kObjectMicrophoneStream : kObjectFeedStream;
      return reply.list(&stream, 1);
    }
    // The host expects zero time stamps this many frames apart, so the period follows the ring
    // length.
    case kAudioDevicePropertyZeroTimeStampPeriod: return reply.u32(kRingFrames);
    case kAudioObjectPropertyControlList: return reply.empty();
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      // Both stereo sides point at channel 1, the one channel there is. The array is passed by
      // reference and keeps its type, so value() reports 8 bytes and not the size of a pointer.
      const UInt32 channels[2] = {1, 1};
      return reply.value(channels);
    }
    case kAudioDevicePropertyPreferredChannelLayout: return reply.value(monoLayout());
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// Direction is seen from the client: the microphone's stream is an input because applications
// record from it, and the feed's is an output because something plays into it.
OSStatus streamProperty(AudioObjectID stream, const AudioObjectPropertyAddress& address, const Reply& reply) {
  const bool input = stream == kObjectMicrophoneStream;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass: return reply.u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass: return reply.u32(kAudioStreamClassID);
    case kAudioObjectPropertyOwner: return reply.u32(input ? kObjectMicrophone : kObjectFeed);
    case kAudioObjectPropertyName: return reply.string(input ? kMicrophoneName : kFeedName);
    case kAudioObjectPropertyOwnedObjects: return reply.empty();
    case kAudioStreamPropertyIsActive: return reply.u32(1);
    case kAudioStreamPropertyDirection:
      return reply.u32(input ? kAudioStreamDirectionInput : kAudioStreamDirectionOutput);
    case kAudioStreamPropertyTerminalType:
      return reply.u32(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeLine);
    case kAudioStreamPropertyStartingChannel: return reply.u32(1);
    case kAudioStreamPropertyLatency: return reply.u32(0);
    case kAudioStreamPropertyVirtualFormat:
    // Virtual and physical format are the same answer, built from the current rate, so a rate
    // change shows up in both at once.
    case kAudioStreamPropertyPhysicalFormat: return reply.value(streamFormat(sampleRate()));
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      AudioStreamRangedDescription formats[kSupportedRateCount];
      for (UInt32 i = 0; i < kSupportedRateCount; ++i)
        formats[i] = {streamFormat(kSupportedRates[i]), {kSupportedRates[i], kSupportedRates[i]}};
      return reply.list(formats, kSupportedRateCount);
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

bool isStream(AudioObjectID object) { return object == kObjectMicrophoneStream || object == kObjectFeedStream; }

}  // namespace

OSStatus AnyProperty(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                     const void* qualifier, const PropertyRequest& request) {
  // Reply writes through outSize without a check of its own, so a null one has to be refused here.
  // A null outData is valid and means a size query.
  if (address == nullptr || request.outSize == nullptr) return kAudioHardwareIllegalOperationError;
  const Reply reply(request);
  switch (object) {
    case kObjectPlugIn: return plugInProperty(*address, qualifierSize, qualifier, reply);
    case kObjectMicrophone:
    case kObjectFeed: return deviceProperty(object, *address, reply);
    case kObjectMicrophoneStream:
    case kObjectFeedStream: return streamProperty(object, *address, reply);
    default: return kAudioHardwareBadObjectError;
  }
}

OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                            Boolean* outIsSettable) {
  if (address == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  UInt32 size = 0;
  // An unknown object or property returns its own error here and leaves outIsSettable unwritten.
  // The selectors tested below must stay in step with the branches of SetProperty.
  const OSStatus known = AnyProperty(object, address, 0, nullptr, PropertyRequest{0, &size, nullptr});
  if (known != kNoError) return known;
  const AudioObjectPropertySelector selector = address->mSelector;
  *outIsSettable = (isDevice(object) && selector == kAudioDevicePropertyNominalSampleRate) ||
                   (isStream(object) && (selector == kAudioStreamPropertyVirtualFormat ||
                                         selector == kAudioStreamPropertyPhysicalFormat));
  return kNoError;
}

// Both kinds of setting are reduced to a rate, and the rest of the method is shared. Success means
// that the request was taken or that nothing had to be done; sampleRate() may still return the old
// value.
OSStatus SetProperty(AudioServerPlugInHostRef host, AudioObjectID object,
                     const AudioObjectPropertyAddress* address, UInt32 dataSize, const void* data) {
  if (address == nullptr || data == nullptr) return kAudioHardwareIllegalOperationError;
  const AudioObjectPropertySelector selector = address->mSelector;
  Float64 rate;
  if (isDevice(object) && selector == kAudioDevicePropertyNominalSampleRate) {
    if (dataSize != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&rate, data, sizeof rate);
  } else if (isStream(object) && (selector == kAudioStreamPropertyVirtualFormat ||
                                  selector == kAudioStreamPropertyPhysicalFormat)) {
    if (dataSize != sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
    AudioStreamBasicDescription format;
    std::memcpy(&format, data, sizeof format);
    // Only the rate can be changed through a format. A description that is not one channel of
    // 32-bit float linear PCM is refused, whatever its rate.
    if (format.mFormatID != kAudioFormatLinearPCM || (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0 ||
        format.mChannelsPerFrame != 1 || format.mBitsPerChannel != 32)
      return kAudioDeviceUnsupportedFormatError;
    rate = format.mSampleRate;
  } else {
    UInt32 size = 0;
    // Separates two failures: setting a device's name gives the unsupported-operation error
    // because the property exists but is read-only, while an unknown selector or object gives the
    // error AnyProperty has for it.
    const OSStatus known = AnyProperty(object, address, 0, nullptr, PropertyRequest{0, &size, nullptr});
    return known != kNoError ? known : kAudioHardwareUnsupportedOperationError;
  }

  // Must come before the casts to UInt64 below, since converting a negative or far too large
  // double to an integer is undefined.
  if (!isSupportedRate(rate)) return kAudioHardwareIllegalOperationError;
  if (rate == sampleRate()) return kNoError;
  if (host == nullptr || host->RequestDeviceConfigurationChange == nullptr) return kNoError;
  // Either change alone moves both devices, since they share one rate; a
  // refusal is reported only when the host took neither.
  const OSStatus microphone = host->RequestDeviceConfigurationChange(host, kObjectMicrophone, UInt64(rate), nullptr);
  const OSStatus feed = host->RequestDeviceConfigurationChange(host, kObjectFeed, UInt64(rate), nullptr);
  return microphone == kNoError || feed == kNoError ? kNoError : microphone;
}

}  // namespace ombrelin_mic
