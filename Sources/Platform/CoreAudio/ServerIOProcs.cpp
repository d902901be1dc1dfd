// Clients' IO procs: each is one client of its device. A device's IO thread
// runs while any of its procs is started, and the running-state listeners
// hear when that changes.
#include <algorithm>

#include "CoreAudio/AudioServerState.h"

namespace hal {

namespace {

const AudioObjectPropertyAddress kRunningChanged[] = {propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere),
                                                      propertyAddress(kAudioDevicePropertyDeviceIsRunning)};

// Returns whether the device's running state changed.
bool stopProc(DeviceEntry& e, IOProc& proc) {
  if (!proc.client.started) return false;
  proc.client.started = false;
  e.io->setClients(e.startedClients());
  e.device->stopIO(proc.client.clientID);
  if (!e.runningSomewhere()) {
    e.io->stop();
    return true;
  }
  return false;
}

// Runs `action` on one IO proc of a device with the server lock held, then
// tells listeners when the device started or stopped running.
template <typename Action>
OSStatus onProc(AudioServer& server, AudioServer::State& s, AudioObjectID device, AudioDeviceIOProcID token,
                Action action) {
  // Stays false unless the action sets it, so a refused start or a repeated stop sends no
  // notification.
  bool changed = false;
  OSStatus status;
  {
    // The lock ends with this block, before propertiesChanged runs below. The entry and proc
    // pointers are valid only inside it.
    std::lock_guard<std::mutex> l(s.lock);
    DeviceEntry* e = s.deviceEntry(device);
    if (e == nullptr) return kAudioHardwareBadDeviceError;
    IOProc* proc = e->find(token);
    if (proc == nullptr) return kAudioHardwareIllegalOperationError;
    status = action(*e, *proc, changed);
  }
  if (changed) server.propertiesChanged(device, 2, kRunningChanged);
  return status;
}

}  // namespace

// Shuts a device down before its entry is erased; restart() calls it with the server lock held.
// The IO thread stops first, so no cycle is under way while clients are taken from the device.
// Started procs get stopIO before removeClient, the others just removeClient. No listener is told
// here.
void retire(DeviceEntry& e) {
  e.io->stop();
  e.io->setClients({});
  for (auto& p : e.procs) {
    if (p->client.started) e.device->stopIO(p->client.clientID);
    e.device->removeClient(p->client.clientID);
  }
  e.procs.clear();
}

bool AudioServer::onIOThread() { return isDeviceIOThread(); }

OSStatus AudioServer::createIOProc(AudioDeviceIOProcID* out, AudioObjectID device, const AudioDeviceIOBlock& block) {
  if (out == nullptr || !block) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  DeviceEntry* e = s.deviceEntry(device);
  if (e == nullptr) return kAudioHardwareBadDeviceError;
  auto proc = std::make_unique<IOProc>();
  // The token is a counter value in pointer form, not an address, so it must not be dereferenced.
  // A client the device refuses below still uses up its token and client id.
  proc->token = reinterpret_cast<AudioDeviceIOProcID>(s.nextToken++);
  proc->client.clientID = s.nextClientID++;
  proc->client.block = block;
  OSStatus status = e->device->addClient(proc->client.clientID);
  // On refusal the proc is dropped and *out is left unwritten. On success the token is copied out
  // before the move empties proc. The new proc is not started.
  if (status != kAudioHardwareNoError) return status;
  *out = proc->token;
  e->procs.push_back(std::move(proc));
  return kAudioHardwareNoError;
}

OSStatus AudioServer::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID token) {
  return onProc(*this, *state_, device, token, [](DeviceEntry& e, IOProc& proc, bool& changed) -> OSStatus {
    changed = stopProc(e, proc);
    e.device->removeClient(proc.client.clientID);
    // Destroys the proc that `proc` refers to, so its client id has to be used before this. The
    // search finds it because onProc looked it up under the same lock.
    e.procs.erase(std::find_if(e.procs.begin(), e.procs.end(), [&](auto& p) { return p.get() == &proc; }));
    return kAudioHardwareNoError;
  });
}

OSStatus AudioServer::startIOProc(AudioObjectID device, AudioDeviceIOProcID token) {
  return onProc(*this, *state_, device, token, [](DeviceEntry& e, IOProc& proc, bool& changed) -> OSStatus {
    if (proc.client.started) return kAudioHardwareNoError;
    // The device is asked first: if it refuses, neither the flag nor the client list has changed
    // and there is nothing to undo.
    OSStatus status = e.device->startIO(proc.client.clientID);
    if (status != kAudioHardwareNoError) return status;
    // Must be read before started is set, or the first proc to start would not count as a change.
    changed = !e.runningSomewhere();
    proc.client.started = true;
    // The client list is in place before the thread starts. When the thread already runs for
    // another proc, just the list is replaced.
    e.io->setClients(e.startedClients());
    if (!e.io->running()) e.io->start();
    return kAudioHardwareNoError;
  });
}

OSStatus AudioServer::stopIOProc(AudioObjectID device, AudioDeviceIOProcID token) {
  return onProc(*this, *state_, device, token, [](DeviceEntry& e, IOProc& proc, bool& changed) -> OSStatus {
    changed = stopProc(e, proc);
    return kAudioHardwareNoError;
  });
}

}  // namespace hal
