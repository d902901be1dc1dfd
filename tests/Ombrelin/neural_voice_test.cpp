// Loading the natural voice: the compiled-model cache and its names, the voice
// vectors, the checks of the model's interface and the warm-up; the offline
// conversion, voice selection and the position tables fed to the model.
// Test needs: models
#include "NeuralVoiceTestSupport.h"

#include "CoreML/MLModelError.h"

#include <gmock/gmock.h>

#include <cmath>
#include <future>
#include <numbers>

using namespace neural_test;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

std::string loadError(NeuralVoice::Processor processor) {
  try {
    NeuralVoice::load(processor);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class NeuralVoiceLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.installBoth();
    install_.useGeneratedVoices();
  }
  void TearDown() override { NeuralVoice::setModificationSecondsForTesting({}); }
  Installation install_;
};

TEST_F(NeuralVoiceLoad, LoadsTheChosenPackageWithItsShapeAndVoices) {
  for (auto processor : {NeuralVoice::Processor::cpu, NeuralVoice::Processor::gpu}) {
    auto voice = NeuralVoice::load(processor);
    EXPECT_EQ(voice->processor(), processor);
    EXPECT_EQ(voice->chunk(), 640);
    EXPECT_EQ(voice->frames(), 2);
    EXPECT_EQ(voice->voiceCount(), 24);
  }
}

TEST_F(NeuralVoiceLoad, VoiceVectorsMustBeWholeRows) {
  struct Case {
    size_t bytes;
    std::string error;
    int voices;
  };
  const Case cases[] = {
      {4096, "voices.f32 is malformed", 0},   // half a row
      {16384, "", 2},
      {16384 + 3, "", 2},                     // bytes short of a float are ignored
      {8192 * 3 - 4, "voices.f32 is malformed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    install_.writeVoices(c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(NeuralVoice::load(NeuralVoice::Processor::cpu)->voiceCount(), c.voices);
    } else {
      EXPECT_EQ(loadError(NeuralVoice::Processor::cpu), c.error);
    }
  }
  fs::remove(install_.voicesFile());
  EXPECT_EQ(loadError(NeuralVoice::Processor::cpu), "The voice gallery is missing.");
}

