// The model layer's LibTorch side, built as the module the front opens on
// first use (see CoreML/ModelRuntime.h). Only ombrelinModelRuntime is exported.
#include "CoreML/MLModelError.h"
#include "CoreML/ModelRuntime.h"

#include <ATen/Parallel.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <cmath>
#include <cstring>

namespace fs = std::filesystem;

namespace {

// Once per process, before any model runs: the callers are single threads
// (the real-time worker among them), and LibTorch's own pools would only add
// wake-ups and contention. The inter-op pool can only be sized before it
// starts; when something else started it first, the setting stays as it is.
//
// The profiling executor would rework each graph on its second run, so the
// first live chunk after the one warm-up prediction would pay for it (tens
// of milliseconds on the real-time path). Without it the graph is optimised
// on the first run.
void configureTorch() {
  at::set_num_threads(1);
  try {
    at::set_num_interop_threads(1);
  } catch (const std::exception&) {
  }
  torch::jit::getProfilingMode() = false;
}

torch::ScalarType scalarType(MLMultiArrayDataType type) {
  return type == MLMultiArrayDataType::float16 ? torch::kHalf : torch::kFloat;
}

std::string quoted(const fs::path& path) { return "\"" + path.filename().string() + "\""; }

torch::jit::Module loadModule(const fs::path& file, const std::string& where) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) throw MLModelError("The model " + where + " has no model file.");
  try {
    auto module = torch::jit::load(file.string());
    module.eval();
    return module;
  } catch (const std::exception&) {
    throw MLModelError("The model file of " + where + " is damaged or is not a TorchScript model.");
  }
}

// The module's forward must take exactly the inputs and states the manifest lists.
void checkSignature(torch::jit::Module& module, const ModelManifest& manifest, const std::string& where) {
  auto method = module.find_method("forward");
  if (!method) throw MLModelError("The model " + where + " has no forward method.");
  size_t expected = manifest.description.inputs.size() + manifest.description.states.size();
  size_t arguments = method->function().getSchema().arguments().size();
  if (arguments == 0 || arguments - 1 != expected) {  // the first argument is the module itself
    throw MLModelError("The model " + where + " takes " + std::to_string(arguments ? arguments - 1 : 0) +
                       " tensors, but its manifest lists " + std::to_string(expected) + " inputs and states.");
  }
}

void checkTensor(const torch::Tensor& tensor, const MLFeatureDescription& feature, const char* kind,
                 const std::string& where) {
  std::vector<int64_t> shape(tensor.sizes().begin(), tensor.sizes().end());
  if (!feature.allows(shape)) {
    throw MLModelError("The model " + where + " returned the " + kind + " \"" + feature.name + "\" with shape " +
                       shapeText(shape) + ", but its description says " + constraintText(feature) + ".");
  }
  if (tensor.scalar_type() != scalarType(feature.dataType)) {
    throw MLModelError("The model " + where + " returned the " + kind + " \"" + feature.name +
                       "\" in another data type than its description's " + dataTypeName(feature.dataType) + ".");
  }
}

MLMultiArray toMultiArray(const torch::Tensor& tensor, const MLFeatureDescription& feature) {
  MLMultiArray array(std::vector<int64_t>(tensor.sizes().begin(), tensor.sizes().end()), feature.dataType);
  torch::Tensor dense = tensor.contiguous();
  size_t elementSize = feature.dataType == MLMultiArrayDataType::float16 ? 2 : 4;
  void* destination = feature.dataType == MLMultiArrayDataType::float16 ? static_cast<void*>(array.float16Data())
                                                                       : static_cast<void*>(array.float32Data());
  if (array.count() > 0) std::memcpy(destination, dense.data_ptr(), static_cast<size_t>(array.count()) * elementSize);
  return array;
}

class TorchState final : public model_runtime::StateTensors {
 public:
  std::vector<torch::Tensor> values;  // in the order of the description's states

  size_t size() const override { return values.size(); }

  bool allFinite() const override {
    for (const auto& tensor : values) {
      if (!tensor.is_contiguous()) {
        if (!torch::isfinite(tensor).all().item<bool>()) return false;
        continue;
      }
      const int64_t n = tensor.numel();
      if (tensor.scalar_type() == torch::kHalf) {
        const c10::Half* data = tensor.data_ptr<c10::Half>();
        for (int64_t i = 0; i < n; ++i)
          if (!std::isfinite(static_cast<float>(data[i]))) return false;
      } else {
        const float* data = tensor.data_ptr<float>();
        for (int64_t i = 0; i < n; ++i)
          if (!std::isfinite(data[i])) return false;
      }
    }
    return true;
  }
};

class TorchModel final : public model_runtime::OpenedModel {
 public:
  TorchModel(torch::jit::Module module, const ModelManifest& manifest, std::string where)
      : module_(std::move(module)), description_(manifest.description), where_(std::move(where)) {}

