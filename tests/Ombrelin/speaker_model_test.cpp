// The speaker model as the voice setup uses it: loaded from the models folder
// through a compiled-model source, fed 1 to 30 s of samples, unit-length
// embeddings that tell synthetic speakers apart on voices and sentences the
// model was never fitted on, that stay with a speaker whose pitch alone
// moves, and refusal of a model whose embeddings could not be compared with
// the fingerprints.
// Test needs: models
#include "SpeakerModel.h"

#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>

#include "NeuralError.h"
#include "NeuralSelfTest.h"
#include "PitchEstimator.h"
#include "PrivateHome.h"

namespace fs = std::filesystem;

namespace {

const fs::path kModels = OMBRELIN_MODELS_DIR;
const fs::path kProbe = fs::path(OMBRELIN_NATURAL_VOICE_REFERENCE_DIR) / "SpeakerProbe.mlpackage";

class SpeakerModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
  }
  // A compiled-model source that compiles into this test's folder.
  SpeakerModel::CompiledModelSource compiler() {
    return [this](const fs::path& package) {
      return MLModel::compileModel(package, fs::path(home_.filePath("cache").toStdString()) /
                                                (package.stem().string() + std::to_string(++compiled_)));
    };
  }
  fs::path installed() const { return home_.filePath("data/Ombrelin/Models").toStdString(); }
  void install(const fs::path& package) {
    fs::create_directories(installed());
    fs::copy(package, installed() / SpeakerModel::kPackage, fs::copy_options::recursive);
  }

  static double dot(const std::vector<float>& a, const std::vector<float>& b) {
    return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
  }

  PrivateHome home_;
  int compiled_ = 0;
};

TEST_F(SpeakerModelTest, InstalledWhenThePackageIsThereAndLoadsFromIt) {
  EXPECT_FALSE(SpeakerModel::isInstalled());
  EXPECT_THROW(SpeakerModel::load(compiler()), MLModelError);
  install(kModels / SpeakerModel::kPackage);
  EXPECT_TRUE(SpeakerModel::isInstalled());
  const auto model = SpeakerModel::load(compiler());
  EXPECT_EQ(model->model().configuration().computeUnits, MLComputeUnits::cpuOnly);
  const auto embedding = model->embedding(std::vector<float>(20000, 0.01f));
  ASSERT_EQ(embedding.size(), 192u);
  EXPECT_NEAR(dot(embedding, embedding), 1.0, 1e-5);
}

TEST_F(SpeakerModelTest, ClipsArePaddedToOneSecondAndCutAtThirty) {
  install(kProbe);
  const auto probe = SpeakerModel::load(compiler());
  // The probe's values 0 and 1 are the sum of what it was fed and the fed
  // length times the first sample, so with samples of 1 their ratio is the
  // fed length over the clip's own samples that reached the model.
  struct Case {
    size_t samples;
    double fedOverUsed;
  };
  for (const Case c : {Case{8000, 16000.0 / 8000}, Case{16000, 1}, Case{100000, 1}, Case{480000, 1},
                       Case{600000, 1}}) {
    SCOPED_TRACE(c.samples);
    std::vector<float> clip(c.samples, 1.0f);
    // Anything past 30 s would show in the sum.
    for (size_t i = 480000; i < clip.size(); ++i) clip[i] = 7.0f;
    const auto embedding = probe->embedding(clip);
    ASSERT_EQ(embedding.size(), 192u);
    EXPECT_NEAR(embedding[1] / embedding[0], c.fedOverUsed, 1e-6);
    EXPECT_NEAR(dot(embedding, embedding), 1.0, 1e-5);
  }
  // An all-zero output stays all zeros.
  EXPECT_EQ(probe->embedding(std::vector<float>(16000, 0.0f)), std::vector<float>(192, 0.0f));
}

TEST_F(SpeakerModelTest, ModelsThatDoNotFitTheFingerprintsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"128 values", [](auto& m) { m["outputs"][0]["shape"] = {1, 128}; }, "192-value embeddings"},
      {"another output name", [](auto& m) { m["outputs"][0]["name"] = "vector"; }, "192-value embeddings"},
      {"clips of at most 10 s", [](auto& m) { m["inputs"][0]["shapeRange"][1] = {16000, 160000}; },
       "clips of 1 to 30 seconds"},
      {"one fixed length", [](auto& m) { m["inputs"][0].erase("shapeRange"); }, "clips of 1 to 30 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir folder;
    const fs::path copy = fs::path(folder.path().toStdString()) / "Copy.mlpackage";
    fs::copy(kProbe, copy, fs::copy_options::recursive);
    nlohmann::json manifest = nlohmann::json::parse(std::ifstream(copy / "manifest.json"));
    c.edit(manifest);
    std::ofstream(copy / "manifest.json") << manifest.dump();
    try {
      SpeakerModel::open(compiler()(copy));
      ADD_FAILURE() << "opened";
    } catch (const NeuralError& error) {
      EXPECT_THAT(error.what(), testing::HasSubstr(c.message));
    }
  }
}

