#pragma once
// Simulated audio hardware inside the audio server: inputs that play a sample
// source, outputs that discard or record what clients play, each with the
// properties a real device has. Tests and tools configure them, change them
// while they run, and plug them in and out.
#include <functional>
#include <string>
#include <vector>

#include "CoreAudio/AudioHardwareBase.h"

namespace hal {

class AudioServer;

// What a simulated input plays (every channel gets the same signal unless a
// file has as many channels as the device).
struct SampleSource {
  enum class Kind { Silence, Tone, File, Pushed };
  Kind kind = Kind::Silence;
  double toneHz = 440.0;
  float toneLevel = 0.25f;
  std::string path;         // File: a sound file libsndfile reads (WAV)
  bool loop = true;         // File: start again at the end, else silence
  double pushSeconds = 10;  // Pushed: how much audio push() can queue ahead

  static SampleSource silence() { return {}; }
  static SampleSource tone(double hz, float level = 0.25f) {
    SampleSource s;
    s.kind = Kind::Tone;
    s.toneHz = hz;
    s.toneLevel = level;
    return s;
  }
  static SampleSource file(std::string path, bool loop = true) {
    SampleSource s;
    s.kind = Kind::File;
    s.path = std::move(path);
    s.loop = loop;
    return s;
  }
  static SampleSource pushed(double seconds = 10) {
    SampleSource s;
    s.kind = Kind::Pushed;
    s.pushSeconds = seconds;
    return s;
  }
};

// How a device answers a nominal-rate change.
enum class RateChangeBehaviour {
  Apply,   // after rateChangeDelayMs, then listeners hear of it
  Ignore,  // the set succeeds but the rate never changes
  Refuse,  // the set fails with 'nope'
};

struct SimulatedDeviceConfig {
  std::string name;
  std::string uid;
  std::string modelUID;
  std::string manufacturer = "Simulated";
  UInt32 transportType = kAudioDeviceTransportTypeBuiltIn;
  UInt32 inputChannels = 0;
  UInt32 outputChannels = 0;
  Float64 nominalRate = 48000;
  std::vector<Float64> availableRates = {44100, 48000};
  UInt32 bufferFrameSize = 512;
  // Data sources ('ssrc'), in the device's direction: none when empty.
  std::vector<UInt32> dataSources;
  UInt32 dataSource = 0;
  bool hidden = false;
  bool canBeDefault = true;
  UInt32 latency = 0;
  UInt32 safetyOffset = 0;

  SampleSource source;          // inputs
  bool record = false;          // outputs: keep what clients play
  double recordSeconds = 120;   // how much unread recording is kept

  RateChangeBehaviour rateChange = RateChangeBehaviour::Apply;
  int rateChangeDelayMs = 0;

  // Failures on demand: reads of these properties return an error status.
  bool failFormatRead = false;
  bool failNameRead = false;
  bool failUIDRead = false;
  // Starting IO on the device fails with kAudioHardwareUnspecifiedError.
  bool failStart = false;
};

namespace SimulatedDevices {

// The set used when nothing is configured: a built-in microphone, built-in
// speakers and headphones.
std::vector<SimulatedDeviceConfig> defaultSet();

// Replaces all simulated hardware (device-list listeners hear of it). The
// default input and output are given by UID; empty picks the first fitting.
void configure(const std::vector<SimulatedDeviceConfig>& devices, const std::string& defaultInputUID = "",
               const std::string& defaultOutputUID = "");

// Hot plug. add() returns the new device's id (0 when the UID is taken or
// the configuration is unusable, e.g. a file that does not open).
AudioObjectID add(const SimulatedDeviceConfig& device);
bool remove(const std::string& uid);

// Changes a device while it runs; listeners hear of every property that
// changed. The UID and whether the device has input or output stay.
bool update(const std::string& uid, const std::function<void(SimulatedDeviceConfig&)>& change);
// The configuration as it is now; false for an unknown UID.
bool current(const std::string& uid, SimulatedDeviceConfig& out);

// Pushed inputs: queues interleaved samples; returns how many frames fit.
size_t push(const std::string& uid, const float* interleaved, size_t frames);
// Recording outputs: the interleaved samples recorded since the last call.
std::vector<float> takeRecorded(const std::string& uid);

}  // namespace SimulatedDevices

// Called by the server once when it starts.
void installDefaultHardware(AudioServer& server);

}  // namespace hal
