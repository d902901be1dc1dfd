#pragma once
// The private PipeWire session as the chain's tests and benchmarks set it up:
// a virtual microphone for the chain to capture, what plays into it (the test
// speech at 48 kHz, once or in a loop), and recorders of "Ombrelin
// Microphone" that read it the way a call application does. Benchmarks that
// watch every buffer connect mono streams of their own (monoStream).
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "PipeWireSession.h"

struct pw_core;
struct pw_stream;
struct pw_stream_events;
struct spa_hook;

namespace pipewire_session {

inline constexpr int kChainRate = 48000;

class ChainSession : public Session {
 public:
  explicit ChainSession(std::string microphone = "test_microphone", std::string description = "Test Microphone")
      : microphone_(std::move(microphone)), description_(std::move(description)) {}

  // The session and its microphone (with `speaking`, the test speech playing
  // into it in a loop); false (with why()) when any of it fails.
  bool start(bool speaking = false);
  // The microphone's node name, which is also the device's UID.
  const std::string& microphone() const { return microphone_; }
  // The microphone again after stopMicrophone() (as a new node of the same
  // name); with `speaking`, the test speech plays into it in a loop.
  bool startMicrophone(bool speaking = false);
  // The player alone, then the microphone too.
  void stopPlayer();
  void stopMicrophone();

  // A file of this name in the session's folder.
  std::string file(const std::string& name) const { return folder() + "/" + name; }
  // The test speech converted to the chain's rate, made once; empty when sox
  // fails.
  const std::string& speech();
  // Plays `wav` into the microphone once, in the background.
  pid_t play(const std::string& wav);
  // A recorder writing `wav` (mono, at the chain's rate) from "Ombrelin
  // Microphone", or from the node `target`.
  pid_t record(const std::string& wav, const std::string& target = {});

 private:
  std::string microphone_, description_, speech_;
  pid_t microphonePid_ = 0, playerPid_ = 0;
};

// A WAV file's first channel (its rate in `rate`); empty when it can't be read.
std::vector<float> readMono(const std::string& path, double* rate = nullptr);
float peakOf(const std::vector<float>& samples);

// An in-process mono float stream at the chain's rate on `core`, playing into
// or capturing from the node `target` in quanta of kLatency, with `events`
// called on `data`; for the caller to lock the core's loop around.
pw_stream* connectMonoStream(pw_core* core, const char* name, const char* target, bool capture, void* data,
                             spa_hook& hook, const pw_stream_events& events);
template <typename Data>
pw_stream* monoStream(pw_core* core, const char* name, const char* target, bool capture, Data& data, spa_hook& hook,
                      const pw_stream_events& events) {
  return connectMonoStream(core, name, target, capture, &data, hook, events);
}

}  // namespace pipewire_session
