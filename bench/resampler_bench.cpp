// Prints what the engine frame and its output resampler cost, next to
// libsoxr at its best qualities converting the same signal 48 -> 44.1 kHz,
// with each resampler's latency and stop-band rejection. Figures only.
#include <time.h>
#if __has_include(<soxr.h>)
#include <soxr.h>
#define HAVE_SOXR 1
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "output_resampler.h"
#include "scrambler.h"

namespace {

constexpr double kIn = 48000, kOut = 44100;
constexpr int kChunk = 256;

// CPU time of the calling thread, so time spent waiting or preempted is left out. Work on other
// threads would not be seen.
double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::vector<float> noise(size_t n) {
  std::vector<float> x(n);
  // A fixed seed gives every converter the same signal. It must not be zero, a state this
  // shift-and-xor generator cannot leave.
  uint32_t s = 0x2545F491u;
  for (float& v : x) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    // The top 24 bits fit a float exactly and map to -1 up to just below 1, then to a quarter of
    // that. For 0xC00000 the steps are 1.5, 0.5 and 0.125.
    v = 0.25f * (float(s >> 8) * 0x1p-23f - 1);
  }
  return x;
}

std::vector<float> tone(double frequency, size_t n, float amplitude) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(i) / kIn));
  return x;
}

// A streaming converter fed in pieces of any size.
using Converter = std::function<void(const float* in, size_t n, std::vector<float>& out)>;
using ConverterFactory = std::function<Converter()>;

Converter ours() {
  // Shared ownership because std::function copies what it holds; copies of the converter continue
  // the same stream.
  auto r = std::make_shared<scrambler::OutputResampler>();
  r->setup(kIn, kOut);
  return [r](const float* in, size_t n, std::vector<float>& out) {
    for (size_t done = 0; done < n; done += kChunk) {
      const int count = int(std::min<size_t>(kChunk, n - done));
      // The count varies from call to call, as 256 frames in make 235.2 out on average. The output
      // is copied before the next process() call.
      const int produced = r->process(in + done, count);
      out.insert(out.end(), r->output(), r->output() + produced);
    }
  };
}

#ifdef HAVE_SOXR
ConverterFactory soxrAt(unsigned long recipe) {
  // Each call of the factory opens a fresh resampler, so no filter history passes from one
  // measurement to the next.
  return [recipe] {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    std::shared_ptr<struct soxr> s(soxr_create(kIn, kOut, 1, &error, &io, &quality, nullptr), soxr_delete);
    auto scratch = std::make_shared<std::vector<float>>(8192);
    return Converter([s, scratch](const float* in, size_t n, std::vector<float>& out) {
      size_t used = 0;
      // One call may take part of the input or fill the scratch buffer, so the loop goes on from
      // what was consumed. The break ends it if a call neither takes nor gives anything. The
      // stream is not flushed, so the last samples stay in the filter.
      while (used < n) {
        size_t idone = 0, odone = 0;
        soxr_process(s.get(), in + used, n - used, &idone, scratch->data(), scratch->size(), &odone);
        out.insert(out.end(), scratch->begin(), scratch->begin() + long(odone));
        used += idone;
        if (idone == 0 && odone == 0) break;
      }
    });
  };
}
#endif

double cpuPerSecondOfAudio(const ConverterFactory& make, const std::vector<float>& input) {
  Converter c = make();
  std::vector<float> out;
  // The output is shorter than the input, so this room suffices and no reallocation falls into the
  // timed part.
  out.reserve(input.size());
  const double start = cpuSeconds();
  // Whole pieces are passed without checking the remainder, so the input length must be a multiple
  // of 256. The 60 s used here are 2,880,000 samples, exactly 11,250 pieces.
  for (size_t done = 0; done < input.size(); done += kChunk) c(input.data() + done, kChunk, out);
  return (cpuSeconds() - start) / (double(input.size()) / kIn);
}

// Rejection of a tone in the band that folds back below 22.05 kHz: the
// level of what comes out relative to the tone's own level.
double rejectionDb(const ConverterFactory& make, double frequency) {
  Converter c = make();
  const std::vector<float> x = tone(frequency, size_t(kIn), 0.5f);
  std::vector<float> y;
  c(x.data(), x.size(), y);
  double power = 0;
  // The middle half leaves out the filter's start-up and the end of the signal.
  const size_t from = y.size() / 4, to = y.size() * 3 / 4;
  for (size_t i = from; i < to; ++i) power += double(y[i]) * y[i];
  // 0.125 is the mean power of a sine of amplitude 0.5. A ten-billionth of that power left in the
  // output reads as 100 dB. The tiny term caps total silence at 300 dB instead of taking the
  // logarithm of zero.
  return -10 * std::log10(power / double(to - from) / 0.125 + 1e-30);
}

double worstRejectionDb(const ConverterFactory& make, double* worstAt) {
  double worst = 1e9;
  // Six tones, 22,500 to 23,750 Hz. One at 23,500 Hz would fold to 44,100 - 23,500 = 20,600 Hz.
  for (double f = 22500; f < 24000; f += 250) {
    const double rejection = rejectionDb(make, f);
    if (rejection < worst) worst = rejection, *worstAt = f;
  }
  return worst;
}

