/*
 * Checks candidate shapes against a feature's declared shape or ranges, prints that constraint for
 * messages, and finds features by name with a linear scan. The pointers it returns point into the
 * description's own vectors, so adding to or replacing those vectors invalidates them.
 */
#include "CoreML/MLModelDescription.h"

namespace {

const MLFeatureDescription* named(const std::vector<MLFeatureDescription>& features, const std::string& name) {
  for (const auto& feature : features) {
    if (feature.name == name) return &feature;
  }
  return nullptr;
}

}  // namespace

bool MLFeatureDescription::allows(const std::vector<int64_t>& candidate) const {
  if (shapeRange.empty()) return candidate == shape;
  // The ranks must agree before the loop, which indexes both vectors with the same `i`.
  if (candidate.size() != shapeRange.size()) return false;
  for (size_t i = 0; i < candidate.size(); ++i) {
    // Both bounds are inclusive: with the ranges (1, 1) and (16000, 480000), {1, 16000} fits and
    // {1, 15999} does not.
    if (candidate[i] < shapeRange[i].first || candidate[i] > shapeRange[i].second) return false;
  }
  return true;
}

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

const MLFeatureDescription* MLModelDescription::input(const std::string& name) const { return named(inputs, name); }
const MLFeatureDescription* MLModelDescription::output(const std::string& name) const { return named(outputs, name); }
const MLFeatureDescription* MLModelDescription::state(const std::string& name) const { return named(states, name); }
