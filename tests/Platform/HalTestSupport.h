#pragma once
// Helpers for tests of the HAL client calls and the audio server: a main
// queue the test drains, typed property reads, and a HAL plug-in folder of
// the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreAudio/AudioHardware.h"
#include "CoreAudio/AudioServer.h"
#include "CoreFoundation/CFString.h"

namespace hal_test {

// Stands in for the application's event loop: listener deliveries wait here
// until the test thread drains them.
class MainQueue {
 public:
  ~MainQueue() { AudioHardwareSetMainDispatcher(nullptr); }
  void install() {
    AudioHardwareSetMainDispatcher([this](std::function<void()> job) {
      std::lock_guard<std::mutex> l(lock_);
      jobs_.push_back(std::move(job));
    });
  }
  size_t drain() {
    size_t n = 0;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> l(lock_);
        if (jobs_.empty()) return n;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++n;
    }
  }
  // Drains until done() holds or the (generous) timeout passes.
  bool drainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      drain();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drain();
    return done();
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> jobs_;
};

// A listener block registered for the scope of a test.
class Listening {
 public:
  Listening(AudioObjectID object, AudioObjectPropertyAddress address, dispatch_queue_t queue,
            AudioObjectPropertyListenerBlock block)
      : object_(object), address_(address), queue_(queue), block_(std::move(block)) {
    status_ = AudioObjectAddPropertyListenerBlock(object_, &address_, queue_, block_);
  }
  ~Listening() { AudioObjectRemovePropertyListenerBlock(object_, &address_, queue_, block_); }
  OSStatus status() const { return status_; }

 private:
  AudioObjectID object_;
  AudioObjectPropertyAddress address_;
  dispatch_queue_t queue_;
  AudioObjectPropertyListenerBlock block_;
  OSStatus status_;
};

using hal::propertyAddress;

template <typename T>
OSStatus read(AudioObjectID object, AudioObjectPropertySelector s, T& out,
              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  AudioObjectPropertyAddress a = propertyAddress(s, scope);
  UInt32 size = sizeof(T);
  return AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &out);
}

inline UInt32 readUInt32(AudioObjectID object, AudioObjectPropertySelector s,
                         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  UInt32 v = 0xFFFFFFFFu;
  read(object, s, v, scope);
  return v;
}

inline Float64 readRate(AudioObjectID device) {
  Float64 r = 0;
  read(device, kAudioDevicePropertyNominalSampleRate, r);
  return r;
}

// The string, or "<status>" when the read fails.
inline std::string readString(AudioObjectID object, AudioObjectPropertySelector s) {
  CFStringRef str = nullptr;
  OSStatus status = read(object, s, str);
  if (status != kAudioHardwareNoError) return "<" + std::to_string(status) + ">";
  std::string out = str != nullptr && CFStringGetCStringPtr(str, kCFStringEncodingUTF8) != nullptr
                        ? CFStringGetCStringPtr(str, kCFStringEncodingUTF8)
                        : "<null>";
  CFRelease(str);
  return out;
}

template <typename T>
std::vector<T> readList(AudioObjectID object, AudioObjectPropertySelector s,
                        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  AudioObjectPropertyAddress a = propertyAddress(s, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != kAudioHardwareNoError) return {};
  std::vector<T> out(size / sizeof(T));
  if (out.empty() || AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, out.data()) != kAudioHardwareNoError)
    return {};
  out.resize(size / sizeof(T));
  return out;
}

inline std::vector<AudioObjectID> deviceList() {
  return readList<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

inline AudioObjectID deviceForUID(const std::string& uid) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
  AudioObjectPropertyAddress a = propertyAddress(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID id = 0xFFFFFFFFu;
  UInt32 size = sizeof(id);
  OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof(s), &s, &size, &id);
  CFRelease(s);
  return status == kAudioHardwareNoError ? id : 0xFFFFFFFFu;
}

// Total channels of a device in a direction, from its stream configuration.
inline UInt32 channels(AudioObjectID device, bool input) {
  AudioObjectPropertyAddress a = propertyAddress(kAudioDevicePropertyStreamConfiguration,
                                         input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != kAudioHardwareNoError || size == 0) return 0;
  std::vector<unsigned char> bytes(size);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, bytes.data()) != kAudioHardwareNoError) return 0;
  auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
  UInt32 n = 0;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) n += list->mBuffers[i].mNumberChannels;
  return n;
}

