#pragma once
// The HAL client calls: what an application uses to find audio devices, read
// and set their properties, listen for changes and run IO on them. They talk
// to the in-process audio server (AudioServer.h).
//
// Threads: every call may be made from any thread except a device's IO thread
// (an IO block must not call back in; such calls return 'nope'). Listener
// blocks never run inside the call that caused the change: on the main queue
// they go through the application's dispatcher, on no queue they run on the
// server's notification thread. IO blocks run on the device's own IO thread.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "CoreAudio/AudioHardwareBase.h"
#include "CoreAudio/PropertyAddress.h"

// Dispatch queues. The one queue there is, is the main queue: its work is
// handed to the dispatcher that the application installs (a queued call onto
// its event loop). Without a dispatcher, main-queue work runs on the server's
// notification thread.
struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;
dispatch_queue_t dispatch_get_main_queue();

using AudioHardwareMainDispatcher = std::function<void(std::function<void()>)>;
void AudioHardwareSetMainDispatcher(AudioHardwareMainDispatcher dispatcher);

namespace hal {
// The dispatcher installed now (empty when none), for the server's listener
// deliveries: it reads it once per change.
AudioHardwareMainDispatcher mainQueueDispatcher();
}  // namespace hal

// A block: a callable whose copies are one and the same block, so the copy
// kept by the caller identifies a registered listener for its removal.
template <typename Signature>
class AudioBlock;

template <typename R, typename... Args>
class AudioBlock<R(Args...)> {
 public:
  AudioBlock() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, AudioBlock> &&
                                                    std::is_invocable_r_v<R, F&, Args...>>>
  AudioBlock(F f) : fn_(std::make_shared<const std::function<R(Args...)>>(std::move(f))) {}

  R operator()(Args... args) const { return (*fn_)(std::forward<Args>(args)...); }
  explicit operator bool() const { return fn_ != nullptr && static_cast<bool>(*fn_); }
  friend bool operator==(const AudioBlock& a, const AudioBlock& b) { return a.fn_ == b.fn_; }

 private:
  std::shared_ptr<const std::function<R(Args...)>> fn_;
};

using AudioObjectPropertyListenerBlock =
    AudioBlock<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;

// Buffers are interleaved 32-bit float, one per stream; the output buffers are
// zeroed before the block runs and mixed with other clients' output after it.
using AudioDeviceIOBlock =
    AudioBlock<void(const AudioTimeStamp* inNow, const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                    AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime)>;

// Opaque: identifies an IO proc to the server, never dereferenced.
using AudioDeviceIOProcID = struct AudioDeviceIOProcToken*;

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
// String values come back as new CFStrings that the caller releases. List
// values return as many whole entries as fit in *ioDataSize.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);

// The address may use the wildcards of AudioHardwareBase.h. The same block
// may be added once per (object, address, queue); removal needs all three.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                const AudioObjectPropertyAddress* inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);

// Only a null queue is supported: the block runs on the device's IO thread.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t inDispatchQueue, AudioDeviceIOBlock inIOBlock);
// When it returns the block is not running and never runs again.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
// When it returns the block is not running; it runs again after a new start.
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
