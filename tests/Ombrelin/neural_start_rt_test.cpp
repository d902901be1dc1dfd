// The natural voice's start: the silence queued before the worker runs lasts
// until its first converted audio is in the engine's ring, so a call starts
// without a concealed frame. The worker is stepped in lock-step with the
// captures (it runs only while the test waits for it to go idle again), so a
// model call takes no time as far as the engine can tell and the verdict
// does not depend on the machine's speed or load.
#include "NeuralVoiceTestSupport.h"

#include "scrambler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

using namespace neural_test;

namespace {

Installation& installation() {
  static Installation* install = [] {
    auto* i = new Installation;
    i->installBoth();
    i->useGeneratedVoices();
    return i;
  }();
  return *install;
}

// Hands the worker one capture at a time: its idle hook blocks until the
// test has captured the next buffer.
class LockStep {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      idle_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return go_ || finished_; });
      go_ = false;
      idle_ = false;
    };
  }
  void waitIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return idle_; });
  }
  void go() {
    std::lock_guard lock(mutex_);
    go_ = true;
    idle_ = false;
    changed_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool idle_ = false, go_ = false, finished_ = false;
};

// Frames the engine concealed over two seconds of captures of `buffer`
// frames, with `silence` frames queued at the start.
unsigned concealedFrames(NeuralVoice& voice, double rate, unsigned buffer, unsigned silence) {
  ScramblerState* dsp = scrambler_create(rate);
  scrambler_set_neural(dsp, 1, silence);
  scrambler_enable_output(dsp, 0, 64, 0);
  LockStep step;
  voice.setTestHooks({{}, 0, step.hook()});
  voice.start(dsp, rate);

  std::vector<float> in(buffer), out(buffer);
  int64_t played = 0;
  for (int64_t frames = 0; frames < int64_t(2 * rate); frames += buffer) {
    step.waitIdle();
    for (unsigned i = 0; i < buffer; ++i, ++played)
      in[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 200 * double(played) / rate));
    AudioBufferList input{1, {{1, buffer * 4, in.data()}}};
    scrambler_capture_input(dsp, &input);
    AudioBufferList output{1, {{1, buffer * 4, out.data()}}};
    scrambler_render_output(dsp, 0, &output);
    step.go();
  }
  step.finish();
  voice.stop();
  voice.setTestHooks({});
  const unsigned concealed = scrambler_neural_underrun_frames(dsp);
  scrambler_destroy(dsp);
  return concealed;
}

TEST(NeuralStart, TheStartSilenceOutlastsTheFirstChunkAtEveryRateAndBuffer) {
  installation();
  auto voice = NeuralVoice::load(NeuralVoice::Processor::cpu);
  for (const double rate : {44100.0, 48000.0}) {
    for (const unsigned buffer : {128u, 256u, 512u, 1024u}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << buffer << "-frame buffers");
      const unsigned silence = voice->startSilenceFrames(rate, buffer);
      EXPECT_EQ(concealedFrames(*voice, rate, buffer, silence), 0u);
      // The call allowance is the only slack: one frame less than what the
      // path holds back is heard as a gap.
      const auto allowance = unsigned(std::ceil(NeuralVoice::kCallAllowanceSeconds * rate));
      EXPECT_GT(concealedFrames(*voice, rate, buffer, silence - allowance - 1), 0u);
    }
  }
}

TEST(NeuralStart, HundredMillisecondsOfSilenceLeaveAGapAt48kHz) {
  installation();
  auto voice = NeuralVoice::load(NeuralVoice::Processor::cpu);
  // chunk accumulation and the two converters hold back more than 4,800 frames
  EXPECT_GT(concealedFrames(*voice, 48000, 256, 4800), 0u);
  EXPECT_GT(voice->startSilenceFrames(48000, 256), 4800u);
}

TEST(NeuralStart, NoSilenceWithoutAUsableRateOrBuffer) {
  EXPECT_EQ(NeuralVoice::startSilenceFrames(0, 256, 640), 0u);
  EXPECT_EQ(NeuralVoice::startSilenceFrames(std::nan(""), 256, 640), 0u);
  EXPECT_EQ(NeuralVoice::startSilenceFrames(48000, 0, 640), 0u);
  EXPECT_EQ(NeuralVoice::startSilenceFrames(48000, 256, 0), 0u);
}

}  // namespace
