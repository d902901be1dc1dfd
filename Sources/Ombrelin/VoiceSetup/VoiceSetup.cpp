/*
 * Turns a recording into a short list of converted voices that differ from the speaker and from
 * one another. It conditions and measures the recording, orders the catalogue by estimated
 * likeness, converts one common clip with each listed voice, and measures every result. The choice
 * then filters by smoothness and likeness and picks voices greedily for variety, after which the
 * winners are sorted by pitch, named and paired with their converted audio. Likeness is a dot
 * product of embeddings throughout, so lower means better hidden.
 */
#include "VoiceSetup.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "NaturalVoices.h"
#include "NeuralError.h"
#include "NeuralVoice.h"
#include "SpeakerModel.h"
#include "scrambler.h"

namespace VoiceSetup {

namespace {

// Sums in double over the shorter of the two lengths; an empty vector gives 0.
double dot(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(a[i]) * double(b[i]);
  return sum;
}

// A pitch that is not finite counts as none.
float finiteF0(float f0) { return std::isfinite(f0) ? f0 : 0.0f; }

// Keeps the converted audio beside its measurements, so a chosen voice gets its preview without a
// second conversion.
struct Kept {
  qint64 row;
  float hide;
  VoiceAnalysis analysis;
  std::vector<float> audio;
};

// Each bound belongs to the next word up: 119 Hz is "Low" and 120 Hz is "Low-middle".
const char* registerWord(float f0) {
  if (f0 < 104) return "Deep";
  if (f0 < 120) return "Low";
  if (f0 < 135) return "Low-middle";
  if (f0 < 155) return "Middle";
  if (f0 < 180) return "Middle-high";
  if (f0 < 215) return "High";
  return "Very high";
}

}  // namespace

// Only differences between two results matter here: 110 Hz and 220 Hz come out 12 apart.
double semitones(double f) { return std::isfinite(f) && f > 1 ? 12.0 * std::log2(f) : 0.0; }

// Adapts the real models and shipped catalogue to the overload below. The lambdas hold references
// to the models, which is enough because the screening ends before this call returns.
Result run(std::vector<float> recording, const NeuralVoice& neural, const SpeakerModel& speaker,
           const ProgressCallback& progress, const CancelledQuery& cancelled) {
  Models models;
  models.convert = [&neural](const std::vector<float>& clip, qint64 row) { return neural.convert(clip, int(row)); };
  models.embed = [&speaker](std::span<const float> clip) { return speaker.embedding(clip); };
  Catalogue catalogue;
  catalogue.candidates = NaturalVoices::candidates();
  catalogue.fingerprints = NaturalVoices::fingerprints();
  for (const NaturalVoiceInfo& voice : NaturalVoices::defaultGallery()) catalogue.galleryRows.push_back(voice.index);
  return run(std::move(recording), models, catalogue, progress, cancelled);
}

Result run(std::vector<float> recording, const Models& models, const Catalogue& catalogue,
           const ProgressCallback& progress, const CancelledQuery& cancelled) {
  if (qint64(recording.size()) < kMinRecording) throw NeuralError("The recording is too short.");
  // The screening hears what the live chain would hear.
  scrambler_condition_recording(recording.data(), int(recording.size()), kRate);

  const auto& candidates = catalogue.candidates;
  // The fingerprint table must match the candidate list exactly: 100 candidates need 100 * 2 * 192
  // = 38,400 floats.
  if (candidates.empty() ||
      catalogue.fingerprints.size() != candidates.size() * 2 * NaturalVoices::kFingerprintSize)
    throw NeuralError("The candidate voices are missing from the app.");

  // The user's embedding and pitch come from the whole conditioned recording, while the voices
  // later convert only a clip of it.
  const std::vector<float> user = models.embed(recording);
  const VoiceAnalysis userAnalysis = VoiceAnalysis::analyze(recording);
  const float userF0 = finiteF0(userAnalysis.f0);
  // Nothing to compare the voices with when the recording holds no sound at
  // all. A reading without pitch (whispered, breathy) is screened as the low
  // pitch class.
  if (VoiceAnalysis::isSilent(recording)) throw NeuralError("No voice was heard in the recording.");

  auto fingerprint = [&](qint64 row) { return NaturalVoices::fingerprint(catalogue.fingerprints, row, userF0); };

  // The default gallery first, then the candidates least like the user.
  std::vector<std::pair<double, qint64>> estimates;
  for (const Candidate& candidate : candidates) {
    const auto print = fingerprint(candidate.row);
    // A candidate without a fingerprint gets infinity, which puts it behind every finite estimate
    // but keeps it in the list.
    estimates.emplace_back(print ? dot(user, *print) : HUGE_VAL, candidate.row);
  }
  std::stable_sort(estimates.begin(), estimates.end(), [](const auto& a, const auto& b) {
    // Not-a-number estimates go last rather than breaking the order.
    if (std::isnan(a.first)) return false;
    return std::isnan(b.first) || a.first < b.first;
  });
  std::vector<qint64> list;
  std::set<qint64> listed;
  // The set drops repeats, so a gallery voice that is also a candidate is converted once, in its
  // gallery place.
  for (qint64 row : catalogue.galleryRows)
    if (listed.insert(row).second) list.push_back(row);
  for (const auto& [estimate, row] : estimates)
    if (listed.insert(row).second) list.push_back(row);
  // Cutting after the merge favours the gallery: 20 gallery rows would leave 40 places for the
  // least similar candidates.
  if (list.size() > kMaxScreened) list.resize(kMaxScreened);

  // All voices convert the same clip, so differences in their measurements come from the voice and
  // not from the words spoken.
  const std::vector<float> clip = clearestStretch(recording, kClipSeconds);
  const qint64 total = qint64(list.size());
  if (progress) progress({0, total});

  std::vector<Kept> kept;
  kept.reserve(list.size());
  for (qint64 row : list) {
    // Polled once per voice; a conversion already under way runs to its end first.
    if (cancelled && cancelled()) throw Cancelled();
    std::vector<float> audio = models.convert(clip, row);
    // The converter drops at most a trailing partial chunk; far less means
    // the model did not convert the clip.
    if (audio.size() < clip.size() / 2)
      throw NeuralError("The natural voice returned too little audio for voice " + std::to_string(row) + ".");
    const std::vector<float> embedding = models.embed(audio);
    const float hide = float(dot(embedding, user));
    const VoiceAnalysis analysis = VoiceAnalysis::analyze(audio);
    kept.push_back({row, hide, analysis, std::move(audio)});
    if (progress) progress({qint64(kept.size()), total});
  }

  std::vector<Screened> screened;
  for (const Kept& k : kept) screened.push_back({k.row, k.hide, k.analysis});
  // Ranges from 0 for fingerprints whose dot product is 1 upwards as they differ. A missing
  // fingerprint gives 0, so the pair counts as alike and only pitch can separate it.
  const auto character = [&](qint64 a, qint64 b) {
    const auto pa = fingerprint(a);
    const auto pb = fingerprint(b);
    return pa && pb ? 1.0 - dot(*pa, *pb) : 0.0;
  };
  Result result;
  for (const Screened& chosen : choose(screened, character)) {
    const auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                        [&](const Candidate& c) { return c.row == chosen.row; });
    // Gallery rows are not checked against the candidates earlier; one without a candidate entry
    // has no id and is left out here.
    if (candidate == candidates.end()) continue;
    PersonalVoice voice;
    voice.id = candidate->id;
    voice.index = chosen.row;
    voice.hide = chosen.hide;
    voice.analysis = chosen.analysis;
    result.voices.push_back(voice);
  }
  // Replaces the order of picking with rising pitch. It has to precede describe(), which hands out
  // names by position.
  std::stable_sort(result.voices.begin(), result.voices.end(), [](const PersonalVoice& a, const PersonalVoice& b) {
    return finiteF0(a.analysis.f0) < finiteF0(b.analysis.f0);
  });
  describe(result.voices);
  for (const PersonalVoice& voice : result.voices) {
    const auto first = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.row == voice.index; });
    if (first != kept.end()) result.previews[voice.id] = first->audio;
  }
  return result;
}

