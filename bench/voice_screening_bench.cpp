// Prints what the voice setup costs: the whole screening of one 25 s reading
// with the generated models in seconds, split into conversion, embedding and
// analysis (the rest is conditioning, the user's own measures and the
// choice); and the setup recorder's IO block per 512-frame stereo buffer,
// called directly on this thread. Figures only.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "CoreAudio/AudioHardware.h"
#include "NaturalVoices.h"
#include "NeuralVoice.h"
#include "SetupRecorder.h"
#include "SpeakerModel.h"
#include "SpeechFixture.h"
#include "VoiceAnalysis.h"
#include "VoiceSetup.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The models installed into a private data folder, as the application finds them.
void installModels() {
  std::string pattern = (fs::temp_directory_path() / "ombrelin-screening-bench-XXXXXX").string();
  const fs::path home = mkdtemp(pattern.data());
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  const fs::path models = home / "data" / "Ombrelin" / "Models";
  fs::create_directories(models);
  for (const char* package : {"OmbrelinVC_40ms_fp32.mlpackage", SpeakerModel::kPackage})
    fs::copy(fs::path(OMBRELIN_MODELS_DIR) / package, models / package, fs::copy_options::recursive);
}

// The fixture's sentences repeated to 25 s.
std::vector<float> reading() {
  const auto& sentences = speech_fixture::sentences(16000);
  std::vector<float> out(25 * 16000);
  for (size_t i = 0; i < out.size() && !sentences.empty(); ++i) out[i] = sentences[i % sentences.size()];
  return out;
}

void Screening(benchmark::State& state) {
  static const auto neural = NeuralVoice::load(NeuralVoice::Processor::cpu);
  static const auto speaker = SpeakerModel::load(&NeuralVoice::compiledModel);
  const std::vector<float> recording = reading();
  double convert = 0, embed = 0, analyze = 0, total = 0;
  size_t screened = 0;
  for (auto _ : state) {
    VoiceSetup::Models models;
    models.convert = [&](const std::vector<float>& clip, qint64 row) {
      const auto start = Clock::now();
      auto out = neural->convert(clip, int(row));
      convert += since(start);
      // The analysis of each conversion is timed here on the same audio, once more.
      const auto analysisStart = Clock::now();
      benchmark::DoNotOptimize(VoiceAnalysis::analyze(out));
      analyze += since(analysisStart);
      ++screened;
      return out;
    };
    models.embed = [&](std::span<const float> clip) {
      const auto start = Clock::now();
      auto out = speaker->embedding(clip);
      embed += since(start);
      return out;
    };
    VoiceSetup::Catalogue catalogue;
    catalogue.candidates = NaturalVoices::candidates();
    catalogue.fingerprints = NaturalVoices::fingerprints();
    for (const auto& voice : NaturalVoices::defaultGallery()) catalogue.galleryRows.push_back(voice.index);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(VoiceSetup::run(recording, models, catalogue, {}, {}));
    total += since(start);
  }
  const double runs = double(state.iterations());
  // The timed copy of each analysis is not part of the screening.
  state.counters["total_s"] = (total - analyze) / runs;
  state.counters["conversion_s"] = convert / runs;
  state.counters["embedding_s"] = embed / runs;
  state.counters["analysis_s"] = analyze / runs;
  state.counters["candidates"] = double(screened) / runs;
}

// One IO buffer of 512 stereo frames into a 37-s reserve, the cap never reached.
void RecorderCallback(benchmark::State& state) {
  SetupRecorder::Capture capture;
  capture.samples.assign(size_t(37 * 48000), 0.0f);
  capture.cap = size_t(36 * 48000);
  std::vector<float> interleaved(512 * 2);
  for (size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = float(i % 97) / 97.0f - 0.5f;
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {2, UInt32(interleaved.size() * sizeof(float)), interleaved.data()};
  for (auto _ : state) {
    SetupRecorder::capture(capture, &list);
    // Start over before the cap, so every call copies a whole buffer.
    if (capture.count.load() + 512 > capture.cap) capture.count.store(0);
  }
  state.counters["frames"] = 512;
}

}  // namespace

BENCHMARK(RecorderCallback);
BENCHMARK(Screening)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
  installModels();
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
