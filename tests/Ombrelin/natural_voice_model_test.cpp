// The generated natural voice, run through the model layer: it matches the
// generator's own reference conversion, the committed files are what the
// generator writes, and on clear speech it moves the pitch into its row's
// register as the prosody says, keeps the words, and gives different rows
// different voices.
// Test needs: models
#include "CoreML/MLModel.h"
#include "PitchEstimator.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <numeric>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path kModels = OMBRELIN_MODELS_DIR;
const fs::path kVoices = OMBRELIN_VOICES_DIR;
const fs::path kReference = OMBRELIN_NATURAL_VOICE_REFERENCE_DIR;
constexpr int kVoiceSize = 2048;
constexpr double kRate = 16000.0;
constexpr int kLatency = 480;  // the conversion's delay in samples: one analysis window less one hop

std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> readFloats(const fs::path& file) {
  std::string bytes = readBytes(file);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// One compiled copy of each package for the whole test program.
const MLModel& model(const std::string& name) {
  static TemporaryFolder cache;
  static std::map<std::string, std::unique_ptr<MLModel>> models;
  auto& slot = models[name];
  if (!slot) {
    slot = std::make_unique<MLModel>(
        MLModel::compileModel(kModels / (name + ".mlpackage"), cache.path() / (name + ".mlmodelc")));
  }
  return *slot;
}

const std::vector<float>& voices() {
  static const std::vector<float> rows = readFloats(kVoices / "voices.f32");
  return rows;
}

// The position tables and mask of one call, with the oldest slot dropped.
void fillTables(MLDictionaryFeatureProvider& inputs, int64_t offset, int frames) {
  float* cos = inputs.featureValue("rope_cos")->float32Data();
  float* sin = inputs.featureValue("rope_sin")->float32Data();
  float* bias = inputs.featureValue("attn_bias")->float32Data();
  for (int j = 0; j < frames; ++j) {
    for (int k = 0; k < 32; ++k) {
      double angle = std::fmod(std::exp(-k * 0.28782314) * static_cast<double>(offset + j), 2.0 * std::numbers::pi);
      cos[j * 32 + k] = static_cast<float>(std::cos(angle));
      sin[j * 32 + k] = static_cast<float>(std::sin(angle));
    }
    int64_t q = offset + j;
    for (int k = 0; k < 100; ++k) {
      int64_t p = offset + frames - 100 + k;
      bias[j * 100 + k] = (p >= 0 && q - p >= 0 && q - p < 100 && k != 0) ? 0.0f : -30000.0f;
    }
  }
}

// The whole of `audio` converted chunk by chunk with one state, as the live
// worker runs it; a trailing partial chunk is left out.
std::vector<float> convert(const MLModel& m, const std::vector<float>& audio, int row, float pitchRate = 1.0f,
                           float energyRate = 1.0f) {
  MLDictionaryFeatureProvider inputs;
  for (const auto& feature : m.modelDescription().inputs) inputs.setFeature(feature.name, MLMultiArray(feature.shape));
  MLMultiArray* chunk = inputs.featureValue("audio");
  const int size = static_cast<int>(chunk->count());
  const int frames = size / 320;
  std::copy_n(voices().begin() + row * kVoiceSize, kVoiceSize, inputs.featureValue("voice")->float32Data());
  inputs.featureValue("prosody")->float32Data()[0] = pitchRate;
  inputs.featureValue("prosody")->float32Data()[1] = energyRate;
  MLState state = m.makeState();
  std::vector<float> out;
  for (size_t start = 0; start + size <= audio.size(); start += size) {
    std::copy_n(audio.begin() + static_cast<long>(start), size, chunk->float32Data());
    fillTables(inputs, static_cast<int64_t>(start / size) * frames, frames);
    auto result = m.prediction(inputs, state);
    std::vector<float> samples(static_cast<size_t>(size));
    result.featureValue("out")->copyFloats(samples.data(), size);
    out.insert(out.end(), samples.begin(), samples.end());
  }
  return out;
}

const std::vector<float>& speech() {
  static const std::vector<float> samples = speech_fixture::sentences(kRate);
  return samples;
}

// Power spectra of 1024-sample Hann frames every 10 ms (513 bins each).
std::vector<std::vector<double>> spectra(const std::vector<float>& samples) {
  constexpr int n = 1024;
  constexpr int hop = 160;
  std::vector<float> frame(n);
  std::vector<fftwf_complex> bins(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, frame.data(), bins.data(), FFTW_ESTIMATE);
  std::vector<std::vector<double>> result;
  for (size_t start = 0; start + n <= samples.size(); start += hop) {
    for (int i = 0; i < n; ++i) {
      frame[i] = samples[start + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
    }
    fftwf_execute(plan);
    std::vector<double> power(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) power[k] = double(bins[k][0]) * bins[k][0] + double(bins[k][1]) * bins[k][1];
    result.push_back(std::move(power));
  }
  fftwf_destroy_plan(plan);
  return result;
}

// Energy in [low, high) Hz of each frame, in dB.
std::vector<double> bandEnvelope(const std::vector<std::vector<double>>& frames, double low, double high) {
  std::vector<double> envelope;
  for (const auto& power : frames) {
    double sum = 1e-9;
    for (size_t k = 0; k < power.size(); ++k) {
      double hz = k * kRate / 1024.0;
      if (hz >= low && hz < high) sum += power[k];
    }
    envelope.push_back(10.0 * std::log10(sum));
  }
  return envelope;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  size_t n = std::min(a.size(), b.size());
  double ma = std::accumulate(a.begin(), a.begin() + n, 0.0) / n;
  double mb = std::accumulate(b.begin(), b.begin() + n, 0.0) / n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// Average log-mel spectrum (40 bands, 60 Hz to 7.6 kHz) over the frames with sound.
std::vector<double> meanLogMel(const std::vector<float>& samples) {
  auto frames = spectra(samples);
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  constexpr int bands = 40;
  double low = mel(60.0), high = mel(7600.0);
  std::vector<double> mean(bands, 0.0);
  int counted = 0;
  double loudest = 0;
  for (const auto& power : frames) loudest = std::max(loudest, std::accumulate(power.begin(), power.end(), 0.0));
  for (const auto& power : frames) {
    if (std::accumulate(power.begin(), power.end(), 0.0) < loudest * 1e-3) continue;
    ++counted;
    for (int b = 0; b < bands; ++b) {
      double lo = low + (high - low) * b / (bands + 1), mid = low + (high - low) * (b + 1) / (bands + 1),
             hi = low + (high - low) * (b + 2) / (bands + 1);
      double sum = 1e-9;
      for (size_t k = 0; k < power.size(); ++k) {
        double m = mel(k * kRate / 1024.0);
        double weight = m <= lo || m >= hi ? 0.0 : m < mid ? (m - lo) / (mid - lo) : (hi - m) / (hi - mid);
        sum += weight * power[k];
      }
      mean[b] += 10.0 * std::log10(sum);
    }
  }
  for (double& v : mean) v /= std::max(counted, 1);
  // Level does not make a speaker: compare shapes.
  double average = std::accumulate(mean.begin(), mean.end(), 0.0) / bands;
  for (double& v : mean) v -= average;
  return mean;
}

std::vector<float> delayed(const std::vector<float>& output) {
  return std::vector<float>(output.begin() + kLatency, output.end());
}

TEST(NaturalVoiceModelTest, MatchesTheGeneratorsReferenceConversion) {
  std::ifstream file(kReference / "cases.json");
  nlohmann::json cases = nlohmann::json::parse(file);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    auto input = readFloats(kReference / c["input"].get<std::string>());
    auto expected = readFloats(kReference / c["output"].get<std::string>());
    auto actual = convert(model(c["package"]), input, c["row"], c["pitchRate"], c["energyRate"]);
    ASSERT_EQ(actual.size(), expected.size());
    // The C++ side runs the frozen, optimised graph; the reference the scripted
    // one. Both round the same way, so they agree to well below one half-
    // precision step at the output's level.
    double worst = 0, peak = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
      worst = std::max(worst, double(std::abs(actual[i] - expected[i])));
      peak = std::max(peak, double(std::abs(expected[i])));
    }
    EXPECT_GT(peak, 0.05);
    EXPECT_LT(worst, 1e-3 * peak);
  }
}

TEST(NaturalVoiceModelTest, CommittedFilesAreWhatTheGeneratorWrites) {
  TemporaryFolder out;
  std::string command = std::string("/usr/bin/python3 '") + OMBRELIN_NATURAL_VOICE_GENERATOR + "' --out '" +
                        out.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const fs::path repository = kModels.parent_path().parent_path();
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
    if (!entry.is_regular_file()) continue;
    fs::path relative = fs::relative(entry.path(), out.path());
    SCOPED_TRACE(relative.string());
    EXPECT_TRUE(readBytes(entry.path()) == readBytes(repository / relative)) << "differs from the committed file";
    ++files;
  }
  EXPECT_GE(files, 8);
}

