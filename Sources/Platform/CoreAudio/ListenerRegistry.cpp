/*
 * Keeps property listeners and calls those whose address matches a change, either through the main
 * queue's dispatcher or on a notification thread. notify gathers its deliveries under the list
 * lock and hands them on only after releasing it. Each listener shares an alive flag with its
 * pending deliveries, so a removal also silences calls already queued. A second lock is held
 * around worker deliveries, which lets remove wait for one in progress. The AudioServer calls
 * check their arguments and then pass through here.
 */
#include "CoreAudio/ListenerRegistry.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "CoreAudio/AudioServerState.h"
#include "CoreAudio/PropertyValue.h"

namespace hal {

bool ListenerRegistry::Listener::is(AudioObjectID o, const AudioObjectPropertyAddress& a, dispatch_queue_t q,
                                    const AudioObjectPropertyListenerBlock& b) const {
  return object == o && std::memcmp(&address, &a, sizeof(a)) == 0 && queue == q && block == b;
}

OSStatus ListenerRegistry::add(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
                               const AudioObjectPropertyListenerBlock& block) {
  std::lock_guard<std::mutex> l(lock_);
  // Adding the same listener twice succeeds without a second entry, so one remove undoes both.
  for (const Listener& r : listeners_)
    if (r.is(object, address, queue, block)) return kAudioHardwareNoError;
  listeners_.push_back({object, address, queue, block, std::make_shared<std::atomic<bool>>(true)});
  return kAudioHardwareNoError;
}

OSStatus ListenerRegistry::remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  dispatch_queue_t queue, const AudioObjectPropertyListenerBlock& block) {
  {
    std::lock_guard<std::mutex> l(lock_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(),
                           [&](const Listener& r) { return r.is(object, address, queue, block); });
    if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
    // Pending deliveries hold their own copy of the block; this shared flag is what stops them
    // after the entry is gone.
    it->alive->store(false);
    listeners_.erase(it);
  }
  // Taken and dropped at once, just to let a running worker delivery finish. A block that removes
  // a listener from the notification thread already runs under this lock and would deadlock on it.
  // lock_ is free by now, since the delivery being waited for may need it.
  if (!notifications_.onThisThread()) std::lock_guard<std::mutex> wait(deliveryLock_);
  return kAudioHardwareNoError;
}

void ListenerRegistry::notify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
  // One dispatcher for the whole change, so its deliveries take one path.
  const AudioHardwareMainDispatcher mainQueue = mainQueueDispatcher();
  std::vector<std::function<void()>> toMain, toWorker;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (const Listener& r : listeners_) {
      if (r.object != object) continue;
      std::vector<AudioObjectPropertyAddress> matched;
      // One call per listener: if two of three changed addresses match, its block runs once with
      // count 2.
      for (UInt32 i = 0; i < count; ++i)
        if (addressesMatch(r.address, addresses[i])) matched.push_back(addresses[i]);
      if (matched.empty()) continue;
      auto deliver = [block = r.block, alive = r.alive, matched = std::move(matched)] {
        if (alive->load()) block(UInt32(matched.size()), matched.data());
      };
      // Without a main dispatcher, main-queue listeners go to the worker too.
      if (r.queue == dispatch_get_main_queue() && mainQueue) {
        toMain.push_back(std::move(deliver));
      } else {
        toWorker.push_back(std::move(deliver));
      }
    }
  }
  for (auto& d : toMain) mainQueue(std::move(d));
  for (auto& d : toWorker)
    notifications_.schedule(0, [this, deliver = std::move(d)] {
      std::lock_guard<std::mutex> delivering(deliveryLock_);
      deliver();
    });
}

// --- the server's listener calls -------------------------------------------

OSStatus AudioServer::addListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                  dispatch_queue_t queue, const AudioObjectPropertyListenerBlock& block) {
  if (address == nullptr || !block) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> l(s.lock);
    // The system object is accepted without a lookup.
    if (object != kAudioObjectSystemObject && s.entry(object) == nullptr) return kAudioHardwareBadObjectError;
  }
  return s.listeners.add(object, *address, queue, block);
}

OSStatus AudioServer::removeListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     dispatch_queue_t queue, const AudioObjectPropertyListenerBlock& block) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return state_->listeners.remove(object, *address, queue, block);
}

void AudioServer::propertiesChanged(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
  state_->listeners.notify(object, count, addresses);
}

void AudioServer::rateChanged(AudioObjectID device, const std::vector<AudioObjectID>& streams) {
  AudioObjectPropertyAddress rate = propertyAddress(kAudioDevicePropertyNominalSampleRate);
  propertiesChanged(device, 1, &rate);
  const AudioObjectPropertyAddress formats[] = {propertyAddress(kAudioStreamPropertyVirtualFormat),
                                                propertyAddress(kAudioStreamPropertyPhysicalFormat)};
  // Both formats go in one notify, so a listener matching both hears one call per stream.
  for (AudioObjectID stream : streams) propertiesChanged(stream, 2, formats);
}

}  // namespace hal
