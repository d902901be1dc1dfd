#pragma once
// A player of one audio file through the audio server's default output
// device, shaped like the platform's audio player: made for a file, started
// and stopped, with a delegate that hears when the file has played to its end.
//
// The whole file is decoded (AVAudioFile) at the device's nominal rate when
// the player is made, so the device's IO thread only copies samples: one
// mono signal into every channel, silence after the end. A thread of the
// player's own notices the end, stops the device IO and calls the delegate
// there; stop() and the destructor may be called from any other thread.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "AVFoundation/AVAudioFile.h"
#include "CoreAudio/AudioHardware.h"

class AVAudioPlayer {
 public:
  // Called once per playback that reaches the end of the file.
  using FinishHandler = std::function<void(AVAudioPlayer& player, bool successfully)>;

  // Throws AVAudioFileError when the file cannot be decoded or there is no
  // default output device to play it on.
  explicit AVAudioPlayer(const std::filesystem::path& url);
  ~AVAudioPlayer();
  AVAudioPlayer(const AVAudioPlayer&) = delete;
  AVAudioPlayer& operator=(const AVAudioPlayer&) = delete;

  void setDelegate(FinishHandler finished);
  // Starts (or resumes) playback; false when the device would not start.
  bool play();
  // Stops playback and rewinds; the delegate is not called.
  void stop();
  double duration() const { return static_cast<double>(samples_.size()) / rate_; }

 private:
  void watch();

  AudioObjectID device_ = kAudioObjectUnknown;
  double rate_ = 0;
  std::vector<float> samples_;  // mono, at the device's rate
  AudioDeviceIOProcID proc_ = nullptr;
  std::atomic<size_t> position_{0};  // written by the IO thread while playing
  std::atomic<bool> playing_{false};

  std::mutex mutex_;  // playback changes and the delegate
  std::condition_variable wake_;
  bool closing_ = false;
  FinishHandler finished_;
  std::thread watcher_;
};
