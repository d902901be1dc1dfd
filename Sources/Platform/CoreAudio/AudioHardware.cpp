/*
 * Forwards the C-style HAL calls to the shared audio server, after turning away those made on an
 * IO thread. It also holds the application's main-queue dispatcher, which is stored here and
 * handed out on request through hal::mainQueueDispatcher(). Apart from the IO-thread guard and the
 * null-queue rule for IO procs, arguments pass through unchecked, so their validation is left to
 * the server.
 */
#include "CoreAudio/AudioHardware.h"

#include <mutex>

#include "CoreAudio/AudioServer.h"

// The main queue, as the HAL client calls know it: an identity only. Its work
// goes to the dispatcher the application installs.
struct dispatch_queue_s {};

// The queue is known by its address alone, so each call must return the same object; comparing
// pointers is enough to recognise it.
dispatch_queue_t dispatch_get_main_queue() {
  static dispatch_queue_s queue;
  return &queue;
}

namespace {

// The lock guards replacing and copying the function, not running it.
struct MainQueueDispatcher {
  std::mutex lock;
  AudioHardwareMainDispatcher dispatcher;
};

// A local static is built on first use, so it is ready even for a call made while other globals
// are still being initialized.
MainQueueDispatcher& installedDispatcher() {
  static MainQueueDispatcher installed;
  return installed;
}

hal::AudioServer& server() { return hal::AudioServer::shared(); }

// A block that called back in from an IO thread could wait on its own cycle.
bool refused() { return hal::AudioServer::onIOThread(); }

}  // namespace

void AudioHardwareSetMainDispatcher(AudioHardwareMainDispatcher dispatcher) {
  // Called before the lock is taken, so the server does not start up with the dispatcher lock
  // held.
  server();  // like every HAL call, starts the server on first use
  MainQueueDispatcher& installed = installedDispatcher();
  std::lock_guard<std::mutex> l(installed.lock);
  installed.dispatcher = std::move(dispatcher);
}

// Returns a copy, so the caller runs the dispatcher without the lock. A copy taken before a
// replacement still leads to the old dispatcher, which must therefore stay callable for a while
// after it is replaced.
AudioHardwareMainDispatcher hal::mainQueueDispatcher() {
  MainQueueDispatcher& installed = installedDispatcher();
  std::lock_guard<std::mutex> l(installed.lock);
  return installed.dispatcher;
}

// There is no status to return here, so on an IO thread the answer is false even for a property
// that exists.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
  if (refused()) return false;
  return server().hasProperty(inObjectID, inAddress);
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  return server().isPropertySettable(inObjectID, inAddress, outIsSettable);
}

// Gives the byte count to allocate before reading a value of variable length, such as a device
// list. The list may change between the two calls, so go by the size that the read itself reports.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  return server().getPropertyDataSize(inObjectID, inAddress, inQualifierDataSize, inQualifierData, outDataSize);
}

// A refused call returns before it touches ioDataSize or outData, so the caller's values stay as
// they were; check the status before using them.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  return server().getPropertyData(inObjectID, inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  return server().setPropertyData(inObjectID, inAddress, inQualifierDataSize, inQualifierData, inDataSize, inData);
}

// The block is passed by value, but its copies share one function object and compare equal. Keep a
// copy for the removal: a second block made from the same lambda is a different block.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  return server().addListener(inObjectID, inAddress, inDispatchQueue, inListener);
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                const AudioObjectPropertyAddress* inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  return server().removeListener(inObjectID, inAddress, inDispatchQueue, inListener);
}

// The IO-thread check comes first, so a call from there with a queue gets 'nope', not 'unop'. Both
// early returns leave *outIOProcID unwritten.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t inDispatchQueue, AudioDeviceIOBlock inIOBlock) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  if (inDispatchQueue != nullptr) return kAudioHardwareUnsupportedOperationError;
  return server().createIOProc(outIOProcID, inDevice, inIOBlock);
}

// Returns once the block is no longer running, which on the block's own thread would mean waiting
// for itself; the guard turns that into an error.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  return server().destroyIOProc(inDevice, inIOProcID);
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  return server().startIOProc(inDevice, inProcID);
}

// An IO block cannot stop its own device through this call, as it would get 'nope'. That is why
// AVAudioPlayer leaves the stop at the end of a file to its watcher thread.
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  if (refused()) return kAudioHardwareIllegalOperationError;
  return server().stopIOProc(inDevice, inProcID);
}