std::vector<float> clearestStretch(std::span<const float> samples, double seconds) {
  // Rounds down to whole blocks: 5 s is 80,000 samples, or 125 blocks of 640. A negative length
  // becomes 0.
  const size_t wanted = size_t(std::max(0.0, seconds * kRate)) / kBlock * kBlock;
  const size_t blocks = wanted / kBlock;
  if (wanted >= samples.size()) {
    const size_t whole = samples.size() / kBlock * kBlock;
    return {samples.begin(), samples.begin() + ptrdiff_t(whole)};
  }
  std::vector<double> energies;
  for (size_t start = 0; start + kBlock < samples.size(); start += kBlock) {
    double sum = 0;
    for (size_t i = 0; i < size_t(kBlock); ++i) sum += double(samples[start + i]) * double(samples[start + i]);
    energies.push_back(sum / kBlock);
  }
  const double loudest = energies.empty() ? 0 : *std::max_element(energies.begin(), energies.end());
  std::vector<int> active(energies.size());
  // A block counts as voice when its energy exceeds 1% of the loudest block's, which is 20 dB
  // below it. In pure silence no block counts, and the stretch starts at the beginning.
  for (size_t i = 0; i < energies.size(); ++i) active[i] = energies[i] > 0.01 * loudest ? 1 : 0;

  size_t best = 0;
  if (blocks > 0 && active.size() >= blocks) {
    int count = std::accumulate(active.begin(), active.begin() + ptrdiff_t(blocks), 0);
    int most = count;
    for (size_t first = 1; first + blocks <= active.size(); ++first) {
      // Slides the window by one block, adding the one that enters and removing the one that
      // leaves. For activity 0 1 1 1 and two blocks the counts are 1, 2, 2; the strict comparison
      // keeps the earlier start, block 1.
      count += active[first + blocks - 1] - active[first - 1];
      if (count > most) {
        most = count;
        best = first;
      }
    }
  }
  const size_t from = best * kBlock;
  return {samples.begin() + ptrdiff_t(from), samples.begin() + ptrdiff_t(from + wanted)};
}

