#pragma once
// Named multi-arrays: the inputs handed to a prediction and the outputs it
// returns.
#include "CoreML/MLMultiArray.h"

#include <map>
#include <string>
#include <vector>

class MLDictionaryFeatureProvider {
 public:
  // Adds or replaces the feature `name`.
  void setFeature(const std::string& name, MLMultiArray value);
  // The feature `name`; null when there is none.
  const MLMultiArray* featureValue(const std::string& name) const;
  MLMultiArray* featureValue(const std::string& name);

 private:
  std::map<std::string, MLMultiArray> features_;
};

using MLFeatureProvider = MLDictionaryFeatureProvider;
