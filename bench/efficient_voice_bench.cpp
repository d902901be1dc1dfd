// CPU cost of the Efficient voice on 60 s of 48 kHz speech, fed in 256-frame
// calls as the capture path feeds it, beside Rubber Band's real-time shifter
// (finer engine, formants preserved) and SoundTouch doing +4 semitones.
// Prints figures; decides nothing.
//
// Measured here (best of 5, shared machine, runs alternated): 5.8 to 6.5 ms
// of one core per second of speech with FFTW's estimated plans and a
// 4096-point pitch autocorrelation, 4.9 to 5.5 ms with the kept measured
// plans and a 2880-point one; Rubber Band 60 to 71 ms in the same runs. The
// last line says whether the kept plans applied on this machine.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "SpeechFixture.h"
#include "ThreadClock.h"
#include "efficient_voice.h"
#include "fft.h"
#include "scrambler.h"

#if __has_include(<rubberband/RubberBandStretcher.h>)
#include <rubberband/RubberBandStretcher.h>
#define HAVE_RUBBERBAND 1
#endif
#if __has_include(<soundtouch/SoundTouch.h>)
#include <soundtouch/SoundTouch.h>
#define HAVE_SOUNDTOUCH 1
#endif

namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 256;

struct Figures {
  std::string name;
  double cpuSeconds = 0;  // over the whole input
  double worstCall = 0;   // seconds of CPU in the costliest block
  double p999Call = 0;    // 99.9th percentile of the blocks
  double latencyFrames = 0;
  size_t produced = 0;
};

// Runs process(block, count) over the input block by block and times it.
template <typename Process>
Figures measure(const char* name, const std::vector<float>& input, Process process) {
  Figures f;
  f.name = name;
  std::vector<double> calls;
  calls.reserve(input.size() / kBlock);
  for (size_t i = 0; i + kBlock <= input.size(); i += kBlock) {
    const double start = threadSeconds();
    f.produced += process(input.data() + i);
    const double spent = threadSeconds() - start;
    f.cpuSeconds += spent;
    calls.push_back(spent);
  }
  std::sort(calls.begin(), calls.end());
  f.worstCall = calls.back();
  f.p999Call = calls[calls.size() * 999 / 1000];
  return f;
}

