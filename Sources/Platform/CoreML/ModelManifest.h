#pragma once
// "manifest.json" of a model package or compiled model: the model file's name
// and the description of its features (the format is at the head of MLModel.h).
// A compiled model's manifest also says that it was compiled, so a package that
// skipped compilation is never opened as if it had been frozen.
#include "CoreML/MLModelDescription.h"

#include <filesystem>
#include <string>

struct ModelManifest {
  static constexpr const char* fileName = "manifest.json";

  std::string modelFile;
  bool compiled = false;
  MLModelDescription description;

  // Throws MLModelError naming `folder` when the manifest is missing, is not
  // JSON, or does not describe every feature with a name, a known data type
  // and a shape of non-negative dimensions.
  static ModelManifest read(const std::filesystem::path& folder);
  void write(const std::filesystem::path& folder) const;
};
