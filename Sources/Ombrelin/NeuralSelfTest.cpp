#include "NeuralSelfTest.h"

#include <QFile>

#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <memory>
#include <string>

namespace NeuralSelfTest {

namespace {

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
  std::vector<float> out(size_t(std::llround(double(samples.size()) * toRate / fromRate)));
  if (samples.empty() || out.empty()) return {};
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  size_t written = 0;
  if (const soxr_error_t error = soxr_oneshot(fromRate, toRate, 1, samples.data(), samples.size(), nullptr,
                                              out.data(), out.size(), &written, &io, &quality, nullptr)) {
    fail(QStringLiteral("Cannot convert the sample rate of"), path, QString::fromUtf8(error));
  }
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
      mono.push_back(float(sum / double(channels)));
    }
  }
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
  if (sf_writef_float(file.get(), samples.data(), count) != count) {
    fail(what, path, sndfileReason(file.get()));
  }
  if (sf_close(file.release()) != 0) fail(what, path, QStringLiteral("the file could not be completed"));
}

}  // namespace NeuralSelfTest
