// The engine frame: the state block, its lifecycle, the capture path
// (conditioning, voice, output gain, per-output resampling into rings), the
// render path, and the exchange rings with the neural worker.
//
// Real-time rules: scrambler_capture_input, scrambler_render_output and the
// worker's functions never allocate, lock or call the system. Every buffer is
// made by scrambler_create (or by scrambler_enable_output, on the main
// thread, before that output's IO starts). Each of them runs with
// flush-to-zero set, whatever the host's mode, and gives the host's mode back.
#include "scrambler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>

#include "autocorrelation.h"
#include "conditioning.h"
#include "efficient_voice.h"
#include "engine_shared.h"
#include "fft.h"
#include "output_resampler.h"
#include "scrambler_internal.h"
#include "Realtime/FloatingPointMode.h"
#include "Realtime/SpscRing.h"

namespace {

using namespace scrambler;

constexpr uint32_t kRingFrames = 32768;
constexpr int kChunkFrames = 256;
constexpr uint32_t kRenderScratchFrames = 4096;
constexpr uint32_t kOverrunSlack = 2048;
constexpr uint32_t kMaxNeuralPrefill = 16384;
constexpr int kNeuralMeterSize = 1024;
constexpr float kSignalThreshold = 0.0001f;

using Ring = realtime::SpscRing;

struct OutputRecord {
  Ring ring{kRingFrames};
  float renderScratch[kRenderScratchFrames] = {};
  std::atomic<int32_t> enabled{0};
  std::atomic<uint32_t> targetFill{64};
  std::atomic<int32_t> primed{0};
  OutputResampler resampler;
  BandwidthExtension extension;
  std::atomic<uint32_t> overruns{0}, droppedFrames{0}, underruns{0}, silentFrames{0};
};

// The neural meters look at the model's 16 kHz audio through a 1024-point FFT.
struct NeuralMeterAnalysis {
  RealFft fft{kNeuralMeterSize};
  float window[kNeuralMeterSize];
  float work[kNeuralMeterSize];
  float re[kNeuralMeterSize / 2 + 1];
  float im[kNeuralMeterSize / 2 + 1];
  float power[kNeuralMeterSize / 2];
  int bandOfBin[kNeuralMeterSize / 2];
  int binsPerBand[kDisplayBands] = {};
  NeuralMeterAnalysis() {
    // Hann scaled to unit mean square, so band levels read as signal power.
    const float scale = std::sqrt(2.0f / 3.0f);
    for (int i = 0; i < kNeuralMeterSize; ++i)
      window[i] = scale * float(1 - std::cos(2 * std::numbers::pi * i / kNeuralMeterSize));
    for (int i = 0; i < kNeuralMeterSize / 2; ++i) {
      bandOfBin[i] = displayBand(15.625 * i);  // 16 kHz over 1024 points
      if (bandOfBin[i] >= 0) ++binsPerBand[bandOfBin[i]];
    }
  }
};

float dbOf(float linear) { return 20 * std::log10(linear); }

// Where samples enter the chain (the device, the model, a recording): a
// non-finite sample would stay in every filter and average behind it for the
// rest of the run, so it is heard as silence instead.
float finiteOrSilence(float x) { return std::isfinite(x) ? x : 0.0f; }

void storeRelaxed(std::atomic<float>& word, float value) { word.store(value, std::memory_order_relaxed); }
float loadRelaxed(const std::atomic<float>& word) { return word.load(std::memory_order_relaxed); }

}  // namespace

struct ScramblerState {
  // Frame configuration.
  double rate = 0;
  int fftSize = 256;
  int hop = 32;

  std::unique_ptr<EfficientVoice> voice;

  float inputChunk[kChunkFrames] = {};
  float outputChunk[kChunkFrames] = {};

  OutputRecord outputs[2];

  Meters meters;
  AtomicParams params;

  std::atomic<int32_t> neuralMode{0};

  Conditioner conditioner;
  Leveller neuralOutputLeveller;
  std::atomic<int32_t> conditioning{1};
  std::atomic<int32_t> bandwidthExtension{1};

