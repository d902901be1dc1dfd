/*
 * Captures microphone sound through a Core Audio IO block and hands it back as one resampled mono
 * buffer. Starting sizes a shared buffer, registers the block and then starts the device; from
 * there the device's thread appends samples while a main-thread timer turns the shared peak and
 * count into the level and seconds properties. Stopping tears this down in reverse, takes the
 * buffer and converts it from the device's rate. The atomics in the shared struct are the only
 * link between the two threads while the device runs.
 */
#include "SetupRecorder.h"

#include <QTimer>

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "AudioDevices.h"
#include "NeuralError.h"

SetupRecorder::SetupRecorder(QObject* parent) : QObject(parent), capture_(std::make_shared<Capture>()) {}

SetupRecorder::~SetupRecorder() { stop(); }

int64_t SetupRecorder::callbacks() const { return capture_->callbacks.load(std::memory_order_relaxed); }
int64_t SetupRecorder::framesSeen() const { return capture_->framesSeen.load(std::memory_order_relaxed); }

std::optional<AudioObjectID> SetupRecorder::defaultInput() {
  const std::optional<UInt32> device =
      AudioHardware::uint32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  if (!device || *device == kAudioObjectUnknown) return std::nullopt;
  return *device;
}

void SetupRecorder::start(std::optional<AudioObjectID> deviceID) {
  // Must come before device_ and rate_ change, since stopping tears down the old capture with the
  // old values.
  stop();
  const std::optional<AudioObjectID> device = deviceID ? deviceID : defaultInput();
  if (!device) throw NeuralError("No microphone is available.");
  // A failed read counts as 0, which is refused below.
  const double rate = AudioHardware::nominalSampleRate(*device).value_or(0);
  // Infinite or absurd rates are refused too: the reserve below is sized by the rate.
  if (!std::isfinite(rate) || rate < kMinRate || rate > kMaxRate)
    throw NeuralError("Couldn\u2019t read the microphone\u2019s sample rate.");
  device_ = *device;
  rate_ = rate;

  // No block runs now, so the main thread may resize. The IO block then
  // writes only into this room and never past the cap.
  Capture& room = *capture_;
  // At 48000 Hz this makes 1,776,000 samples of room and a cap of 1,728,000, so the spare second
  // lies beyond what the block may fill.
  room.samples.assign(size_t(kReserveSeconds * rate), 0.0f);
  room.cap = size_t(kCapSeconds * rate);
  room.count.store(0, std::memory_order_relaxed);
  room.peak.store(0, std::memory_order_relaxed);

  // The block holds its own reference to the buffer and no pointer to the recorder.
  std::shared_ptr<Capture> shared = capture_;
  AudioDeviceIOBlock block([shared](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                                    AudioBufferList*, const AudioTimeStamp*) { capture(*shared, in); });

  AudioDeviceIOProcID proc = nullptr;
  const OSStatus created = AudioDeviceCreateIOProcIDWithBlock(&proc, device_, nullptr, std::move(block));
  if (created != kAudioHardwareNoError || proc == nullptr)
    throw NeuralError("Couldn\u2019t open the microphone (" + std::to_string(int32_t(created)) + ").");
  // Stored before the device starts, because stop() destroys the proc only when procID_ is set; a
  // failed start relies on that to clean up.
  procID_ = proc;
  if (const OSStatus started = AudioDeviceStart(device_, proc); started != kAudioHardwareNoError) {
    stop();
    throw NeuralError("Couldn\u2019t start the microphone (" + std::to_string(int32_t(started)) + ").");
  }

  setSeconds(0);
  setLevel(0);
  meterTimer_ = new QTimer(this);
  meterTimer_->setTimerType(Qt::PreciseTimer);
  connect(meterTimer_, &QTimer::timeout, this, &SetupRecorder::meterTick);
  meterTimer_->start(kMeterIntervalMs);
}