TEST_F(NeuralVoiceLoad, CompiledNamesFollowThePackagesModificationTime) {
  const fs::path package = install_.models() / "OmbrelinVC_40ms_fp32.mlpackage";
  NeuralVoice::setModificationSecondsForTesting([](const fs::path&) { return std::nullopt; });
  EXPECT_EQ(NeuralVoice::compiledModel(package), install_.cache() / "OmbrelinVC_40ms_fp32-0.mlmodelc");
  NeuralVoice::load(NeuralVoice::Processor::cpu);
  NeuralVoice::setModificationSecondsForTesting({});

  const auto at = [&](int64_t seconds) {
    fs::last_write_time(package, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{seconds}}));
    return NeuralVoice::compiledModel(package);
  };
  const fs::path older = at(1'700'000'000);
  EXPECT_EQ(older.filename(), "OmbrelinVC_40ms_fp32-1700000000.mlmodelc");
  const fs::path newer = at(1'700'000'100);
  EXPECT_EQ(newer.filename(), "OmbrelinVC_40ms_fp32-1700000100.mlmodelc");
  EXPECT_TRUE(fs::exists(older / "manifest.json"));
  EXPECT_TRUE(fs::exists(newer / "manifest.json"));
  EXPECT_EQ(at(1'700'000'100), newer);  // found again, not compiled again
  // Nothing half-made is left beside the compiled models.
  for (const auto& entry : fs::directory_iterator(install_.cache()))
    EXPECT_THAT(entry.path().filename().string(), ::testing::EndsWith(".mlmodelc"));
}

// Removing the natural voice while a load compiles it: the compile goes on
// (its package already read, or gone with the rest), and whenever it ends the
// cache holds no compiled copy, nor the folder it made again.
TEST_F(NeuralVoiceLoad, RemovalDuringACompileLeavesNoCompiledCopy) {
  const fs::path outside = install_.root() / "read" / "OmbrelinVC_40ms_fp32.mlpackage";
  fs::create_directories(outside.parent_path());
  fs::copy(install_.models() / "OmbrelinVC_40ms_fp32.mlpackage", outside, fs::copy_options::recursive);
  struct Case {
    const char* name;
    fs::path package;
  };
  const Case cases[] = {
      {"the package still readable", outside},
      {"the package removed too", install_.models() / "OmbrelinVC_40ms_fp32.mlpackage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_.cache());
    fs::create_directories(install_.models());
    install_.installBoth();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    NeuralVoice::setBeforeCompileForTesting([&entered, released] {
      entered.set_value();
      released.wait();
    });
    auto compile = std::async(std::launch::async, [&] { return NeuralVoice::compiledModel(c.package); });
    // A compile that finds a copy already there never reaches the hook.
    std::future<void> compiling = entered.get_future();
    while (compiling.wait_for(1ms) != std::future_status::ready &&
           compile.wait_for(0s) != std::future_status::ready) {
    }
    ASSERT_EQ(compiling.wait_for(0s), std::future_status::ready) << "nothing was compiled";
    NaturalModel::remove();
    release.set_value();
    EXPECT_ANY_THROW(compile.get());
    NeuralVoice::setBeforeCompileForTesting({});
    EXPECT_FALSE(fs::exists(install_.cache())) << "the compile left the cache behind";
  }

  // A compile after the removal stores its model as usual.
  fs::create_directories(install_.models());
  install_.installBoth();
  const fs::path compiled = NeuralVoice::compiledModel(outside);
  EXPECT_TRUE(fs::exists(compiled / "manifest.json"));
  NaturalModel::remove();
  EXPECT_FALSE(fs::exists(install_.cache()));
}

TEST_F(NeuralVoiceLoad, TheGpuVariantMissingFailsWithTheFileError) {
  fs::remove_all(install_.models() / "OmbrelinVC_40ms_fp16.mlpackage");
  EXPECT_FALSE(NeuralVoice::isInstalled(NeuralVoice::Processor::gpu));
  try {
    NeuralVoice::load(NeuralVoice::Processor::gpu);
    FAIL() << "loaded without its package";
  } catch (const MLModelError& error) {
    EXPECT_THAT(error.what(), HasSubstr("\"OmbrelinVC_40ms_fp16.mlpackage\" does not exist"));
  }
}

TEST_F(NeuralVoiceLoad, InstalledFollowsTheMarkerAndTheGpuPackage) {
  EXPECT_FALSE(NeuralVoice::isInstalled(NeuralVoice::Processor::cpu));
  EXPECT_TRUE(NeuralVoice::isInstalled(NeuralVoice::Processor::gpu));
  std::ofstream(install_.models() / "natural.version") << "2\n";
  EXPECT_TRUE(NeuralVoice::isInstalled(NeuralVoice::Processor::cpu));
  fs::remove(install_.voicesFile());
  EXPECT_FALSE(NeuralVoice::isInstalled(NeuralVoice::Processor::gpu));
}

// A model whose interface the worker cannot drive is refused at load, before
// it could spin, misalign frames, overflow buffers or be over-read.
TEST_F(NeuralVoiceLoad, ModelInterfaceIsCheckedAtLoad) {
  const auto input = [](const char* name, std::vector<int64_t> shape) {
    return [=](nlohmann::json& manifest) {
      for (auto& feature : manifest["inputs"])
        if (feature["name"] == name) feature["shape"] = shape;
    };
  };
  const auto output = [](std::vector<int64_t> shape) {
    return [=](nlohmann::json& manifest) { manifest["outputs"][0]["shape"] = shape; };
  };
  const std::function<void(nlohmann::json&)> edits[] = {
      input("audio", {1, 1, 0}),
      input("audio", {1, 1, 500}),
      input("audio", {1, 1, 16640}),
      output({1, 1, 320}),
      input("rope_cos", {3, 32}),
      input("prosody", {1, 3}),
      [](nlohmann::json& manifest) { manifest["inputs"][1]["name"] = "speaker"; },  // no "voice"
      [](nlohmann::json& manifest) { manifest["outputs"][0]["name"] = "other"; },
  };
  for (size_t i = 0; i < std::size(edits); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(install_.cache());
    install_.installPackage("OmbrelinVC_40ms_fp32", edits[i]);
    EXPECT_EQ(loadError(NeuralVoice::Processor::cpu), "unexpected model inputs");
  }
}

// The warm-up prediction inside load is what finds a manifest that promises
// a longer output than the model returns.
TEST_F(NeuralVoiceLoad, WarmUpPredictionRunsInsideLoad) {
  install_.installPackage("OmbrelinVC_40ms_fp32",
                          [](nlohmann::json& manifest) { manifest["outputs"][0]["shape"] = {1, 1, 1280}; });
  EXPECT_THAT(loadError(NeuralVoice::Processor::cpu), HasSubstr("returned the output \"out\" with shape [1, 1, 640]"));
}

TEST_F(NeuralVoiceLoad, OfflineConversionMatchesTheReferenceAndKeepsWholeChunks) {
  auto voice = NeuralVoice::load(NeuralVoice::Processor::cpu);
  const std::vector<float> input = readFloats(kReference / "input.f32");
  const std::vector<float> expected = readFloats(kReference / "fp32-row0-pitch1-energy1.f32");
  const std::vector<float> output = voice->convert(input, 0);
  ASSERT_EQ(output.size(), expected.size());
  for (size_t i = 0; i < output.size(); ++i) ASSERT_NEAR(output[i], expected[i], 1e-4) << i;

  EXPECT_EQ(voice->convert(std::vector<float>(1500, 0.1f), 3).size(), 1280u);
  EXPECT_TRUE(voice->convert(std::vector<float>(600, 0.1f), 3).empty());
  for (int row : {24, -1}) {
    try {
      voice->convert(input, row);
      FAIL() << row;
    } catch (const NeuralError& error) {
      EXPECT_EQ(error.message(), "No voice " + std::to_string(row));
    }
  }
}

TEST_F(NeuralVoiceLoad, SetVoiceWrapsTheIndexIntoTheRows) {
  install_.writeVoiceRows(5);
  auto voice = NeuralVoice::load(NeuralVoice::Processor::cpu);
  const std::pair<int, int> cases[] = {{-1, 4}, {-5, 0}, {-6, 4}, {0, 0}, {4, 4}, {5, 0}, {12, 2}};
  for (auto [index, row] : cases) {
    voice->setVoice(index, 1.1f, 0.8f);
    EXPECT_EQ(voice->voiceIndex(), row) << index;
  }
  EXPECT_EQ(voice->prosody(), std::make_pair(1.1f, 0.8f));
  // The worker takes this lock at real-time priority; a main thread holding
  // it must run at that priority until it lets go.
  EXPECT_EQ(voice->lockProtocolForTesting(), PTHREAD_PRIO_INHERIT);
}

TEST(NeuralVoiceProcessor, RawValues) {
  EXPECT_EQ(NeuralVoice::rawValue(NeuralVoice::Processor::cpu), "cpu");
  EXPECT_EQ(NeuralVoice::rawValue(NeuralVoice::Processor::gpu), "gpu");
  EXPECT_EQ(NeuralVoice::processor("gpu"), NeuralVoice::Processor::gpu);
  EXPECT_EQ(NeuralVoice::processor("GPU"), std::nullopt);
  EXPECT_TRUE(NeuralVoice::isSupportedHardware());
}

// Hours into a call the angles must be as exact as at its start: they are
// reduced modulo 2π in double before the float tables are written.
TEST(PositionTable, AnglesStayExactHoursIntoACall) {
  for (int64_t offset : {int64_t{0}, int64_t{7}, int64_t{25} * 3600 * 10}) {
    PositionTables tables(offset, 2, true);
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 32; ++k) {
        const long double angle = std::exp(-k * 0.28782314L) * (long double)(offset + j);
        EXPECT_NEAR(tables.cos[j * 32 + k], double(std::cos(angle)), 2e-7) << offset << " " << k;
        EXPECT_NEAR(tables.sin[j * 32 + k], double(std::sin(angle)), 2e-7) << offset << " " << k;
      }
    }
  }
}

TEST(PositionTable, MaskShowsOnlyTheStatesLastFramesUpToEachQuery) {
  const auto visible = [](const PositionTables& t, int row) {
    std::vector<int> shown;
    for (int k = 0; k < 100; ++k)
      if (t.bias[row * 100 + k] == 0.0f) {
        shown.push_back(k);
      } else {
        EXPECT_EQ(t.bias[row * 100 + k], -30000.0f);
      }
    return shown;
  };
  const PositionTables start(0, 2, true);
  EXPECT_EQ(visible(start, 0), std::vector<int>({98}));
  EXPECT_EQ(visible(start, 1), std::vector<int>({98, 99}));
  const PositionTables later(500, 2, true);
  EXPECT_EQ(visible(later, 0).size(), 98u);  // shown 1..98: slot 0 dropped, slot 99 is in the future
  EXPECT_EQ(visible(later, 0).front(), 1);
  EXPECT_EQ(visible(later, 1).size(), 99u);
  EXPECT_EQ(visible(PositionTables(500, 2, false), 0).front(), 0);
}

}  // namespace
