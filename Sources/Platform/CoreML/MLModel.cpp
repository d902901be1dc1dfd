#include "CoreML/MLModel.h"

#include "CoreML/ModelManifest.h"

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

struct MLState::Tensors {
  std::vector<torch::Tensor> values;  // in the order of the description's states
};

MLState::MLState(std::unique_ptr<Tensors> tensors) : tensors_(std::move(tensors)) {}
MLState::MLState(MLState&&) noexcept = default;
MLState& MLState::operator=(MLState&&) noexcept = default;
MLState::~MLState() = default;

bool MLState::allFinite() const {
  if (!tensors_) return true;
  for (const auto& tensor : tensors_->values) {
    if (!tensor.is_contiguous()) {
      if (!torch::isfinite(tensor).all().item<bool>()) return false;
      continue;
    }
    const int64_t n = tensor.numel();
    if (tensor.scalar_type() == torch::kHalf) {
      const c10::Half* values = tensor.data_ptr<c10::Half>();
      for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(static_cast<float>(values[i]))) return false;
    } else {
      const float* values = tensor.data_ptr<float>();
      for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(values[i])) return false;
    }
  }
  return true;
}

namespace {

// Once per process, before any model runs: the callers are single threads
// (the real-time worker among them), and LibTorch's own pools would only add
// wake-ups and contention. The inter-op pool can only be sized before it
// starts; when something else started it first, the setting stays as it is.
void limitTorchThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    at::set_num_threads(1);
    try {
      at::set_num_interop_threads(1);
    } catch (const std::exception&) {
    }
  });
}

torch::ScalarType scalarType(MLMultiArrayDataType type) {
  return type == MLMultiArrayDataType::float16 ? torch::kHalf : torch::kFloat;
}

// "[1, 640]", or "[1, 16000...480000]" for a size that may vary.
std::string constraintText(const MLFeatureDescription& feature) {
  if (feature.shapeRange.empty()) return shapeText(feature.shape);
  std::string text = "[";
  for (size_t i = 0; i < feature.shapeRange.size(); ++i) {
    const auto& [low, high] = feature.shapeRange[i];
    if (i) text += ", ";
    text += std::to_string(low);
    if (high != low) text += "..." + std::to_string(high);
  }
  return text + "]";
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

}  // namespace

struct MLModel::Impl {
  fs::path folder;
  std::string where;
  MLModelConfiguration configuration;
  ModelManifest manifest;
  mutable torch::jit::Module module;  // forward is not const, but it is safe to call from several threads
};

fs::path MLModel::compileModel(const fs::path& package, const fs::path& destination) {
  limitTorchThreads();
  const std::string where = quoted(package);
  std::error_code error;
  if (!fs::is_directory(package, error)) throw MLModelError("The model package " + where + " does not exist.");
  ModelManifest manifest = ModelManifest::read(package);
  torch::jit::Module module = loadModule(package / manifest.modelFile, where);
  checkSignature(module, manifest, where);
  try {
    torch::jit::Module frozen = torch::jit::freeze(module);
    frozen = torch::jit::optimize_for_inference(frozen);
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
  manifest.compiled = true;
  manifest.write(destination);
  return destination;
}

MLModel::MLModel(const fs::path& compiledModel, MLModelConfiguration configuration) : impl_(std::make_unique<Impl>()) {
  limitTorchThreads();
  impl_->folder = compiledModel;
  impl_->where = quoted(compiledModel);
  impl_->configuration = configuration;
  std::error_code error;
  if (!fs::is_directory(compiledModel, error)) throw MLModelError("The model " + impl_->where + " does not exist.");
  impl_->manifest = ModelManifest::read(compiledModel);
  if (!impl_->manifest.compiled) throw MLModelError("The model " + impl_->where + " has not been compiled.");
  impl_->module = loadModule(compiledModel / impl_->manifest.modelFile, impl_->where);
  checkSignature(impl_->module, impl_->manifest, impl_->where);
}

MLModel::~MLModel() = default;

const MLModelDescription& MLModel::modelDescription() const { return impl_->manifest.description; }

const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }

MLState MLModel::makeState() const {
  auto tensors = std::make_unique<MLState::Tensors>();
  for (const auto& feature : impl_->manifest.description.states) {
    tensors->values.push_back(torch::zeros(feature.shape, torch::TensorOptions().dtype(scalarType(feature.dataType))));
  }
  return MLState(std::move(tensors));
}

MLDictionaryFeatureProvider MLModel::prediction(const MLDictionaryFeatureProvider& inputs, MLState& state) const {
  const MLModelDescription& description = impl_->manifest.description;
  const std::string& where = impl_->where;
  if (!state.tensors_ || state.tensors_->values.size() != description.states.size()) {
    throw MLModelError("The state handed to " + where + " was not made by this model.");
  }
  std::vector<torch::jit::IValue> arguments;
  arguments.reserve(description.inputs.size() + description.states.size());
  for (const auto& feature : description.inputs) {
    const MLMultiArray* array = inputs.featureValue(feature.name);
    if (!array) throw MLModelError("The input \"" + feature.name + "\" of " + where + " is missing.");
    if (!feature.allows(array->shape()) || array->dataType() != feature.dataType) {
      throw MLModelError("The input \"" + feature.name + "\" of " + where + " is " + dataTypeName(array->dataType()) +
                         " " + shapeText(array->shape()) + "; the model takes " + dataTypeName(feature.dataType) +
                         " " + constraintText(feature) + ".");
    }
    // The caller's storage is used as it is; the model only reads its inputs.
    void* data = feature.dataType == MLMultiArrayDataType::float16
                     ? static_cast<void*>(const_cast<uint16_t*>(array->float16Data()))
                     : static_cast<void*>(const_cast<float*>(array->float32Data()));
    arguments.emplace_back(
        torch::from_blob(data, array->shape(), torch::TensorOptions().dtype(scalarType(feature.dataType))));
  }
  for (const auto& tensor : state.tensors_->values) arguments.emplace_back(tensor);

  torch::jit::IValue result;
  try {
    c10::InferenceMode inference;
    result = impl_->module.forward(std::move(arguments));
  } catch (const std::exception&) {
    throw MLModelError("The model " + where + " failed to run on its inputs.");
  }

  // The results must be exactly what the description promises.
  std::vector<torch::Tensor> tensors;
  size_t expected = description.outputs.size() + description.states.size();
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
  for (size_t i = 0; i < description.outputs.size(); ++i) {
    checkTensor(tensors[i], description.outputs[i], "output", where);
    outputs.setFeature(description.outputs[i].name, toMultiArray(tensors[i], description.outputs[i]));
  }
  std::vector<torch::Tensor> next;
  for (size_t i = 0; i < description.states.size(); ++i) {
    const torch::Tensor& tensor = tensors[description.outputs.size() + i];
    checkTensor(tensor, description.states[i], "state", where);
    // Own copies, so a returned view of an input never aliases the caller's arrays.
    next.push_back(tensor.clone());
  }
  state.tensors_->values = std::move(next);
  return outputs;
}