  // Output gain: a 20 ms ramp up once signal is seen, down when fading.
  // Kept in double so that a ramp lands on its target after exactly its
  // length in samples, not one later through float rounding.
  double outputGain = 0;
  double gainStep = 0;
  bool signalSeen = false;
  std::atomic<int32_t> fading{0};
  std::atomic<float> storedGain{0};

  // Concealment of late neural output.
  float lastNeuralSample = 0;
  float underrunDecay = 0;
  float fadeInGain = 1;
  float fadeInStep = 0;

  Ring neuralInput{kRingFrames};
  Ring neuralOutput{kRingFrames};
  std::atomic<uint32_t> neuralUnderrunFrames{0};

  std::unique_ptr<NeuralMeterAnalysis> neuralMeters;
};

namespace {

// The output gain stage: the latch opens at the first audible sample; the
// fading flag is read once per chunk.
void applyOutputGain(ScramblerState* s, float* samples, int count, float& outputPeak) {
  const bool fadingNow = s->fading.load(std::memory_order_acquire) != 0;
  double gain = s->outputGain;
  const double step = s->gainStep;
  for (int i = 0; i < count; ++i) {
    const float x = samples[i];
    if (!s->signalSeen && std::fabs(x) > kSignalThreshold) s->signalSeen = true;
    const double target = s->signalSeen && !fadingNow ? 1.0 : 0.0;
    if (gain < target)
      gain = target - gain <= step * (1 + 1e-9) ? target : gain + step;
    else if (gain > target)
      gain = gain - target <= step * (1 + 1e-9) ? target : gain - step;
    const float y = x * float(gain);
    samples[i] = y;
    outputPeak = std::max(outputPeak, std::fabs(y));
  }
  s->outputGain = gain;
}

// Resample, extend, clip and queue one chunk for an output.
void feedOutput(OutputRecord& out, const float* chunk, int count, bool extend) {
  if (!out.resampler.on()) {
    out.ring.push(chunk, uint32_t(count));  // the excess is dropped
    return;
  }
  out.resampler.steer(out.ring.fillSeenByProducer(), out.targetFill.load(std::memory_order_relaxed), count);
  const int produced = out.resampler.process(chunk, count);
  float* resampled = out.resampler.output();
  if (extend && out.extension.on()) out.extension.process(resampled, produced);
  for (int i = 0; i < produced; ++i) resampled[i] = outputSoftClip(resampled[i]);
  out.ring.push(resampled, uint32_t(produced));  // a full ring drops the newest, uncounted
}

// The neural branch: queue the conditioned chunk for the worker and take the
// converted voice back, hiding late output behind a decaying hold.
void exchangeWithWorker(ScramblerState* s, const float* input, float* output, int n) {
  s->neuralInput.push(input, uint32_t(n));
  const int c = int(s->neuralOutput.pop(output, uint32_t(n)));
  for (int i = 0; i < c; ++i) output[i] = finiteOrSilence(output[i]);
  for (int i = 0; i < c && s->fadeInGain < 1; ++i) {
    s->fadeInGain = std::min(s->fadeInGain + s->fadeInStep, 1.0f);
    output[i] *= s->fadeInGain;
  }
  if (c < n) {
    const float hold = (c > 0 ? output[c - 1] : s->lastNeuralSample) * s->underrunDecay;
    for (int i = c; i < n; ++i) output[i] = hold;
    s->fadeInGain = 0;
    s->neuralUnderrunFrames.fetch_add(uint32_t(n - c), std::memory_order_relaxed);
  }
  s->lastNeuralSample = output[n - 1];
}

// Frames of one buffer; 0 for a buffer without channels.
uint32_t framesOf(const AudioBuffer& buffer) {
  if (buffer.mNumberChannels == 0) return 0;
  return uint32_t(buffer.mDataByteSize / (uint64_t(4) * buffer.mNumberChannels));  // no wrap at huge counts
}

bool validIndex(unsigned index) { return index < 2; }

// Autocorrelation pitch of 16 kHz audio, 60..400 Hz; 0 when unvoiced.
float neuralPitch(const float* x, int n) {
  constexpr int kMinLag = 40, kMaxLag = 266;
  if (x == nullptr || n <= 2 * kMaxLag - 1) return 0;  // 531 samples or fewer
  const int m = n - kMaxLag;
  double e0 = 0;
  for (int i = 0; i < m; ++i) e0 += double(x[i]) * x[i];
  if (e0 < m * 1e-6) return 0;
  const LagRange lags{kMinLag, kMaxLag};
  double correlation[kMaxLag + 1] = {};
  const double best = normalisedAutocorrelation(x, m, e0, lags, correlation);
  if (best < 0.5) return 0;
  // The shortest period that comes near the best one, taken at its peak: the
  // slope before a peak also passes 0.88 x best and would read sharp.
  for (int lag = kMinLag; lag <= kMaxLag; ++lag)
    if (correlation[lag] >= 0.88 * best && isLocalPeak(correlation, lag, lags)) return 16000.0f / float(lag);
  return 0;
}

}  // namespace