  std::unique_ptr<model_runtime::StateTensors> makeState() const override {
    auto state = std::make_unique<TorchState>();
    for (const auto& feature : description_.states) {
      state->values.push_back(torch::zeros(feature.shape, torch::TensorOptions().dtype(scalarType(feature.dataType))));
    }
    return state;
  }

  MLDictionaryFeatureProvider predict(const MLDictionaryFeatureProvider& inputs,
                                      model_runtime::StateTensors& stateTensors) const override {
    auto& state = static_cast<TorchState&>(stateTensors);
    const std::string& where = where_;
    std::vector<torch::jit::IValue> arguments;
    arguments.reserve(description_.inputs.size() + description_.states.size());
    for (const auto& feature : description_.inputs) {
      const MLMultiArray* array = inputs.featureValue(feature.name);
      // The caller's storage is used as it is; the model only reads its inputs.
      void* data = feature.dataType == MLMultiArrayDataType::float16
                       ? static_cast<void*>(const_cast<uint16_t*>(array->float16Data()))
                       : static_cast<void*>(const_cast<float*>(array->float32Data()));
      arguments.emplace_back(
          torch::from_blob(data, array->shape(), torch::TensorOptions().dtype(scalarType(feature.dataType))));
    }
    for (const auto& tensor : state.values) arguments.emplace_back(tensor);

    torch::jit::IValue result;
    try {
      c10::InferenceMode inference;
      result = module_.forward(std::move(arguments));
    } catch (const std::exception&) {
      throw MLModelError("The model " + where + " failed to run on its inputs.");
    }

    // The results must be exactly what the description promises.
    std::vector<torch::Tensor> tensors;
    size_t expected = description_.outputs.size() + description_.states.size();
    if (result.isTensor() && expected == 1) {
      tensors.push_back(result.toTensor());
    } else if (result.isTuple()) {
      for (const auto& element : result.toTupleRef().elements()) {
        if (!element.isTensor()) throw MLModelError("The model " + where + " returned something other than tensors.");
        tensors.push_back(element.toTensor());
      }
    }
    if (tensors.size() != expected) {
      throw MLModelError("The model " + where + " returned " + std::to_string(tensors.size()) + " tensors, but its " +
                         "description lists " + std::to_string(expected) + " outputs and states.");
    }
    MLDictionaryFeatureProvider outputs;
    for (size_t i = 0; i < description_.outputs.size(); ++i) {
      checkTensor(tensors[i], description_.outputs[i], "output", where);
      outputs.setFeature(description_.outputs[i].name, toMultiArray(tensors[i], description_.outputs[i]));
    }
    std::vector<torch::Tensor> next;
    for (size_t i = 0; i < description_.states.size(); ++i) {
      const torch::Tensor& tensor = tensors[description_.outputs.size() + i];
      checkTensor(tensor, description_.states[i], "state", where);
      // Own copies, so a returned view of an input never aliases the caller's arrays.
      next.push_back(tensor.clone());
    }
    state.values = std::move(next);
    return outputs;
  }

 private:
  mutable torch::jit::Module module_;  // forward is not const, but it is safe to call from several threads
  MLModelDescription description_;
  std::string where_;
};

class TorchRuntime final : public model_runtime::Runtime {
 public:
  TorchRuntime() { configureTorch(); }

  void compile(const fs::path& package, const ModelManifest& manifest, const fs::path& destination,
               const std::string& where) override {
    torch::jit::Module module = loadModule(package / manifest.modelFile, where);
    checkSignature(module, manifest, where);
    try {
      torch::jit::Module frozen = torch::jit::freeze(module);
      frozen = torch::jit::optimize_for_inference(frozen);
      std::error_code error;
      if (fs::exists(destination, error) && !fs::is_empty(destination, error)) {
        throw MLModelError("The compiled model " + quoted(destination) + " already exists.");
      }
      fs::create_directories(destination, error);
      if (error) throw MLModelError("The folder for the compiled model " + quoted(destination) + " could not be made.");
      frozen.save((destination / manifest.modelFile).string());
    } catch (const MLModelError&) {
      throw;
    } catch (const std::exception&) {
      throw MLModelError("The model " + where + " could not be compiled.");
    }
  }

  std::unique_ptr<model_runtime::OpenedModel> open(const fs::path& compiledModel, const ModelManifest& manifest,
                                                   const std::string& where) override {
    torch::jit::Module module = loadModule(compiledModel / manifest.modelFile, where);
    checkSignature(module, manifest, where);
    return std::make_unique<TorchModel>(std::move(module), manifest, where);
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) model_runtime::Runtime* ombrelinModelRuntime(int version) {
  if (version != model_runtime::kVersion) return nullptr;
  static TorchRuntime runtime;  // made once, whichever thread asks first
  return &runtime;
}
