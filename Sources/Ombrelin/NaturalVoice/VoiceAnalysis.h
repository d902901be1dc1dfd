#pragma once
// Six measures of a 16 kHz mono recording, used to pick natural voices that
// stay smooth on a user's voice and stored with each personal voice: the
// median pitch, how often the pitch drops or jumps, how periodic the voiced
// frames are, how much the pitch moves, and the spectral brightness.
//
// The pitch comes from a frame tracker (the cumulative mean normalised
// difference of 44 ms blocks every 10 ms, lags of 2 to 20 ms: 50 to 500 Hz);
// the brightness is the mean spectral centroid of the louder 64 ms frames.
// Both are pure functions, safe on any thread; they never fail, and samples
// that are not finite count as silence, so every measure is finite.
#include <span>

#include "Json.h"

#include <optional>

struct VoiceAnalysis {
  float f0 = 0;          // Hz: median pitch of the voiced frames, 0 with fewer than 20 voiced frames
  float drops = 1;       // share of voiced frames below 0.7 times the median
  float jumps = 1;       // share of neighbouring voiced pairs more than a semitone apart
  float clarity = 0;     // mean periodicity of the voiced frames
  float movement = 0;    // semitones: standard deviation of the voiced pitch
  float brightness = 0;  // Hz: mean spectral centroid of the louder frames

  bool operator==(const VoiceAnalysis&) const = default;

  static VoiceAnalysis analyze(std::span<const float> recording);
  // Whether every pitch frame of the recording is silent (mean power of its
  // 704 samples at most 1e-5): nothing was heard at all, voiced or not. A
  // recording too short for one frame holds no sound either.
  static bool isSilent(std::span<const float> recording);
  // The brightness on its own.
  static float centroid(std::span<const float> recording);

  // {"f0", "drops", "jumps", "clarity", "movement", "brightness"}, all
  // required plain numbers.
  Json::Value toJson() const;
  static std::optional<VoiceAnalysis> fromJson(const Json::Value& value);
};