// Every speaker comes out in the row's register (times the pitch rate), not
// at a fixed ratio of their own pitch: the fixture, and the fixture sped up
// to 1.4 times its pitch, land on the same pitch.
TEST(NaturalVoiceModelTest, PitchGoesToTheRowsRegisterWhateverTheSpeakersOwn) {
  ASSERT_FALSE(speech().empty()) << "espeak-ng missing";
  const MLModel& m = model("OmbrelinVC_40ms_fp32");
  const std::vector<float> higher = speech_fixture::resample(speech(), kRate, kRate / 1.4);
  struct Case {
    int row;
    float pitchRate;
  };
  for (const auto* input : {&speech(), &higher}) {
    const double inputF0 = pitch_estimator::medianF0(pitch_estimator::estimate(*input, kRate));
    ASSERT_GT(inputF0, 70.0);
    for (Case c : {Case{0, 1.0f}, Case{1, 1.0f}, Case{3, 1.0f}, Case{8, 1.0f}, Case{0, 1.2f}, Case{1, 0.85f},
                   Case{6, 1.1f}}) {
      const double expected = voices()[c.row * kVoiceSize + 4] * c.pitchRate;
      ASSERT_GT(expected, 0.0);
      auto out = convert(m, *input, c.row, c.pitchRate);
      double f0 = pitch_estimator::medianF0(pitch_estimator::estimate(delayed(out), kRate));
      EXPECT_NEAR(f0, expected, 0.08 * expected) << "row " << c.row << " rate " << c.pitchRate << ": " << inputF0
                                                 << " Hz became " << f0 << " Hz";
    }
  }
}

