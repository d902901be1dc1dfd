#pragma once
// What the engine frame (scrambler.cpp) shares with the Efficient voice
// (efficient_voice.cpp): the parameter record held as single atomic words,
// the meters the voice fills, and the display bands' frequency scale.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "scrambler.h"

namespace scrambler {

constexpr int kDisplayBands = SCRAMBLER_DISPLAY_BANDS;

// The display band of a frequency: equal steps of log frequency from 80 Hz to
// 8 kHz; -1 outside them.
inline int displayBand(double hz) {
  if (!(hz >= 80 && hz < 8000)) return -1;
  const int band = int(std::log(hz / 80) * kDisplayBands / std::log(100.0));
  return band < kDisplayBands ? band : -1;
}

// Each field is one 32-bit word stored and loaded with relaxed order, so a
// reader never sees a half-written field (fields may mix old and new values
// across one set_params call, which the voice tolerates).
struct AtomicParams {
  std::atomic<float> pitch{0}, formant{0}, scramble{0}, shape0{0}, shape1{0}, shape2{0}, tilt{0}, flatten{0},
      drift{0};
  std::atomic<int32_t> bypass{0};

  void store(const ScramblerParams& p) {
    pitch.store(p.pitch, std::memory_order_relaxed);
    formant.store(p.formant, std::memory_order_relaxed);
    scramble.store(p.scramble, std::memory_order_relaxed);
    shape0.store(p.shape0, std::memory_order_relaxed);
    shape1.store(p.shape1, std::memory_order_relaxed);
    shape2.store(p.shape2, std::memory_order_relaxed);
    tilt.store(p.tilt, std::memory_order_relaxed);
    flatten.store(p.flatten, std::memory_order_relaxed);
    drift.store(p.drift, std::memory_order_relaxed);
    bypass.store(p.bypass, std::memory_order_relaxed);
  }
  ScramblerParams load() const {
    ScramblerParams p;
    p.pitch = pitch.load(std::memory_order_relaxed);
    p.formant = formant.load(std::memory_order_relaxed);
    p.scramble = scramble.load(std::memory_order_relaxed);
    p.shape0 = shape0.load(std::memory_order_relaxed);
    p.shape1 = shape1.load(std::memory_order_relaxed);
    p.shape2 = shape2.load(std::memory_order_relaxed);
    p.tilt = tilt.load(std::memory_order_relaxed);
    p.flatten = flatten.load(std::memory_order_relaxed);
    p.drift = drift.load(std::memory_order_relaxed);
    p.bypass = bypass.load(std::memory_order_relaxed);
    return p;
  }
};

// Written by the capture thread (or the neural worker), read by the meter timer.
struct Meters {
  std::atomic<float> inputPeak{0}, outputPeak{0};
  std::atomic<float> inputPitch{0}, outputPitch{0};
  std::atomic<float> bands[kDisplayBands] = {};
};

}  // namespace scrambler
