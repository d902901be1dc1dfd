// Prints what the voice setup's measures cost on speech: the voice analysis
// and one speaker embedding of a 5 s clip (what the screening measures per
// candidate) and of 30 s (the longest the speaker model takes), in ms, and
// the embedding's cost per second of audio. Figures only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "CoreML/MLModel.h"
#include "SpeakerModel.h"
#include "SpeechFixture.h"
#include "VoiceAnalysis.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 16000;

// Speech of the length asked for: the fixture's sentences, repeated.
std::vector<float> speech(double seconds) {
  const auto& sentences = speech_fixture::sentences(kRate);
  std::vector<float> clip(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < clip.size() && !sentences.empty(); ++i) clip[i] = sentences[i % sentences.size()];
  return clip;
}

const SpeakerModel& speakerModel() {
  static const std::unique_ptr<SpeakerModel> model = [] {
    std::string pattern = (fs::temp_directory_path() / "ombrelin-bench-XXXXXX").string();
    const fs::path folder = mkdtemp(pattern.data());
    auto opened = SpeakerModel::open(MLModel::compileModel(
        fs::path(OMBRELIN_MODELS_DIR) / SpeakerModel::kPackage, folder / "Speaker.mlmodelc"));
    fs::remove_all(folder);  // opened models keep what they loaded
    return opened;
  }();
  return *model;
}

void Analysis(benchmark::State& state) {
  const auto clip = speech(static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(VoiceAnalysis::analyze(clip));
  state.counters["audio_s"] = static_cast<double>(state.range(0));
}

void Embedding(benchmark::State& state) {
  const auto clip = speech(static_cast<double>(state.range(0)));
  const SpeakerModel& model = speakerModel();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(model.embedding(clip));
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  state.counters["audio_s"] = static_cast<double>(state.range(0));
  state.counters["ms_per_audio_s"] =
      spent.count() / static_cast<double>(state.iterations()) / static_cast<double>(state.range(0));
}

BENCHMARK(Analysis)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(Embedding)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
