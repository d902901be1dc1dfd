// The factory and the driver interface table the audio server calls through.
#include <atomic>
#include <cstring>

#include "Clock.h"
#include "CoreAudio/AudioServerPlugIn.h"
#include "LoopRing.h"
#include "ObjectModel.h"
#include "Properties.h"

using namespace ombrelin_mic;

namespace {

// Declared ahead of their definitions because the interface table below needs their addresses.
HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface);
ULONG AddRef(void* driver);
ULONG Release(void* driver);
OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID*);
OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID);
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo*);
OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo*);
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID device, UInt64 action, void*);
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID device, UInt64, void*);
Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                    const AudioObjectPropertyAddress* address);
OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                             UInt32* outSize);
OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                         UInt32 dataSize, UInt32* outSize, void* outData);
OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                         UInt32 dataSize, const void* data);
OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client);
OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client);
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client, Float64* outSampleTime,
                          UInt64* outHostTime, UInt64* outSeed);
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client, UInt32 operation,
                           Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client, UInt32 operation,
                          UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID stream, UInt32 client,
                       UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer,
                       void* secondaryBuffer);
OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client, UInt32 operation,
                        UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);

// Filled by position, so the entries must keep the member order of
// AudioServerPlugInDriverInterface; the leading null is the reserved slot that precedes the three
// COM functions.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformDeviceConfigurationChange,
    AbortDeviceConfigurationChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    BeginIOOperation,
    DoIOOperation,
    EndIOOperation,
};
// The driver reference is a pointer to a pointer to the table, as COM expects, so this variable
// must live as long as the plug-in is loaded.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;
// The driver reference handed to the audio server.
const AudioServerPlugInDriverRef gDriverRef = &gInterfacePtr;

// Relaxed ordering is enough for this count: reaching 0 triggers no cleanup, so no other memory
// depends on it.
std::atomic<UInt32> gRefCount{0};
// Null until Initialize stores it with release; SetPropertyData loads it with acquire, possibly on
// another thread.
std::atomic<AudioServerPlugInHostRef> gHost{nullptr};

// There is a single driver instance, so identity is a plain address comparison.
bool isOurs(const void* driver) { return driver == gDriverRef; }

// Hands out the same driver reference for IUnknown and for the driver interface, since the table
// begins with the IUnknown functions. Any other UUID nulls the output and leaves the count alone.
HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface) {
  if (!isOurs(driver) || outInterface == nullptr) return kAudioHardwareIllegalOperationError;
  if (uuid == IUnknownUUIDBytes || uuid == kAudioServerPlugInDriverInterfaceUUIDBytes) {
    // The caller receives its own reference here and gives it back through Release.
    gRefCount.fetch_add(1, std::memory_order_relaxed);
    *outInterface = gDriverRef;
    return S_OK;
  }
  *outInterface = nullptr;
  return E_NOINTERFACE;
}

ULONG AddRef(void* driver) {
  if (!isOurs(driver)) return 0;
  // fetch_add returns the value before the addition, hence the + 1 to report the new count.
  return gRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Never below zero; the plug-in's objects are static, so nothing is freed.
ULONG Release(void* driver) {
  if (!isOurs(driver)) return 0;
  UInt32 count = gRefCount.load(std::memory_order_relaxed);
  // A failed exchange reloads count, so the zero test is repeated on the fresh value. From 2, the
  // exchange stores 1 while count still holds 2, and the return below yields 1; from 0 the loop is
  // skipped and 0 is returned.
  while (count > 0 && !gRefCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
  return count > 0 ? count - 1 : 0;
}

// Keeps the host for later property changes and resets the clock, which gives the ticks per frame
// their first non-zero value before any time stamp is derived from them.
OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  gHost.store(host, std::memory_order_release);
  resetClock();
  return kAudioHardwareNoError;
}

// The object tree is fixed at compile time, so devices can be neither created nor destroyed at run
// time.
OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

// Shared answer for the entry points that have nothing to do beyond rejecting an object ID that is
// neither the Microphone nor the Feed.
OSStatus deviceOnly(AudioObjectID device) {
  return isDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Clients are not tracked; running state comes from the IO counts kept by startIO and stopIO.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo*) {
  return deviceOnly(device);
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo*) {
  return deviceOnly(device);
}

// The change action carries the new rate, as SetPropertyData requested it.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID device, UInt64 action, void*) {
  if (!isDevice(device)) return kAudioHardwareBadObjectError;
  // The supported rates are whole numbers, so 44100 passes through the integer action exactly. Any
  // other value is refused by changeSampleRate, and the accepted rate applies to both devices
  // whichever one is named.
  return changeSampleRate(Float64(action));
}

