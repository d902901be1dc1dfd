#pragma once
// What a model takes, returns and keeps between predictions, as its manifest
// declares it. Every feature is a multi-array of a fixed shape, or of a shape
// whose dimensions may each vary within a range.
#include "CoreML/MLMultiArray.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct MLFeatureDescription {
  std::string name;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  std::vector<int64_t> shape;  // the multi-array constraint's shape (the default one when it varies)
  // Per dimension, the smallest and the largest size allowed; empty when the
  // shape is fixed.
  std::vector<std::pair<int64_t, int64_t>> shapeRange;

  // Whether an array of this shape fits the constraint.
  bool allows(const std::vector<int64_t>& candidate) const;
};

// "[1, 640]", or "[1, 16000...480000]" for a size that may vary; for messages.
std::string constraintText(const MLFeatureDescription& feature);

struct MLModelDescription {
  std::vector<MLFeatureDescription> inputs;   // in the order the model takes them
  std::vector<MLFeatureDescription> outputs;  // in the order the model returns them
  std::vector<MLFeatureDescription> states;   // taken after the inputs, returned after the outputs

  // The feature of that name; null when there is none.
  const MLFeatureDescription* input(const std::string& name) const;
  const MLFeatureDescription* output(const std::string& name) const;
  const MLFeatureDescription* state(const std::string& name) const;
};
