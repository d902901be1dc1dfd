#pragma once
// Between the model layer's front, which every program links, and its LibTorch
// side, a module opened on first use ("libOmbrelinCoreMLTorch.so"). LibTorch
// alone costs a process some 150 MiB and half a second of start-up, so nothing
// of it is loaded until a model is compiled or opened.
//
// The front reads and checks manifests and inputs; the module loads, freezes
// and runs the TorchScript files. Both sides are built together with the same
// compiler and library, so the interface is plain C++ behind one C symbol:
// `ombrelinModelRuntime(kVersion)` returns the module's runtime, or null when
// it was built against another version of this header. Failures on either side
// are MLModelError.
#include "CoreML/MLFeatureProvider.h"
#include "CoreML/ModelManifest.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace model_runtime {

inline constexpr int kVersion = 1;
inline constexpr const char* kFactorySymbol = "ombrelinModelRuntime";
inline constexpr const char* kLibraryName = "libOmbrelinCoreMLTorch.so";

// The tensors of one MLState, made and read by the module.
class StateTensors {
 public:
  virtual ~StateTensors() = default;
  virtual size_t size() const = 0;
  virtual bool allFinite() const = 0;
};

class OpenedModel {
 public:
  virtual ~OpenedModel() = default;
  virtual std::unique_ptr<StateTensors> makeState() const = 0;
  // `inputs` have been checked against the description and `state` has as many
  // tensors as it lists states. Replaces the state's tensors on success.
  virtual MLDictionaryFeatureProvider predict(const MLDictionaryFeatureProvider& inputs,
                                              StateTensors& state) const = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Freezes the package's model and writes it to `destination` (the manifest
  // is the front's to write). `where` names the package in messages.
  virtual void compile(const std::filesystem::path& package, const ModelManifest& manifest,
                       const std::filesystem::path& destination, const std::string& where) = 0;
  virtual std::unique_ptr<OpenedModel> open(const std::filesystem::path& compiledModel, const ModelManifest& manifest,
                                            const std::string& where) = 0;
};

using Factory = Runtime* (*)(int version);

// The module's runtime, opened once per process and kept until exit. Throws
// MLModelError "The model runtime couldn’t be loaded: ..." when the module or
// LibTorch cannot be opened; a later call tries again.
Runtime& runtime();

// Where runtime() looks for the module: beside the bundle's executable
// (Contents/Frameworks), else where the build put it.
std::filesystem::path libraryPath();

// Tests only: the module's path, before the first runtime() call.
void setLibraryPathForTesting(const std::filesystem::path& path);

}  // namespace model_runtime