// Samples are read as interleaved 32-bit floats. A stereo buffer of 4096 bytes holds 4096 / (2 *
// 4) = 512 frames, and channel 0 sits at every second float.
void SetupRecorder::capture(Capture& c, const AudioBufferList* in) {
  if (in == nullptr || in->mNumberBuffers == 0) return;
  const AudioBuffer& buffer = in->mBuffers[0];
  if (buffer.mData == nullptr || buffer.mNumberChannels == 0) return;
  const size_t channels = buffer.mNumberChannels;
  const size_t frames = buffer.mDataByteSize / (channels * sizeof(float));
  const float* data = static_cast<const float*>(buffer.mData);
  c.callbacks.fetch_add(1, std::memory_order_relaxed);
  c.framesSeen.fetch_add(int64_t(frames), std::memory_order_relaxed);
  const size_t count = c.count.load(std::memory_order_relaxed);
  // The inner min keeps the unsigned subtraction from wrapping. With 100 places left and 512
  // frames arriving, take is 100; once full it is 0, though framesSeen keeps counting.
  const size_t take = std::min(frames, c.cap - std::min(c.cap, count));
  float peak = 0;
  for (size_t i = 0; i < take; ++i) {
    const float sample = data[i * channels];
    c.samples[count + i] = sample;
    peak = std::max(peak, std::fabs(sample));
  }
  // Stored after the samples are written, so a reader that acquires this count also sees every
  // sample below it.
  c.count.store(count + take, std::memory_order_release);
  // The meter swaps the peak to 0 on the main thread; raise it only.
  float seen = c.peak.load(std::memory_order_relaxed);
  while (peak > seen && !c.peak.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
  }
}

void SetupRecorder::meterTick() {
  // Exchanging rather than reading gives each tick the loudest sample since the previous tick.
  const float peak = capture_->peak.exchange(0, std::memory_order_relaxed);
  const size_t count = capture_->count.load(std::memory_order_acquire);
  // A louder peak shows at once, while silence fades by a fifth per tick: 1.0, 0.8, 0.64.
  setLevel(std::max(peak, kMeterDecay * level_));
  setSeconds(double(count) / rate_);
}

// Can be called when idle: with no proc and a count of 0 it returns an empty vector. The seconds
// property keeps its last value until the next start.
std::vector<float> SetupRecorder::stop() {
  delete meterTimer_;
  meterTimer_ = nullptr;
  if (procID_) {
    AudioDeviceStop(device_, *procID_);
    // Once destroyed the block never runs again, so the samples are ours.
    AudioDeviceDestroyIOProcID(device_, *procID_);
    procID_.reset();
  }
  Capture& room = *capture_;
  std::vector<float> taken = std::move(room.samples);
  // The buffer was allocated at full reserve size, so the zeros after the last captured sample are
  // cut off here.
  taken.resize(std::min(taken.size(), room.count.load(std::memory_order_acquire)));
  room.samples = {};
  room.count.store(0, std::memory_order_relaxed);
  setLevel(0);
  return resample(taken, rate_);
}

std::vector<float> SetupRecorder::resample(const std::vector<float>& samples, double rate) {
  if (samples.empty()) return {};
  if (std::fabs(rate - kOutputRate) < 0.5) return samples;
  // Three input samples at 48000 Hz give one output sample; the extra 1024 leave slack for
  // rounding and the filter's tail.
  std::vector<float> out(size_t(double(samples.size()) * kOutputRate / rate) + 1024);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  size_t written = 0;
  // soxr returns null on success and an error text otherwise, so a failed conversion looks to the
  // caller like an empty recording.
  if (soxr_oneshot(rate, kOutputRate, 1, samples.data(), samples.size(), nullptr, out.data(), out.size(), &written,
                   &io, &quality, nullptr) != nullptr)
    return {};
  out.resize(written);
  return out;
}

void SetupRecorder::setLevel(float level) {
  if (level == level_) return;
  level_ = level;
  emit levelChanged();
}

void SetupRecorder::setSeconds(double seconds) {
  if (seconds == seconds_) return;
  seconds_ = seconds;
  emit secondsChanged();
}
