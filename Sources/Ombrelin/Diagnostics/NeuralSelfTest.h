#pragma once
// The neural self-test: the whole Natural-voice chain run headless on a WAV
// file at real-time pace (the engine with its neural rings, the real-time
// worker and one output, fed and drained by a paced thread in place of the
// device IO threads), reported in one-line summaries on standard output,
// with the converted audio written beside the input.
//
// Also the audio self-tests' file helpers: reading any audio file as mono
// 32-bit float at a chosen rate, and writing mono 32-bit float WAV files.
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

// Main thread, at start-up. When "OMBRELIN_NEURALTEST" is present (its value
// is the input file) starts the self-test's task and returns true at once;
// the task ends the process with status 0 once it has reported, also after a
// failure. Without the variable it does nothing and returns false.
bool runIfRequested();

std::vector<float> readMono(const QString& path, double rate);
void writeMono(std::span<const float> samples, double rate, const QString& path);

// The value at fraction p of ascending values (no interpolation); NaN when
// there are none.
double pct(const std::vector<double>& sorted, double p);

// `path` with its last extension (if any) replaced by `extension`:
// "a.wav" and "neuralout.wav" give "a.neuralout.wav".
QString replacingExtension(const QString& path, const QString& extension);

}  // namespace NeuralSelfTest

// The screening self-test works at the speaker model's 16 kHz.
namespace ScreeningSelfTest {

inline constexpr double kRate = 16000.0;

inline std::vector<float> readMono16k(const QString& path) { return NeuralSelfTest::readMono(path, kRate); }
inline void writeMono16k(std::span<const float> samples, const QString& path) {
  NeuralSelfTest::writeMono(samples, kRate, path);
}

}  // namespace ScreeningSelfTest
