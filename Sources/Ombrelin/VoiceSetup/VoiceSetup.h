#pragma once
// The voice setup's screening, which turns the user's reading into a few
// personal voices: a five-second stretch converted by each candidate voice,
// measured for how much it still sounds like the user and how smooth it
// stays, then a choice of up to 12 voices that hide the user and differ from
// each other.
//
// Threads: the screening runs synchronously on its caller's thread (the setup
// controller's background thread or the self-test) and calls its progress
// and cancellation callbacks there. It reads the catalogue's shared data only.
#include <QString>
#include <QtGlobal>

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "Json.h"
#include "NaturalVoiceInfo.h"
#include "PersonalVoice.h"
#include "VoiceAnalysis.h"
#include "VoiceSetupRecords.h"

class NeuralVoice;
class SpeakerModel;

namespace VoiceSetup {

struct Progress {
  qint64 done = 0;   // candidates screened so far
  qint64 total = 0;  // candidates to screen
  bool operator==(const Progress&) const = default;
};

// Thrown when the cancellation query answers yes before a conversion; the
// controller ends quietly on it.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "The voice setup was cancelled."; }
};

inline constexpr double kRate = 16000.0;
inline constexpr qint64 kMinRecording = 128000;   // 8 s
inline constexpr double kClipSeconds = 5.0;
inline constexpr int kBlock = 640;                // 40 ms
inline constexpr size_t kMaxScreened = 60;
inline constexpr size_t kMaxChosen = 12;
inline constexpr float kHiddenBelow = 0.32f;      // a voice that hides the user
inline constexpr float kPartlyFrom = 0.25f;       // from here a voice hides the user only partly

inline const std::array<QString, 20> names = {
    "Alex",  "Robin", "Sam",   "Jordan", "Casey", "Riley",  "Morgan", "Quinn", "Avery",  "Jamie",
    "Rowan", "Sage",  "Reese", "Emery",  "Parker", "Hayden", "Blair", "Drew",  "Finley", "Lane"};

// One screened voice as the choice sees it.
struct Screened {
  qint64 row = 0;
  float hide = 0;
  VoiceAnalysis analysis;
};

// What the screening converts and measures with. The real models stand
// behind these; tests give their own.
struct Models {
  std::function<std::vector<float>(const std::vector<float>& clip, qint64 row)> convert;
  std::function<std::vector<float>(std::span<const float> clip)> embed;
};
// The catalogue data it reads.
struct Catalogue {
  std::vector<Candidate> candidates;
  std::span<const float> fingerprints;  // two vectors of 192 per candidate row
  std::vector<qint64> galleryRows;      // the default gallery's rows, screened first
};

using ProgressCallback = std::function<void(Progress)>;
using CancelledQuery = std::function<bool()>;

// Screens the recording (16 kHz) with the loaded models over the shipped
// catalogue. Throws NeuralError for a recording it cannot use or missing
// data, Cancelled when asked to stop, and the models' own errors.
Result run(std::vector<float> recording, const NeuralVoice& neural, const SpeakerModel& speaker,
           const ProgressCallback& progress, const CancelledQuery& cancelled);
Result run(std::vector<float> recording, const Models& models, const Catalogue& catalogue,
           const ProgressCallback& progress, const CancelledQuery& cancelled);

// The most voice-filled stretch of `seconds` (whole 40-ms blocks).
std::vector<float> clearestStretch(std::span<const float> samples, double seconds);
// Up to 12 voices in the order picked: those that hide the user, smooth on
// this voice, each as unlike the ones before as it can be.
std::vector<Screened> choose(const std::vector<Screened>& screened,
                             const std::function<double(qint64, qint64)>& character);
// Names the voices in list order and describes each by its register and the
// traits that set it apart from the others.
void describe(std::vector<PersonalVoice>& voices);
// 12 log2(f) above 1 Hz, else 0 (also for a pitch that is not finite).
double semitones(double f);

}  // namespace VoiceSetup
