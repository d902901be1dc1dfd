#pragma once
// What a model takes, returns and keeps between predictions, as its manifest
// declares it. Every feature is a multi-array of a fixed shape.
#include "CoreML/MLMultiArray.h"

#include <string>
#include <vector>

struct MLFeatureDescription {
  std::string name;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  std::vector<int64_t> shape;  // the multi-array constraint's shape
};

struct MLModelDescription {
  std::vector<MLFeatureDescription> inputs;   // in the order the model takes them
  std::vector<MLFeatureDescription> outputs;  // in the order the model returns them
  std::vector<MLFeatureDescription> states;   // taken after the inputs, returned after the outputs

  // The feature of that name; null when there is none.
  const MLFeatureDescription* input(const std::string& name) const;
  const MLFeatureDescription* output(const std::string& name) const;
  const MLFeatureDescription* state(const std::string& name) const;
};
