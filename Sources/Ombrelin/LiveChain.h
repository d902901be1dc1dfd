#pragma once
// One run of the live chain: the voice engine's state and the device IO
// callbacks that feed it from the microphone and play it into the main output
// (the Feed device or a custom output) and an optional hear-yourself output.
// The chain owns both; destroying it stops the callbacks, input first, and
// only then frees the engine, so no IO thread ever sees a freed state.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "AudioHardware.h"
#include "CoreAudio/AudioHardware.h"
#include "scrambler.h"

// The platform and engine calls the live chain makes, in one place so that
// tests can make any step fail or record the order of the calls. system() is
// the real thing; withSystemDefaults() fills every unset member with it.
struct ChainCalls {
  std::function<void(AudioObjectID device, bool input)> checkFloat32;  // throws AudioHardwareError
  std::function<Float64(AudioObjectID device)> nominalSampleRate;      // 0 when unreadable
  std::function<ScramblerState*(double rate)> createEngine;
  std::function<void(ScramblerState*, unsigned index, unsigned ringFrames, double rate)> enableOutput;
  std::function<OSStatus(AudioDeviceIOProcID*, AudioObjectID, AudioDeviceIOBlock)> createIOProc;
  std::function<OSStatus(AudioObjectID, AudioDeviceIOProcID)> startDevice;
  std::function<OSStatus(AudioObjectID, AudioDeviceIOProcID)> stopDevice;
  std::function<OSStatus(AudioObjectID, AudioDeviceIOProcID)> destroyIOProc;
  std::function<void(ScramblerState*)> fadeOut;
  // The monotonic clock automatic mode measures idle time with (milliseconds).
  std::function<qint64()> monotonicMs;

  static ChainCalls system();
  ChainCalls withSystemDefaults() &&;
};

struct ScramblerStateDeleter {
  void operator()(ScramblerState* state) const { scrambler_destroy(state); }
};
using ScramblerHandle = std::unique_ptr<ScramblerState, ScramblerStateDeleter>;

class LiveChain {
 public:
  // Every buffer of the chain's devices asks for this many frames.
  static constexpr UInt32 kDeviceBufferFrames = 256;
  // The nominal rates a device may offer; a rate outside (also NaN or an
  // infinity) counts as a failed read.
  static constexpr double kMinimumRate = 8000;
  static constexpr double kMaximumRate = 768000;

  // The calls must outlive the chain.
  explicit LiveChain(const ChainCalls& calls);
  ~LiveChain();
  LiveChain(const LiveChain&) = delete;
  LiveChain& operator=(const LiveChain&) = delete;

  // Checks the formats, reads the rates, creates the engine with `params` and
  // starts the outputs' render callbacks (main output 0, monitor 1). Throws
  // AudioHardwareError with the sentence to show; whatever was built stays
  // owned by the chain and goes with it.
  void startOutputs(const AudioDevice& input, const AudioDevice& output, const std::optional<AudioDevice>& monitor,
                    const ScramblerParams& params);
  // Between the outputs and the input: neural mode on or off.
  void setNeural(bool on, unsigned prefillFrames);
  // The capture callback, last, so that the outputs are ready for it. Throws.
  void startInput();

  // Ramps the output to silence and waits for it (at most about 130 ms);
  // nothing when no callback runs.
  void fadeOut();
  // Stops and destroys the IO callbacks: input first, then monitor, then main output.
  void stopIO();

  // The running engine hears a new voice at once; nothing before it exists.
  void setParams(const ScramblerParams& params);

  // The engine while it exists (borrowed: the chain frees it).
  ScramblerState* engine() const { return engine_.get(); }
  Float64 inputRate() const { return inputRate_; }
  UInt32 inputBufferFrames() const { return inputBuffer_; }
  // The main output's rate and the fill its ring is held at (frames at that rate).
  Float64 outputRate() const { return outputRate_; }
  UInt32 outputTargetFrames() const { return outputTarget_; }
  // The silence queued by setNeural (input frames).
  unsigned neuralPrefillFrames() const { return neuralPrefill_; }

  // Device buffers between the microphone and a recorder of the virtual
  // microphone: the input's, our playback's into the published node, the
  // node's own hop, and the reader's.
  static constexpr int kDeviceBuffersInPath = 4;

  // The delay from the microphone to a recorder of the main output, in
  // milliseconds: kDeviceBuffersInPath buffers, `voiceFrames` of the voice at
  // the input rate (the Efficient voice's latency, or the natural voice's
  // start silence and model delay), the output resampler's hold and the fill
  // the main output's ring is held at.
  double delayMs(double voiceFrames) const;
  // The devices' nominal rates when the chain started: input first, then the
  // outputs in chain order.
  const std::vector<std::pair<AudioObjectID, Float64>>& rates() const { return rates_; }
  // Whether the chain's callbacks are on these device ids. The monitor's
  // counts only when the chain has one: a monitor that was absent at the
  // start stays out of this run.
  bool runsOn(AudioObjectID input, AudioObjectID output, std::optional<AudioObjectID> monitor) const;

 private:
  void startProc(AudioObjectID device, AudioDeviceIOBlock block);

  const ChainCalls& calls_;
  ScramblerHandle engine_;
  // In creation order: main output, monitor, input.
  std::vector<std::pair<AudioObjectID, AudioDeviceIOProcID>> procs_;
  std::vector<std::pair<AudioObjectID, Float64>> rates_;
  Float64 inputRate_ = 0;
  UInt32 inputBuffer_ = 0;
  Float64 outputRate_ = 0;
  UInt32 outputTarget_ = 0;
  unsigned neuralPrefill_ = 0;
  AudioObjectID input_ = kAudioObjectUnknown;
  AudioObjectID output_ = kAudioObjectUnknown;
  std::optional<AudioObjectID> monitor_;
};
