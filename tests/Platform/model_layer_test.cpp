// The model layer against the natural-voice package and broken copies of it:
// compiling, describing, predicting with explicit states, and a sentence (never
// a crash) for every kind of bad package or input.
// Test needs: models
#include "CoreML/MLModel.h"
#include "TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const fs::path kModels = OMBRELIN_MODELS_DIR;
const fs::path kPackage = kModels / "OmbrelinVC_40ms_fp32.mlpackage";

// A file that cannot be opened reads as an empty string, not as an error.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of the statement, so the file is complete when this
// returns.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

using Json = nlohmann::json;

// The manifest must still be valid JSON here, as parse throws otherwise. A model compiled before
// the edit does not see it.
void editManifest(const fs::path& package, const std::function<void(Json&)>& edit) {
  Json manifest = Json::parse(readText(package / "manifest.json"));
  edit(manifest);
  writeText(package / "manifest.json", manifest.dump());
}

// The manifest entry of the feature `name` in the list `list`.
Json& feature(Json& manifest, const char* list, const std::string& name) {
  // Returns a reference into the manifest, so assigning to a field of the result edits the
  // document itself.
  for (Json& entry : manifest[list]) {
    if (entry["name"] == name) return entry;
  }
  // Throws instead of adding an entry: a misspelt name would otherwise leave the real feature
  // undamaged and the test checking nothing.
  throw std::runtime_error("no feature " + name);
}

// A copy of the package that `damage` may break.
fs::path copyPackage(const fs::path& folder, const std::function<void(const fs::path&)>& damage = {}) {
  // The name is fixed, so a folder holds one copy; the tests that loop over damage make a new
  // folder for each case.
  fs::path copy = folder / "Broken.mlpackage";
  fs::copy(kPackage, copy, fs::copy_options::recursive);
  if (damage) damage(copy);
  return copy;
}

// Inputs as the model wants them: `audio` in every sample, the given voice row
// values, zero position tables, every history slot open, neutral prosody.
MLDictionaryFeatureProvider inputsFor(const MLModelDescription& description, float audio) {
  // Shapes come from the description and not from constants. With a manifest that lies about an
  // input, the arrays therefore match the lie, and the mismatch only shows once the model runs.
  MLDictionaryFeatureProvider inputs;
  for (const auto& feature : description.inputs) {
    MLMultiArray array(feature.shape, feature.dataType);
    float fill = feature.name == "audio" ? audio : feature.name == "prosody" ? 1.0f : 0.0f;
    // Fills through the float32 view, so this helper is for models whose inputs are all float32.
    for (int64_t i = 0; i < array.count(); ++i) array.float32Data()[i] = fill;
    if (feature.name == "voice") {
      array.float32Data()[0] = 1.2f;  // pitch ratio
      array.float32Data()[1] = 1.05f;  // formant warp
    }
    inputs.setFeature(feature.name, std::move(array));
  }
  return inputs;
}

std::vector<float> outputOf(const MLDictionaryFeatureProvider& outputs) {
  const MLMultiArray* out = outputs.featureValue("out");
  // A missing output gives an empty vector, which a caller must check for if it matters.
  if (!out) return {};
  std::vector<float> samples(static_cast<size_t>(out->count()));
  // copyFloats and not float32Data, because the output may be half precision.
  out->copyFloats(samples.data(), out->count());
  return samples;
}