namespace scrambler {

uint32_t outputFill(ScramblerState* s, unsigned index) {
  if (!s || !validIndex(index)) return 0;
  return s->outputs[index].ring.queued();
}

const OutputResampler* outputResampler(ScramblerState* s, unsigned index) {
  if (!s || !validIndex(index)) return nullptr;
  return &s->outputs[index].resampler;
}

}  // namespace scrambler

extern "C" {

ScramblerState* scrambler_create(double sample_rate) {
  try {
    std::unique_ptr<ScramblerState> s(new (std::nothrow) ScramblerState);
    if (!s) return nullptr;
    s->rate = sample_rate;
    s->gainStep = 1 / (0.02 * sample_rate);
    s->underrunDecay = float(std::exp(-1 / (0.002 * sample_rate)));
    s->fadeInStep = float(1 / (0.005 * sample_rate));
    if (!(s->gainStep > 0)) s->gainStep = 1;  // no usable rate: no ramp rather than no sound
    if (!(s->fadeInStep > 0)) s->fadeInStep = 1;
    if (!std::isfinite(s->underrunDecay)) s->underrunDecay = 0;
    s->conditioner.reset(sample_rate);
    s->neuralOutputLeveller.reset(kNeuralOutputLeveller, sample_rate);

    s->fftSize = EfficientVoice::fftSizeForRate(std::isfinite(sample_rate) ? sample_rate : 0);
    s->hop = s->fftSize / 8;
    s->voice.reset(new EfficientVoice(sample_rate, s->fftSize));
    s->neuralMeters.reset(new NeuralMeterAnalysis);
    // At a real rate the voice must run: an engine that cannot disguise must
    // not pass the speaker's own voice on. Without a usable rate the voice
    // passes its input through, like bypass.
    const bool usableRate = std::isfinite(sample_rate) && sample_rate > 0;
    if ((usableRate && !s->voice->valid()) || !s->neuralMeters->fft.valid()) return nullptr;
    return s.release();
  } catch (...) {
    return nullptr;  // a buffer or plan could not be made
  }
}

void scrambler_destroy(ScramblerState* s) { delete s; }

void scrambler_set_params(ScramblerState* s, const ScramblerParams* p) {
  if (!s || !p) return;
  s->params.store(*p);
}

// Each output sample is read from the output hop before the frame that
// completes it has been analysed, so the voice comes out a whole FFT frame
// after it goes in.
int scrambler_latency_frames(ScramblerState* s) { return s ? s->fftSize : 0; }

void scrambler_capture_input(ScramblerState* s, const AudioBufferList* list) {
  const realtime::ScopedFlushDenormals flushDenormals;
  if (!s || !list || list->mNumberBuffers == 0) return;
  const AudioBuffer& buffer = list->mBuffers[0];
  if (!buffer.mData || buffer.mNumberChannels == 0) return;

  float inputPeak = loadRelaxed(s->meters.inputPeak) * 0.85f;
  float outputPeak = loadRelaxed(s->meters.outputPeak) * 0.85f;

  const uint32_t channels = buffer.mNumberChannels;
  const uint32_t frames = framesOf(buffer);
  const float* samples = static_cast<const float*>(buffer.mData);
  for (uint32_t done = 0; done < frames;) {
    const int n = int(std::min<uint32_t>(frames - done, kChunkFrames));
    float* in = s->inputChunk;
    float* out = s->outputChunk;
    for (int i = 0; i < n; ++i) {
      in[i] = finiteOrSilence(samples[size_t(done + uint32_t(i)) * channels]);
      inputPeak = std::max(inputPeak, std::fabs(in[i]));
    }
    done += uint32_t(n);

    const bool conditioningOn = s->conditioning.load(std::memory_order_relaxed) != 0;
    if (conditioningOn) s->conditioner.process(in, n);

    const bool neural = s->neuralMode.load(std::memory_order_acquire) != 0;
    bool bypass = false;
    if (neural) {
      exchangeWithWorker(s, in, out, n);
      bypass = s->params.bypass.load(std::memory_order_relaxed) != 0;
      if (bypass)
        std::memcpy(out, in, sizeof(float) * size_t(n));
      else if (conditioningOn)
        s->neuralOutputLeveller.process(out, n);
    } else {
      s->voice->process(in, out, n, s->params, s->meters);
    }

    applyOutputGain(s, out, n, outputPeak);
    s->storedGain.store(float(s->outputGain), std::memory_order_release);

    const bool extend = neural && !bypass && s->bandwidthExtension.load(std::memory_order_relaxed) != 0;
    for (auto& output : s->outputs)
      if (output.enabled.load(std::memory_order_acquire)) feedOutput(output, out, n, extend);
  }

  storeRelaxed(s->meters.inputPeak, inputPeak);
  storeRelaxed(s->meters.outputPeak, outputPeak);
}

void scrambler_enable_output(ScramblerState* s, unsigned index, unsigned ring_frames, double output_rate) {
  if (!s || !validIndex(index)) return;
  OutputRecord& out = s->outputs[index];
  out.enabled.exchange(0);
  out.resampler.setup(s->rate, output_rate);
  out.extension.setup(output_rate);
  out.targetFill.exchange(std::clamp(ring_frames, 64u, 8192u));
  out.overruns.exchange(0);
  out.droppedFrames.exchange(0);
  out.underruns.exchange(0);
  out.silentFrames.exchange(0);
  out.primed.exchange(0);
  out.ring.reset();
  out.enabled.exchange(1);
}

void scrambler_disable_output(ScramblerState* s, unsigned index) {
  if (!s || !validIndex(index)) return;
  s->outputs[index].enabled.exchange(0);
}

void scrambler_render_output(ScramblerState* s, unsigned index, AudioBufferList* list) {
  const realtime::ScopedFlushDenormals flushDenormals;
  if (!s || !list) return;
  const uint32_t frames = list->mNumberBuffers > 0 ? framesOf(list->mBuffers[0]) : 0;

  if (!validIndex(index) || !s->outputs[index].enabled.load(std::memory_order_acquire)) {
    for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
      AudioBuffer& buffer = list->mBuffers[b];
      if (buffer.mData) std::memset(buffer.mData, 0, buffer.mDataByteSize);
    }
    return;
  }

  OutputRecord& out = s->outputs[index];
  const uint32_t n = std::min(frames, kRenderScratchFrames);
  float* scratch = out.renderScratch;

  const uint32_t target = out.targetFill.load(std::memory_order_relaxed);
  const uint32_t write = out.ring.writeIndex();
  uint32_t read = out.ring.readIndex();
  uint32_t avail = write - read;

  bool primed = out.primed.load(std::memory_order_relaxed) != 0;
  if (!primed && avail >= target) {
    primed = true;
    out.primed.store(1, std::memory_order_relaxed);
  }
  uint32_t copied = 0;
  if (!primed) {
    out.silentFrames.fetch_add(n, std::memory_order_relaxed);
  } else {
    if (avail > n + target + kOverrunSlack) {
      // Too far behind the writer: skip ahead to the target fill.
      out.overruns.fetch_add(1, std::memory_order_relaxed);
      out.droppedFrames.fetch_add(avail - target, std::memory_order_relaxed);
      read = write - target;
      avail = target;
    }
    copied = std::min(avail, n);
    out.ring.copyOut(read, scratch, copied);
    if (avail < n) {
      out.primed.store(0, std::memory_order_relaxed);  // pre-roll again
      out.underruns.fetch_add(1, std::memory_order_relaxed);
      out.silentFrames.fetch_add(n - copied, std::memory_order_relaxed);
    }
    out.ring.publishRead(read + copied);
  }

  // Every channel of every buffer gets the same mono signal.
  for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
    AudioBuffer& buffer = list->mBuffers[b];
    if (!buffer.mData || buffer.mNumberChannels == 0) continue;
    const uint32_t channels = buffer.mNumberChannels;
    const uint32_t bufferFrames = framesOf(buffer);
    float* data = static_cast<float*>(buffer.mData);
    for (uint32_t j = 0; j < bufferFrames; ++j) {
      const float value = j < copied ? scratch[j] : 0.0f;  // what the ring could not give is silence
      for (uint32_t c = 0; c < channels; ++c) data[size_t(j) * channels + c] = value;
    }
  }
}

