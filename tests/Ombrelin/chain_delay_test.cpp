// The delay the status line tells, against the parts the live chain set up:
// the device buffers, the voice, the output resampler's hold and the level of
// the main output's ring. Devices are stand-ins; no audio runs.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "CoreAudio/PipeWireSource.h"
#include "LiveChain.h"
#include "NeuralVoice.h"

namespace {

struct Enabled {
  unsigned ringFrames = 0;
  double rate = 0;
};

struct StandInChain {
  std::map<AudioObjectID, Float64> rates;
  std::map<AudioObjectID, UInt32> buffers;
  std::map<unsigned, Enabled> enabled;
  ChainCalls calls;

  // The microphone runs at `inputBuffer` frames (a forced quantum, say); the
  // Feed device at the chain's own size.
  StandInChain(Float64 inputRate, Float64 outputRate, UInt32 inputBuffer = LiveChain::kDeviceBufferFrames)
      : rates{{1, inputRate}, {2, outputRate}}, buffers{{1, inputBuffer}, {2, LiveChain::kDeviceBufferFrames}} {
    calls.checkFloat32 = [](AudioObjectID, bool) {};
    calls.nominalSampleRate = [this](AudioObjectID device) { return rates.at(device); };
    calls.bufferFrames = [this](AudioObjectID device) { return buffers.at(device); };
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
    UInt32 inputBuffer;
  };
  for (const Case c : {Case{48000, 48000, 256}, Case{44100, 48000, 256}, Case{48000, 44100, 256},
                       Case{44100, 44100, 256}, Case{48000, 48000, 1024}, Case{44100, 48000, 1024},
                       Case{48000, 48000, 128}}) {
    SCOPED_TRACE(testing::Message() << c.inputRate << " -> " << c.outputRate << ", " << c.inputBuffer << " frames");
    StandInChain stand(c.inputRate, c.outputRate, c.inputBuffer);
    LiveChain chain(stand.calls);
    chain.startOutputs(kMicrophone, kFeed, std::nullopt, ScramblerParams{});
    const double buffer = chain.inputBufferFrames();
    ASSERT_EQ(buffer, c.inputBuffer);
    const double feedBuffer = chain.outputBufferFrames();
    ASSERT_EQ(feedBuffer, LiveChain::kDeviceBufferFrames);
    const Enabled feed = stand.enabled.at(0);
    EXPECT_EQ(chain.outputTargetFrames(), feed.ringFrames);
    EXPECT_EQ(chain.outputRate(), feed.rate);
    const double held = scrambler_output_latency_frames(chain.engine(), 0);
    EXPECT_GT(held, 0) << "the resampler holds its taps back at every rate";
    // The ring is steered to its target on average over the chunks a
    // capture buffer arrives in; the first meets it that much lower.
    const double chunk = std::min<double>(scrambler_chunk_frames(), buffer);
    const double level = feed.ringFrames - (buffer - chunk) * c.outputRate / c.inputRate / 2;
    const double outputMs = (level + 1.5 * feedBuffer + LiveChain::kReaderMarginFrames) / feed.rate * 1000;

    // Efficient: the phase vocoder's frame.
    const double efficient = scrambler_latency_frames(chain.engine());
    EXPECT_NEAR(chain.delayMs(efficient), (2 * buffer + efficient + held) / c.inputRate * 1000 + outputMs, 1e-9);

    // Natural: the start's silence (chunk accumulation and the converters)
    // and the model's own 30 ms.
    chain.setNeural(true, NeuralVoice::startSilenceFrames(c.inputRate, unsigned(buffer), 640));
    const double natural = chain.neuralPrefillFrames() + NeuralVoice::kModelDelaySamples * c.inputRate / 16000;
    EXPECT_NEAR(chain.delayMs(natural), (2 * buffer + natural + held) / c.inputRate * 1000 + outputMs, 1e-9);
    chain.setNeural(false, 0);
    EXPECT_EQ(chain.neuralPrefillFrames(), 0u);
  }
}

// At 48 kHz with 256-frame buffers: the microphone's and the reader's
// buffers (10.7 ms), the 2,048-frame phase-vocoder frame (42.7 ms), nine
// frames of resampler taps (0.2 ms), the Feed ring's 256 + 256 + 128 frames
// (13.3 ms), the Feed buffer and a half (8 ms) and the reader's 64-frame
// margin (1.3 ms): 76.2 ms, where pipewire_delay_bench measures 75-79 ms.
TEST(ChainDelay, EfficientAt48kHzWith256FrameBuffers) {
  StandInChain stand(48000, 48000);
  LiveChain chain(stand.calls);
  chain.startOutputs(kMicrophone, kFeed, std::nullopt, ScramblerParams{});
  ASSERT_EQ(chain.inputBufferFrames(), 256u);
  EXPECT_EQ(stand.enabled.at(0).ringFrames, 640u);
  EXPECT_EQ(scrambler_output_latency_frames(chain.engine(), 0), 9);
  EXPECT_NEAR(chain.delayMs(scrambler_latency_frames(chain.engine())), (512 + 2048 + 9 + 640 + 384 + 64) / 48.0,
              1e-9);
}

// With the graph's quantum forced to 1,024 frames the microphone's and the
// reader's buffers are that long, the ring is held higher for the longer
// capture buffers and meets each of them 384 frames below its average:
// 116.2 ms, where pipewire_delay_bench measures 116.5 ms.
TEST(ChainDelay, EfficientAt48kHzWithAForced1024FrameQuantum) {
  StandInChain stand(48000, 48000, 1024);
  LiveChain chain(stand.calls);
  chain.startOutputs(kMicrophone, kFeed, std::nullopt, ScramblerParams{});
  ASSERT_EQ(chain.inputBufferFrames(), 1024u);
  EXPECT_EQ(stand.enabled.at(0).ringFrames, 256u + 1024 + 128);
  EXPECT_NEAR(chain.delayMs(scrambler_latency_frames(chain.engine())),
              (2048 + 2048 + 9 + (1408 - 384) + 384 + 64) / 48.0, 1e-9);
}

TEST(ChainDelay, TheReaderMarginIsTheOnePublishedNodesAreReadWith) {
  EXPECT_EQ(LiveChain::kReaderMarginFrames, hal::FeedCursor::kReadMargin);
}

TEST(ChainDelay, NothingBeforeTheOutputsAreSetUp) {
  ChainCalls calls = ChainCalls::system();
  LiveChain chain(calls);
  EXPECT_EQ(chain.delayMs(2048), 0);
  EXPECT_EQ(scrambler_output_latency_frames(nullptr, 0), 0);
}

}  // namespace
