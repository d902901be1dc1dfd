/*
 * Turns a model folder's JSON manifest into a ModelManifest and back. Reading checks the model
 * file's name first, then passes the three feature lists through one helper, and last checks them
 * together for repeated names and for at least one output. Writing uses the same keys but repeats
 * none of these checks, so the description has to be valid already.
 */
#include "CoreML/ModelManifest.h"

#include "CoreML/MLModelError.h"
#include "Foundation/QuotedName.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

using nlohmann::json;

// A missing key gives an empty list rather than an error, so a model without history can leave out
// "states".
std::vector<MLFeatureDescription> readFeatures(const json& manifest, const char* key, const std::string& where) {
  std::vector<MLFeatureDescription> features;
  if (!manifest.contains(key)) return features;
  const json& list = manifest.at(key);
  if (!list.is_array()) throw MLModelError("The manifest of " + where + " lists its " + key + " wrongly.");
  for (const json& entry : list) {
    MLFeatureDescription feature;
    if (!entry.is_object() || !entry.contains("name") || !entry.at("name").is_string() ||
        !entry.contains("shape") || !entry.at("shape").is_array()) {
      throw MLModelError("The manifest of " + where + " has one of its " + key + " without a name or shape.");
    }
    feature.name = entry.at("name").get<std::string>();
    // A feature that gives no data type is float32.
    std::string type = entry.value("dataType", std::string("float32"));
    if (type == "float32") {
      feature.dataType = MLMultiArrayDataType::float32;
    } else if (type == "float16") {
      feature.dataType = MLMultiArrayDataType::float16;
    } else {
      throw MLModelError("The manifest of " + where + " gives \"" + feature.name + "\" the unknown data type \"" +
                         type + "\".");
    }
    for (const json& dimension : entry.at("shape")) {
      // A size of 0 is accepted. A number written as 640.0 is not an integer to the JSON library
      // and is refused.
      if (!dimension.is_number_integer() || dimension.get<int64_t>() < 0) {
        throw MLModelError("The manifest of " + where + " gives \"" + feature.name + "\" an invalid shape.");
      }
      feature.shape.push_back(dimension.get<int64_t>());
    }
    if (entry.contains("shapeRange")) {
      const json& ranges = entry.at("shapeRange");
      // With a range count that differs from the rank, `valid` starts out false and the loop never
      // runs, so `feature.shape[i]` stays within bounds.
      bool valid = ranges.is_array() && ranges.size() == feature.shape.size();
      for (size_t i = 0; valid && i < ranges.size(); ++i) {
        const json& range = ranges[i];
        valid = range.is_array() && range.size() == 2 && range[0].is_number_integer() &&
                range[1].is_number_integer();
        if (!valid) break;
        int64_t low = range[0].get<int64_t>(), high = range[1].get<int64_t>();
        // The default size must lie within its own range: for a size of 16000, [16000, 480000]
        // passes and [20000, 480000] fails. A dimension that does not vary has equal bounds, such
        // as [1, 1].
        valid = 0 <= low && low <= feature.shape[i] && feature.shape[i] <= high;
        // Stored before the verdict is acted on; when it is invalid, the throw below discards the
        // whole feature.
        feature.shapeRange.emplace_back(low, high);
      }
      // A state is carried from one prediction to the next and cannot vary.
      if (!valid || std::string(key) == "states") {
        throw MLModelError("The manifest of " + where + " gives \"" + feature.name + "\" an invalid shape range.");
      }
    }
    features.push_back(std::move(feature));
  }
  return features;
}

json writeFeatures(const std::vector<MLFeatureDescription>& features) {
  json list = json::array();
  for (const auto& feature : features) {
    json entry = {{"name", feature.name}, {"dataType", dataTypeName(feature.dataType)}, {"shape", feature.shape}};
    // Left out for a fixed shape, so that reading the manifest back gives an empty `shapeRange`
    // again, which is what marks a shape as fixed.
    if (!feature.shapeRange.empty()) {
      json ranges = json::array();
      // The two integers become a two-element JSON array, the form readFeatures() asks for.
      for (const auto& [low, high] : feature.shapeRange) ranges.push_back({low, high});
      entry["shapeRange"] = ranges;
    }
    list.push_back(entry);
  }
  return list;
}

}  // namespace

ModelManifest ModelManifest::read(const std::filesystem::path& folder) {
  const std::string where = quoted(folder);
  std::ifstream file(folder / fileName);
  if (!file) throw MLModelError("The model " + where + " has no readable manifest.");
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // check turns into an MLModelError.
  json manifest = json::parse(file, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    throw MLModelError("The manifest of " + where + " is not valid JSON.");
  }
  ModelManifest result;
  if (!manifest.contains("model") || !manifest.at("model").is_string()) {
    throw MLModelError("The manifest of " + where + " does not name its model file.");
  }
  result.modelFile = manifest.at("model").get<std::string>();
  // The model file sits inside the folder; a manifest must not point elsewhere.
  std::filesystem::path modelPath(result.modelFile);
  // A name with a directory part is refused: "sub/model.pt" and "../model.pt" both have a parent
  // path.
  if (result.modelFile.empty() || modelPath.has_parent_path() || modelPath.is_absolute()) {
    throw MLModelError("The manifest of " + where + " names a model file outside its folder.");
  }
  result.compiled = manifest.value("compiled", false);
  result.description.inputs = readFeatures(manifest, "inputs", where);
  result.description.outputs = readFeatures(manifest, "outputs", where);
  result.description.states = readFeatures(manifest, "states", where);
  std::set<std::string> names;
  // One set spans the three lists, so an input and a state cannot share a name either.
  for (const auto* list : {&result.description.inputs, &result.description.outputs, &result.description.states}) {
    for (const auto& feature : *list) {
      if (!names.insert(feature.name).second) {
        throw MLModelError("The manifest of " + where + " names \"" + feature.name + "\" twice.");
      }
    }
  }
  if (result.description.outputs.empty()) throw MLModelError("The manifest of " + where + " lists no outputs.");
  return result;
}

void ModelManifest::write(const std::filesystem::path& folder) const {
  json manifest = {{"model", modelFile},
                   {"compiled", compiled},
                   {"inputs", writeFeatures(description.inputs)},
                   {"outputs", writeFeatures(description.outputs)},
                   {"states", writeFeatures(description.states)}};
  // Replaces an existing manifest. The folder must already exist, since opening a stream does not
  // create it.
  std::ofstream file(folder / fileName, std::ios::trunc);
  file << manifest.dump(2) << '\n';
  // The stream is buffered, so a write error may show only at the flush. A file that could not be
  // opened is caught here too, because its stream is already in a failed state.
  if (!file.flush()) throw MLModelError("The compiled model " + quoted(folder) + " could not be written.");
}