// How long after an impulse arrives, sample by sample, its peak plays:
// the input still awaited when the peak is emitted plus its offset on the
// output's timeline.
double latencyMs(const ConverterFactory& make) {
  // Input sample 4,800 is 100 ms and falls exactly on output sample 4,410, so the offset has no
  // rounding in it. If the peak is output 4,410 and appears once 4,848 samples are fed, 47 were
  // awaited after the impulse: 0.98 ms.
  constexpr size_t impulse = 4800;
  Converter c = make();
  std::vector<float> x(size_t(kIn / 2), 0.0f), y;
  x[impulse] = 1;
  size_t peakIndex = 0, fedWhenPeak = 0;
  float peak = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t before = y.size();
    c(&x[i], 1, y);
    for (size_t k = before; k < y.size(); ++k)
      if (std::fabs(y[k]) > peak) peak = std::fabs(y[k]), peakIndex = k, fedWhenPeak = i + 1;
  }
  const double waitedSeconds = double(fedWhenPeak - impulse - 1) / kIn;
  const double offsetSeconds = double(peakIndex) / kOut - double(impulse) / kIn;
  return (waitedSeconds + offsetSeconds) * 1e3;
}

struct StateDeleter {
  void operator()(ScramblerState* s) const { scrambler_destroy(s); }
};

// Capture at 48 kHz and render at 44.1 kHz on one thread, 256-frame buffers.
double frameCpuPerSecond(bool bypass, double seconds) {
  std::unique_ptr<ScramblerState, StateDeleter> s(scrambler_create(kIn));
  ScramblerParams p{};
  p.pitch = 4;
  p.formant = 2;
  p.bypass = bypass;
  scrambler_set_params(s.get(), &p);
  scrambler_enable_output(s.get(), 0, 620, kOut);
  const std::vector<float> input = noise(size_t(seconds * kIn));
  std::vector<float> in(kChunk), out(kChunk);
  AudioBufferList inList{1, {{1, 4 * kChunk, in.data()}}};
  AudioBufferList outList{1, {{1, 0, out.data()}}};
  double rendered = 0;
  const double start = cpuSeconds();
  for (size_t done = 0; done + kChunk <= input.size(); done += kChunk) {
    std::copy(input.begin() + long(done), input.begin() + long(done + kChunk), in.begin());
    scrambler_capture_input(s.get(), &inList);
    rendered += kChunk * kOut / kIn;
    const unsigned n = unsigned(rendered);
    // The fraction is carried over: 235.2 frames are due per piece, so most renders ask for 235
    // and about one in five for 236. Rounding each time would let render drift from capture. The
    // 256-sample buffer holds either size.
    rendered -= n;
    outList.mBuffers[0].mDataByteSize = 4 * n;
    scrambler_render_output(s.get(), 0, &outList);
  }
  return (cpuSeconds() - start) / seconds;
}

}  // namespace

int main() {
  std::printf("Engine frame, 48 kHz capture + 44.1 kHz render, 256-frame buffers (CPU per second of audio):\n");
  // The two runs differ in length, but both results are per second of audio and compare directly.
  const double bypassed = frameCpuPerSecond(true, 60);
  std::printf("  bypass on (conditioning, resampling, render): %8.3f ms  (%.0fx real time)\n", bypassed * 1e3,
              1 / bypassed);
  const double voiced = frameCpuPerSecond(false, 20);
  std::printf("  Efficient voice on:                            %8.3f ms  (%.0fx real time)\n", voiced * 1e3,
              1 / voiced);

  std::printf("\nResamplers, 48 -> 44.1 kHz, 60 s of noise in 256-frame pieces:\n");
  std::printf("  %-26s %14s %10s %12s %30s %12s\n", "", "CPU per s", "vs ours", "latency", "stop-band rejection: worst",
              "at 23.5 kHz");
  const std::vector<float> input = noise(size_t(60 * kIn));
  const struct {
    const char* name;
    ConverterFactory make;
  } rows[] = {
      {"engine (windowed sinc)", ours},
#ifdef HAVE_SOXR
      {"libsoxr very high (28-bit)", soxrAt(SOXR_VHQ)},
      {"libsoxr best (32-bit)", soxrAt(SOXR_32_BITQ)},
#endif
  };
  double oursCpu = 0;
  for (const auto& row : rows) {
    const double cpu = cpuPerSecondOfAudio(row.make, input);
    // The first row sets the reference for the ratio column, so the engine's resampler has to stay
    // first in the table.
    if (oursCpu == 0) oursCpu = cpu;
    double worstAt = 0;
    const double worst = worstRejectionDb(row.make, &worstAt);
    std::printf("  %-26s %11.3f ms %9.2fx %9.3f ms %15.1f dB (%.0f Hz) %9.1f dB\n", row.name, cpu * 1e3, cpu / oursCpu,
                latencyMs(row.make), worst, worstAt, rejectionDb(row.make, 23500));
  }
  std::printf(
      "\nStop band: tones from 22.5 to 23.75 kHz, which fold back below the 22.05 kHz output Nyquist.\n"
      "Latency: input awaited after an impulse until its peak is emitted, plus its offset on the output\n"
      "timeline (fed one sample at a time).\n");
  return 0;
}