// A temporary folder, removed at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hal-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the server at a plug-in folder before it is first used.
inline void useHalFolder(const std::filesystem::path& folder) {
  setenv("OMBRELIN_HAL_PLUGIN_DIR", folder.c_str(), 1);
}

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// On the server's stepped clock: moves it on `step` at a time until done()
// holds, for at most `limit` of host time. What the devices did by then does
// not depend on how the machine scheduled their threads.
inline bool advanceUntil(const std::function<bool()>& done, std::chrono::nanoseconds step,
                         std::chrono::nanoseconds limit) {
  for (std::chrono::nanoseconds passed{0}; !done(); passed += step) {
    if (passed >= limit || !hal::AudioServer::shared().advanceTestClock(UInt64(step.count()))) return false;
  }
  return true;
}

}  // namespace hal_test

namespace hal_test {

// Records what a device's input delivers, on its IO thread, into storage
// made beforehand; also checks that input sample times run on without gaps.
// An IO thread that wakes more than 16,384 frames late skips ahead to the
// present: such a jump is the machine's doing, counted apart from the gaps.
class Capture {
 public:
  Capture(AudioObjectID device, size_t capacitySamples) : device_(device), samples_(capacitySamples) {
    status_ = AudioDeviceCreateIOProcIDWithBlock(
        &proc_, device, nullptr,
        [this](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime, AudioBufferList*,
               const AudioTimeStamp*) { onCycle(in, inTime); });
  }
  ~Capture() {
    if (proc_ != nullptr) AudioDeviceDestroyIOProcID(device_, proc_);
  }
  OSStatus created() const { return status_; }
  OSStatus start() { return AudioDeviceStart(device_, proc_); }
  OSStatus stop() { return AudioDeviceStop(device_, proc_); }
  AudioDeviceIOProcID proc() const { return proc_; }

  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (filled() < count && std::chrono::steady_clock::now() < end) sleepMs(2);
    return filled() >= count;
  }
  size_t filled() const { return filled_.load(std::memory_order_acquire); }
  const float* samples() const { return samples_.data(); }
  int cycles() const { return cycles_.load(); }
  int gaps() const { return gaps_.load(); }
  int lateSkips() const { return lateSkips_.load(); }
  UInt32 lastFrames() const { return lastFrames_.load(); }
  UInt32 channels() const { return channels_.load(); }
  Float64 firstTime() const { return firstTime_.load(); }

 private:
  void onCycle(const AudioBufferList* in, const AudioTimeStamp* inTime) {
    cycles_.fetch_add(1);
    if (in->mNumberBuffers == 0 || in->mBuffers[0].mNumberChannels == 0) return;
    const AudioBuffer& b = in->mBuffers[0];
    const UInt32 frames = b.mDataByteSize / sizeof(float) / b.mNumberChannels;
    if (next_ >= 0 && inTime->mSampleTime != next_) {
      // Late by more than 16,384 frames, less the cycle it was waiting for.
      const bool skippedAhead = inTime->mSampleTime - next_ > 16384.0 - hal::kMaxBufferFrames;
      (skippedAhead ? lateSkips_ : gaps_).fetch_add(1);
    }
    if (next_ < 0) firstTime_.store(inTime->mSampleTime);
    next_ = inTime->mSampleTime + frames;
    lastFrames_.store(frames);
    channels_.store(b.mNumberChannels);
    size_t at = filled_.load(std::memory_order_relaxed);
    size_t n = std::min<size_t>(b.mDataByteSize / sizeof(float), samples_.size() - at);
    std::copy_n(static_cast<const float*>(b.mData), n, samples_.data() + at);
    filled_.store(at + n, std::memory_order_release);
  }

  AudioObjectID device_;
  AudioDeviceIOProcID proc_ = nullptr;
  OSStatus status_ = 0;
  std::vector<float> samples_;
  std::atomic<size_t> filled_{0};
  std::atomic<int> cycles_{0};
  std::atomic<int> gaps_{0};
  std::atomic<int> lateSkips_{0};
  std::atomic<UInt32> lastFrames_{0};
  std::atomic<UInt32> channels_{0};
  std::atomic<Float64> firstTime_{-1};
  Float64 next_ = -1;  // IO thread only
};

}  // namespace hal_test
