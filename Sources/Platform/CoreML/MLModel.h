#pragma once
// The model layer: TorchScript models run with LibTorch, behind the few calls
// the application makes of a machine-learning runtime.
//
// A model package ("<name>.mlpackage") is a folder holding the TorchScript file
// and "manifest.json", which lists the model's inputs, outputs and state
// tensors by name, data type and shape:
//
//   {"model": "model.pt",
//    "inputs":  [{"name": "audio", "dataType": "float32", "shape": [1, 1, 640]}, ...],
//    "outputs": [{"name": "out", "dataType": "float16", "shape": [1, 1, 640]}],
//    "states":  [{"name": "overlap", "dataType": "float32", "shape": [480]}, ...]}
//
// An input or output whose size may vary also gives, per dimension, the
// smallest and the largest size allowed, its "shape" being the default one:
//   {"name": "wav", "dataType": "float32", "shape": [1, 16000],
//    "shapeRange": [[1, 1], [16000, 480000]]}
//
// The TorchScript module's forward takes the inputs and then the states, in
// manifest order, and returns a tuple of the outputs and then the new states.
// A package is compiled once (loaded, frozen, optimised for inference and
// written to a folder of its own) and the compiled folder is what MLModel opens.
//
// Every call that can fail throws MLModelError with a sentence. Predictions on
// one model may run on several threads at once, each with its own state.
// LibTorch is held to one intra-op and one inter-op thread, set once per
// process before the first model is compiled or opened: the live conversion
// is one real-time thread and must not wake a pool.
#include "CoreML/MLFeatureProvider.h"
#include "CoreML/MLModelDescription.h"
#include "CoreML/MLModelError.h"
#include "CoreML/MLMultiArray.h"
#include "CoreML/MLState.h"

#include <filesystem>
#include <memory>

// Which processors a model may run on. Everything runs on the CPU here; the
// setting is kept so the callers read as they would elsewhere.
enum class MLComputeUnits { cpuOnly, cpuAndGPU, all };

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
};

class MLModel {
 public:
  // Compiles the package into `destination`, a folder that must not exist yet
  // or be empty (a fresh temporary folder, renamed into place by the caller).
  // Returns `destination`.
  static std::filesystem::path compileModel(const std::filesystem::path& package,
                                            const std::filesystem::path& destination);

  // Opens a compiled model (the folder compileModel wrote).
  explicit MLModel(const std::filesystem::path& compiledModel,
                   MLModelConfiguration configuration = {});
  ~MLModel();
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  const MLModelDescription& modelDescription() const;
  const MLModelConfiguration& configuration() const;

  // A fresh state: every state tensor zero.
  MLState makeState() const;

  // One prediction. Every input of the description must be given with its
  // shape and data type; the outputs come back as the description says (a
  // model that returns anything else fails). The state is replaced only when
  // the prediction succeeds. Non-finite values are returned as they are.
  MLDictionaryFeatureProvider prediction(const MLDictionaryFeatureProvider& inputs, MLState& state) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