// A test tone chunk by chunk: `chunks` predictions starting at sample `start`.
std::vector<float> tone(const MLModel& model, MLState& state, int chunks, double frequency, int start = 0) {
  auto inputs = inputsFor(model.modelDescription(), 0.0f);
  // Points into `inputs`, so writing the samples below changes what the next prediction is given,
  // with no need to set the feature again.
  MLMultiArray* audio = inputs.featureValue("audio");
  std::vector<float> all;
  for (int c = 0; c < chunks; ++c) {
    for (int64_t i = 0; i < audio->count(); ++i) {
      // Counts samples from the beginning of the tone, not of the chunk. With 640-sample chunks,
      // the third chunk of one call starts at n = 1280, and so does a separate call with start =
      // 1280, so a tone made in pieces equals one made at once.
      double n = start + c * audio->count() + i;
      audio->float32Data()[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * frequency * n / 16000.0));
    }
    auto out = outputOf(model.prediction(inputs, state));
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

class ModelLayerTest : public ::testing::Test {
 protected:
  TemporaryFolder temp_;
  // A test that compiles a second model must pass another name, since compileModel refuses a
  // folder that already holds something.
  fs::path compile(const fs::path& package, const std::string& name = "Model.mlmodelc") {
    return MLModel::compileModel(package, temp_.path() / name);
  }
};

TEST_F(ModelLayerTest, CompiledModelDescribesItsFeatures) {
  MLModel model(compile(kPackage), {MLComputeUnits::cpuOnly});
  const MLModelDescription& description = model.modelDescription();
  std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;
  for (const auto& feature : description.inputs) inputs.emplace_back(feature.name, feature.shape);
  // Compared as a list, so the order of the inputs is checked along with their names and shapes.
  EXPECT_EQ(inputs, (std::vector<std::pair<std::string, std::vector<int64_t>>>{
                        {"audio", {1, 1, 640}}, {"voice", {1, 2048}}, {"rope_cos", {2, 32}},
                        {"rope_sin", {2, 32}}, {"attn_bias", {2, 100}}, {"prosody", {1, 2}}}));
  ASSERT_NE(description.output("out"), nullptr);
  EXPECT_EQ(description.output("out")->shape, (std::vector<int64_t>{1, 1, 640}));
  EXPECT_FALSE(description.states.empty());
  EXPECT_EQ(model.configuration().computeUnits, MLComputeUnits::cpuOnly);

  MLModel half(compile(kModels / "OmbrelinVC_40ms_fp16.mlpackage", "Half.mlmodelc"));
  EXPECT_EQ(half.modelDescription().output("out")->dataType, MLMultiArrayDataType::float16);
  MLState state = half.makeState();
  auto out = tone(half, state, 3, 220.0);
  // The tone goes in at an amplitude of 0.3; a peak above 0.05 shows that the output is not
  // silence or values scaled down to almost nothing.
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.05f) << "half-precision output read back as floats";
}

TEST_F(ModelLayerTest, CompilingNeverOverwritesAnotherModel) {
  fs::path target = temp_.path() / "Taken.mlmodelc";
  fs::create_directories(target);
  // The file makes the folder count as taken, and reading it back after the throw shows that the
  // refusal touched nothing.
  writeText(target / "other", "x");
  EXPECT_THROW(MLModel::compileModel(kPackage, target), MLModelError);
  EXPECT_EQ(readText(target / "other"), "x");
  // An empty folder (a fresh temporary one) is fine.
  fs::path empty = temp_.path() / "Empty.mlmodelc";
  fs::create_directories(empty);
  // Opening the result as well shows that the empty folder was really filled with a usable model.
  EXPECT_NO_THROW(MLModel(MLModel::compileModel(kPackage, empty)));
}

