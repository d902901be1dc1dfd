#pragma once
// A private natural-voice installation for tests: a private home of its own
// (so the user's data and cache folders are empty), the generated packages copied into the
// models folder (optionally with a changed manifest), and a resource folder
// whose "Voices/voices.f32" the test writes.
#include "AppResources.h"
#include "NaturalModel.h"
#include "NeuralVoice.h"
#include "PrivateHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace neural_test {

namespace fs = std::filesystem;

inline const fs::path kPackages = OMBRELIN_MODELS_DIR;
inline const fs::path kVoices = OMBRELIN_VOICES_DIR;
inline const fs::path kReference = OMBRELIN_NATURAL_VOICE_REFERENCE_DIR;

inline std::vector<float> readFloats(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// The generated models where an install leaves them in the user's data
// folder: the voice (with `withGpu`, its half-float twin too), the speaker
// model and the version marker.
inline void installGeneratedModels(bool withGpu = false) {
  const QString models = NaturalModel::modelsFolder();
  QStringList packages = {"OmbrelinVC_40ms_fp32.mlpackage", "OmbrelinSpeaker_fp16.mlpackage"};
  if (withGpu) packages << "OmbrelinVC_40ms_fp16.mlpackage";
  for (const QString& package : packages) {
    const QString source = QStringLiteral(OMBRELIN_MODELS_DIR "/") + package;
    ASSERT_TRUE(QDir().mkpath(models + "/" + package));
    for (const QString& file : QDir(source).entryList(QDir::Files))
      ASSERT_TRUE(QFile::copy(source + "/" + file, models + "/" + package + "/" + file));
  }
  QFile marker(NaturalModel::marker());
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.write(QByteArray::number(NaturalModel::kCurrentVersion) + "\n");
}

class Installation {
 public:
  Installation() {
    fs::create_directories(models());
    fs::create_directories(root() / "resources" / "Voices");
    AppResources::setFolderOverride(QString::fromStdString((root() / "resources").string()));
  }
  ~Installation() { AppResources::setFolderOverride(std::nullopt); }

  fs::path root() const { return home_.path().toStdString(); }
  fs::path models() const { return NaturalModel::modelsFolder().toStdString(); }
  fs::path cache() const { return NaturalModel::cacheFolder().toStdString(); }
  fs::path voicesFile() const { return root() / "resources" / "Voices" / "voices.f32"; }

  // Copies a generated package in, letting `edit` change its manifest.
  fs::path installPackage(const std::string& name, const std::function<void(nlohmann::json&)>& edit = {}) const {
    const fs::path target = models() / (name + ".mlpackage");
    fs::remove_all(target);
    fs::copy(kPackages / (name + ".mlpackage"), target, fs::copy_options::recursive);
    if (edit) {
      nlohmann::json manifest;
      std::ifstream(target / "manifest.json") >> manifest;
      edit(manifest);
      std::ofstream(target / "manifest.json") << manifest.dump(2);
    }
    return target;
  }
  void installBoth() const {
    installPackage("OmbrelinVC_40ms_fp32");
    installPackage("OmbrelinVC_40ms_fp16");
  }

  // The first `bytes` bytes of the generated voice vectors (repeated when
  // longer) as the resource folder's voices.f32.
  void writeVoices(size_t bytes) const {
    std::ifstream in(kVoices / "voices.f32", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string out;
    while (out.size() < bytes) out += all;
    out.resize(bytes);
    std::ofstream(voicesFile(), std::ios::binary) << out;
  }
  void writeVoiceRows(int rows) const { writeVoices(size_t(rows) * NeuralVoice::kVoiceSize * sizeof(float)); }
  void useGeneratedVoices() const {
    fs::remove(voicesFile());
    fs::copy_file(kVoices / "voices.f32", voicesFile());
  }

 private:
  PrivateHome home_;
};

// Both generated packages and the generated voices, installed once for the
// whole test executable on first use and kept to its end: a worker may still
// read them while the process exits.
inline Installation& sharedInstallation() {
  static Installation* install = [] {
    auto* i = new Installation;
    i->installBoth();
    i->useGeneratedVoices();
    return i;
  }();
  return *install;
}

}  // namespace neural_test