// Two-sentence clips (about five seconds, as the setup screens) of flite's
// four speakers. Neither these voices nor these sentences went into the
// model's fit.
TEST_F(SpeakerModelTest, SameSpeakersScoreAboveTheHideBandAndOthersBelowIt) {
  const char* const sentences[] = {
      "The birch canoe slid on the smooth planks.", "Glue the sheet to the dark blue background.",
      "It's easy to tell the depth of a well.",     "These days a chicken leg is a rare dish.",
      "Rice is often served in round bowls.",       "The juice of lemons makes fine punch.",
  };
  install(kModels / SpeakerModel::kPackage);
  const auto model = SpeakerModel::load(compiler());
  std::map<std::string, std::vector<std::vector<float>>> embeddings;
  for (const char* speaker : {"slt", "rms", "awb", "kal"}) {
    for (size_t s = 0; s < std::size(sentences); s += 2) {
      std::vector<float> clip;
      for (size_t k = s; k < s + 2; ++k) {
        const QString wav = home_.filePath("spoken.wav");
        const std::string command = std::string("flite -voice ") + speaker + " -t \"" + sentences[k] + "\" -o '" +
                                    wav.toStdString() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << "flite missing";
        const auto spoken = NeuralSelfTest::readMono(wav, 16000);
        clip.insert(clip.end(), spoken.begin(), spoken.end());
      }
      embeddings[speaker].push_back(model->embedding(clip));
    }
  }
  for (const auto& [a, first] : embeddings) {
    for (const auto& [b, second] : embeddings) {
      for (size_t i = 0; i < first.size(); ++i) {
        for (size_t j = 0; j < second.size(); ++j) {
          if (a == b && i == j) continue;
          const double score = dot(first[i], second[j]);
          SCOPED_TRACE(a + " clip " + std::to_string(i) + " against " + b + " clip " + std::to_string(j));
          if (a == b) {
            EXPECT_GT(score, 0.32);
          } else {
            EXPECT_LT(score, 0.25);
          }
        }
      }
    }
  }
}

// A voice that only moves the pitch hides nobody: the same speaker read about
// three semitones lower and higher, formants kept (espeak-ng's pitch setting,
// flite's f0 target on its diphone voice), scores above the hide band against
// the unmoved reading.
TEST_F(SpeakerModelTest, MovingOnlyThePitchKeepsTheSpeaker) {
  const std::string text =
      "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. "
      "It's easy to tell the depth of a well.";
  install(kModels / SpeakerModel::kPackage);
  const auto model = SpeakerModel::load(compiler());
  const QString wav = home_.filePath("spoken.wav");
  auto espeak = [&](const std::string& voice, const std::string& pitch) {
    const std::string command = "espeak-ng -v " + voice + " -s 150 -p " + pitch + " -w '" + wav.toStdString() +
                                "' \"" + text + "\"";
    EXPECT_EQ(std::system(command.c_str()), 0) << "espeak-ng missing";
    return NeuralSelfTest::readMono(wav, 16000);
  };
  auto flite = [&](const std::string& voice, const std::string& mean) {
    const std::string command = "flite -voice " + voice + " --setf int_f0_target_mean=" + mean + " -t \"" + text +
                                "\" -o '" + wav.toStdString() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "flite missing";
    return NeuralSelfTest::readMono(wav, 16000);
  };
  struct Case {
    std::string name;
    std::function<std::vector<float>(const std::string&)> read;
    std::string unmoved, lower, higher;
  };
  const std::vector<Case> cases = {
      {"espeak-ng en-us", [&](const std::string& p) { return espeak("en-us", p); }, "50", "25", "70"},
      {"espeak-ng en-gb+f3", [&](const std::string& p) { return espeak("en-gb+f3", p); }, "50", "25", "70"},
      {"espeak-ng en-us+m6", [&](const std::string& p) { return espeak("en-us+m6", p); }, "50", "25", "70"},
      {"flite kal", [&](const std::string& m) { return flite("kal", m); }, "100", "84", "119"},
  };
  for (const auto& c : cases) {
    const auto unmoved = c.read(c.unmoved);
    ASSERT_FALSE(unmoved.empty()) << c.name;
    const double f0 = pitch_estimator::medianF0(pitch_estimator::estimate(unmoved, 16000));
    const auto reference = model->embedding(unmoved);
    for (const auto& setting : {c.lower, c.higher}) {
      const auto moved = c.read(setting);
      const double semitones = 12.0 * std::log2(pitch_estimator::medianF0(pitch_estimator::estimate(moved, 16000)) / f0);
      SCOPED_TRACE(c.name + " at " + setting + ": " + std::to_string(semitones) + " semitones");
      // The fixture must really move the pitch by about three semitones.
      EXPECT_GT(std::abs(semitones), 2.0);
      EXPECT_LT(std::abs(semitones), 4.5);
      EXPECT_GT(dot(reference, model->embedding(moved)), 0.32);
    }
  }
}

}  // namespace
