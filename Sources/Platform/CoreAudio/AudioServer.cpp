#include "CoreAudio/AudioServer.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "CoreAudio/DeviceIOThread.h"
#include "CoreAudio/HostTime.h"
#include "CoreAudio/PlugInDevices.h"
#include "CoreAudio/PropertyValue.h"
#include "CoreAudio/SimulatedDevices.h"

namespace hal {

namespace {

// One registered listener block. `alive` turns false on removal so that a
// delivery already queued does not run.
struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  dispatch_queue_t queue;
  AudioObjectPropertyListenerBlock block;
  std::shared_ptr<std::atomic<bool>> alive;
};

struct IOProc {
  AudioDeviceIOProcID token;
  IOClient client;
};

struct DeviceEntry {
  std::shared_ptr<ServerDevice> device;
  bool hardware = false;  // simulated hardware survives a restart
  std::unique_ptr<DeviceIOThread> io;
  std::vector<std::unique_ptr<IOProc>> procs;

  bool runningSomewhere() const {
    for (const auto& p : procs)
      if (p->client.started) return true;
    return false;
  }
  std::vector<IOClient*> startedClients() const {
    std::vector<IOClient*> out;
    for (const auto& p : procs)
      if (p->client.started) out.push_back(&p->client);
    return out;
  }
  IOProc* find(AudioDeviceIOProcID token) {
    for (auto& p : procs)
      if (p->token == token) return p.get();
    return nullptr;
  }
};

}  // namespace

struct AudioServer::State {
  ServerClock clock;

  // Objects, clients and plug-ins.
  std::mutex restartLock;  // one restart at a time
  std::mutex lock;
  std::vector<DeviceEntry> devices;  // hardware first, then plug-ins in folder order
  std::vector<std::shared_ptr<LoadedPlugIn>> plugIns;
  std::vector<std::string> loadedBundles;
  AudioObjectID nextID = 2;
  UInt32 nextClientID = 1;
  uintptr_t nextToken = 1;
  std::string defaultInputUID, defaultOutputUID;        // the hardware's own
  std::string chosenInputUID, chosenOutputUID;          // set by clients
  AudioObjectID lastDefaultInput = 0, lastDefaultOutput = 0;

  // Listeners and the main-queue dispatcher.
  std::mutex listenerLock;
  std::vector<Listener> listeners;
  AudioHardwareMainDispatcher dispatcher;
  // Held while a listener block runs on the notification thread, so that
  // removing a listener waits for a delivery in progress.
  std::mutex deliveryLock;
  std::thread::id workerID;

  // The notification thread: timed jobs.
  std::mutex jobLock;
  std::condition_variable jobWake;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs;
  bool quitting = false;
  std::thread worker;

  DeviceEntry* entry(AudioObjectID id) {
    for (auto& e : devices)
      if (e.device->owns(id)) return &e;
    return nullptr;
  }
  DeviceEntry* deviceEntry(AudioObjectID id) {
    for (auto& e : devices)
      if (e.device->id() == id) return &e;
    return nullptr;
  }
};

AudioServer& AudioServer::shared() {
  static AudioServer server;
  return server;
}

std::string AudioServer::plugInFolder() {
  const char* folder = std::getenv("OMBRELIN_HAL_PLUGIN_DIR");
  return folder != nullptr && *folder != '\0' ? folder : kSystemPlugInFolder;
}

AudioServer::AudioServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  UInt64 now = mach_absolute_time();
  s.clock.realBase = now;
  s.clock.virtualBase = now;
  std::unique_lock<std::mutex> starting(s.jobLock);  // workerID is set before the worker looks at jobs
  s.worker = std::thread([&s] {
    std::unique_lock<std::mutex> l(s.jobLock);
    while (!s.quitting) {
      if (s.jobs.empty()) {
        s.jobWake.wait(l);
        continue;
      }
      auto due = s.jobs.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        s.jobWake.wait_until(l, due);
        continue;
      }
      auto job = std::move(s.jobs.begin()->second);
      s.jobs.erase(s.jobs.begin());
      l.unlock();
      job();
      l.lock();
    }
  });
  s.workerID = s.worker.get_id();
  starting.unlock();
  installDefaultHardware(*this);
  restart();
}

