#pragma once
// What the audio server's source files share, and nothing outside them uses:
// the server's state (its devices with their clients' IO procs, the loaded
// plug-ins, the chosen defaults, the notification thread and the listener
// registry) and the helpers one concern offers another.
//
// AudioServer.cpp: start, clock, the device list.  ServerPlugIns.cpp: loading
// the HAL folder.  ServerSystemObject.cpp: the system object.
// ServerProperties.cpp: the property router.  ListenerRegistry.cpp: listeners.
// ServerIOProcs.cpp: clients' IO procs.  ServerJobThread.cpp: timed jobs.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreAudio/AudioServer.h"
#include "CoreAudio/DeviceIOThread.h"
#include "CoreAudio/ListenerRegistry.h"
#include "CoreAudio/PropertyValue.h"
#include "CoreAudio/ServerJobThread.h"

namespace hal {

class LoadedPlugIn;
class PipeWireBackend;

struct IOProc {
  AudioDeviceIOProcID token;
  IOClient client;
};

struct DeviceEntry {
  std::shared_ptr<ServerDevice> device;
  bool hardware = false;  // hardware survives a restart
  bool readElsewhere = false;  // read by a client outside this process (a published node's readers)
  std::unique_ptr<DeviceIOThread> io;
  std::vector<std::unique_ptr<IOProc>> procs;

  // Any client's IO in this process; the running-somewhere property adds the
  // readers elsewhere.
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
  std::string defaultInputUID, defaultOutputUID;  // the hardware's own
  std::string chosenInputUID, chosenOutputUID;    // set by clients
  AudioObjectID lastDefaultInput = 0, lastDefaultOutput = 0;

  ServerJobThread notifications;
  ListenerRegistry listeners{notifications};

  // The hardware: PipeWire's devices, or the simulated ones when it is null.
  std::unique_ptr<PipeWireBackend> pipewire;
  const char* backend = "simulated";

  // The device that owns an object (the device or one of its streams).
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

// AudioServer.cpp. Chooses the hardware at start: PipeWire when a daemon
// answers, the simulated devices otherwise; $OMBRELIN_AUDIO_BACKEND set to
// "pipewire" or "simulated" forces one. Logs the choice.
void chooseHardware(AudioServer& server, AudioServer::State& s);

// ServerIOProcs.cpp. Stops a device's IO and drops its IO procs; their blocks
// never run again. The device hears of its clients leaving, as on a clean
// shutdown. Server lock held.
void retire(DeviceEntry& e);

// ServerSystemObject.cpp, with the server lock held.
// The defaults a client may choose: the input and the output device.
bool isSettableDefaultDevice(AudioObjectPropertySelector selector);
// A client's choice of one of them, by device id; the caller tells the
// listeners (noteDefaultDevices) once the lock is released.
OSStatus chooseDefaultDevice(AudioServer::State& s, AudioObjectPropertySelector selector, UInt32 size,
                             const void* data);
// The system object's value for an address: false (status 'who?') for a
// property it does not have. A bad qualifier sets status only when the data
// is wanted.
bool systemValue(AudioServer::State& s, const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                 const void* qualifier, bool wantData, PropertyValue& out, OSStatus& status);

}  // namespace hal
