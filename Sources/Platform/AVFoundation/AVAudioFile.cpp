/*
 * Writes mono float CAF files directly with libsndfile, and reads audio through a separate decoder
 * module that is loaded on the first read. readFloat gets its function from decoder(), which finds
 * the module, checks its version and keeps the result for later calls. Failures to load or write
 * are thrown as AVAudioFileError.
 */
#include "AVFoundation/AVAudioFile.h"

#include "AVFoundation/AudioDecoderModule.h"
#include "Foundation/LoadableModule.h"

#include <sndfile.h>

#include <mutex>

namespace audio_decoder {

namespace {
std::mutex& loadLock() {
  static std::mutex lock;
  return lock;
}
Decode loaded = nullptr;  // under loadLock; the module stays until exit
}  // namespace

std::filesystem::path libraryPath() {
#ifdef OMBRELIN_AUDIO_DECODER_BUILD_PATH
  return loadable_module::path(kLibraryName, OMBRELIN_AUDIO_DECODER_BUILD_PATH);
#else
  return loadable_module::path(kLibraryName, nullptr);
#endif
}

Decode decoder() {
  std::lock_guard guard(loadLock());
  if (loaded) return loaded;
  const std::filesystem::path path = libraryPath();
  const auto fail = [](const std::string& reason) {
    throw AVAudioFileError("The audio decoder couldn’t be loaded: " + reason + ".");
  };
  std::string why;
  auto factory = reinterpret_cast<Factory>(loadable_module::factory(path, kFactorySymbol, "decoder", why));
  if (!factory) fail(why);
  Decode decode = factory(kVersion);
  if (!decode) fail(path.string() + " is of another version");
  // Set only after both checks pass: a throw above leaves it null, so the next call tries the load
  // again.
  loaded = decode;
  return loaded;
}

}  // namespace audio_decoder

namespace AVAudioFile {

namespace {

std::string quoted(const std::filesystem::path& path) { return "\"" + path.filename().string() + "\""; }

}  // namespace

void writeFloatCAF(const std::filesystem::path& path, std::span<const float> samples, double rate) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) throw AVAudioFileError("The audio file " + quoted(path) + " could not be created.");
  // With one channel a frame is one sample, so 16000 samples make 16000 frames.
  const auto frames = static_cast<sf_count_t>(samples.size());
  const sf_count_t written = sf_writef_float(file, samples.data(), frames);
  // Closed before the check, so a short write releases the handle too and a failing close is also
  // reported.
  const int closed = sf_close(file);
  if (written != frames || closed != 0) throw AVAudioFileError("The audio file " + quoted(path) + " could not be written.");
}

std::vector<float> readFloat(const std::filesystem::path& path, double rate, int channels) {
  // The lock is released once decoder() returns, so decoding itself runs outside it.
  return audio_decoder::decoder()(path, rate, channels);
}

}  // namespace AVAudioFile