void scrambler_output_glitches(ScramblerState* s, unsigned index, unsigned* overruns, unsigned* dropped_frames,
                               unsigned* underruns, unsigned* silent_frames) {
  if (!s || !validIndex(index)) return;
  const OutputRecord& out = s->outputs[index];
  if (overruns) *overruns = out.overruns.load(std::memory_order_relaxed);
  if (dropped_frames) *dropped_frames = out.droppedFrames.load(std::memory_order_relaxed);
  if (underruns) *underruns = out.underruns.load(std::memory_order_relaxed);
  if (silent_frames) *silent_frames = out.silentFrames.load(std::memory_order_relaxed);
}

int scrambler_output_latency_frames(ScramblerState* s, unsigned index) {
  if (!s || !validIndex(index)) return 0;
  // A sample's filtered value needs the taps after it: that many frames of
  // input wait in the history before it reaches the ring.
  const OutputResampler& resampler = s->outputs[index].resampler;
  return resampler.on() ? resampler.tapsPerSide() : 0;
}

void scrambler_fade_out(ScramblerState* s) {
  if (s) s->fading.exchange(1);
}

int scrambler_output_faded(ScramblerState* s) {
  if (!s) return 0;
  return s->fading.load(std::memory_order_acquire) && s->storedGain.load(std::memory_order_acquire) <= 0 ? 1 : 0;
}

