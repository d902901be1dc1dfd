#pragma once
// Real speech for tests and benchmarks: espeak-ng speaks a fixed text with a
// fixed voice, pitch and speed (so the samples are the same on every run),
// and libsoxr resamples it to the rate asked for.
#include <string>
#include <vector>

namespace speech_fixture {

// A few sentences of English, about ten seconds.
extern const char* const kSentences;

// The text spoken as mono float samples at `rate`; empty when espeak-ng is
// missing or fails.
std::vector<float> speak(const std::string& text, double rate);

// kSentences at `rate`, spoken once per process and kept.
const std::vector<float>& sentences(double rate);

// Band-limited resampling of a whole recording.
std::vector<float> resample(const std::vector<float>& samples, double fromRate, double toRate);

}  // namespace speech_fixture
