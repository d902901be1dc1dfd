#pragma once
// Helpers shared by the engine's tests: buffer lists as the IO threads pass
// them, and engines set up for sample-exact checks.
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "scrambler.h"

namespace engine_test {

// An AudioBufferList with any number of interleaved buffers, each owning its samples.
class BufferList {
 public:
  // One buffer per entry of channels, each holding frames frames.
  BufferList(std::vector<unsigned> channels, unsigned frames)
      : storage_(sizeof(AudioBufferList) + sizeof(AudioBuffer) * (channels.empty() ? 0 : channels.size() - 1)) {
    list()->mNumberBuffers = unsigned(channels.size());
    for (size_t b = 0; b < channels.size(); ++b) {
      samples_.emplace_back(size_t(frames) * std::max(channels[b], 1u), 0.0f);
      AudioBuffer& buffer = list()->mBuffers[b];
      buffer.mNumberChannels = channels[b];
      buffer.mDataByteSize = unsigned(4 * frames * channels[b]);
      buffer.mData = samples_.back().data();
    }
  }
  BufferList(BufferList&&) = default;
  BufferList(const BufferList&) = delete;
  BufferList& operator=(const BufferList&) = delete;

  static BufferList mono(const std::vector<float>& samples) {
    BufferList l({1}, unsigned(samples.size()));
    l.samples_[0] = samples;
    l.list()->mBuffers[0].mData = l.samples_[0].data();
    return l;
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }
  AudioBuffer& buffer(size_t b) { return list()->mBuffers[b]; }
  std::vector<float>& samples(size_t b = 0) { return samples_[b]; }

 private:
  std::vector<unsigned char> storage_;
  std::vector<std::vector<float>> samples_;
};

struct StateDeleter {
  void operator()(ScramblerState* s) const { scrambler_destroy(s); }
};
using State = std::unique_ptr<ScramblerState, StateDeleter>;

inline ScramblerParams bypassParams() {
  ScramblerParams p{};
  p.bypass = 1;
  return p;
}

// A 48 kHz engine whose output 0 carries the captured samples unchanged:
// no conditioning, bypassed voice, and an unresampled (rate 0) output.
inline State transparentEngine(unsigned targetFill = 64, double rate = 48000) {
  State s(scrambler_create(rate));
  const ScramblerParams p = bypassParams();
  scrambler_set_params(s.get(), &p);
  scrambler_set_conditioning(s.get(), 0);
  scrambler_enable_output(s.get(), 0, targetFill, 0);
  return s;
}

inline void capture(ScramblerState* s, const std::vector<float>& samples) {
  BufferList l = BufferList::mono(samples);
  scrambler_capture_input(s, l.list());
}

inline std::vector<float> render(ScramblerState* s, unsigned frames, unsigned index = 0) {
  BufferList l({1}, frames);
  scrambler_render_output(s, index, l.list());
  return l.samples(0);
}

struct Glitches {
  unsigned overruns = 0, dropped = 0, underruns = 0, silent = 0;
};
inline Glitches glitches(ScramblerState* s, unsigned index = 0) {
  Glitches g;
  scrambler_output_glitches(s, index, &g.overruns, &g.dropped, &g.underruns, &g.silent);
  return g;
}

inline std::vector<float> sine(double frequency, double rate, size_t count, float amplitude, size_t start = 0) {
  std::vector<float> x(count);
  for (size_t i = 0; i < count; ++i)
    x[i] = float(amplitude * std::sin(2 * std::numbers::pi * frequency * double(start + i) / rate));
  return x;
}

inline std::vector<float> constant(size_t count, float value) { return std::vector<float>(count, value); }

}  // namespace engine_test
