#pragma once
// Between AVAudioFile, which the application links, and its FFmpeg side, a
// module opened on first read ("libOmbrelinAVDecoder.so", beside the model
// module in Contents/Frameworks). Built together with the application, so the
// one function crosses as plain C++ behind one C symbol:
// `ombrelinAudioDecoder(kVersion)` returns the decoder, or null when built
// against another version of this header. It throws AVAudioFileError.
#include "AVFoundation/AVAudioFile.h"

#include <filesystem>
#include <vector>

namespace audio_decoder {

inline constexpr int kVersion = 1;
inline constexpr const char* kFactorySymbol = "ombrelinAudioDecoder";
inline constexpr const char* kLibraryName = "libOmbrelinAVDecoder.so";

// What AVAudioFile::readFloat does.
using Decode = std::vector<float> (*)(const std::filesystem::path& path, double rate, int channels);
using Factory = Decode (*)(int version);

// The decoder, opened once per process. Throws AVAudioFileError "The audio
// decoder couldn’t be loaded: ..." when the module cannot be opened.
Decode decoder();

// Beside the bundle's executable (Contents/Frameworks), else where the build
// put it.
std::filesystem::path libraryPath();

}  // namespace audio_decoder