void scrambler_get_meters(ScramblerState* s, float* input_peak, float* output_peak, float* input_pitch_hz,
                          float* output_pitch_hz) {
  if (!s) return;
  if (input_peak) *input_peak = loadRelaxed(s->meters.inputPeak);
  if (output_peak) *output_peak = loadRelaxed(s->meters.outputPeak);
  if (input_pitch_hz) *input_pitch_hz = loadRelaxed(s->meters.inputPitch);
  if (output_pitch_hz) *output_pitch_hz = loadRelaxed(s->meters.outputPitch);
}

void scrambler_get_spectrum(ScramblerState* s, float bands[SCRAMBLER_DISPLAY_BANDS]) {
  if (!s || !bands) return;
  for (int b = 0; b < kDisplayBands; ++b) bands[b] = loadRelaxed(s->meters.bands[b]);
}

void scrambler_set_conditioning(ScramblerState* s, int on) {
  if (s) s->conditioning.exchange(on != 0);
}

float scrambler_conditioning_gain_db(ScramblerState* s) { return s ? dbOf(s->conditioner.leveller.gain()) : 0; }

void scrambler_leveler_state(ScramblerState* s, float* input_gain_db, float* input_level_db, float* output_gain_db,
                             float* output_level_db) {
  if (!s || !input_gain_db || !input_level_db || !output_gain_db || !output_level_db) return;
  *input_gain_db = dbOf(s->conditioner.leveller.gain());
  *input_level_db = s->conditioner.leveller.levelDb();
  *output_gain_db = dbOf(s->neuralOutputLeveller.gain());
  *output_level_db = s->neuralOutputLeveller.levelDb();
}