// Narrows in stages: usable pitch and hide, then smoothness, then hiding, then variety. The two
// middle stages fall back to at most three best voices when nothing passes, so the result is empty
// only if no voice has a usable pitch and hide.
std::vector<Screened> choose(const std::vector<Screened>& screened,
                             const std::function<double(qint64, qint64)>& character) {
  // A voice whose hide is not finite can be neither compared nor saved.
  std::vector<Screened> voiced;
  for (Screened s : screened) {
    s.analysis.f0 = finiteF0(s.analysis.f0);
    if (std::isfinite(s.hide) && s.analysis.f0 > 0) voiced.push_back(s);
  }

  std::vector<Screened> pool;
  for (const Screened& x : voiced) {
    // Written as a negated comparison so that a drops value that is not a number is rejected too.
    if (!(x.analysis.drops < 0.08f)) continue;
    std::vector<float> clarities;
    // Compares clarity only among voices of similar pitch, the voice itself included. Three
    // semitones around 100 Hz reach from about 84 to 119 Hz.
    for (const Screened& y : voiced)
      if (std::fabs(semitones(y.analysis.f0) - semitones(x.analysis.f0)) <= 3) clarities.push_back(y.analysis.clarity);
    if (clarities.size() >= 3) {
      std::sort(clarities.begin(), clarities.end());
      // Cuts the least clear third of the neighbours: with six, index 2 is the bar and the two
      // below it fail. Fewer than three neighbours are too few to judge by, so no cut is made.
      if (!(x.analysis.clarity >= clarities[clarities.size() / 3])) continue;
    }
    pool.push_back(x);
  }
  if (pool.empty()) {
    pool = voiced;
    std::stable_sort(pool.begin(), pool.end(),
                     [](const Screened& a, const Screened& b) { return a.analysis.clarity > b.analysis.clarity; });
    if (pool.size() > 3) pool.resize(3);
  }

  std::vector<Screened> set;
  for (const Screened& x : pool)
    if (x.hide < kHiddenBelow) set.push_back(x);
  size_t target = std::min(set.size(), kMaxChosen);
  if (set.empty()) {
    set = pool;
    // No voice hides the user well enough, so the least similar ones are offered instead.
    std::stable_sort(set.begin(), set.end(), [](const Screened& a, const Screened& b) { return a.hide < b.hide; });
    if (set.size() > 3) set.resize(3);
    target = set.size();
    if (set.empty()) return {};
  }

  std::vector<Screened> chosen;
  std::set<qint64> chosenRows;
  size_t first = 0;
  for (size_t i = 1; i < set.size(); ++i) {
    const Screened& y = set[i];
    const Screened& best = set[first];
    // The first pick is the best hidden voice; equal hides are settled by clarity, and a full tie
    // keeps the earlier entry.
    if (y.hide < best.hide || (y.hide == best.hide && y.analysis.clarity > best.analysis.clarity)) first = i;
  }
  chosen.push_back(set[first]);
  chosenRows.insert(set[first].row);

  // Each round adds the voice whose nearest already chosen neighbour is farthest away, less a
  // penalty for resembling the user.
  while (chosen.size() < target) {
    std::optional<size_t> best;
    double bestScore = 0;
    for (size_t i = 0; i < set.size(); ++i) {
      const Screened& y = set[i];
      if (chosenRows.count(y.row)) continue;
      double nearest = HUGE_VAL;
      for (const Screened& c : chosen) {
        const double distance =
            2 * character(c.row, y.row) + 0.25 * std::fabs(semitones(c.analysis.f0) - semitones(y.analysis.f0));
        // std::min would let a distance that is not a number slip past.
        nearest = std::isnan(distance) ? distance : std::min(nearest, distance);
        if (std::isnan(nearest)) break;
      }
      // Hides up to 0.25 cost nothing; a hide of 0.30 costs 6 * 0.05 = 0.3.
      const double score = nearest - 6 * std::max(0.0, double(y.hide) - kPartlyFrom);
      // A score that is not a number never qualifies, so the pick always ends.
      if (std::isnan(score)) continue;
      // The first valid score is taken whatever its sign, so a round with only negative scores
      // still picks a voice.
      if (!best || score > bestScore) {
        best = i;
        bestScore = score;
      }
    }
    if (!best) break;
    chosen.push_back(set[*best]);
    chosenRows.insert(set[*best].row);
  }
  return chosen;
}

