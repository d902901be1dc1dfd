/*
 * Runs a recording through the natural voice at real-time pace when an environment variable names
 * it, prints timing and level figures, and writes the converted sound beside the input. The mono
 * read and write helpers it uses are also offered to other self-tests through the header. In a
 * test run the samples are read at the input rate, a feeder thread passes them through the engine
 * and collects the output, and the figures are taken only after that thread has been joined and
 * the voice stopped.
 */
#include "NeuralSelfTest.h"

#include "CoreAudio/HostTime.h"
#include "DiagnosticTask.h"
#include "NeuralVoice.h"
#include "scrambler.h"

#include <QFile>
#include <QFileInfo>

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace NeuralSelfTest {

namespace {

// Drops the result of sf_close, which is enough for reading and for error paths; writeMono closes
// by hand because it needs that result.
struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

[[noreturn]] void fail(const QString& what, const QString& path, const QString& reason) {
  throw AudioFileError((what + QStringLiteral(" \"") + path + QStringLiteral("\": ") + reason).toStdString());
}

// libsndfile's reason, without the "System error : " it puts before the
// operating system's own text.
QString sndfileReason(SNDFILE* file) {
  // A null file asks libsndfile for the error of the last failed open, when there is no handle to
  // ask.
  QString text = QString::fromUtf8(sf_strerror(file));
  text.remove(QStringLiteral("System error : "));
  return text;
}

void checkRate(double rate, const QString& what, const QString& path) {
  // WAV headers carry whole rates; anything else is a caller's mistake.
  if (!std::isfinite(rate) || rate < 1.0 || rate > 768000.0 || rate != std::floor(rate)) {
    fail(what, path, QStringLiteral("unsupported sample rate %1").arg(rate));
  }
}

std::vector<float> resample(const std::vector<float>& samples, double fromRate, double toRate, const QString& path) {
  // The length is rounded to the nearest sample: 48000 samples from 48 kHz to 16 kHz give 16000,
  // while a single sample gives 0.33, so 0, and returns empty before soxr is called.
  std::vector<float> out(size_t(std::llround(double(samples.size()) * toRate / fromRate)));
  if (samples.empty() || out.empty()) return {};
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  size_t written = 0;
  if (const soxr_error_t error = soxr_oneshot(fromRate, toRate, 1, samples.data(), samples.size(), nullptr,
                                              out.data(), out.size(), &written, &io, &quality, nullptr)) {
    fail(QStringLiteral("Cannot convert the sample rate of"), path, QString::fromUtf8(error));
  }
  // soxr may write fewer samples than there is room for; the unwritten tail is cut off.
  out.resize(written);
  return out;
}

}  // namespace

std::vector<float> readMono(const QString& path, double rate) {
  const QString what = QStringLiteral("Cannot read audio file");
  checkRate(rate, what, path);
  SF_INFO info{};
  SndfileHandle file(sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
  if (!file) fail(what, path, sndfileReason(nullptr));
  if (info.channels < 1 || info.samplerate < 1) fail(what, path, QStringLiteral("no audio channels"));

  const size_t channels = size_t(info.channels);
  std::vector<float> mono;
  // The header's frame count only sizes the reservation; the loop below reads until the data ends,
  // whatever the header says.
  mono.reserve(info.frames > 0 ? size_t(info.frames) : 0);
  // A block at a time, so a long multichannel file is never held interleaved.
  constexpr sf_count_t kBlockFrames = 8192;
  std::vector<float> block(size_t(kBlockFrames) * channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
    if (got <= 0) break;
    for (sf_count_t frame = 0; frame < got; ++frame) {
      const float* first = &block[size_t(frame) * channels];
      double sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += first[c];
      // Averaging keeps the mix within the range of its channels: 0.5 and -0.1 give 0.2.
      mono.push_back(float(sum / double(channels)));
    }
  }
  // A read that returns nothing may mean the end or a failure, and only the file's error state
  // tells them apart. Without this check a damaged file would pass as a shorter one.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) fail(what, path, sndfileReason(file.get()));
  if (double(info.samplerate) == rate) return mono;
  return resample(mono, double(info.samplerate), rate, path);
}

void writeMono(std::span<const float> samples, double rate, const QString& path) {
  const QString what = QStringLiteral("Cannot write audio file");
  checkRate(rate, what, path);
  SF_INFO info{};
  info.samplerate = int(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndfileHandle file(sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info));
  if (!file) fail(what, path, sndfileReason(nullptr));
  const sf_count_t count = sf_count_t(samples.size());
  // A short write counts as a failure too, for example on a full disk.
  if (sf_writef_float(file.get(), samples.data(), count) != count) {
    fail(what, path, sndfileReason(file.get()));
  }
  // Closing completes the file, so its result decides success. release() gives up ownership first,
  // or the handle would be closed a second time on return.
  if (sf_close(file.release()) != 0) fail(what, path, QStringLiteral("the file could not be completed"));
}

// Expects ascending values and p from 0 to 1. The index is rounded down, without interpolation:
// ten values at 0.99 give 9 * 0.99 = 8.91, so the entry at index 8. An empty list gives NaN.
double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
  const size_t last = sorted.size() - 1;
  return sorted[std::min(last, size_t(double(last) * p))];
}

QString replacingExtension(const QString& path, const QString& extension) {
  const QString suffix = QFileInfo(path).suffix();
  QString stem = path;
  // Only the part after the last dot goes, together with the dot: "take.wav" with "neuralout.wav"
  // becomes "take.neuralout.wav". A path without a suffix just gains one.
  if (!suffix.isEmpty()) stem.chop(suffix.size() + 1);
  return stem + QLatin1Char('.') + extension;
}

namespace {

constexpr unsigned kPeriodFrames = 256;
constexpr double kDefaultRate = 48000;
// Linear amplitude, equal to -80 dBFS; quieter samples count as silence when the first audible
// output is sought.
constexpr float kAudible = 0.0001f;

struct Rates {
  double input = kDefaultRate;
  double output = kDefaultRate;
};

// "input:output"; a side that is not a positive number stays 48 kHz.
Rates parseRates(const char* text) {
  const std::string value = text ? text : "48000:48000";
  const size_t colon = value.find(':');
  // Without a colon the whole text is the input rate and the output side falls back to the
  // default, so "44100" means 44100 in and 48000 out.
  const std::string first = value.substr(0, colon);
  const std::string second = colon == std::string::npos ? std::string() : value.substr(colon + 1);
  const auto rate = [](const std::string& part) {
    const std::optional<double> number = DiagnosticTask::number(part.c_str());
    return number && *number > 0 ? *number : kDefaultRate;
  };
  return {rate(first), rate(second)};
}

// Plays both device IO threads: every period it captures the next block of
// input and renders the output frames due by then, on host-time deadlines.
// Everything it touches is allocated before it starts.
void feed(ScramblerState* dsp, const std::vector<float>& input, Rates rates, std::vector<float>& result) {
  const double periodNs = kPeriodFrames / rates.input * 1e9;
  const double outputPerInput = rates.output / rates.input;
  // Room for the largest period: the new frames plus a carried fraction below one. From 44.1 to 48
  // kHz a period owes 278.64 frames, so the block holds 280.
  std::vector<float> block(size_t(std::ceil(kPeriodFrames * outputPerInput)) + 1);
  const uint64_t start = mach_absolute_time();
  double due = 0;  // output frames owed, the fraction carried from period to period
  uint64_t period = 0;
  for (size_t position = 0; position < input.size();) {
    ++period;
    // Each deadline is counted from the start, not from the previous wake-up, so one late period
    // does not push back those after it.
    mach_wait_until(start + uint64_t(double(period) * periodNs));
    const auto frames = unsigned(std::min<size_t>(kPeriodFrames, input.size() - position));
    // The buffer type takes a mutable pointer, hence the cast. Sizes are in bytes, four per float,
    // and the last block may be shorter than a period.
    AudioBufferList in{1, {{1, frames * 4, const_cast<float*>(input.data() + position)}}};
    scrambler_capture_input(dsp, &in);
    position += frames;

    due += frames * outputPerInput;
    // Only whole frames can be rendered. At 44.1 to 48 kHz the first period renders 278 and
    // carries 0.64; the second then owes 279.28 and renders 279, so the output keeps to the exact
    // ratio over time.
    const auto rendered = unsigned(std::min(double(block.size()), std::floor(due)));
    due -= rendered;
    AudioBufferList out{1, {{1, rendered * 4, block.data()}}};
    scrambler_render_output(dsp, 0, &out);
    result.insert(result.end(), block.begin(), block.begin() + rendered);
  }
}

void run() {
  const QString input = QString::fromLocal8Bit(std::getenv("OMBRELIN_NEURALTEST"));
  const char* processorName = std::getenv("OMBRELIN_NEURALTEST_PROCESSOR");
  // Only the exact text "cpu" selects the CPU; an unset variable or any other value means the GPU.
  const auto processor = processorName && std::string(processorName) == "cpu" ? NeuralVoice::Processor::cpu
                                                                               : NeuralVoice::Processor::gpu;
  const Rates rates = parseRates(std::getenv("OMBRELIN_NEURALTEST_RATES"));

  const auto loadStart = std::chrono::steady_clock::now();
  const std::unique_ptr<NeuralVoice> voice = NeuralVoice::load(processor);
  std::printf("loaded %s model in %.1f s\n", processor == NeuralVoice::Processor::cpu ? "CPU" : "GPU",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count());
  std::fflush(stdout);
  // Set before the chain exists, so that the first converted chunk already uses row 0 with both
  // prosody rates at 1.
  voice->setVoice(0, 1, 1);

  const std::vector<float> samples = readMono(input, rates.input);

  DiagnosticTask::NeuralChain chain(*voice, rates.input, 512, rates.output,
                                   voice->startSilenceFrames(rates.input, kPeriodFrames));

  std::vector<float> result;
  // Covers the whole converted length plus spare, so the feeder's inserts do not reallocate in the
  // middle of its timed loop.
  result.reserve(size_t(std::ceil(double(samples.size()) * rates.output / rates.input)) + kPeriodFrames * 2);
  // std::thread copies its arguments, so the sample and result vectors go in as references; both
  // outlive the thread because it is joined at once. The result must not be read before that join.
  std::thread feeder(feed, chain.dsp(), std::cref(samples), rates, std::ref(result));
  feeder.join();

  // Joins the voice's worker if one is running, so the levels and statistics read below no longer
  // change.
  voice->stop();
  float inputGain = 0, inputLevel = 0, outputGain = 0, outputLevel = 0;
  scrambler_leveler_state(chain.dsp(), &inputGain, &inputLevel, &outputGain, &outputLevel);
  std::printf("levels: input speech %.1f dBFS, input gain %+.1f dB | voice output speech %.1f dBFS (before gain), "
              "output gain %+.1f dB\n",
              double(inputLevel), double(inputGain), double(outputLevel), double(outputGain));

  const InferenceStatistics::Summary summary = voice->statistics().summary();
  const auto firstAudible = std::find_if(result.begin(), result.end(), [](float x) { return std::abs(x) > kAudible; });
  // Position in the rendered output turned into time: index 9600 at 48 kHz is 200 ms. NaN is
  // printed when nothing rose above the threshold.
  const double firstAudibleMs = firstAudible == result.end()
                                    ? std::numeric_limits<double>::quiet_NaN()
                                    : double(firstAudible - result.begin()) * 1000 / rates.output;
  std::printf("%.1f s at real-time pace: inference p50 %.1f ms, p99 %.1f ms, max %.1f ms; %d late chunks; "
              "dropouts %.0f ms; first audible output at %.0f ms\n",
              double(samples.size()) / rates.input, summary.p50, summary.p99, summary.max,
              int(voice->statistics().lateChunks()),
              scrambler_neural_underrun_frames(chain.dsp()) * 1000.0 / rates.input, firstAudibleMs);

  const QString output = replacingExtension(input, QStringLiteral("neuralout.wav"));
  writeMono(result, rates.output, output);
  std::printf("wrote %s\n", output.toLocal8Bit().constData());
}

}  // namespace

// An empty value still counts as a request, since only an unset variable returns false. True says
// that the test was asked for, not that it succeeded.
bool runIfRequested() {
  if (std::getenv("OMBRELIN_NEURALTEST") == nullptr) return false;
  DiagnosticTask::startReportingFailures("neural self-test failed:", [] { run(); });
  return true;
}

}  // namespace NeuralSelfTest
