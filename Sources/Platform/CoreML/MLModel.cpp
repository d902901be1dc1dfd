/*
 * Compiles model packages and runs predictions, leaving the tensor work to a runtime module loaded
 * on first need. Files and manifest are checked before that load, and inputs and state before each
 * prediction, so most mistakes surface as MLModelError sentences naming the model. A package goes
 * through compileModel, which marks the manifest as compiled, and the constructor accepts only
 * folders with that mark. States come from makeState, and prediction passes their tensors to the
 * runtime together with the inputs.
 */
#include "CoreML/MLModel.h"

#include "CoreML/ModelManifest.h"
#include "CoreML/ModelRuntime.h"
#include "Foundation/LoadableModule.h"

#include <mutex>

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the module

namespace model_runtime {

namespace {

// A function-local static is built on first use, so the lock is ready even for calls made while
// other globals are being initialised.
std::mutex& loadLock() {
  static std::mutex lock;
  return lock;
}
fs::path& testingPath() {
  static fs::path path;
  return path;
}
Runtime* loaded = nullptr;  // under loadLock; never unloaded (LibTorch cannot be)

[[noreturn]] void fail(const std::string& reason) {
  throw MLModelError("The model runtime couldn’t be loaded: " + reason + ".");
}

}  // namespace

// Takes no lock itself: runtime() calls it while holding loadLock, which is not recursive, so
// locking here would deadlock.
fs::path libraryPath() {
  if (!testingPath().empty()) return testingPath();
#ifdef OMBRELIN_MODEL_RUNTIME_BUILD_PATH
  return loadable_module::path(kLibraryName, OMBRELIN_MODEL_RUNTIME_BUILD_PATH);
#else
  return loadable_module::path(kLibraryName, nullptr);
#endif
}

void setLibraryPathForTesting(const fs::path& path) {
  std::lock_guard guard(loadLock());
  // Takes effect only before the first successful load, since runtime() then keeps returning the
  // module it has.
  testingPath() = path;
}

// Loads the module once and returns the same object from then on. The lock is held during the
// whole load, so concurrent first callers wait instead of loading twice. After a failure loaded is
// still null, and the next call tries again.
Runtime& runtime() {
  std::lock_guard guard(loadLock());
  if (loaded) return *loaded;
  const fs::path path = libraryPath();
  std::string why;
  auto factory = reinterpret_cast<Factory>(loadable_module::factory(path, kFactorySymbol, "runtime", why));
  if (!factory) fail(why);
  Runtime* runtime = nullptr;
  try {
    runtime = factory(kVersion);
  } catch (const std::exception& error) {
    // Turns exceptions from the factory into MLModelError, the type callers expect. A null result
    // means instead that the module does not serve kVersion.
    fail(error.what());
  }
  if (!runtime) fail(path.string() + " is of another version");
  loaded = runtime;
  return *loaded;
}

}  // namespace model_runtime

// ---------------------------------------------------------------- MLState

struct MLState::Tensors {
  std::unique_ptr<model_runtime::StateTensors> values;
};

// Defined here because Tensors is complete only in this file, and destroying or replacing the
// owned pointer needs the complete type.
MLState::MLState(std::unique_ptr<Tensors> tensors) : tensors_(std::move(tensors)) {}
MLState::MLState(MLState&&) noexcept = default;
MLState& MLState::operator=(MLState&&) noexcept = default;
MLState::~MLState() = default;

// A state without tensors, such as one moved from, counts as finite.
bool MLState::allFinite() const { return !tensors_ || !tensors_->values || tensors_->values->allFinite(); }

// ---------------------------------------------------------------- MLModel

namespace {

// Keeps only the last path component, so messages name the model without its whole location.
std::string quoted(const fs::path& path) { return "\"" + path.filename().string() + "\""; }

// Checked before the module is loaded, so that a missing model never costs
// the process LibTorch.
void requireModelFile(const fs::path& folder, const ModelManifest& manifest, const std::string& where) {
  // With the error_code overload, a path that cannot be examined reads as a missing file instead
  // of throwing a filesystem error.
  std::error_code error;
  if (!fs::is_regular_file(folder / manifest.modelFile, error)) {
    throw MLModelError("The model " + where + " has no model file.");
  }
}

}  // namespace

struct MLModel::Impl {
  std::string where;
  MLModelConfiguration configuration;
  ModelManifest manifest;
  std::unique_ptr<model_runtime::OpenedModel> opened;
};

fs::path MLModel::compileModel(const fs::path& package, const fs::path& destination) {
  const std::string where = quoted(package);
  std::error_code error;
  if (!fs::is_directory(package, error)) throw MLModelError("The model package " + where + " does not exist.");
  ModelManifest manifest = ModelManifest::read(package);
  requireModelFile(package, manifest, where);
  model_runtime::runtime().compile(package, manifest, destination, where);
  // Set and written only after compile has returned. If compile throws, this code writes no
  // manifest with the mark to the destination.
  manifest.compiled = true;
  manifest.write(destination);
  return destination;
}

MLModel::MLModel(const fs::path& compiledModel, MLModelConfiguration configuration) : impl_(std::make_unique<Impl>()) {
  impl_->where = quoted(compiledModel);
  impl_->configuration = configuration;
  std::error_code error;
  if (!fs::is_directory(compiledModel, error)) throw MLModelError("The model " + impl_->where + " does not exist.");
  impl_->manifest = ModelManifest::read(compiledModel);
  // Refuses a source package, which has a manifest and model file too but lacks the compiled mark.
  if (!impl_->manifest.compiled) throw MLModelError("The model " + impl_->where + " has not been compiled.");
  requireModelFile(compiledModel, impl_->manifest, impl_->where);
  impl_->opened = model_runtime::runtime().open(compiledModel, impl_->manifest, impl_->where);
}

MLModel::~MLModel() = default;

const MLModelDescription& MLModel::modelDescription() const { return impl_->manifest.description; }

// Returns the settings as given; they are stored but not passed on when the model is opened.
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }

MLState MLModel::makeState() const {
  auto tensors = std::make_unique<MLState::Tensors>();
  tensors->values = impl_->opened->makeState();
  return MLState(std::move(tensors));
}

MLDictionaryFeatureProvider MLModel::prediction(const MLDictionaryFeatureProvider& inputs, MLState& state) const {
  const MLModelDescription& description = impl_->manifest.description;
  const std::string& where = impl_->where;
  // Refuses a state that was moved from, which has no tensors, and one whose tensor count differs
  // from the manifest's. This must precede the dereference in the final call.
  if (!state.tensors_ || !state.tensors_->values || state.tensors_->values->size() != description.states.size()) {
    throw MLModelError("The state handed to " + where + " was not made by this model.");
  }
  // Goes through the manifest's inputs, not the caller's, so each required one is found, and its
  // shape and data type checked, before the runtime sees any.
  for (const auto& feature : description.inputs) {
    const MLMultiArray* array = inputs.featureValue(feature.name);
    if (!array) throw MLModelError("The input \"" + feature.name + "\" of " + where + " is missing.");
    if (!feature.allows(array->shape()) || array->dataType() != feature.dataType) {
      throw MLModelError("The input \"" + feature.name + "\" of " + where + " is " + dataTypeName(array->dataType()) +
                         " " + shapeText(array->shape()) + "; the model takes " + dataTypeName(feature.dataType) +
                         " " + constraintText(feature) + ".");
    }
  }
  // The tensors are passed by reference so that the runtime can put the new state in place for the
  // next call.
  return impl_->opened->predict(inputs, *state.tensors_->values);
}