TEST_F(ModelLayerTest, BadPackagesFailWithASentence) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    // Only a part of the sentence, so the wording around it may change.
    const char* message;
  };
  // The tensor counts in one message follow from the package: the model takes 6 inputs and 6
  // states, 12 in all. Erasing input 5, the last one, leaves the manifest with 11.
  const std::vector<Case> cases = {
      {"no model file", [](const fs::path& p) { fs::remove(p / "model.pt"); }, "has no model file"},
      {"truncated model file",
       [](const fs::path& p) {
         std::string bytes = readText(p / "model.pt");
         writeText(p / "model.pt", bytes.substr(0, bytes.size() / 2));
       },
       "damaged or is not a TorchScript model"},
      {"foreign model file", [](const fs::path& p) { writeText(p / "model.pt", readText(p / "manifest.json")); },
       "damaged or is not a TorchScript model"},
      {"no manifest", [](const fs::path& p) { fs::remove(p / "manifest.json"); }, "no readable manifest"},
      {"manifest not JSON", [](const fs::path& p) { writeText(p / "manifest.json", "{\"model\": "); },
       "not valid JSON"},
      {"manifest naming a file elsewhere",
       [](const fs::path& p) { editManifest(p, [](Json& m) { m["model"] = "../model.pt"; }); },
       "outside its folder"},
      {"manifest missing an input", [](const fs::path& p) { editManifest(p, [](Json& m) { m["inputs"].erase(5); }); },
       "takes 12 tensors, but its manifest lists 11"},
      {"unknown data type",
       [](const fs::path& p) { editManifest(p, [](Json& m) { m["inputs"][0]["dataType"] = "int8"; }); },
       "unknown data type"},
      {"negative dimension",
       [](const fs::path& p) { editManifest(p, [](Json& m) { m["states"][0]["shape"] = {-1}; }); },
       "invalid shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    fs::path package = copyPackage(folder.path(), c.damage);
    try {
      MLModel::compileModel(package, folder.path() / "Out.mlmodelc");
      // Reached only if nothing was thrown. It records the failure and lets the remaining cases
      // run; an exception of another type is not caught and ends the test.
      ADD_FAILURE() << "compiled";
    } catch (const MLModelError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
  try {
    MLModel::compileModel(temp_.path() / "Missing.mlpackage", temp_.path() / "Out.mlmodelc");
    ADD_FAILURE() << "compiled a package that does not exist";
  } catch (const MLModelError& error) {
    EXPECT_THAT(error.what(), HasSubstr("\"Missing.mlpackage\" does not exist"));
  }
  // A package must be compiled before it is opened.
  EXPECT_THROW(MLModel{kPackage}, MLModelError);
}

TEST_F(ModelLayerTest, ManifestThatLiesAboutShapesFailsAtPrediction) {
  struct Case {
    const char* what;
    std::function<void(Json&)> lie;
    const char* message;
  };
  // The model returns its one output and then its 6 states, 7 tensors, so an extra output entry
  // makes the description list 8.
  const std::vector<Case> cases = {
      {"output shorter than the model's", [](Json& m) { feature(m, "outputs", "out")["shape"] = {1, 1, 320}; },
       "\"out\" with shape [1, 1, 640], but its description says [1, 1, 320]"},
      {"output in another data type", [](Json& m) { feature(m, "outputs", "out")["dataType"] = "float16"; },
       "another data type"},
      {"input shorter than the model's", [](Json& m) { feature(m, "inputs", "audio")["shape"] = {1, 1, 320}; },
       "failed to run on its inputs"},
      {"state of another size", [](Json& m) { feature(m, "states", "overlap")["shape"] = {100}; },
       "failed to run on its inputs"},
      {"a state too many", [](Json& m) { m["outputs"].push_back({{"name", "extra"}, {"shape", {1}}}); },
       "returned 7 tensors, but its description lists 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    fs::path package = copyPackage(folder.path(), [&](const fs::path& p) { editManifest(p, c.lie); });
    // Outside the try on purpose: these lies must get through compiling and opening, and only the
    // prediction may fail. An error thrown here fails the test.
    MLModel model(MLModel::compileModel(package, folder.path() / "Out.mlmodelc"));
    MLState state = model.makeState();
    try {
      model.prediction(inputsFor(model.modelDescription(), 0.1f), state);
      ADD_FAILURE() << "predicted";
    } catch (const MLModelError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
}

TEST_F(ModelLayerTest, BadInputsFailAndLeaveTheStateAsItWas) {
  MLModel model(compile(kPackage));
  // `used` goes through every failed prediction and `fresh` through none, so any trace a failure
  // leaves in a state shows when the two are compared at the end.
  MLState used = model.makeState();
  MLState fresh = model.makeState();
  auto wrongShape = inputsFor(model.modelDescription(), 0.1f);
  wrongShape.setFeature("audio", MLMultiArray({1, 1, 320}));
  auto wrongType = inputsFor(model.modelDescription(), 0.1f);
  // The shape is right and only the type is wrong, so this cannot fail for the same reason as the
  // case above.
  wrongType.setFeature("voice", MLMultiArray({1, 2048}, MLMultiArrayDataType::float16));
  MLDictionaryFeatureProvider missing = inputsFor(model.modelDescription(), 0.1f);
  // Replaces the filled inputs with an empty set, so every feature is missing, not just one.
  missing = MLDictionaryFeatureProvider();
  for (auto* bad : {&wrongShape, &wrongType, &missing}) {
    EXPECT_THROW(model.prediction(*bad, used), MLModelError);
  }
  try {
    // Needs no failure line after it, as the loop above has already shown that this input throws.
    model.prediction(wrongShape, used);
  } catch (const MLModelError& error) {
    EXPECT_THAT(error.what(), HasSubstr("\"audio\""));
    EXPECT_THAT(error.what(), HasSubstr("[1, 1, 320]; the model takes float32 [1, 1, 640]"));
  }
  auto good = inputsFor(model.modelDescription(), 0.1f);
  // Exact equality, with no tolerance: the same input on two states with the same history must
  // give the same samples.
  EXPECT_EQ(outputOf(model.prediction(good, used)), outputOf(model.prediction(good, fresh)));
}

TEST_F(ModelLayerTest, NonFiniteOutputsArePassedUp) {
  MLModel model(compile(kPackage));
  MLState state = model.makeState();
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // The bad value goes into every audio sample while the other inputs stay finite. The
    // prediction must return normally, not throw or replace the values.
    auto out = outputOf(model.prediction(inputsFor(model.modelDescription(), bad), state));
    ASSERT_FALSE(out.empty());
    bool anyNonFinite = false;
    // One non-finite sample is enough; the output need not be bad throughout.
    for (float v : out) anyNonFinite |= !std::isfinite(v);
    EXPECT_TRUE(anyNonFinite);
  }
}

TEST_F(ModelLayerTest, StatesLiveSideBySide) {
  MLModel model(compile(kPackage));
  // Alone, each conversion on a state of its own.
  MLState a = model.makeState();
  MLState b = model.makeState();
  // These two runs are the reference for everything below. Each covers 6 chunks, and the later
  // runs must use the same frequencies and chunk count to be comparable.
  auto aloneA = tone(model, a, 6, 200.0);
  auto aloneB = tone(model, b, 6, 330.0);
  // Guards the comparisons that follow: if both tones gave the same output, states that were mixed
  // up would go unnoticed.
  EXPECT_NE(aloneA, aloneB);

  // Interleaved on one thread: each state carries only its own history.
  MLState c = model.makeState();
  MLState d = model.makeState();
  std::vector<float> mixedA, mixedB;
  for (int chunk = 0; chunk < 6; ++chunk) {
    // chunk * 640 carries the tone on where the previous call stopped. The 640 must equal the
    // length of the audio input, or the samples would differ from those of the run alone.
    auto x = tone(model, c, 1, 200.0, chunk * 640);
    auto y = tone(model, d, 1, 330.0, chunk * 640);
    mixedA.insert(mixedA.end(), x.begin(), x.end());
    mixedB.insert(mixedB.end(), y.begin(), y.end());
  }
  // Exact equality again: a single value leaking from the other state's history could change the
  // samples.
  EXPECT_EQ(mixedA, aloneA);
  EXPECT_EQ(mixedB, aloneB);

  // On two threads at once, one model.
  std::vector<float> threadA, threadB;
  // The threads share the model but nothing they write: each has its own state and its own result
  // vector.
  std::thread first([&] {
    MLState s = model.makeState();
    threadA = tone(model, s, 6, 200.0);
  });
  std::thread second([&] {
    MLState s = model.makeState();
    threadB = tone(model, s, 6, 330.0);
  });
  // Both joins come before the comparisons, since the result vectors may not be read while the
  // threads still assign them.
  first.join();
  second.join();
  EXPECT_EQ(threadA, aloneA);
  EXPECT_EQ(threadB, aloneB);
}

}  // namespace

// The speaker model takes clips of any length within its range: the range
// survives compilation, sizes outside it fail with a sentence, and so do
// manifests whose ranges cannot hold.
TEST_F(ModelLayerTest, InputsOfVaryingSizeStayWithinTheirRange) {
  const fs::path speaker = kModels / "OmbrelinSpeaker_fp16.mlpackage";
  MLModel model(compile(speaker));
  const MLFeatureDescription* wav = model.modelDescription().input("wav");
  ASSERT_NE(wav, nullptr);
  // One pair of inclusive bounds per dimension: the first is fixed at 1, the second runs from
  // 16000 to 480000.
  EXPECT_EQ(wav->shapeRange, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {16000, 480000}}));
  struct Case {
    std::vector<int64_t> shape;
    bool fits;
  };
  // Both bounds and a length between them fit; one sample less or more does not. The last two
  // break the first dimension and the number of dimensions, with a length that would be allowed.
  for (const Case& c : {Case{{1, 16000}, true}, Case{{1, 123457}, true}, Case{{1, 480000}, true},
                        Case{{1, 15999}, false}, Case{{1, 480001}, false}, Case{{2, 16000}, false},
                        Case{{16000}, false}}) {
    SCOPED_TRACE(shapeText(c.shape));
    MLMultiArray clip(c.shape);
    for (int64_t i = 0; i < clip.count(); ++i) clip.float32Data()[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    MLDictionaryFeatureProvider inputs;
    inputs.setFeature("wav", std::move(clip));
    MLState state = model.makeState();
    if (c.fits) {
      const MLDictionaryFeatureProvider outputs = model.prediction(inputs, state);
      const MLMultiArray* embedding = outputs.featureValue("embedding");
      ASSERT_NE(embedding, nullptr);
      // The size stays the same whatever the length of the clip.
      EXPECT_EQ(embedding->shape(), (std::vector<int64_t>{1, 192}));
    } else {
      try {
        model.prediction(inputs, state);
        ADD_FAILURE() << "predicted";
      } catch (const MLModelError& error) {
        // A fixed dimension is printed as one number and a varying one as its bounds, and all the
        // misfits get this same text, the one with too few dimensions included.
        EXPECT_THAT(error.what(), HasSubstr("the model takes float32 [1, 16000...480000]"));
      }
    }
  }

  // Among these are a second range with no upper bound and one with a negative lower bound. Each
  // must be refused when compiling, before any clip is given.
  for (const auto& range : {Json::array({{1, 1}}), Json::array({{1, 1}, {20000, 480000}}),
                            Json::array({{1, 1}, {16000}}), Json::array({{1, 1}, {-5, 480000}})}) {
    SCOPED_TRACE(range.dump());
    TemporaryFolder folder;
    fs::path copy = folder.path() / "Ranged.mlpackage";
    // Copied by hand because copyPackage copies only the voice package, which has no "wav" input.
    fs::copy(speaker, copy, fs::copy_options::recursive);
    editManifest(copy, [&](Json& m) { feature(m, "inputs", "wav")["shapeRange"] = range; });
    try {
      MLModel::compileModel(copy, folder.path() / "Out.mlmodelc");
      ADD_FAILURE() << "compiled";
    } catch (const MLModelError& error) {
      EXPECT_THAT(error.what(), HasSubstr("invalid shape range"));
    }
  }
  // A state is carried between predictions and may not vary.
  TemporaryFolder folder;
  // The range itself is well formed, so it is refused for standing on a state and not for its
  // numbers.
  fs::path copy = copyPackage(folder.path(), [](const fs::path& p) {
    editManifest(p, [](Json& m) { m["states"][0]["shapeRange"] = Json::array({{0, 1000}}); });
  });
  EXPECT_THROW(MLModel::compileModel(copy, folder.path() / "Out.mlmodelc"), MLModelError);
}
