/*
 * Plays one decoded file by sharing a sample vector and an atomic position between two threads.
 * The block on the device's IO thread copies samples and moves the position forward, and the
 * watcher thread polls that position and ends playback once it reaches the sample count. Starting,
 * stopping and changing the delegate happen under one mutex, which the IO block does not take, so
 * the device can be stopped with the mutex held. The vector is filled before the IO proc exists
 * and is not changed afterwards, so the block reads it without a lock.
 */
#include "AVFoundation/AVAudioPlayer.h"

#include "Foundation/QuotedName.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// How often the end of the file is looked for.
constexpr auto kWatchInterval = std::chrono::milliseconds(10);

// Succeeds only when the server returns exactly sizeof(T) bytes, so T must match the property's
// type: a nominal sample rate has to be read into an 8-byte double, not a float.
template <typename T>
bool readProperty(AudioObjectID object, AudioObjectPropertySelector selector, T& value) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 size = sizeof(T);
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) == kAudioHardwareNoError &&
         size == sizeof(T);
}

}  // namespace

AVAudioPlayer::AVAudioPlayer(const std::filesystem::path& url) {
  const std::string where = quoted(url);
  // The order matters: the rate is asked of the device that the first read found, and || stops at
  // the first failure.
  if (!readProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device_) ||
      device_ == kAudioObjectUnknown || !readProperty(device_, kAudioDevicePropertyNominalSampleRate, rate_) ||
      rate_ <= 0) {
    throw AVAudioFileError("There is no output device to play " + where + " on.");
  }
  samples_ = AVAudioFile::readFloat(url, rate_, 1);
  const OSStatus made = AudioDeviceCreateIOProcIDWithBlock(
      &proc_, device_, nullptr,
      [this](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
             const AudioTimeStamp*) {
        if (!out || out->mNumberBuffers == 0) return;
        const size_t at = position_.load(std::memory_order_relaxed);
        // Clamped, so a position at or past the end gives 0 rather than wrapping round.
        const size_t left = samples_.size() - std::min(at, samples_.size());
        size_t frames = 0;
        for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
          AudioBuffer& buffer = out->mBuffers[b];
          const UInt32 channels = std::max<UInt32>(buffer.mNumberChannels, 1);
          // Bytes to frames: 4096 bytes with 2 channels are 4096 / (4 * 2) = 512 frames. With 200
          // samples left only 200 frames are written, and the rest keeps the zeros the server put
          // there.
          const size_t bufferFrames = buffer.mDataByteSize / (sizeof(float) * channels);
          const size_t played = std::min(bufferFrames, left);
          auto* data = static_cast<float*>(buffer.mData);
          for (size_t f = 0; f < played; ++f) {
            for (UInt32 c = 0; c < channels; ++c) data[f * channels + c] = samples_[at + f];
          }
          // Buffers of one cycle cover the same stretch of time, so the position moves by the
          // longest one, not by their sum.
          frames = std::max(frames, played);
        }
        position_.store(at + frames, std::memory_order_relaxed);
      });
  if (made != kAudioHardwareNoError) throw AVAudioFileError("The output device would not play " + where + ".");
  watcher_ = std::thread([this] { watch(); });
}

AVAudioPlayer::~AVAudioPlayer() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    if (playing_.exchange(false)) AudioDeviceStop(device_, proc_);
  }
  wake_.notify_all();
  // The watcher may itself stop the device with proc_, so it has to be gone before the proc is
  // destroyed.
  watcher_.join();
  AudioDeviceDestroyIOProcID(device_, proc_);
}

void AVAudioPlayer::setDelegate(FinishHandler finished) {
  std::lock_guard lock(mutex_);
  finished_ = std::move(finished);
}

bool AVAudioPlayer::play() {
  std::lock_guard lock(mutex_);
  if (playing_.load()) return true;
  if (position_.load() >= samples_.size()) position_.store(0);
  if (AudioDeviceStart(device_, proc_) != kAudioHardwareNoError) return false;
  playing_.store(true, std::memory_order_release);
  wake_.notify_all();
  return true;
}

void AVAudioPlayer::stop() {
  std::lock_guard lock(mutex_);
  if (playing_.exchange(false)) AudioDeviceStop(device_, proc_);
  // Rewound only after the device has stopped; a block still running could store its own advanced
  // position over the 0.
  position_.store(0);
}

void AVAudioPlayer::watch() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    // Gives up the mutex while waiting, which is what lets play() and stop() in. A wake-up for no
    // reason does no harm, since the state is checked again below.
    wake_.wait_for(lock, kWatchInterval);
    if (closing_ || !playing_.load() || position_.load() < samples_.size()) continue;
    playing_.store(false, std::memory_order_release);
    AudioDeviceStop(device_, proc_);
    position_.store(0);
    if (finished_) {
      // The delegate may stop or replace this player's owner: call it unlocked.
      FinishHandler finished = finished_;
      lock.unlock();
      finished(*this, true);
      // Locked again before the loop condition reads closing_, which the destructor may have set
      // during the call.
      lock.lock();
    }
  }
}
