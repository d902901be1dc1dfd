#pragma once
// Loading an audio-server plug-in bundle the way the system server does (its
// Info.plist, its executable, its factory, the driver interface, Initialize
// with a host) and hosting the devices it publishes.
#include <memory>
#include <string>
#include <vector>

#include "CoreAudio/ServerDevice.h"

namespace hal {

class AudioServer;
class LoadedPlugIn;

// One loaded bundle and its devices, not yet added to the server. The
// library stays loaded while any of its devices lives.
struct PlugInLoad {
  std::vector<std::shared_ptr<ServerDevice>> devices;
  std::vector<UInt32> streamCounts;  // per device
  std::shared_ptr<LoadedPlugIn> plugIn;
};

// Nullopt-like: an empty `devices` with `why` set when the bundle is skipped
// (no Info.plist, no factory for the plug-in type, a library that does not
// load, a factory or driver that fails).
PlugInLoad loadPlugInBundle(const std::string& bundlePath, AudioServer& server, std::string& why);

// After the server gave the devices their ids: maps the plug-in's own object
// ids to the server's.
void bindPlugInIDs(PlugInLoad& load);

}  // namespace hal
