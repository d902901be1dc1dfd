#pragma once
// PipeWire's audio source and sink nodes as devices of the audio server: how
// a node's properties (and those of the card it belongs to) read as a device
// configuration, and the device itself, whose IO runs from a pw_stream's
// process callback on PipeWire's real-time data thread.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "CoreAudio/ServerDevice.h"
#include "CoreAudio/PropertyValue.h"
#include "CoreAudio/SimulatedDevices.h"

struct pw_thread_loop;
struct pw_core;

namespace hal {

class AudioServer;

using PipeWireProps = std::map<std::string, std::string>;

// The graph-wide settings a node's rate and buffer size follow.
struct PipeWireGraph {
  Float64 rate = 48000;
  Float64 forcedRate = 0;
  std::vector<Float64> allowedRates = {48000};
  UInt32 quantum = 1024;
};

// What a route of a card says about the node playing through it (its name,
// e.g. "analog-output-headphones").
struct PipeWireRoute {
  std::string name;
};

namespace PipeWireDevices {

// Nodes of these media classes become devices.
bool isDeviceClass(const std::string& mediaClass);

// The device a node reads as: UID = node.name; name = node.description, else
// node.nick, else node.name; transport from the card's API, bus and form
// factor; rate from the node's own audio.rate when sensible, else the graph's;
// data source headphones or speakers from the card's form factor or the
// node's active route. False for a node that is no audio device or has no
// name.
bool describe(const PipeWireProps& node, const PipeWireProps& card, const PipeWireRoute* route,
              const PipeWireGraph& graph, SimulatedDeviceConfig& out);

}  // namespace PipeWireDevices

// The connection a device opens its stream on; null core while disconnected.
struct PipeWireConnection {
  pw_thread_loop* loop = nullptr;
  pw_core* core = nullptr;
};

class PipeWireDevice final : public ServerDevice, public ExternalIODriver {
 public:
  PipeWireDevice(AudioServer& server, const PipeWireConnection& connection, SimulatedDeviceConfig config);
  ~PipeWireDevice() override;

  SimulatedDeviceConfig config;  // under the server lock
  bool hasInput() const { return config.inputChannels > 0; }
  UInt32 streamCount() const { return 1; }

  Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& a) override;
  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& a, Boolean* out) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32, const void*,
                               UInt32* out) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32, const void*,
                           UInt32* ioSize, void* out) override;
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32, const void*,
                           UInt32 size, const void* data) override;

  bool uid(std::string& out) override;
  bool isHidden() override { return false; }
  bool canBeDefault(bool input) override { return input == hasInput(); }
  IOShape ioShape() override;
  ExternalIODriver* externalIO() override { return this; }

  OSStatus addClient(UInt32) override { return kAudioHardwareNoError; }
  void removeClient(UInt32) override {}
  OSStatus startIO(UInt32) override { return kAudioHardwareNoError; }
  void stopIO(UInt32) override {}
  bool clock(Float64&, UInt64&, UInt64&) override { return false; }
  void readInput(const IOCycle&, float*) override {}
  void writeOutput(const IOCycle&, const float*) override {}

  // ExternalIODriver, with the server lock held.
  bool start(DeviceIOThread& cycles) override;
  void stop() override;

  void setBufferFrames(UInt32 frames) { bufferFrames_.store(frames); }

  // Told on the loop thread when the daemon or the session manager ends the
  // device's stream (its node went, even for a moment, or the stream
  // failed): the stream never comes back by itself. Set before the device is
  // added to the server.
  std::function<void()> streamLost;

  struct Stream;

 private:
  bool value(AudioObjectID object, const AudioObjectPropertyAddress& a, PropertyValue& out, OSStatus& status);

  AudioServer& server_;
  const PipeWireConnection& connection_;
  IOShape shape_;  // of the stream being opened; set by ioShape()
  std::unique_ptr<Stream> stream_;
};

}  // namespace hal