AudioServer::~AudioServer() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> l(s.jobLock);
    s.quitting = true;
    s.jobs.clear();
  }
  s.jobWake.notify_all();
  s.worker.join();
  std::lock_guard<std::mutex> l(s.lock);
  for (auto& e : s.devices)
    if (e.io) e.io->stop();
  s.devices.clear();
  s.plugIns.clear();
}

UInt64 AudioServer::hostTime() const { return state_->clock.now(); }

bool AudioServer::setTestClock(double scale, UInt32 extraOutputLeadFrames) {
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  for (auto& e : s.devices)
    if (e.io && e.io->running()) return false;
  if (!(scale >= 1.0)) return false;
  UInt64 virtualNow = s.clock.now();  // keep host time monotonic across the change
  s.clock.realBase = mach_absolute_time();
  s.clock.virtualBase = virtualNow;
  s.clock.scale = scale;
  s.clock.extraOutputLead = extraOutputLeadFrames;
  return true;
}

std::vector<std::string> AudioServer::loadedBundles() const {
  std::lock_guard<std::mutex> l(state_->lock);
  return state_->loadedBundles;
}

// --- objects -------------------------------------------------------------

AudioObjectID AudioServer::addDevice(std::shared_ptr<ServerDevice> device, UInt32 streamCount, bool asHardware) {
  insertDevice(device, streamCount, asHardware);
  AudioObjectPropertyAddress a = propertyAddress(kAudioHardwarePropertyDevices);
  propertiesChanged(kAudioObjectSystemObject, 1, &a);
  noteDefaultDevices();
  return device->id();
}

void AudioServer::insertDevice(const std::shared_ptr<ServerDevice>& device, UInt32 streamCount, bool asHardware) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> l(s.lock);
    device->id_ = s.nextID++;
    device->streams_.clear();
    for (UInt32 i = 0; i < streamCount; ++i) device->streams_.push_back(s.nextID++);
    DeviceEntry e;
    e.device = device;
    e.hardware = asHardware;
    e.io = std::make_unique<DeviceIOThread>(device, s.clock);
    // Hardware stays ahead of plug-in devices in the list.
    auto at = asHardware ? std::find_if(s.devices.begin(), s.devices.end(), [](const DeviceEntry& d) {
      return !d.hardware;
    }) : s.devices.end();
    s.devices.insert(at, std::move(e));
  }
}

namespace {

// Stops a device's IO and drops its IO procs; their blocks never run again.
// The device hears of its clients leaving, as on a clean shutdown.
void retire(DeviceEntry& e) {
  e.io->stop();
  e.io->setClients({});
  for (auto& p : e.procs) {
    if (p->client.started) e.device->stopIO(p->client.clientID);
    e.device->removeClient(p->client.clientID);
  }
  e.procs.clear();
}

}  // namespace

bool AudioServer::removeDevice(AudioObjectID device) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> l(s.lock);
    auto it = std::find_if(s.devices.begin(), s.devices.end(),
                           [&](const DeviceEntry& e) { return e.device->id() == device; });
    if (it == s.devices.end()) return false;
    retire(*it);
    s.devices.erase(it);
  }
  AudioObjectPropertyAddress a = propertyAddress(kAudioHardwarePropertyDevices);
  propertiesChanged(kAudioObjectSystemObject, 1, &a);
  noteDefaultDevices();
  return true;
}

bool AudioServer::withDevice(AudioObjectID device, bool restartIO, const std::function<void(ServerDevice&)>& change) {
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  DeviceEntry* e = s.deviceEntry(device);
  if (e == nullptr) return false;
  bool wasRunning = restartIO && e->io->running();
  if (wasRunning) e->io->stop();
  change(*e->device);
  if (wasRunning) e->io->start();
  return true;
}

void AudioServer::setHardwareDefaults(const std::string& inputUID, const std::string& outputUID) {
  {
    std::lock_guard<std::mutex> l(state_->lock);
    state_->defaultInputUID = inputUID;
    state_->defaultOutputUID = outputUID;
  }
  noteDefaultDevices();
}

