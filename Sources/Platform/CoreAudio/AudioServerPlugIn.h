/*
 * Fixes the binary contract between the audio server and drivers loaded from bundles, as types and
 * constants alone. A factory asked for the plug-in type returns an object whose QueryInterface
 * yields the driver interface, and Initialize then gives the driver its host table for calls in
 * the other direction. After that the server works with properties by object id, registers clients
 * and starts IO. During IO, WillDoIOOperation settles which operations the driver takes part in,
 * and those run as Begin, Do and End calls sharing one cycle description.
 */
#pragma once
// Our own declarations of the audio-server plug-in interface: the driver
// interface table a plug-in's factory hands to the server, the host interface
// the server hands back in Initialize, and the IO cycle description.
#include <sys/types.h>

#include "CoreAudio/AudioHardwareBase.h"
#include "CoreFoundation/CFPlugInCOM.h"

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the type a factory is asked for.
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUIDBytes = {
    0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
// The factory takes a CFUUIDRef, while QueryInterface takes the raw bytes, hence both forms. Their
// sixteen bytes must stay identical. The constant object belongs to CoreFoundation and must not be
// released.
#define kAudioServerPlugInTypeUUID                                                                     \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, \
                                 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)

// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface.
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes = {
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
#define kAudioServerPlugInDriverInterfaceUUID                                                          \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, \
                                 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

// IO operations, in the order the server runs them within one cycle.
enum : UInt32 {
  // The codes pack four characters, first one highest: "thrd" becomes 0x74687264. This operation
  // and the cycle one mark spans of time rather than work on a stream's samples.
  kAudioServerPlugInIOOperationThread = FourCC("thrd"),
  kAudioServerPlugInIOOperationCycle = FourCC("cycl"),
  kAudioServerPlugInIOOperationReadInput = FourCC("read"),
  kAudioServerPlugInIOOperationConvertInput = FourCC("cinp"),
  kAudioServerPlugInIOOperationProcessInput = FourCC("pinp"),
  // Works on one client's output before mixing, whereas ProcessMix sees the combined output of the
  // clients.
  kAudioServerPlugInIOOperationProcessOutput = FourCC("pout"),
  kAudioServerPlugInIOOperationMixOutput = FourCC("mixo"),
  kAudioServerPlugInIOOperationProcessMix = FourCC("pmix"),
  kAudioServerPlugInIOOperationConvertMix = FourCC("cmix"),
  // FourCC accepts exactly four characters plus the terminator, so a five-letter spelling would
  // not compile.
  kAudioServerPlugInIOOperationWriteMix = FourCC("rite"),
};

// Client id 0 is never handed out.
struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  // Borrowed from the caller: a driver that keeps the string after the call must retain it.
  CFStringRef mBundleID;
};

// The input time lies behind the current time and the output time ahead of it. The flags in each
// time stamp tell which of its fields are valid.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mCurrentTime;
  // With nanosecond host ticks, a rate of 48000 Hz gives about 20833.33 ticks per frame.
  Float64 mMainHostTicksPerFrame;
  Float64 mDeviceHostTicksPerFrame;
};

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

struct AudioServerPlugInHostInterface {
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 addressCount,
                                const AudioObjectPropertyAddress* addresses);
  // By the Copy naming rule, the driver owns the returned value and must release it.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  // The server later calls the driver's PerformDeviceConfigurationChange with
  // the same device, action and information, outside any IO.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
};

struct AudioServerPlugInDriverInterface;
// The driver reference: a pointer to the pointer to the interface table.
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// Drivers are built against the slot order, so members must not be reordered, inserted or removed.
// With 8-byte pointers StartIO sits at offset 128, after sixteen slots, and one extra member
// before it would make existing drivers run the wrong function.
struct AudioServerPlugInDriverInterface {
  void* _reserved;
  // Success adds a reference for the caller, which must be balanced by Release.
  HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* outInterface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
  // Called instead of PerformDeviceConfigurationChange when a requested change is not carried out,
  // which lets the driver dispose of whatever changeInfo points to.
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                             UInt64 changeAction, void* changeInfo);
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                 const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                  const void* qualifierData, UInt32* outDataSize);
  // dataSize is the room in outData and outDataSize the bytes actually written, so a caller can
  // ask GetPropertyDataSize first for values of variable length.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 dataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 dataSize, const void* data);
  // Called for each client, so a driver counts them: the first start gets the device going, and
  // only the stop matching the last remaining client halts it.
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
  // Returns a pair of sample and host times that anchors the device's clock. With anchors 4800
  // frames apart at 48000 Hz, successive pairs differ by 4800 frames and about 100 ms. A changed
  // seed means that earlier anchors belong to another timeline.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  // Answering false for outWillDo leaves the operation out. The in-place answer decides whether
  // the result stays in the main buffer or goes to the secondary one.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
  // Runs per stream, unlike the Begin and End calls around it, which name only the device. It is
  // on the IO path, so blocking here can make the cycle miss its deadline.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                            AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                            UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                             UInt32 operationID, UInt32 ioBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

// What a bundle's factory function looks like (named in its Info.plist).
using AudioServerPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);
