#include "LiveChain.h"

#include <QString>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

OSStatus setBufferFrameSize(AudioObjectID device, UInt32 frames) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  return AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof frames, &frames);
}

// Asks for the chain's buffer size; the device may pick another, or say nothing.
UInt32 negotiateBufferFrames(AudioObjectID device) {
  setBufferFrameSize(device, LiveChain::kDeviceBufferFrames);
  const UInt32 frames = AudioHardware::uint32(device, kAudioDevicePropertyBufferFrameSize).value_or(0);
  return frames != 0 ? frames : LiveChain::kDeviceBufferFrames;
}

// A failed read reads 0. NaN and the infinities fail a comparison too; an
// absurd finite rate would size a ring of billions of frames, or overflow
// the integer that counts them.
bool usableRate(Float64 rate) { return rate >= LiveChain::kMinimumRate && rate <= LiveChain::kMaximumRate; }

}  // namespace

ChainCalls ChainCalls::system() {
  ChainCalls calls;
  calls.checkFloat32 = [](AudioObjectID device, bool input) { AudioHardware::checkFloat32(device, input); };
  calls.nominalSampleRate = [](AudioObjectID device) -> Float64 {
    return AudioHardware::nominalSampleRate(device).value_or(0);
  };
  calls.createEngine = [](double rate) { return scrambler_create(rate); };
  calls.enableOutput = [](ScramblerState* dsp, unsigned index, unsigned ringFrames, double rate) {
    scrambler_enable_output(dsp, index, ringFrames, rate);
  };
  calls.createIOProc = [](AudioDeviceIOProcID* proc, AudioObjectID device, AudioDeviceIOBlock block) {
    return AudioDeviceCreateIOProcIDWithBlock(proc, device, nullptr, std::move(block));
  };
  calls.startDevice = [](AudioObjectID device, AudioDeviceIOProcID proc) { return AudioDeviceStart(device, proc); };
  calls.stopDevice = [](AudioObjectID device, AudioDeviceIOProcID proc) { return AudioDeviceStop(device, proc); };
  calls.destroyIOProc = [](AudioObjectID device, AudioDeviceIOProcID proc) {
    return AudioDeviceDestroyIOProcID(device, proc);
  };
  calls.fadeOut = [](ScramblerState* dsp) { scrambler_fade_out(dsp); };
  calls.monotonicMs = [] {
    return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
  };
  return calls;
}

ChainCalls ChainCalls::withSystemDefaults() && {
  ChainCalls real = system();
  auto fill = [](auto& mine, auto& theirs) {
    if (!mine) mine = std::move(theirs);
  };
  fill(checkFloat32, real.checkFloat32);
  fill(nominalSampleRate, real.nominalSampleRate);
  fill(createEngine, real.createEngine);
  fill(enableOutput, real.enableOutput);
  fill(createIOProc, real.createIOProc);
  fill(startDevice, real.startDevice);
  fill(stopDevice, real.stopDevice);
  fill(destroyIOProc, real.destroyIOProc);
  fill(fadeOut, real.fadeOut);
  fill(monotonicMs, real.monotonicMs);
  return std::move(*this);
}

LiveChain::LiveChain(const ChainCalls& calls) : calls_(calls) {}

LiveChain::~LiveChain() {
  // The callbacks use the engine, so they go first; engine_ is freed after this body.
  stopIO();
}