void AudioServer::restart() {
  State& s = *state_;
  std::lock_guard<std::mutex> one(s.restartLock);
  {
    std::lock_guard<std::mutex> l(s.lock);
    for (auto& e : s.devices)
      if (!e.hardware) retire(e);
    s.devices.erase(std::remove_if(s.devices.begin(), s.devices.end(), [](const DeviceEntry& e) {
      return !e.hardware;
    }), s.devices.end());
    s.plugIns.clear();  // unloads the libraries
    s.loadedBundles.clear();
  }

  std::vector<std::string> bundles;
  std::string folder = plugInFolder();
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* d = readdir(dir)) {
      std::string name = d->d_name;
      if (name.size() > 7 && name.compare(name.size() - 7, 7, ".driver") == 0) bundles.push_back(folder + "/" + name);
    }
    closedir(dir);
  }
  std::sort(bundles.begin(), bundles.end());
  for (const std::string& path : bundles) {
    std::string why;
    PlugInLoad load = loadPlugInBundle(path, *this, why);
    if (load.devices.empty()) continue;  // skipped; the others still load
    for (size_t i = 0; i < load.devices.size(); ++i) insertDevice(load.devices[i], load.streamCounts[i], false);
    bindPlugInIDs(load);
    std::lock_guard<std::mutex> l(s.lock);
    s.plugIns.push_back(load.plugIn);
    s.loadedBundles.push_back(path);
  }
  const AudioObjectPropertyAddress a[] = {propertyAddress(kAudioHardwarePropertyDevices),
                                          propertyAddress(kAudioHardwarePropertyServiceRestarted)};
  propertiesChanged(kAudioObjectSystemObject, 2, a);
  noteDefaultDevices();
}

// --- the system object ---------------------------------------------------

namespace {

bool hasStreams(ServerDevice& d, bool input) {
  UInt32 size = 0;
  AudioObjectPropertyAddress a = propertyAddress(
      kAudioDevicePropertyStreams, input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput);
  return d.getPropertyDataSize(d.id(), a, 0, nullptr, &size) == kAudioHardwareNoError && size > 0;
}

AudioObjectID defaultDevice(AudioServer::State& s, bool input) {
  const std::string& chosen = input ? s.chosenInputUID : s.chosenOutputUID;
  const std::string& hardware = input ? s.defaultInputUID : s.defaultOutputUID;
  for (const std::string* want : {&chosen, &hardware}) {
    if (want->empty()) continue;
    for (auto& e : s.devices) {
      std::string uid;
      if (e.device->uid(uid) && uid == *want && hasStreams(*e.device, input)) return e.device->id();
    }
  }
  for (auto& e : s.devices)
    if (!e.device->isHidden() && hasStreams(*e.device, input) && e.device->canBeDefault(input)) return e.device->id();
  return kAudioObjectUnknown;
}

bool systemValue(AudioServer::State& s, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                 bool wantData, PropertyValue& out, OSStatus& status) {
  status = kAudioHardwareNoError;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: out = PropertyValue::of(UInt32(kAudioObjectClassID)); return true;
    case kAudioObjectPropertyClass: out = PropertyValue::of(UInt32(kAudioSystemObjectClassID)); return true;
    case kAudioObjectPropertyOwner: out = PropertyValue::of(UInt32(kAudioObjectUnknown)); return true;
    case kAudioObjectPropertyName: out = PropertyValue::string("Audio Server"); return true;
    case kAudioHardwarePropertyDevices:
    case kAudioObjectPropertyOwnedObjects: {
      std::vector<AudioObjectID> ids;
      bool all = a.mSelector == kAudioObjectPropertyOwnedObjects;
      for (auto& e : s.devices)
        if (all || !e.device->isHidden()) ids.push_back(e.device->id());
      out = PropertyValue::list(ids);
      return true;
    }
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      out = PropertyValue::of(defaultDevice(s, a.mSelector == kAudioHardwarePropertyDefaultInputDevice));
      return true;
    case kAudioHardwarePropertyTranslateUIDToDevice: {
      // Hidden devices are found too: a UID names a device whether listed or not.
      AudioObjectID found = kAudioObjectUnknown;
      if (wantData) {
        if (q == nullptr || qs < sizeof(CFStringRef)) {
          status = kAudioHardwareBadPropertySizeError;
          return true;
        }
        CFStringRef uid = *static_cast<const CFStringRef*>(q);
        const char* text = uid != nullptr ? CFStringGetCStringPtr(uid, kCFStringEncodingUTF8) : nullptr;
        for (auto& e : s.devices) {
          std::string u;
          if (text != nullptr && e.device->uid(u) && u == text) {
            found = e.device->id();
            break;
          }
        }
      }
      out = PropertyValue::of(found);
      return true;
    }
    case kAudioHardwarePropertyServiceRestarted: out = PropertyValue::of(UInt32(0)); return true;
    default: status = kAudioHardwareUnknownPropertyError; return false;
  }
}

}  // namespace

