// Plug-in loading: every *.driver bundle of the HAL plug-in folder, in name
// order, loaded at start and again at each restart.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "CoreAudio/AudioServerState.h"
#include "CoreAudio/PipeWireBackend.h"
#include "CoreAudio/PlugInDevices.h"

namespace hal {

namespace {

// Returns full paths, sorted because readdir gives no fixed order. A folder that cannot be opened
// gives an empty list, so the server simply has no plug-ins.
std::vector<std::string> driverBundlesIn(const std::string& folder) {
  std::vector<std::string> bundles;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* d = readdir(dir)) {
      std::string name = d->d_name;
      // The suffix has 7 characters and the name must be longer: "Echo.driver" (11) is compared
      // from position 4, while a bare ".driver" is left out.
      if (name.size() > 7 && name.compare(name.size() - 7, 7, ".driver") == 0) bundles.push_back(folder + "/" + name);
    }
    closedir(dir);
  }
  std::sort(bundles.begin(), bundles.end());
  return bundles;
}

}  // namespace

// A variable that is set but empty counts as not set and gives the system folder.
std::string AudioServer::plugInFolder() {
  const char* folder = std::getenv("OMBRELIN_HAL_PLUGIN_DIR");
  return folder != nullptr && *folder != '\0' ? folder : kSystemPlugInFolder;
}

std::vector<std::string> AudioServer::loadedBundles() const {
  std::lock_guard<std::mutex> l(state_->lock);
  return state_->loadedBundles;
}

// Replaces the plug-in devices and leaves the hardware ones in place. restartLock keeps two
// restarts from mixing; the server lock is taken only for short stretches, and not while a bundle
// loads, since loading is handed this server.
void AudioServer::restart() {
  State& s = *state_;
  std::lock_guard<std::mutex> one(s.restartLock);
  // Published nodes read the plug-ins' devices: they go before the libraries.
  if (s.pipewire) s.pipewire->withdraw();
  {
    std::lock_guard<std::mutex> l(s.lock);
    for (auto& e : s.devices)
      if (!e.hardware) retire(e);
    // The entries go before plugIns is cleared, so the server lets go of the devices while the
    // code behind them is still loaded.
    s.devices.erase(std::remove_if(s.devices.begin(), s.devices.end(), [](const DeviceEntry& e) {
      return !e.hardware;
    }), s.devices.end());
    s.plugIns.clear();  // unloads the libraries
    s.loadedBundles.clear();
  }

  std::vector<std::shared_ptr<ServerDevice>> plugInDevices;
  for (const std::string& path : driverBundlesIn(plugInFolder())) {
    std::string why;
    PlugInLoad load = loadPlugInBundle(path, *this, why);
    if (load.devices.empty()) continue;  // skipped; the others still load
    // The devices are inserted before bindPlugInIDs, which gets the same load once the server has
    // taken them in.
    for (size_t i = 0; i < load.devices.size(); ++i) insertDevice(load.devices[i], load.streamCounts[i], false);
    bindPlugInIDs(load);
    plugInDevices.insert(plugInDevices.end(), load.devices.begin(), load.devices.end());
    std::lock_guard<std::mutex> l(s.lock);
    s.plugIns.push_back(load.plugIn);
    s.loadedBundles.push_back(path);
  }
  if (s.pipewire) s.pipewire->publish(plugInDevices);
  // Sent after the new devices are in and the server lock is free. noteDefaultDevices takes that
  // lock itself.
  const AudioObjectPropertyAddress a[] = {propertyAddress(kAudioHardwarePropertyDevices),
                                          propertyAddress(kAudioHardwarePropertyServiceRestarted)};
  propertiesChanged(kAudioObjectSystemObject, 2, a);
  noteDefaultDevices();
}

}  // namespace hal
