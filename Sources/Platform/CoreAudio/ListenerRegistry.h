#pragma once
// The property listener blocks registered with the server, and their
// delivery. A change reaches every block whose address matches it, never
// inside the call that reported it: blocks on the main queue go to the
// application's dispatcher when one is installed; the others, and main-queue
// blocks while no dispatcher is installed, run on the notification thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "CoreAudio/AudioHardware.h"
#include "CoreAudio/ServerJobThread.h"

namespace hal {

class ListenerRegistry {
 public:
  explicit ListenerRegistry(ServerJobThread& notifications) : notifications_(notifications) {}

  // Adding the same block again for the same object, address and queue is a no-op.
  OSStatus add(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
               const AudioObjectPropertyListenerBlock& block);
  // The block never runs after this returns; a delivery of it already under
  // way on the notification thread finishes first (unless this is that thread).
  OSStatus remove(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
                  const AudioObjectPropertyListenerBlock& block);
  void notify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses);

 private:
  // `alive` turns false on removal so that a delivery already queued does not run.
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    dispatch_queue_t queue;
    AudioObjectPropertyListenerBlock block;
    std::shared_ptr<std::atomic<bool>> alive;

    bool is(AudioObjectID o, const AudioObjectPropertyAddress& a, dispatch_queue_t q,
            const AudioObjectPropertyListenerBlock& b) const;
  };

  ServerJobThread& notifications_;
  std::mutex lock_;
  std::vector<Listener> listeners_;
  // Held while a block runs on the notification thread, so that removing its
  // listener waits for a delivery in progress.
  std::mutex deliveryLock_;
};

}  // namespace hal
