#include "CoreML/MLModelDescription.h"

namespace {

const MLFeatureDescription* named(const std::vector<MLFeatureDescription>& features, const std::string& name) {
  for (const auto& feature : features) {
    if (feature.name == name) return &feature;
  }
  return nullptr;
}

}  // namespace

const MLFeatureDescription* MLModelDescription::input(const std::string& name) const { return named(inputs, name); }
const MLFeatureDescription* MLModelDescription::output(const std::string& name) const { return named(outputs, name); }
const MLFeatureDescription* MLModelDescription::state(const std::string& name) const { return named(states, name); }