void print(const Figures& f, const Figures& ours, double audioSeconds) {
  std::printf("%-46s %8.2f ms/s %8.1f us %8.1f us %7.0f frames (%5.1f ms) %8.2fx\n", f.name.c_str(),
              f.cpuSeconds / audioSeconds * 1e3, f.worstCall * 1e6, f.p999Call * 1e6, f.latencyFrames,
              f.latencyFrames / kRate * 1e3, f.cpuSeconds / ours.cpuSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::vector<float>& sentences = speech_fixture::sentences(kRate);
  if (sentences.empty()) {
    std::fprintf(stderr, "espeak-ng is needed for the speech (scripts/install-packages installs it)\n");
    return 1;
  }
  std::vector<float> speech;
  while (speech.size() < size_t(60 * kRate)) speech.insert(speech.end(), sentences.begin(), sentences.end());
  speech.resize(size_t(60 * kRate));
  const double seconds = double(speech.size()) / kRate;
  std::vector<float> out(kBlock * 64);

  // The default voice as the engine receives it (scramble already x 0.15).
  const ScramblerParams defaultVoice{4, 3.1f, 0.7f * 0.15f, 0.8f, -0.6f, 0.4f, 0, 0.45f, 0.7f, 0};
  const ScramblerParams fourUp{4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const int n = scrambler::EfficientVoice::fftSizeForRate(kRate);

  auto ourVoice = [&](const char* name, const ScramblerParams& voiceParams) {
    return [&, name, voiceParams] {
      scrambler::EfficientVoice voice(kRate, n);
      scrambler::AtomicParams params;
      params.store(voiceParams);
      scrambler::Meters meters;
      Figures f = measure(name, speech, [&](const float* block) {
        voice.process(block, out.data(), kBlock, params, meters);
        return size_t(kBlock);
      });
      f.latencyFrames = n;  // one whole frame: a click comes out N frames later
      return f;
    };
  };

  std::vector<std::function<Figures()>> subjects;
  subjects.push_back(ourVoice("Efficient voice, default voice", defaultVoice));
  subjects.push_back(ourVoice("Efficient voice, +4 semitones only", fourUp));

  // The whole capture path as the input IO thread runs it: conditioning, the
  // voice, the output gain and the Feed ring (drained, but not counted).
  subjects.push_back([&] {
    ScramblerState* engine = scrambler_create(kRate);
    scrambler_set_params(engine, &defaultVoice);
    scrambler_enable_output(engine, 0, 512, kRate);
    std::vector<float> chunk(kBlock), rendered(kBlock);
    AudioBufferList in{1, {{1, kBlock * 4, chunk.data()}}};
    AudioBufferList outList{1, {{1, kBlock * 4, rendered.data()}}};
    double rendering = 0;
    Figures f = measure("Engine capture call, default voice", speech, [&](const float* block) {
      std::copy(block, block + kBlock, chunk.begin());
      scrambler_capture_input(engine, &in);
      const double start = threadSeconds();
      scrambler_render_output(engine, 0, &outList);
      rendering += threadSeconds() - start;
      return size_t(kBlock);
    });
    f.cpuSeconds -= rendering;  // render runs on the output's thread, not here
    f.latencyFrames = n;  // the voice's frame; the ring adds its target fill
    scrambler_destroy(engine);
    return f;
  });

#ifdef HAVE_RUBBERBAND
  subjects.push_back([&] {
    using RB = RubberBand::RubberBandStretcher;
    RB stretcher(size_t(kRate), 1, RB::OptionProcessRealTime | RB::OptionEngineFiner | RB::OptionFormantPreserved, 1.0,
                 std::pow(2.0, 4.0 / 12));
    stretcher.setMaxProcessSize(kBlock);
    float* outputs[1] = {out.data()};
    Figures f = measure("Rubber Band R3 real-time, formants preserved", speech, [&](const float* block) {
      const float* inputs[1] = {block};
      stretcher.process(inputs, kBlock, false);
      size_t got = 0;
      while (stretcher.available() > 0)
        got += stretcher.retrieve(outputs, std::min<size_t>(out.size(), size_t(stretcher.available())));
      return got;
    });
    f.latencyFrames = double(stretcher.getStartDelay());
    return f;
  });
#endif
#ifdef HAVE_SOUNDTOUCH
  subjects.push_back([&] {
    soundtouch::SoundTouch touch;
    touch.setSampleRate(unsigned(kRate));
    touch.setChannels(1);
    touch.setPitchSemiTones(4.0);
    Figures f = measure("SoundTouch", speech, [&](const float* block) {
      touch.putSamples(block, kBlock);
      size_t got = 0;
      while (unsigned r = touch.receiveSamples(out.data(), unsigned(out.size()))) got += r;
      return got;
    });
    f.latencyFrames = touch.getSetting(SETTING_INITIAL_LATENCY);
    return f;
  });
#endif

  // Other work on the machine makes single runs noisy: a warm-up, then the
  // subjects take turns and each keeps its cheapest run.
  subjects[0]();
  std::vector<Figures> all;
  for (int round = 0; round < runs; ++round) {
    for (size_t i = 0; i < subjects.size(); ++i) {
      Figures f = subjects[i]();
      if (round == 0)
        all.push_back(f);
      else if (f.cpuSeconds < all[i].cpuSeconds)
        all[i] = f;
    }
  }

  std::printf("%.0f s of 48 kHz mono speech in %d-frame calls, one thread, cheapest of %d runs\n", seconds, kBlock,
              runs);
  std::printf("%-46s %13s %11s %11s %25s %9s\n", "", "CPU", "worst call", "99.9% call", "algorithmic latency",
              "vs ours");
  for (const Figures& f : all) print(f, all[0], seconds);
  std::printf("Efficient voice: %.0fx faster than real time\n", seconds / all[0].cpuSeconds);
  for (const Figures& f : all) {
    if (f.name.rfind("Rubber Band", 0) != 0) continue;
    std::printf("Side by side, ms of one core per second of audio: Efficient voice %.2f, Rubber Band %.2f "
                "(Rubber Band costs %.1fx ours)\n",
                all[0].cpuSeconds / seconds * 1e3, f.cpuSeconds / seconds * 1e3, f.cpuSeconds / all[0].cpuSeconds);
  }
  const scrambler::RealFft frameFft(n);
  std::printf("FFT plans of %d points: %s\n", n,
              frameFft.measured() ? "kept measurement" : "estimated (the kept plans do not apply to this FFTW or processor)");
  return 0;
}
