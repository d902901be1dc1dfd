#pragma once
// The speaker-recognition model of the voice setup: it turns a 16 kHz mono
// clip into a unit-length 192-value speaker embedding, and the dot product of
// two embeddings says how likely the clips come from the same speaker. The
// candidates' fingerprints ("fingerprints.f32") live in the same space.
//
// The package "OmbrelinSpeaker_fp16.mlpackage" sits in the natural-voice
// models folder; it takes "wav" [1, n] for 1 to 30 s of samples and returns
// "embedding".
//
// Threads: load() and isInstalled() run anywhere but the real-time paths; one
// SpeakerModel is asked for one embedding at a time.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "CoreML/MLModel.h"

class SpeakerModel {
 public:
  static constexpr int kEmbeddingSize = 192;  // what the fingerprints assume
  static constexpr int64_t kMinSamples = 16000;   // 1 s: shorter clips are padded with silence
  static constexpr int64_t kMaxSamples = 480000;  // 30 s: longer clips are cut
  static constexpr const char* kPackage = "OmbrelinSpeaker_fp16.mlpackage";

  // The package in the models folder; its compiled form comes from the shared
  // compiled-model cache (the natural voice's `compiledModel`).
  static std::filesystem::path packagePath();
  using CompiledModelSource = std::function<std::filesystem::path(const std::filesystem::path& package)>;

  // Whether a file or folder exists where the package belongs.
  static bool isInstalled();

  // The package compiled by `compiledModel`, opened on the CPU only. Errors of
  // compiling or opening pass as they are (MLModelError); a model that does
  // not take 1 to 30 s clips as "wav" or does not give 192 values as
  // "embedding" throws NeuralError.
  static std::unique_ptr<SpeakerModel> load(const CompiledModelSource& compiledModel);
  // The same on a model already compiled.
  static std::unique_ptr<SpeakerModel> open(const std::filesystem::path& compiledModel);

  // The clip's embedding in unit length (all zeros stay zeros). Prediction
  // errors pass as they are (MLModelError); NeuralError "no embedding" when
  // the output is missing.
  std::vector<float> embedding(std::span<const float> clip) const;

  const MLModel& model() const { return *model_; }

 private:
  explicit SpeakerModel(std::unique_ptr<MLModel> model) : model_(std::move(model)) {}
  std::unique_ptr<MLModel> model_;
};
