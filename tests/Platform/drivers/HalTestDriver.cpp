// A tiny audio-server driver for tests: one output device whose custom
// 'poke' property makes the driver call its host the way a plug-in may
// (property changes, storage, a configuration change for a device it does
// not have), and whose 'stat' property reports what the host answered.
#include <cstring>

#include "CoreAudio/AudioServerPlugIn.h"
#include "CoreFoundation/CFString.h"

namespace {

// The device list hands out kDevice and the device's stream list hands out kStream, so these are
// the ids a host passes back as the object of later calls.
constexpr AudioObjectID kPlugIn = 1, kDevice = 7, kStream = 8;
constexpr UInt32 kPoke = FourCC("poke"), kStatus = FourCC("stat");

// Set by initialize and used by setData with no check, so a poke needs a successful or failed
// initialize before it.
AudioServerPlugInHostRef gHost = nullptr;
const char* gName = "Test Driver Device";
// Zeros also mean success, so a test has to poke before it reads these as answers.
OSStatus gStatuses[3] = {0, 0, 0};  // properties changed, storage, foreign device change
bool gFailInitialize = false;

AudioServerPlugInDriverInterface gInterface;
// A driver reference is the address of a pointer to the function table, hence this second object.
// Both are static, so the reference stays good for as long as the library is loaded.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

// With a null `out` the caller asks only for the size, so `size` is checked only when there is a
// buffer. A Float64 read into 4 bytes fails and leaves outSize untouched; with no buffer it
// reports 8.
template <typename T>
OSStatus give(const T& v, UInt32 size, UInt32* outSize, void* out) {
  if (out != nullptr && size < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  if (out != nullptr) std::memcpy(out, &v, sizeof(T));
  *outSize = sizeof(T);
  return kAudioHardwareNoError;
}

// hasProperty, getSize and getData all end here, so existence, size and value come from the same
// cases. A selector with no case breaks out to the unknown-property error at the end; an unknown
// object has an error of its own.
OSStatus property(AudioObjectID object, const AudioObjectPropertyAddress* a, UInt32 size, UInt32* outSize,
                  void* out) {
  if (a == nullptr || outSize == nullptr) return kAudioHardwareIllegalOperationError;
  // The global scope counts as output here; only an explicit input scope is told apart.
  const bool outputScope = a->mScope != kAudioObjectPropertyScopeInput;
  switch (object) {
    case kPlugIn:
      if (a->mSelector == kAudioPlugInPropertyDeviceList) return give(kDevice, size, outSize, out);
      break;
    case kDevice:
      switch (a->mSelector) {
        case kAudioObjectPropertyName: {
          // A string is created only when there is a buffer to take the reference, since after a
          // size query nobody would hold it to release it. gName is read anew each time, so the
          // name differs after a poke.
          CFStringRef s = out != nullptr ? CFStringCreateWithCString(nullptr, gName, kCFStringEncodingUTF8) : nullptr;
          return give(s, size, outSize, out);
        }
        case kAudioDevicePropertyDeviceUID: {
          CFStringRef s =
              out != nullptr ? CFStringCreateWithCString(nullptr, "HalTestDriver_UID", kCFStringEncodingUTF8) : nullptr;
          return give(s, size, outSize, out);
        }
        case kAudioDevicePropertyStreams:
          // No input streams is a successful answer of zero bytes, not an error.
          if (!outputScope) {
            *outSize = 0;
            return kAudioHardwareNoError;
          }
          return give(kStream, size, outSize, out);
        // The cast decides the reported size: a plain 48000 would be an int and give 4 bytes
        // instead of 8.
        case kAudioDevicePropertyNominalSampleRate: return give(Float64(48000), size, outSize, out);
        case kAudioDevicePropertyIsHidden:
        case kAudioDevicePropertySafetyOffset: return give(UInt32(0), size, outSize, out);
        case kAudioDevicePropertyDeviceCanBeDefaultDevice: return give(UInt32(outputScope), size, outSize, out);
        // The value means nothing, but without this case hasProperty would deny a property that
        // isSettable calls settable.
        case kPoke: return give(UInt32(0), size, outSize, out);
        case kStatus: {
          if (out != nullptr && size < sizeof(gStatuses)) return kAudioHardwareBadPropertySizeError;
          if (out != nullptr) std::memcpy(out, gStatuses, sizeof(gStatuses));
          *outSize = sizeof(gStatuses);
          return kAudioHardwareNoError;
        }
        default: break;
      }
      break;
    case kStream:
      if (a->mSelector == kAudioStreamPropertyDirection) return give(UInt32(kAudioStreamDirectionOutput), size, outSize, out);
      if (a->mSelector == kAudioStreamPropertyVirtualFormat) {
        // Mono 32-bit float: 4 bytes per packet, 1 frame per packet, 4 bytes per frame, 1 channel,
        // 32 bits.
        AudioStreamBasicDescription f{48000, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4, 1, 4, 1, 32, 0};
        return give(f, size, outSize, out);
      }
      break;
    default: return kAudioHardwareBadObjectError;
  }
  return kAudioHardwareUnknownPropertyError;
}

HRESULT queryInterface(void*, REFIID, LPVOID* out) {
  *out = &gInterfacePtr;
  return S_OK;
}
// Constant counts do here because the interface is static and is not freed on the last release.
ULONG addRef(void*) { return 1; }
ULONG release(void*) { return 1; }
OSStatus initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  // Kept even when the next line reports failure.
  gHost = host;
  return gFailInitialize ? kAudioHardwareUnspecifiedError : kAudioHardwareNoError;
}
OSStatus unsupported() { return kAudioHardwareUnsupportedOperationError; }
OSStatus createDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return unsupported();
}
OSStatus destroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return unsupported(); }
OSStatus client(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) { return 0; }
OSStatus change(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) { return 0; }
Boolean hasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a) {
  UInt32 size = 0;
  return property(object, a, 0, &size, nullptr) == kAudioHardwareNoError;
}
OSStatus isSettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                    Boolean* out) {
  *out = object == kDevice && a->mSelector == kPoke;
  return 0;
}
OSStatus getSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a, UInt32,
                 const void*, UInt32* outSize) {
  return property(object, a, 0, outSize, nullptr);
}
OSStatus getData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a, UInt32,
                 const void*, UInt32 size, UInt32* outSize, void* out) {
  return property(object, a, size, outSize, out);
}
OSStatus setData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a, UInt32,
                 const void*, UInt32, const void*) {
  // The data and its size are ignored: setting any value is a poke.
  if (object != kDevice || a->mSelector != kPoke) return unsupported();
  // Changed before the host is told, so a host that reads the name back during PropertiesChanged
  // already gets the new one.
  gName = "Poked Device";
  const AudioObjectPropertyAddress changed = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  gStatuses[0] = gHost->PropertiesChanged(gHost, kDevice, 1, &changed);
  gStatuses[1] = gHost->WriteToStorage(gHost, CFSTR("key"), CFSTR("value"));
  // 99 is none of this driver's ids. Like the two calls before it, its result is only stored, and
  // the poke itself succeeds whatever the host answered.
  gStatuses[2] = gHost->RequestDeviceConfigurationChange(gHost, 99, 0, nullptr);
  return 0;
}
OSStatus io(AudioServerPlugInDriverRef, AudioObjectID, UInt32) { return 0; }
OSStatus zero(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64* s, UInt64* h, UInt64* seed) {
  *s = 0;
  *h = 0;
  *seed = 1;
  return 0;
}
// Answers no for each operation asked about, so a host that respects it has no reason to call
// doIO.
OSStatus willDo(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, Boolean* will, Boolean* inPlace) {
  if (will != nullptr) *will = 0;
  if (inPlace != nullptr) *inPlace = 1;
  return 0;
}
OSStatus beginEnd(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                  const AudioServerPlugInIOCycleInfo*) {
  return 0;
}
OSStatus doIO(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
              const AudioServerPlugInIOCycleInfo*, void*, void*) {
  return 0;
}

void* create(bool failInitialize) {
  gFailInitialize = failInitialize;
  // Filled by position, so the order must match the interface's fields. client, change, io and
  // beginEnd each fill two slots, as one body serves both calls of a pair.
  gInterface = {nullptr,  queryInterface, addRef,  release, initialize, createDevice, destroyDevice, client,
                client,   change,         change,  hasProperty, isSettable, getSize, getData, setData,
                io,       io,             zero,    willDo,  beginEnd,   doIO,    beginEnd};
  return &gInterfacePtr;
}

}  // namespace

// The unmangled name and default visibility let the function be found by name in the built
// library.
extern "C" __attribute__((visibility("default"))) void* HalTestDriver_Create(CFAllocatorRef, CFUUIDRef) {
  return create(false);
}
// Shares all globals with the other entry point, so the latest create call decides whether
// initialize fails.
extern "C" __attribute__((visibility("default"))) void* HalTestDriver_CreateFailing(CFAllocatorRef, CFUUIDRef) {
  return create(true);
}
