#pragma once
// The running chain's watch on the nominal rates it started at, and on its
// microphone's buffer size: a device whose rate moved, or a microphone whose
// buffer size moved (a graph's forced quantum), and stays moved past a short
// delay, asks for a restart, so that the chain is rebuilt rather than running
// on with converters, rings and a delay sized for the old figures. Main
// thread only.
#include <QObject>

#include <functional>
#include <utility>
#include <vector>

#include "CoreAudio/AudioHardware.h"

class QTimer;

class SampleRateWatch : public QObject {
 public:
  struct Hooks {
    std::function<Float64(AudioObjectID device)> nominalRate;  // 0 when unreadable
    std::function<bool()> active;                              // the chain still runs
    std::function<void()> restart;
  };

  // Rates closer than this to the started one count as unchanged.
  static constexpr double kTolerance = 0.5;
  // Several changes within this delay cause one restart.
  static constexpr int kRestartDelayMs = 150;

  SampleRateWatch(Hooks hooks, QObject* parent);
  ~SampleRateWatch() override;

  // Watches each device at the rate it was started at (replacing any earlier
  // watch), and the first one, the microphone, at inputBufferFrames unless
  // that is 0; a change before the watch began is caught by a check queued
  // here.
  void watch(const std::vector<std::pair<AudioObjectID, Float64>>& rates, UInt32 inputBufferFrames = 0);
  // Removes the listeners and any pending restart.
  void unwatch();

 private:
  struct Entry {
    AudioObjectID id;
    Float64 rate;
    AudioObjectPropertyListenerBlock block;
    UInt32 bufferFrames = 0;  // the microphone's buffer size, watched too (0 for the outputs)
  };

  bool moved() const;
  void changed();
  void restartIfMoved();

  Hooks hooks_;
  std::vector<Entry> entries_;
  QTimer* restartTimer_;
};