// Tells the listeners when adding, removing or reloading devices moved a default.
void AudioServer::noteDefaultDevices() {
  State& s = *state_;
  std::vector<AudioObjectPropertyAddress> changed;
  {
    std::lock_guard<std::mutex> l(s.lock);
    AudioObjectID in = defaultDevice(s, true), out = defaultDevice(s, false);
    if (in != s.lastDefaultInput) changed.push_back(propertyAddress(kAudioHardwarePropertyDefaultInputDevice));
    if (out != s.lastDefaultOutput) {
      changed.push_back(propertyAddress(kAudioHardwarePropertyDefaultOutputDevice));
      changed.push_back(propertyAddress(kAudioHardwarePropertyDefaultSystemOutputDevice));
    }
    s.lastDefaultInput = in;
    s.lastDefaultOutput = out;
  }
  if (!changed.empty()) propertiesChanged(kAudioObjectSystemObject, UInt32(changed.size()), changed.data());
}

// --- property calls --------------------------------------------------------

namespace {

// The properties the server keeps for every device: whether any client's IO
// runs on it, and (for simulated hardware) whether it runs at all.
bool serverDeviceValue(const DeviceEntry& e, AudioObjectID object, const AudioObjectPropertyAddress& a,
                       PropertyValue& out) {
  if (object != e.device->id()) return false;
  if (a.mSelector == kAudioDevicePropertyDeviceIsRunningSomewhere ||
      (e.hardware && a.mSelector == kAudioDevicePropertyDeviceIsRunning)) {
    out = PropertyValue::of(UInt32(e.runningSomewhere() ? 1 : 0));
    return true;
  }
  return false;
}

}  // namespace

Boolean AudioServer::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return false;
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  PropertyValue v;
  OSStatus status;
  if (object == kAudioObjectSystemObject) return systemValue(s, *address, 0, nullptr, false, v, status);
  DeviceEntry* e = s.entry(object);
  if (e == nullptr) return false;
  if (serverDeviceValue(*e, object, *address, v)) return true;
  return e->device->hasProperty(object, *address);
}

OSStatus AudioServer::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         Boolean* out) {
  if (address == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  PropertyValue v;
  OSStatus status;
  if (object == kAudioObjectSystemObject) {
    if (!systemValue(s, *address, 0, nullptr, false, v, status)) return status;
    *out = address->mSelector == kAudioHardwarePropertyDefaultInputDevice ||
           address->mSelector == kAudioHardwarePropertyDefaultOutputDevice;
    return kAudioHardwareNoError;
  }
  DeviceEntry* e = s.entry(object);
  if (e == nullptr) return kAudioHardwareBadObjectError;
  if (serverDeviceValue(*e, object, *address, v)) {
    *out = false;
    return kAudioHardwareNoError;
  }
  return e->device->isPropertySettable(object, *address, out);
}

OSStatus AudioServer::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                          UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
  if (address == nullptr || outSize == nullptr) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  PropertyValue v;
  OSStatus status;
  if (object == kAudioObjectSystemObject) {
    if (!systemValue(s, *address, qualifierSize, qualifier, false, v, status)) return status;
    *outSize = v.size();
    return kAudioHardwareNoError;
  }
  DeviceEntry* e = s.entry(object);
  if (e == nullptr) return kAudioHardwareBadObjectError;
  if (serverDeviceValue(*e, object, *address, v)) {
    *outSize = v.size();
    return kAudioHardwareNoError;
  }
  return e->device->getPropertyDataSize(object, *address, qualifierSize, qualifier, outSize);
}