void describe(std::vector<PersonalVoice>& voices) {
  if (voices.empty()) return;
  const double n = double(voices.size());
  struct Trait {
    const char* above;
    const char* below;
    std::vector<double> z;
  };
  // Measures how far each voice lies from this list's own mean, in standard deviations, so the
  // words are relative to the other voices shown.
  auto zScores = [&](float VoiceAnalysis::*measure) {
    double mean = 0;
    for (const PersonalVoice& v : voices) mean += v.analysis.*measure;
    mean /= n;
    double variance = 0;
    for (const PersonalVoice& v : voices) variance += std::pow(v.analysis.*measure - mean, 2);
    // The floor avoids dividing by zero when all voices measure the same. A single voice then
    // scores 0 on every trait and takes the "below" words.
    const double deviation = std::max(1e-6, std::sqrt(variance / n));
    std::vector<double> z;
    for (const PersonalVoice& v : voices) z.push_back((v.analysis.*measure - mean) / deviation);
    return z;
  };
  const std::array<Trait, 3> traits = {Trait{"bright", "warm", zScores(&VoiceAnalysis::brightness)},
                                       Trait{"clear", "breathy", zScores(&VoiceAnalysis::clarity)},
                                       Trait{"lively", "steady", zScores(&VoiceAnalysis::movement)}};
  std::set<QString> used;
  for (size_t i = 0; i < voices.size(); ++i) {
    std::array<const Trait*, 3> order = {&traits[0], &traits[1], &traits[2]};
    // Puts the most striking trait first, whichever way it leans: scores of 0.4, -1.3 and 0.9 give
    // breathy, lively, bright.
    std::stable_sort(order.begin(), order.end(),
                     [i](const Trait* a, const Trait* b) { return std::fabs(a->z[i]) > std::fabs(b->z[i]); });
    std::array<QString, 3> words;
    for (size_t k = 0; k < 3; ++k) words[k] = QString::fromUtf8(order[k]->z[i] > 0 ? order[k]->above : order[k]->below);
    const QString reg = QString::fromUtf8(registerWord(voices[i].analysis.f0));
    QString description = reg + " and " + words[0];
    // Adds a trait word only when the shorter text is taken: after one "Low and warm", the next
    // could be "Low, warm and steady".
    if (used.count(description)) description = reg + ", " + words[0] + " and " + words[1];
    if (used.count(description)) description = reg + ", " + words[0] + ", " + words[1] + " and " + words[2];
    used.insert(description);
    // Appended after the text went into the used set, so this note is never what tells two
    // descriptions apart.
    if (voices[i].hide >= kPartlyFrom) description += QStringLiteral(" \u00B7 hides you partly");
    voices[i].name = names[i % names.size()];
    voices[i].description = description;
  }
}

}  // namespace VoiceSetup
