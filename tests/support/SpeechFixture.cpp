/*
 * Turns text into mono float samples: espeak-ng writes a temporary WAV file, libsndfile reads it
 * and soxr converts it to the wanted rate. A step that fails gives an empty result, which speak()
 * passes on instead of throwing. sentences() keeps the fixed text's samples per rate, so the
 * synthesiser need not run for each test.
 */
#include "SpeechFixture.h"

#include <sndfile.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace speech_fixture {

const char* const kSentences =
    "Thank you for calling. My name is Alex, and I will be looking after your account today. "
    "Could you please tell me the date of your last order, and the town where it was delivered? "
    "We checked the records twice, and everything looks correct on our side.";

namespace {

// mkstemp replaces the X's in place and creates the file, which reserves the name. The descriptor
// is closed because espeak-ng opens the file by path; the caller must unlink it. An empty TMPDIR
// counts as unset.
std::string temporaryWavPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/ombrelin-speech-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  return path;
}

// Runs espeak-ng without a shell, so the text is never interpreted.
bool runEspeak(const std::string& text, const std::string& wavPath) {
  std::string program = "espeak-ng";
  std::vector<std::string> args = {program, "-v", "en-us", "-s", "160", "-p", "50", "-w", wavPath, text};
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must not change until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<float> readMonoWav(const std::string& path, double& rate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<float> interleaved(size_t(info.frames) * size_t(info.channels));
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  // Sized by the frames really read, which can be fewer than the header announces.
  std::vector<float> mono(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; ++i) mono[size_t(i)] = interleaved[size_t(i) * size_t(info.channels)];
  rate = info.samplerate;
  return mono;
}

}  // namespace

std::vector<float> resample(const std::vector<float>& samples, double fromRate, double toRate) {
  if (samples.empty() || fromRate == toRate) return samples;
  // The added half rounds to the nearest length: 1000 samples from 22050 to 16000 Hz make 725.6,
  // so 726. soxr then reports in done how many it produced.
  std::vector<float> out(size_t(double(samples.size()) * toRate / fromRate + 0.5));
  size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  if (soxr_oneshot(fromRate, toRate, 1, samples.data(), samples.size(), nullptr, out.data(), out.size(), &done, &io,
                   &quality, nullptr))
    return {};
  out.resize(done);
  return out;
}

std::vector<float> speak(const std::string& text, double rate) {
  const std::string path = temporaryWavPath();
  if (path.empty()) return {};
  std::vector<float> samples;
  double wavRate = 0;
  if (runEspeak(text, path)) samples = readMonoWav(path, wavRate);
  // Comes before the checks so that the file goes whether or not the synthesis worked.
  unlink(path.c_str());
  if (samples.empty()) return {};
  return resample(samples, wavRate, rate);
}

// The lock is held during synthesis, so threads asking for the same rate wait for one run. The
// reference stays valid as other rates are added, because map nodes don't move. An empty result is
// cached too, so a failure is not retried.
const std::vector<float>& sentences(double rate) {
  static std::mutex mutex;
  static std::map<double, std::vector<float>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(rate);
  if (it == cache.end()) it = cache.emplace(rate, speak(kSentences, rate)).first;
  return it->second;
}

}  // namespace speech_fixture