OSStatus AudioServer::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* outData) {
  if (address == nullptr || ioSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  PropertyValue v;
  OSStatus status;
  if (object == kAudioObjectSystemObject) {
    if (!systemValue(s, *address, qualifierSize, qualifier, true, v, status) || status != kAudioHardwareNoError)
      return status;
    return v.copyOut(ioSize, outData);
  }
  DeviceEntry* e = s.entry(object);
  if (e == nullptr) return kAudioHardwareBadObjectError;
  if (serverDeviceValue(*e, object, *address, v)) return v.copyOut(ioSize, outData);
  return e->device->getPropertyData(object, *address, qualifierSize, qualifier, ioSize, outData);
}

OSStatus AudioServer::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data) {
  if (address == nullptr || data == nullptr) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  std::unique_lock<std::mutex> l(s.lock);
  if (object == kAudioObjectSystemObject) {
    bool input = address->mSelector == kAudioHardwarePropertyDefaultInputDevice;
    if (!input && address->mSelector != kAudioHardwarePropertyDefaultOutputDevice) {
      PropertyValue v;
      OSStatus status;
      return systemValue(s, *address, 0, nullptr, false, v, status) ? kAudioHardwareUnsupportedOperationError
                                                                     : status;
    }
    if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    DeviceEntry* e = s.deviceEntry(*static_cast<const AudioObjectID*>(data));
    std::string uid;
    if (e == nullptr || !hasStreams(*e->device, input) || !e->device->uid(uid)) return kAudioHardwareBadDeviceError;
    (input ? s.chosenInputUID : s.chosenOutputUID) = uid;
    l.unlock();
    noteDefaultDevices();
    return kAudioHardwareNoError;
  }
  DeviceEntry* e = s.entry(object);
  if (e == nullptr) return kAudioHardwareBadObjectError;
  PropertyValue v;
  if (serverDeviceValue(*e, object, *address, v)) return kAudioHardwareUnsupportedOperationError;
  return e->device->setPropertyData(object, *address, qualifierSize, qualifier, size, data);
}

// --- listeners -------------------------------------------------------------

OSStatus AudioServer::addListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                  dispatch_queue_t queue, const AudioObjectPropertyListenerBlock& block) {
  if (address == nullptr || !block) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> l(s.lock);
    if (object != kAudioObjectSystemObject && s.entry(object) == nullptr) return kAudioHardwareBadObjectError;
  }
  std::lock_guard<std::mutex> l(s.listenerLock);
  for (const Listener& r : s.listeners)
    if (r.object == object && std::memcmp(&r.address, address, sizeof(*address)) == 0 && r.queue == queue &&
        r.block == block)
      return kAudioHardwareNoError;
  s.listeners.push_back({object, *address, queue, block, std::make_shared<std::atomic<bool>>(true)});
  return kAudioHardwareNoError;
}

OSStatus AudioServer::removeListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     dispatch_queue_t queue, const AudioObjectPropertyListenerBlock& block) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> l(s.listenerLock);
    auto it = std::find_if(s.listeners.begin(), s.listeners.end(), [&](const Listener& r) {
      return r.object == object && std::memcmp(&r.address, address, sizeof(*address)) == 0 && r.queue == queue &&
             r.block == block;
    });
    if (it == s.listeners.end()) return kAudioHardwareIllegalOperationError;
    it->alive->store(false);
    s.listeners.erase(it);
  }
  // A delivery already under way on the notification thread finishes first.
  if (std::this_thread::get_id() != s.workerID) std::lock_guard<std::mutex> wait(s.deliveryLock);
  return kAudioHardwareNoError;
}

void AudioServer::setMainDispatcher(AudioHardwareMainDispatcher dispatcher) {
  std::lock_guard<std::mutex> l(state_->listenerLock);
  state_->dispatcher = std::move(dispatcher);
}

void AudioServer::propertiesChanged(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
  State& s = *state_;
  std::vector<std::function<void()>> toMain, toWorker;
  AudioHardwareMainDispatcher dispatcher;
  {
    std::lock_guard<std::mutex> l(s.listenerLock);
    dispatcher = s.dispatcher;
    for (const Listener& r : s.listeners) {
      if (r.object != object) continue;
      std::vector<AudioObjectPropertyAddress> matched;
      for (UInt32 i = 0; i < count; ++i)
        if (addressesMatch(r.address, addresses[i])) matched.push_back(addresses[i]);
      if (matched.empty()) continue;
      if (r.queue == dispatch_get_main_queue() && dispatcher) {
        toMain.push_back([block = r.block, alive = r.alive, matched = std::move(matched)] {
          if (alive->load()) block(UInt32(matched.size()), matched.data());
        });
      } else {
        toWorker.push_back([&s, block = r.block, alive = r.alive, matched = std::move(matched)] {
          std::lock_guard<std::mutex> delivering(s.deliveryLock);
          if (alive->load()) block(UInt32(matched.size()), matched.data());
        });
      }
    }
  }
  for (auto& d : toMain) dispatcher(std::move(d));
  for (auto& d : toWorker) schedule(0, std::move(d));
}

