#pragma once
// The audio server, running inside this process: the system object, the
// simulated hardware devices and the devices of every plug-in bundle found in
// the HAL plug-in folder, the clients' IO procs, and one IO thread per running
// device, clocked on CLOCK_MONOTONIC at the device's rate and buffer size.
//
// The HAL client calls (AudioHardware.h) and the simulated hardware
// (SimulatedDevices.h) are its callers; applications use those, not this.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreAudio/AudioHardware.h"
#include "CoreAudio/IOCounters.h"
#include "CoreAudio/ServerDevice.h"

namespace hal {

class AudioServer {
 public:
  // The process's server; started on first use.
  static AudioServer& shared();

  // Where plug-in bundles are looked for: $OMBRELIN_HAL_PLUGIN_DIR, else the
  // system folder. Read at every start and restart.
  static std::string plugInFolder();
  static constexpr const char* kSystemPlugInFolder = "/usr/local/lib/ombrelin/HAL";

  // Unloads every plug-in (their devices vanish, with their clients' IO procs)
  // and loads the folder again; plug-in devices come back with new ids.
  void restart();
  // Bundles whose driver was loaded and initialised, by path.
  std::vector<std::string> loadedBundles() const;

  // Test clock: the server's host time runs `scale` times faster than
  // CLOCK_MONOTONIC, so a minute of audio can pass in seconds. Frames added to
  // every output lead (beyond a buffer and the safety offset) let clients on
  // separate devices tolerate scheduling delays. Both only while no IO runs;
  // false otherwise.
  bool setTestClock(double scale, UInt32 extraOutputLeadFrames);
  // Stepped test clock: host time stands still until advanceTestClock()
  // moves it, so what the devices' IO does no longer depends on how the
  // machine schedules their threads. It starts a day ahead of CLOCK_MONOTONIC
  // (plug-ins stamp their clocks with the system's host time, which must stay
  // behind it). Only while no IO runs; setTestClock() leaves it.
  bool setSteppedTestClock();
  // Moves the stepped clock on by `nanoseconds`, from one due cycle to the
  // next: returns once every running IO thread has run each of its cycles
  // due by then. External drivers' IO is not stepped. False when the clock
  // is not stepped.
  bool advanceTestClock(UInt64 nanoseconds);
  // The hardware in use: "pipewire" or "simulated".
  const char* backendName() const;

  // Host time as the server sees it (nanoseconds).
  UInt64 hostTime() const;
  // What the IO threads and the published nodes' feeds have counted so far
  // (IOCounters.h); any thread.
  IOCounterValues ioCounters() const { return hal::ioCounters().values(); }

  // --- for the HAL client calls ---
  Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address, Boolean* out);
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                               UInt32 qualifierSize, const void* qualifier, UInt32* outSize);
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                           const void* qualifier, UInt32* ioSize, void* outData);
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                           const void* qualifier, UInt32 size, const void* data);
  OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress* address, dispatch_queue_t queue,
                       const AudioObjectPropertyListenerBlock& block);
  OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress* address, dispatch_queue_t queue,
                          const AudioObjectPropertyListenerBlock& block);
  OSStatus createIOProc(AudioDeviceIOProcID* out, AudioObjectID device, const AudioDeviceIOBlock& block);
  OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
  OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
  OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
  // True on any device's IO thread.
  static bool onIOThread();

  // --- for devices and the simulated hardware ---
  // Hot add and removal; both tell the device-list listeners. Removal stops
  // the device's IO and invalidates its IO procs.
  AudioObjectID addDevice(std::shared_ptr<ServerDevice> device, UInt32 streamCount, bool asHardware);
  bool removeDevice(AudioObjectID device);
  // Runs `change` with the server lock held, stopping the device's IO thread
  // around it when restartIO is set (rate, channel or source changes).
  bool withDevice(AudioObjectID device, bool restartIO, const std::function<void(ServerDevice&)>& change);
  // The hardware's default devices (by UID; empty picks the first fitting).
  void setHardwareDefaults(const std::string& inputUID, const std::string& outputUID);
  // Whether clients outside this process read the device (the readers of its
  // published node); the running-somewhere listeners hear of a change.
  void setReadElsewhere(AudioObjectID device, bool reading);
  // Tells the listeners; never runs a block inside this call.
  void propertiesChanged(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses);
  // Tells the listeners that a device's nominal rate changed, and with it the
  // formats of its streams.
  void rateChanged(AudioObjectID device, const std::vector<AudioObjectID>& streams);
  // Runs job on the server's notification thread after delayMs (no lock held).
  void schedule(int delayMs, std::function<void()> job);
  // Asks for a device configuration change, performed later on the
  // notification thread with the device's IO stopped around it.
  void requestConfigurationChange(AudioObjectID device, std::function<void(ServerDevice&)> perform);

  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  struct State;

 private:
  AudioServer();
  void insertDevice(const std::shared_ptr<ServerDevice>& device, UInt32 streamCount, bool asHardware);
  void noteDefaultDevices();
  std::unique_ptr<State> state_;
};

}  // namespace hal
