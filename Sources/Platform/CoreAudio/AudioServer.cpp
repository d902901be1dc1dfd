// The server's start and end, its clock and its list of devices. The other
// concerns have their own files (see AudioServerState.h).
#include "CoreAudio/AudioServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreAudio/AudioServerState.h"
#include "CoreAudio/HostTime.h"
#include "CoreAudio/PipeWireBackend.h"
#include "CoreAudio/PlugInDevices.h"
#include "CoreAudio/SimulatedDevices.h"

namespace hal {

// The first caller builds the server, and threads arriving meanwhile wait for that one
// construction. Code reached from the constructor must use the reference it is handed, since
// calling shared() again before construction ends is undefined.
AudioServer& AudioServer::shared() {
  static AudioServer server;
  return server;
}

AudioServer::AudioServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  UInt64 now = mach_absolute_time();
  s.clock.realBase = now;
  s.clock.virtualBase = now;
  chooseHardware(*this, s);
  restart();
}

void chooseHardware(AudioServer& server, AudioServer::State& s) {
  const char* forced = std::getenv("OMBRELIN_AUDIO_BACKEND");
  const bool forcePipeWire = forced != nullptr && std::strcmp(forced, "pipewire") == 0;
  const bool forceSimulated = forced != nullptr && std::strcmp(forced, "simulated") == 0;
  if (forced != nullptr && *forced != '\0' && !forcePipeWire && !forceSimulated)
    std::fprintf(stderr, "Audio server: OMBRELIN_AUDIO_BACKEND=%s is neither pipewire nor simulated; ignored.\n",
                 forced);
  // An unset, empty or unknown setting falls through to the probe. Forcing PipeWire skips it, so
  // the backend is built even when no daemon would answer.
  if (forcePipeWire || (!forceSimulated && PipeWireBackend::daemonAnswers())) {
    std::fprintf(stderr, "Audio server: using PipeWire devices%s.\n", forcePipeWire ? " (forced)" : "");
    s.backend = "pipewire";
    setRealtimeIOThreads(true);
    s.pipewire = std::make_unique<PipeWireBackend>(server);
    return;
  }
  std::fprintf(stderr, "Audio server: using simulated devices (%s).\n",
               forceSimulated ? "forced" : "no PipeWire daemon answers");
  installDefaultHardware(server);
}

const char* AudioServer::backendName() const { return state_->backend; }

void AudioServer::setReadElsewhere(AudioObjectID device, bool reading) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> l(s.lock);
    DeviceEntry* e = s.deviceEntry(device);
    // An unknown id or an unchanged value leaves before the notification, so listeners hear only
    // of real changes.
    if (e == nullptr || e->readElsewhere == reading) return;
    e->readElsewhere = reading;
  }
  const AudioObjectPropertyAddress a = propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere);
  propertiesChanged(device, 1, &a);
}

AudioServer::~AudioServer() {
  State& s = *state_;
  // The order matters: scheduled jobs can reach devices, so their thread stops first, and IO ends
  // before the lists are emptied. Devices go before the plug-ins that may have supplied them.
  s.notifications.stop();
  if (s.pipewire) s.pipewire->withdraw();
  {
    std::lock_guard<std::mutex> l(s.lock);
    for (auto& e : s.devices)
      if (e.io) e.io->stop();
    s.devices.clear();
    s.plugIns.clear();
  }
  s.pipewire.reset();
}

UInt64 AudioServer::hostTime() const { return state_->clock.now(); }

bool AudioServer::setTestClock(double scale, UInt32 extraOutputLeadFrames) {
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  for (auto& e : s.devices)
    if (e.io && e.io->running()) return false;
  // Written as a negation so that NaN is refused along with scales below 1.
  if (!(scale >= 1.0)) return false;
  UInt64 virtualNow = s.clock.now();  // keep host time monotonic across the change
  // The two bases tie the present real moment to the present virtual one. With virtual time at
  // 5,000,000,000 ns and a scale of 10, the server reads 5,010,000,000 ns after 1 ms of real time.
  s.clock.realBase = mach_absolute_time();
  s.clock.virtualBase = virtualNow;
  s.clock.scale = scale;
  s.clock.extraOutputLead = extraOutputLeadFrames;
  s.clock.stepped = false;
  return true;
}

bool AudioServer::setSteppedTestClock() {
  constexpr UInt64 kDayNs = 86'400'000'000'000;
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  for (auto& e : s.devices)
    if (e.io && e.io->running()) return false;
  // Taking the larger value keeps a repeated call from turning time back: a clock already moved 25
  // hours ahead stays there instead of dropping to 24.
  s.clock.steppedNow = std::max(s.clock.now(), mach_absolute_time() + kDayNs);
  s.clock.extraOutputLead = 0;
  s.clock.stepped = true;
  return true;
}

bool AudioServer::advanceTestClock(UInt64 nanoseconds) {
  State& s = *state_;
  // Held throughout, so no IO thread starts or stops while the clock moves.
  std::lock_guard<std::mutex> l(s.lock);
  if (!s.clock.stepped) return false;
  const UInt64 target = s.clock.steppedNow + nanoseconds;
  // Each turn waits for the work due at the present time, then jumps to the earliest wake-up,
  // capped at the target. One device due every 10 ns, moved by 25 from 1000, gives stops at 1010,
  // 1020 and 1025. Advancing by 0 only waits.
  for (;;) {
    const UInt64 now = s.clock.steppedNow.load();
    for (;;) {
      // Read before the threads are checked: if one settles between the check and the wait, the
      // counter no longer equals seen and the wait returns at once instead of missing the wake-up.
      const uint32_t seen = s.clock.settled.load(std::memory_order_acquire);
      const bool all = std::all_of(s.devices.begin(), s.devices.end(),
                                   [&](const DeviceEntry& e) { return !e.io || e.io->settledAt(now); });
      if (all) break;
      s.clock.settled.wait(seen, std::memory_order_acquire);
    }
    if (now >= target) return true;
    UInt64 next = target;
    for (const auto& e : s.devices)
      if (e.io) next = std::min(next, e.io->sleepsUntil());
    // The time is stored before the step counter rises, so a thread that sees the new count with
    // an acquiring load also sees the new time.
    s.clock.steppedNow.store(next, std::memory_order_release);
    s.clock.step.fetch_add(1, std::memory_order_release);
    s.clock.step.notify_all();
  }
}

AudioObjectID AudioServer::addDevice(std::shared_ptr<ServerDevice> device, UInt32 streamCount, bool asHardware) {
  insertDevice(device, streamCount, asHardware);
  AudioObjectPropertyAddress a = propertyAddress(kAudioHardwarePropertyDevices);
  propertiesChanged(kAudioObjectSystemObject, 1, &a);
  noteDefaultDevices();
  return device->id();
}

void AudioServer::insertDevice(const std::shared_ptr<ServerDevice>& device, UInt32 streamCount, bool asHardware) {
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.lock);
  // Devices and streams share one sequence starting at 2: a first device with two streams gets 2,
  // and its streams 3 and 4.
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
  // Inserting can move entries, so a DeviceEntry pointer must not be kept past the lock. Adding
  // hardware H2 to H1, P1 gives H1, H2, P1.
  s.devices.insert(at, std::move(e));
}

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

// The callback runs under a non-recursive mutex, so it must not call server methods that take the
// lock, such as removeDevice(). True means only that the device was found, and IO restarts only if
// it was running before.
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

}  // namespace hal
