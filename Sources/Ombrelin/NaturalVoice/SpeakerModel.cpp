/*
 * Turns a clip into a unit-length embedding with a Core ML model. load() has the package compiled
 * and hands the result to open(), which checks the model's inputs and outputs before any object
 * exists. embedding() can therefore rely on the input name, the clip lengths and the output size.
 */
#include "SpeakerModel.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "NaturalModel.h"
#include "NeuralError.h"

std::filesystem::path SpeakerModel::packagePath() {
  return std::filesystem::path(NaturalModel::modelsFolder().toStdString()) / kPackage;
}

bool SpeakerModel::isInstalled() {
  std::error_code error;
  // With the error_code overload a path that cannot be queried counts as not installed instead of
  // throwing.
  return std::filesystem::exists(packagePath(), error);
}

std::unique_ptr<SpeakerModel> SpeakerModel::load(const CompiledModelSource& compiledModel) {
  return open(compiledModel(packagePath()));
}

std::unique_ptr<SpeakerModel> SpeakerModel::open(const std::filesystem::path& compiledModel) {
  auto model = std::make_unique<MLModel>(compiledModel, MLModelConfiguration{MLComputeUnits::cpuOnly});
  const MLModelDescription& description = model->modelDescription();
  const MLFeatureDescription* wav = description.input("wav");
  // Exactly one input is accepted because embedding() supplies nothing but "wav".
  if (description.inputs.size() != 1 || !wav || wav->dataType != MLMultiArrayDataType::float32 ||
      !wav->allows({1, kMinSamples}) || !wav->allows({1, kMaxSamples})) {
    throw NeuralError("The speaker model does not take clips of 1 to 30 seconds.");
  }
  // Hide scores compare embeddings with the 192-value fingerprints: any other
  // length would give numbers without meaning.
  const MLFeatureDescription* embedding = description.output("embedding");
  int64_t values = 1;
  if (embedding) {
    for (int64_t dimension : embedding->shape) values *= dimension;
  }
  // The product of the dimensions counts, so a [1, 192] output passes as 1 * 192; a flexible shape
  // is refused because its length could vary.
  if (!embedding || !embedding->shapeRange.empty() || values != kEmbeddingSize) {
    throw NeuralError("The speaker model does not give 192-value embeddings.");
  }
  return std::unique_ptr<SpeakerModel>(new SpeakerModel(std::move(model)));
}

std::vector<float> SpeakerModel::embedding(std::span<const float> clip) const {
  // A clip of 8000 samples gives n = 16000 with 8000 copied; one of 500000 keeps its first 480000.
  const int64_t n = std::clamp(static_cast<int64_t>(clip.size()), kMinSamples, kMaxSamples);
  MLMultiArray wav({1, n});
  std::copy_n(clip.begin(), std::min<int64_t>(n, static_cast<int64_t>(clip.size())), wav.float32Data());
  MLDictionaryFeatureProvider inputs;
  inputs.setFeature("wav", std::move(wav));
  MLState state = model_->makeState();
  const MLDictionaryFeatureProvider outputs = model_->prediction(inputs, state);
  const MLMultiArray* output = outputs.featureValue("embedding");
  if (!output) throw NeuralError("no embedding");
  std::vector<float> values(static_cast<size_t>(output->count()));
  output->copyFloats(values.data(), output->count());
  double sum = 0;
  for (float v : values) sum += static_cast<double>(v) * v;
  // The floor keeps an all-zero output from being divided by zero.
  const float norm = static_cast<float>(std::max(std::sqrt(sum), 1e-9));
  for (float& v : values) v /= norm;
  return values;
}