void AudioServer::rateChanged(AudioObjectID device, const std::vector<AudioObjectID>& streams) {
  AudioObjectPropertyAddress rate = propertyAddress(kAudioDevicePropertyNominalSampleRate);
  propertiesChanged(device, 1, &rate);
  const AudioObjectPropertyAddress formats[] = {propertyAddress(kAudioStreamPropertyVirtualFormat),
                                                propertyAddress(kAudioStreamPropertyPhysicalFormat)};
  for (AudioObjectID stream : streams) propertiesChanged(stream, 2, formats);
}

void AudioServer::schedule(int delayMs, std::function<void()> job) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> l(s.jobLock);
    if (s.quitting) return;
    s.jobs.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, delayMs)),
                   std::move(job));
  }
  s.jobWake.notify_all();
}

void AudioServer::requestConfigurationChange(AudioObjectID device, std::function<void(ServerDevice&)> perform) {
  schedule(0, [this, device, perform = std::move(perform)] { withDevice(device, true, perform); });
}

// --- IO procs --------------------------------------------------------------

bool AudioServer::onIOThread() { return isDeviceIOThread(); }

OSStatus AudioServer::createIOProc(AudioDeviceIOProcID* out, AudioObjectID device, const AudioDeviceIOBlock& block) {
  if (out == nullptr || !block) return kAudioHardwareIllegalOperationError;
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  DeviceEntry* e = s.deviceEntry(device);
  if (e == nullptr) return kAudioHardwareBadDeviceError;
  auto proc = std::make_unique<IOProc>();
  proc->token = reinterpret_cast<AudioDeviceIOProcID>(s.nextToken++);
  proc->client.clientID = s.nextClientID++;
  proc->client.block = block;
  OSStatus status = e->device->addClient(proc->client.clientID);
  if (status != kAudioHardwareNoError) return status;
  *out = proc->token;
  e->procs.push_back(std::move(proc));
  return kAudioHardwareNoError;
}

namespace {

const AudioObjectPropertyAddress kRunningChanged[] = {
    {kAudioDevicePropertyDeviceIsRunningSomewhere, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}};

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

}  // namespace

namespace {

// Runs `action` on one IO proc of a device with the server lock held, then
// tells listeners when the device started or stopped running.
template <typename Action>
OSStatus onProc(AudioServer& server, AudioServer::State& s, AudioObjectID device, AudioDeviceIOProcID token,
                Action action) {
  bool changed = false;
  OSStatus status;
  {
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

OSStatus AudioServer::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID token) {
  return onProc(*this, *state_, device, token, [](DeviceEntry& e, IOProc& proc, bool& changed) -> OSStatus {
    changed = stopProc(e, proc);
    e.device->removeClient(proc.client.clientID);
    e.procs.erase(std::find_if(e.procs.begin(), e.procs.end(), [&](auto& p) { return p.get() == &proc; }));
    return kAudioHardwareNoError;
  });
}

OSStatus AudioServer::startIOProc(AudioObjectID device, AudioDeviceIOProcID token) {
  return onProc(*this, *state_, device, token, [](DeviceEntry& e, IOProc& proc, bool& changed) -> OSStatus {
    if (proc.client.started) return kAudioHardwareNoError;
    OSStatus status = e.device->startIO(proc.client.clientID);
    if (status != kAudioHardwareNoError) return status;
    changed = !e.runningSomewhere();
    proc.client.started = true;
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

// The main queue, as the HAL client calls know it: an identity only.
struct dispatch_queue_s {};
dispatch_queue_t dispatch_get_main_queue() {
  static dispatch_queue_s queue;
  return &queue;
}
