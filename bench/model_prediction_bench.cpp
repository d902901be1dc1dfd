// Prints what one prediction of the natural voice costs (one 40 ms chunk at
// 16 kHz, both packages), run as the live worker runs it: one thread, one
// state carried from call to call, inputs filled in place. Figures only.
#include "CoreML/MLModel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>

namespace fs = std::filesystem;

namespace {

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

BENCHMARK_MAIN();
