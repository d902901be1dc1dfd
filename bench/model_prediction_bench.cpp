// Prints what one prediction of the natural voice costs (one 40 ms chunk at
// 16 kHz, both packages), run as the live worker runs it: one thread, one
// state carried from call to call, inputs filled in place. Figures only.
//
// First, for a freshly opened model, the warm-up call, the first live call and
// the steady ones, with LibTorch's profiling executor off (as the model
// module sets it) and on (LibTorch's default), in the same run: the profiling
// executor reworks the graph on the second call, which would land on the
// first live chunk.
#include "CoreML/MLModel.h"

#include <torch/csrc/jit/runtime/graph_executor.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The natural voice's inputs as the worker fills them.
MLDictionaryFeatureProvider liveInputs(const MLModel& model) {
  MLDictionaryFeatureProvider inputs;
  for (const auto& feature : model.modelDescription().inputs) inputs.setFeature(feature.name, MLMultiArray(feature.shape));
  float* voice = inputs.featureValue("voice")->float32Data();
  voice[0] = 1.3f;
  voice[1] = 1.08f;
  voice[3] = 0.5f;
  inputs.featureValue("prosody")->float32Data()[0] = 1.0f;
  inputs.featureValue("prosody")->float32Data()[1] = 1.0f;
  return inputs;
}

void fillTone(MLMultiArray& audio, int64_t& n) {
  for (int64_t i = 0; i < audio.count(); ++i, ++n) {
    double t = double(n) / 16000.0;
    audio.float32Data()[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 120 * t) +
                                                0.1 * std::sin(2 * std::numbers::pi * 720 * t));
  }
}

struct FirstCalls {
  double warmUp, firstLive, secondLive, steadyMedian;
};

// A model opened afresh: its warm-up prediction on silence with a state of
// its own (as NeuralVoice::load does), then live calls on a new state.
FirstCalls firstCalls(const fs::path& compiled) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  MLModel model(compiled);
  MLDictionaryFeatureProvider inputs = liveInputs(model);
  MLMultiArray* audio = inputs.featureValue("audio");
  FirstCalls result{};
  {
    MLState warm = model.makeState();
    const auto start = Clock::now();
    model.prediction(inputs, warm);
    result.warmUp = ms(Clock::now() - start);
  }
  MLState state = model.makeState();
  std::vector<double> times;
  int64_t n = 0;
  for (int call = 0; call < 202; ++call) {
    fillTone(*audio, n);
    const auto start = Clock::now();
    model.prediction(inputs, state);
    times.push_back(ms(Clock::now() - start));
  }
  result.firstLive = times[0];
  result.secondLive = times[1];
  std::vector<double> steady(times.begin() + 2, times.end());
  std::nth_element(steady.begin(), steady.begin() + steady.size() / 2, steady.end());
  result.steadyMedian = steady[steady.size() / 2];
  return result;
}

void printFirstCalls() {
  std::string pattern = (fs::temp_directory_path() / "ombrelin-bench-XXXXXX").string();
  fs::path folder = mkdtemp(pattern.data());
  const fs::path compiled = MLModel::compileModel(
      fs::path(OMBRELIN_MODELS_DIR) / "OmbrelinVC_40ms_fp32.mlpackage", folder / "Model.mlmodelc");
  std::printf("OmbrelinVC_40ms_fp32, freshly opened model, ms: warm-up / first live / second live / steady median\n");
  // The module turned the profiling executor off when it was loaded; this
  // process shares its LibTorch, so the setting can be flipped from here.
  for (int round = 0; round < 3; ++round) {
    for (bool profiling : {false, true}) {
      torch::jit::getProfilingMode() = profiling;
      const FirstCalls calls = firstCalls(compiled);
      std::printf("  profiling executor %-3s  %7.2f  %7.2f  %7.2f  %7.3f\n", profiling ? "on" : "off", calls.warmUp,
                  calls.firstLive, calls.secondLive, calls.steadyMedian);
    }
  }
  torch::jit::getProfilingMode() = false;
  fs::remove_all(folder);
}

void Prediction(benchmark::State& state, const std::string& package) {
  std::string pattern = (fs::temp_directory_path() / "ombrelin-bench-XXXXXX").string();
  fs::path folder = mkdtemp(pattern.data());
  {
    MLModel model(MLModel::compileModel(fs::path(OMBRELIN_MODELS_DIR) / (package + ".mlpackage"),
                                        folder / "Model.mlmodelc"));
    MLDictionaryFeatureProvider inputs;
    for (const auto& feature : model.modelDescription().inputs) {
      inputs.setFeature(feature.name, MLMultiArray(feature.shape));
    }
    float* voice = inputs.featureValue("voice")->float32Data();
    voice[0] = 1.3f;   // pitch ratio
    voice[1] = 1.08f;  // formant warp
    voice[3] = 0.5f;
    inputs.featureValue("prosody")->float32Data()[0] = 1.0f;
    inputs.featureValue("prosody")->float32Data()[1] = 1.0f;
    MLMultiArray* audio = inputs.featureValue("audio");
    MLState modelState = model.makeState();
    int64_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // A vowel-like tone, so the peak search sees harmonics.
      for (int64_t i = 0; i < audio->count(); ++i, ++n) {
        double t = double(n) / 16000.0;
        audio->float32Data()[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 120 * t) +
                                                     0.1 * std::sin(2 * std::numbers::pi * 720 * t));
      }
      state.ResumeTiming();
      auto out = model.prediction(inputs, modelState);
      benchmark::DoNotOptimize(out.featureValue("out")->count());
    }
    state.counters["chunk_ms"] = 40.0;
  }
  fs::remove_all(folder);
}

}  // namespace

BENCHMARK_CAPTURE(Prediction, fp32, std::string("OmbrelinVC_40ms_fp32"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Prediction, fp16, std::string("OmbrelinVC_40ms_fp16"))->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  printFirstCalls();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
