/*
 * Keeps multi-arrays by name in a map and hands out pointers into it. Such a pointer survives the
 * adding of other features; replacing its own feature changes the array it points at.
 */
#include "CoreML/MLFeatureProvider.h"

void MLDictionaryFeatureProvider::setFeature(const std::string& name, MLMultiArray value) {
  features_.insert_or_assign(name, std::move(value));
}

const MLMultiArray* MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
  auto found = features_.find(name);
  return found == features_.end() ? nullptr : &found->second;
}

MLMultiArray* MLDictionaryFeatureProvider::featureValue(const std::string& name) {
  auto found = features_.find(name);
  return found == features_.end() ? nullptr : &found->second;
}