void scrambler_condition_recording(float* samples, int count, double sample_rate) {
  if (!samples || count <= 0) return;
  Conditioner conditioner;
  conditioner.reset(sample_rate);
  for (int i = 0; i < count; ++i) samples[i] = finiteOrSilence(samples[i]);
  auto conditionAll = [&](float* x) {
    for (int done = 0; done < count; done += kChunkFrames)
      conditioner.process(x + done, std::min(kChunkFrames, count - done));
  };
  // A first pass over a copy lets the leveller settle on this speaker.
  std::unique_ptr<float[]> copy(new (std::nothrow) float[size_t(count)]);
  if (copy) {
    std::memcpy(copy.get(), samples, sizeof(float) * size_t(count));
    conditionAll(copy.get());
  }
  conditioner.highPass.clearState();
  conditionAll(samples);
}

void scrambler_set_neural(ScramblerState* s, int on, unsigned prefill_frames) {
  if (!s) return;
  s->neuralMode.exchange(0);
  s->neuralInput.reset();
  s->neuralOutput.reset();
  s->neuralUnderrunFrames.exchange(0);
  if (!on) return;
  s->lastNeuralSample = 0;
  s->fadeInGain = 1;
  // The worker gets a head start of silence to fill the ring.
  s->neuralOutput.pushSilence(std::min(prefill_frames, kMaxNeuralPrefill));
  for (auto& band : s->meters.bands) storeRelaxed(band, 0);
  s->neuralMode.exchange(1);
}

unsigned scrambler_neural_input_available(ScramblerState* s) {
  const realtime::ScopedFlushDenormals flushDenormals;
  return s ? s->neuralInput.queued() : 0;
}

unsigned scrambler_neural_read_input(ScramblerState* s, float* destination, unsigned maximum) {
  const realtime::ScopedFlushDenormals flushDenormals;
  if (!s || !destination) return 0;
  return s->neuralInput.pop(destination, maximum);
}

void scrambler_neural_write_output(ScramblerState* s, const float* source, unsigned count) {
  const realtime::ScopedFlushDenormals flushDenormals;
  if (!s || !source) return;
  s->neuralOutput.push(source, count);
}

unsigned scrambler_neural_output_queued(ScramblerState* s) { return s ? s->neuralOutput.queued() : 0; }

unsigned scrambler_neural_underrun_frames(ScramblerState* s) {
  return s ? s->neuralUnderrunFrames.load(std::memory_order_relaxed) : 0;
}

void scrambler_neural_analyze(ScramblerState* s, const float* input_16k, const float* output_16k, int count) {
  const realtime::ScopedFlushDenormals flushDenormals;
  if (!s) return;
  storeRelaxed(s->meters.inputPitch, neuralPitch(input_16k, count));
  storeRelaxed(s->meters.outputPitch, neuralPitch(output_16k, count));
  if (!output_16k || count <= 0) return;

  NeuralMeterAnalysis& a = *s->neuralMeters;
  const int m = std::min(count, kNeuralMeterSize);
  std::fill(a.work, a.work + kNeuralMeterSize, 0.0f);
  const float* last = output_16k + (count - m);
  // A NaN would pass the level's clamp and stay in every smoothed band for good.
  for (int i = 0; i < m; ++i) a.work[i] = finiteOrSilence(last[i]) * a.window[i];
  a.fft.forward(a.work, a.re, a.im);
  for (int i = 0; i < kNeuralMeterSize / 2; ++i) a.power[i] = a.re[i] * a.re[i] + a.im[i] * a.im[i];

  float sum[kDisplayBands] = {};
  for (int i = 1; i < kNeuralMeterSize / 2; ++i)
    if (a.bandOfBin[i] >= 0) sum[a.bandOfBin[i]] += a.power[i];
  for (int b = 0; b < kDisplayBands; ++b) {
    const int bins = a.binsPerBand[b];
    const float d = bins > 0 ? 10 * std::log10(sum[b] / float(bins) * 0x1p-20f + 1e-12f) + 72 : -48.0f;
    const float level = std::clamp(d / 60, 0.0f, 1.0f);
    const float band = loadRelaxed(s->meters.bands[b]);
    storeRelaxed(s->meters.bands[b], band + (level - band) * (level > band ? 0.7f : 0.35f));
  }
}

void scrambler_set_bandwidth_extension(ScramblerState* s, int on) {
  if (s) s->bandwidthExtension.exchange(on != 0);
}

}  // extern "C"