// Nothing has to be undone: the rate is changed only when the change is performed.
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID device, UInt64, void*) {
  return deviceOnly(device);
}

// A property exists exactly when its size query succeeds, so existence and size come from the same
// lookup. The size itself lands in a local and is dropped.
Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                    const AudioObjectPropertyAddress* address) {
  UInt32 size = 0;
  return AnyProperty(object, address, 0, nullptr, PropertyRequest{0, &size, nullptr}) == kAudioHardwareNoError;
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
  // The qualified name selects the property code's function, not this table entry of the same
  // name.
  return ombrelin_mic::IsPropertySettable(object, address, outIsSettable);
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                             UInt32* outSize) {
  if (outSize == nullptr) return kAudioHardwareIllegalOperationError;
  // A null data pointer with capacity 0 makes this a size-only request; GetPropertyData sends the
  // same request with a real buffer and its capacity, so both go through one lookup.
  return AnyProperty(object, address, qualifierSize, qualifier, PropertyRequest{0, outSize, nullptr});
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                         UInt32 dataSize, UInt32* outSize, void* outData) {
  if (outSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  return AnyProperty(object, address, qualifierSize, qualifier, PropertyRequest{dataSize, outSize, outData});
}

// The qualifier is ignored. The host is passed along because a new rate comes back later through
// PerformDeviceConfigurationChange.
OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 dataSize,
                         const void* data) {
  return SetProperty(gHost.load(std::memory_order_acquire), object, address, dataSize, data);
}

// The client ID is dropped: starts are counted per device, so each start needs its own matching
// stop.
OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) { return startIO(device); }

OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) { return stopIO(device); }

// Both devices report the same stamp, which keeps the Feed's output times and the Microphone's
// input times on one timeline. The outputs are written only after every check has passed.
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, Float64* outSampleTime,
                          UInt64* outHostTime, UInt64* outSeed) {
  if (!isDevice(device)) return kAudioHardwareBadObjectError;
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr)
    return kAudioHardwareIllegalOperationError;
  const ZeroTimeStamp stamp = zeroTimeStamp();
  *outSampleTime = stamp.sampleTime;
  *outHostTime = stamp.hostTime;
  *outSeed = stamp.seed;
  return kAudioHardwareNoError;
}

// Claims one operation per device: the Feed takes the final mix and the Microphone supplies input.
// Every other operation is answered with false and still returns success, because declining is not
// an error.
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32 operation,
                           Boolean* outWillDo, Boolean* outWillDoInPlace) {
  if (!isDevice(device)) return kAudioHardwareBadObjectError;
  const bool willDo = (device == kObjectFeed && operation == kAudioServerPlugInIOOperationWriteMix) ||
                      (device == kObjectMicrophone && operation == kAudioServerPlugInIOOperationReadInput);
  // Either output may be null and is then skipped.
  if (outWillDo != nullptr) *outWillDo = willDo;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

// No per-cycle preparation is needed, as the ring copy is complete within DoIOOperation.
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
  return deviceOnly(device);
}

// Real-time: no allocation, no lock, constant work per frame.
OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID, UInt32, UInt32 operation,
                       UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer, void*) {
  if (!isDevice(device)) return kAudioHardwareBadObjectError;
  // Without a buffer or cycle times there is nothing to copy, so the call succeeds without
  // touching the ring.
  if (mainBuffer == nullptr || cycle == nullptr) return kAudioHardwareNoError;
  // The Feed writes at the cycle's output time and the Microphone reads at its input time. A frame
  // written for sample time 1000 is therefore heard when the Microphone's input time reaches 1000,
  // whatever the buffer sizes on either side. The stream ID is not consulted.
  if (device == kObjectFeed && operation == kAudioServerPlugInIOOperationWriteMix)
    writeLoopRing(cycle->mOutputTime.mSampleTime, static_cast<const float*>(mainBuffer), frames);
  else if (device == kObjectMicrophone && operation == kAudioServerPlugInIOOperationReadInput)
    readLoopRing(cycle->mInputTime.mSampleTime, static_cast<float*>(mainBuffer), frames);
  // Also reached by operations that WillDoIOOperation declined; they leave the buffer as it was.
  return kAudioHardwareNoError;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) {
  return deviceOnly(device);
}

}  // namespace

// The factory named in the bundle's Info.plist.
extern "C" __attribute__((visibility("default"))) void* OmbrelinMic_Create(CFAllocatorRef, CFUUIDRef requestedType) {
  // Any other plug-in type gets null, so only a host asking for an audio server plug-in obtains
  // the driver.
  if (!CFEqual(requestedType, kAudioServerPlugInTypeUUID)) return nullptr;
  // The count is not raised here; it starts at 0 and QueryInterface or AddRef takes the first
  // reference.
  return gDriverRef;
}