void LiveChain::startOutputs(const AudioDevice& input, const AudioDevice& output,
                             const std::optional<AudioDevice>& monitor, const ScramblerParams& params) {
  input_ = input.id;
  output_ = output.id;
  if (monitor) monitor_ = monitor->id;

  calls_.checkFloat32(input.id, true);
  calls_.checkFloat32(output.id, false);
  if (monitor) calls_.checkFloat32(monitor->id, false);

  inputRate_ = calls_.nominalSampleRate(input.id);
  if (!usableRate(inputRate_)) throw AudioHardwareError(QStringLiteral("Couldn't read the microphone's sample rate."));
  inputBuffer_ = negotiateBufferFrames(input.id);

  engine_.reset(calls_.createEngine(inputRate_));
  if (!engine_) throw AudioHardwareError(QStringLiteral("Could not create the DSP."));
  scrambler_set_params(engine_.get(), &params);

  std::vector<std::pair<AudioDevice, unsigned>> outputs{{output, 0u}};
  if (monitor) outputs.emplace_back(*monitor, 1u);
  rates_ = {{input.id, inputRate_}};

  for (const auto& [device, index] : outputs) {
    const Float64 outRate = calls_.nominalSampleRate(device.id);
    rates_.emplace_back(device.id, outRate);
    if (!usableRate(outRate))
      throw AudioHardwareError(QStringLiteral("Couldn't read the sample rate of ") + device.name + QStringLiteral("."));
    const UInt32 outBuf = negotiateBufferFrames(device.id);
    // Room for one output buffer plus one input buffer at the output's rate.
    const auto ring = UInt32(outBuf + std::ceil(outRate * double(inputBuffer_) / inputRate_));
    // The engine's rules: enable_output allocates (main thread only) and may
    // only run while capture is stopped, which it is until startInput().
    calls_.enableOutput(engine_.get(), index, ring + 128, outRate);
    if (index == 0) {
      outputRate_ = outRate;
      outputTarget_ = ring + 128;
    }
    ScramblerState* const dsp = engine_.get();
    const unsigned outputIndex = index;
    // The block captures only the handle and the index: it runs on the
    // device's IO thread and must not allocate, lock or touch the controller.
    startProc(device.id, AudioDeviceIOBlock([dsp, outputIndex](const AudioTimeStamp*, const AudioBufferList*,
                                                                const AudioTimeStamp*, AudioBufferList* out,
                                                                const AudioTimeStamp*) {
                scrambler_render_output(dsp, outputIndex, out);
              }));
  }
}

void LiveChain::setNeural(bool on, unsigned prefillFrames) {
  // Safe only while capture is stopped: the input callback has not started yet.
  scrambler_set_neural(engine_.get(), on ? 1 : 0, prefillFrames);
  neuralPrefill_ = on ? prefillFrames : 0;
}

double LiveChain::delayMs(double voiceFrames) const {
  if (!(inputRate_ > 0) || !(outputRate_ > 0)) return 0;
  const double held = engine_ ? scrambler_output_latency_frames(engine_.get(), 0) : 0;
  return (double(kDeviceBuffersInPath) * inputBuffer_ + voiceFrames + held) / inputRate_ * 1000 +
         outputTarget_ / outputRate_ * 1000;
}

void LiveChain::startInput() {
  ScramblerState* const dsp = engine_.get();
  startProc(input_, AudioDeviceIOBlock([dsp](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                                             AudioBufferList*, const AudioTimeStamp*) {
              scrambler_capture_input(dsp, in);
            }));
}

void LiveChain::startProc(AudioObjectID device, AudioDeviceIOBlock block) {
  AudioDeviceIOProcID proc = nullptr;
  const OSStatus created = calls_.createIOProc(&proc, device, std::move(block));
  if (created != kAudioHardwareNoError || !proc)
    throw AudioHardwareError(QStringLiteral("Couldn't open audio device (%1).").arg(created));
  // Recorded before starting, so that stopIO() always destroys it.
  procs_.emplace_back(device, proc);
  const OSStatus started = calls_.startDevice(device, proc);
  if (started != kAudioHardwareNoError)
    throw AudioHardwareError(QStringLiteral("Couldn't start audio device (%1).").arg(started));
}

void LiveChain::fadeOut() {
  if (!engine_ || procs_.empty()) return;
  // Ramp the output to silence before the devices stop, so nobody hears a click.
  calls_.fadeOut(engine_.get());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!scrambler_output_faded(engine_.get()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Let the silent tail reach the devices.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

void LiveChain::stopIO() {
  // Input first, then the monitor, then the main output. A device that is
  // gone (a server restart) answers with an error, which changes nothing.
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
    calls_.stopDevice(it->first, it->second);
    calls_.destroyIOProc(it->first, it->second);
  }
  procs_.clear();
}

void LiveChain::setParams(const ScramblerParams& params) {
  if (engine_) scrambler_set_params(engine_.get(), &params);
}

bool LiveChain::runsOn(AudioObjectID input, AudioObjectID output, std::optional<AudioObjectID> monitor) const {
  if (input != input_ || output != output_) return false;
  return !monitor_ || monitor == monitor_;
}
