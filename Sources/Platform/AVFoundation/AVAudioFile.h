#pragma once
// Audio files the way the application reads and writes them: previews are
// written as Core Audio Format files of 32-bit float PCM (libsndfile), and any
// file FFmpeg can open (the shipped AAC previews in MPEG-4, CAF, WAV, ...) is
// read as 32-bit float samples at the rate and channel count asked for
// (libavformat, libavcodec, libswresample).
//
// Not real-time safe: they allocate and do file IO. Failures throw
// AVAudioFileError naming the file and the reason.
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class AVAudioFileError : public std::runtime_error {
 public:
  explicit AVAudioFileError(const std::string& message) : std::runtime_error(message) {}
};

namespace AVAudioFile {

// One channel of 32-bit float PCM at `rate`, non-interleaved, in a CAF file.
void writeFloatCAF(const std::filesystem::path& path, std::span<const float> samples, double rate);

// The whole file decoded, downmixed or spread to `channels` and resampled to
// `rate`: interleaved samples, frames × channels.
std::vector<float> readFloat(const std::filesystem::path& path, double rate, int channels);

}  // namespace AVAudioFile
