#pragma once
// The audio self-tests' file helpers: reading any audio file as mono 32-bit
// float at a chosen rate, and writing mono 32-bit float WAV files.
//
// Reading averages the file's channels into one and converts the rate with
// libsoxr at its highest quality; a file already at the rate asked for is not
// resampled. Failures throw AudioFileError naming the file and the reason.
//
// Not real-time safe: they allocate and do file IO.
#include <QString>

#include <span>
#include <stdexcept>
#include <vector>

struct AudioFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace NeuralSelfTest {

std::vector<float> readMono(const QString& path, double rate);
void writeMono(std::span<const float> samples, double rate, const QString& path);

}  // namespace NeuralSelfTest

// The screening self-test works at the speaker model's 16 kHz.
namespace ScreeningSelfTest {

inline constexpr double kRate = 16000.0;

inline std::vector<float> readMono16k(const QString& path) { return NeuralSelfTest::readMono(path, kRate); }
inline void writeMono16k(std::span<const float> samples, const QString& path) {
  NeuralSelfTest::writeMono(samples, kRate, path);
}

}  // namespace ScreeningSelfTest

namespace LongCallTest {

inline void write(std::span<const float> samples, double rate, const QString& path) {
  NeuralSelfTest::writeMono(samples, rate, path);
}

}  // namespace LongCallTest
