// The delay the status line tells, against the parts the live chain set up:
// the device buffers, the voice, the output resampler's hold and the fill the
// main output's ring is held at. Devices are stand-ins; no audio runs.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "LiveChain.h"
#include "NeuralVoice.h"

namespace {

struct Enabled {
  unsigned ringFrames = 0;
  double rate = 0;
};

struct StandInChain {
  std::map<AudioObjectID, Float64> rates;
  std::map<unsigned, Enabled> enabled;
  ChainCalls calls;

  StandInChain(Float64 inputRate, Float64 outputRate) : rates{{1, inputRate}, {2, outputRate}} {
    calls.checkFloat32 = [](AudioObjectID, bool) {};
    calls.nominalSampleRate = [this](AudioObjectID device) { return rates.at(device); };
    calls.enableOutput = [this](ScramblerState* dsp, unsigned index, unsigned ringFrames, double rate) {
      enabled[index] = {ringFrames, rate};
      scrambler_enable_output(dsp, index, ringFrames, rate);
    };
    calls.createIOProc = [](AudioDeviceIOProcID* proc, AudioObjectID device, AudioDeviceIOBlock) {
      *proc = reinterpret_cast<AudioDeviceIOProcID>(uintptr_t(device));
      return OSStatus(kAudioHardwareNoError);
    };
    calls.startDevice = [](AudioObjectID, AudioDeviceIOProcID) { return OSStatus(kAudioHardwareNoError); };
    calls.stopDevice = [](AudioObjectID, AudioDeviceIOProcID) { return OSStatus(kAudioHardwareNoError); };
    calls.destroyIOProc = [](AudioObjectID, AudioDeviceIOProcID) { return OSStatus(kAudioHardwareNoError); };
    calls = std::move(calls).withSystemDefaults();
  }
};

const AudioDevice kMicrophone{1, "mic", "Mic", 1, 0};
const AudioDevice kFeed{2, "feed", "Feed", 0, 2};

TEST(ChainDelay, StatusDelayIsTheSumOfTheChainsConfiguredParts) {
  struct Case {
    Float64 inputRate, outputRate;
  };
  for (const Case c : {Case{48000, 48000}, Case{44100, 48000}, Case{48000, 44100}, Case{44100, 44100}}) {
    SCOPED_TRACE(testing::Message() << c.inputRate << " -> " << c.outputRate);
    StandInChain stand(c.inputRate, c.outputRate);
    LiveChain chain(stand.calls);
    chain.startOutputs(kMicrophone, kFeed, std::nullopt, ScramblerParams{});
    const double buffer = chain.inputBufferFrames();
    const Enabled feed = stand.enabled.at(0);
    EXPECT_EQ(chain.outputTargetFrames(), feed.ringFrames);
    EXPECT_EQ(chain.outputRate(), feed.rate);
    const double held = scrambler_output_latency_frames(chain.engine(), 0);
    EXPECT_GT(held, 0) << "the resampler holds its taps back at every rate";
    const double ringMs = feed.ringFrames / feed.rate * 1000;

    // Efficient: the phase vocoder's frame.
    const double efficient = scrambler_latency_frames(chain.engine());
    EXPECT_NEAR(chain.delayMs(efficient), (4 * buffer + efficient + held) / c.inputRate * 1000 + ringMs, 1e-9);

    // Natural: the start's silence (chunk accumulation and the converters)
    // and the model's own 30 ms.
    chain.setNeural(true, NeuralVoice::startSilenceFrames(c.inputRate, unsigned(buffer), 640));
    const double natural = chain.neuralPrefillFrames() + NeuralVoice::kModelDelaySamples * c.inputRate / 16000;
    EXPECT_NEAR(chain.delayMs(natural), (4 * buffer + natural + held) / c.inputRate * 1000 + ringMs, 1e-9);
    chain.setNeural(false, 0);
    EXPECT_EQ(chain.neuralPrefillFrames(), 0u);
  }
}

// At 48 kHz with 256-frame buffers: four buffers (21.3 ms), the 2,048-frame
// phase-vocoder frame (42.7 ms), nine frames of resampler taps (0.2 ms) and
// the Feed ring's 256 + 256 + 128 frames (13.3 ms).
TEST(ChainDelay, EfficientAt48kHzWith256FrameBuffers) {
  StandInChain stand(48000, 48000);
  LiveChain chain(stand.calls);
  chain.startOutputs(kMicrophone, kFeed, std::nullopt, ScramblerParams{});
  ASSERT_EQ(chain.inputBufferFrames(), 256u);
  EXPECT_EQ(stand.enabled.at(0).ringFrames, 640u);
  EXPECT_EQ(scrambler_output_latency_frames(chain.engine(), 0), 9);
  EXPECT_NEAR(chain.delayMs(scrambler_latency_frames(chain.engine())), (1024 + 2048 + 9 + 640) / 48.0, 1e-9);
}

TEST(ChainDelay, NothingBeforeTheOutputsAreSetUp) {
  ChainCalls calls = ChainCalls::system();
  LiveChain chain(calls);
  EXPECT_EQ(chain.delayMs(2048), 0);
  EXPECT_EQ(scrambler_output_latency_frames(nullptr, 0), 0);
}

}  // namespace