TEST(NaturalVoiceModelTest, WordsSurvive) {
  ASSERT_FALSE(speech().empty()) << "espeak-ng missing";
  const MLModel& m = model("OmbrelinVC_40ms_fp32");
  auto in = spectra(speech());
  const double bands[][2] = {{100, 700}, {700, 1800}, {1800, 3500}, {3500, 7000}};
  for (int row : {0, 1, 3, 8}) {
    auto out = spectra(delayed(convert(m, speech(), row)));
    for (const auto& band : bands) {
      double r = correlation(bandEnvelope(in, band[0], band[1]), bandEnvelope(out, band[0], band[1]));
      EXPECT_GT(r, 0.85) << "row " << row << ", " << band[0] << " to " << band[1] << " Hz";
    }
  }
}

// The rows share the few registers where a voice hides its speaker with the
// fewest words lost, so what sets them apart is the vocal tract: the
// long-term spectrum. Two rows must differ in it at least twice as much as one
// row does from itself with the pitch moved by 15 %.
TEST(NaturalVoiceModelTest, DifferentRowsSoundLikeDifferentSpeakers) {
  ASSERT_FALSE(speech().empty()) << "espeak-ng missing";
  const MLModel& m = model("OmbrelinVC_40ms_fp32");
  auto distance = [](const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / a.size());
  };
  auto spectrum = [&](int row, float pitchRate) { return meanLogMel(delayed(convert(m, speech(), row, pitchRate))); };
  const double samePitchMoved = distance(spectrum(0, 1.0f), spectrum(0, 1.15f));
  const std::vector<std::pair<int, int>> pairs = {{0, 1}, {0, 2}, {1, 3}, {2, 5}};
  for (auto [a, b] : pairs) {
    const double apart = distance(spectrum(a, 1.0f), spectrum(b, 1.0f));
    EXPECT_GT(apart, 2.0 * samePitchMoved) << "rows " << a << " and " << b << ": log-mel spectra " << apart
                                           << " dB apart, one row at two pitches " << samePitchMoved << " dB";
  }
}

}  // namespace
