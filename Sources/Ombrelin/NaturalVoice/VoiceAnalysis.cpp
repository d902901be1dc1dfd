#include "VoiceAnalysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "fft.h"

namespace {

constexpr double kRate = 16000.0;

// Pitch tracker.
constexpr size_t kHop = 160;       // 10 ms
constexpr size_t kSpan = 1024;     // a frame needs this many samples
constexpr size_t kBlock = 704;     // 44 ms compared with its shifted self
constexpr int kMinLag = 32;        // 500 Hz
constexpr int kMaxLag = 320;       // 50 Hz
constexpr float kSilence = 1e-5f;  // mean power at or below which a frame is silent
constexpr float kDip = 0.15f;      // normalised difference that counts as a period
constexpr float kVoiced = 0.35f;   // aperiodicity below which a frame is voiced
constexpr size_t kMinVoiced = 20;

// Centroid.
constexpr size_t kFft = 1024;
constexpr size_t kCentroidHop = 640;  // 40 ms
constexpr float kLoud = 0.001f;       // frames above this share of the loudest count

// Samples as the measures read them: anything not finite is silence, and the
// magnitude is bounded far above any real recording so that squares and sums
// of a 1024-sample frame stay finite in single precision.
std::vector<float> sanitised(std::span<const float> x) {
  constexpr float kBound = 1e6f;
  std::vector<float> out(x.begin(), x.end());
  for (float& v : out) v = std::isfinite(v) ? std::clamp(v, -kBound, kBound) : 0.0f;
  return out;
}

struct Frame {
  float pitch = 0;
  float aperiodicity = 1;
};

// Sum of (a[i] - b[i])² over one block, in eight interleaved partial sums
// that the compiler keeps in vector registers (a fixed order, so the result
// does not depend on the machine's vector width).
float squaredDifference(const float* a, const float* b) {
  static_assert(kBlock % 8 == 0);
  float partial[8] = {};
  for (size_t i = 0; i < kBlock; i += 8) {
    for (size_t k = 0; k < 8; ++k) {
      const float diff = a[i + k] - b[i + k];
      partial[k] += diff * diff;
    }
  }
  return ((partial[0] + partial[4]) + (partial[1] + partial[5])) + ((partial[2] + partial[6]) + (partial[3] + partial[7]));
}

bool silentFrame(const float* x) {
  static const float zeros[kBlock] = {};
  return squaredDifference(x, zeros) / static_cast<float>(kBlock) <= kSilence;
}

Frame trackFrame(const float* x) {
  if (silentFrame(x)) return {};

  float d[kMaxLag + 1];
  float c[kMaxLag + 1];
  c[0] = 1;
  float running = 0;
  for (int tau = 1; tau <= kMaxLag; ++tau) {
    d[tau] = squaredDifference(x, x + tau);
    running += d[tau];
    c[tau] = running > 0 ? d[tau] * static_cast<float>(tau) / running : 1.0f;
  }

  int tau = -1;
  for (int t = kMinLag; t <= kMaxLag; ++t) {
    if (c[t] < kDip) {
      tau = t;
      break;
    }
  }
  if (tau >= 0) {
    while (tau <= kMaxLag - 1 && c[tau + 1] < c[tau]) ++tau;
  } else {
    tau = kMinLag;
    for (int t = kMinLag + 1; t <= kMaxLag; ++t) {
      if (c[t] < c[tau]) tau = t;
    }
  }

  float period = static_cast<float>(tau);
  if (tau >= kMinLag + 1 && tau <= kMaxLag - 1) {
    const float a = c[tau - 1], b = c[tau], e = c[tau + 1];
    const float den = a - 2 * b + e;
    if (std::fabs(den) > 1e-9f) period = static_cast<float>(tau) + 0.5f * (a - e) / den;
  }
  return {static_cast<float>(kRate) / period, c[tau]};
}

float centroidOf(const std::vector<float>& x) {
  if (x.size() < kFft) return 0;
  scrambler::RealFft fft(static_cast<int>(kFft));
  if (!fft.valid()) return 0;
  // The normalised periodic Hann window; its scale cancels in the centroid.
  std::vector<float> window(kFft);
  for (size_t n = 0; n < kFft; ++n) {
    window[n] = 0.8165f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) / kFft));
  }
  std::vector<float> frame(kFft), re(fft.bins()), im(fft.bins());
  std::vector<float> totals, centroids;
  for (size_t start = 0; start + kFft <= x.size(); start += kCentroidHop) {
    for (size_t n = 0; n < kFft; ++n) frame[n] = x[start + n] * window[n];
    fft.forward(frame.data(), re.data(), im.data());
    // Bins 1 to 511: the DC bin is left out, and so is Nyquist, which the
    // packed transform keeps beside it.
    float total = 0, weighted = 0;
    for (size_t k = 1; k < kFft / 2; ++k) {
      const float power = re[k] * re[k] + im[k] * im[k];
      total += power;
      weighted += static_cast<float>(k) * static_cast<float>(kRate / kFft) * power;
    }
    totals.push_back(total);
    centroids.push_back(total > 0 ? weighted / total : 0.0f);
  }
  const float loudest = totals.empty() ? 0.0f : *std::max_element(totals.begin(), totals.end());
  if (loudest <= 0) return 0;
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < totals.size(); ++i) {
    if (totals[i] > kLoud * loudest) {
      sum += centroids[i];
      ++count;
    }
  }
  return count ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
}

}  // namespace

float VoiceAnalysis::centroid(std::span<const float> recording) { return centroidOf(sanitised(recording)); }

bool VoiceAnalysis::isSilent(std::span<const float> recording) {
  const std::vector<float> x = sanitised(recording);
  for (size_t start = 0; start + kSpan <= x.size(); start += kHop)
    if (!silentFrame(x.data() + start)) return false;
  return true;
}

VoiceAnalysis VoiceAnalysis::analyze(std::span<const float> recording) {
  const std::vector<float> x = sanitised(recording);
  struct Voiced {
    size_t frame;
    float pitch;
    float aperiodicity;
  };
  std::vector<Voiced> voiced;
  size_t index = 0;
  for (size_t start = 0; start + kSpan <= x.size(); start += kHop, ++index) {
    const Frame frame = trackFrame(x.data() + start);
    if (frame.aperiodicity < kVoiced && frame.pitch > 0) voiced.push_back({index, frame.pitch, frame.aperiodicity});
  }

  VoiceAnalysis result;
  result.brightness = centroidOf(x);
  if (voiced.size() < kMinVoiced) return result;

  const size_t count = voiced.size();
  std::vector<float> sorted;
  sorted.reserve(count);
  for (const Voiced& v : voiced) sorted.push_back(v.pitch);
  std::sort(sorted.begin(), sorted.end());
  result.f0 = sorted[count / 2];

  size_t dropped = 0;
  for (const Voiced& v : voiced) dropped += v.pitch < 0.7f * result.f0;
  result.drops = static_cast<float>(dropped) / static_cast<float>(count);

  size_t pairs = 0, jumped = 0;
  for (size_t i = 1; i < count; ++i) {
    if (voiced[i].frame - voiced[i - 1].frame != 1) continue;
    ++pairs;
    jumped += std::fabs(12.0f * std::log2(voiced[i].pitch / voiced[i - 1].pitch)) > 1.0f;
  }
  result.jumps = pairs ? static_cast<float>(jumped) / static_cast<float>(pairs) : 0.0f;

  float periodicity = 0, mean = 0;
  for (const Voiced& v : voiced) {
    periodicity += 1.0f - v.aperiodicity;
    mean += 12.0f * std::log2(v.pitch);
  }
  result.clarity = periodicity / static_cast<float>(count);
  mean /= static_cast<float>(count);
  float spread = 0;
  for (const Voiced& v : voiced) {
    const float s = 12.0f * std::log2(v.pitch) - mean;
    spread += s * s;
  }
  result.movement = std::sqrt(spread / static_cast<float>(count));
  return result;
}

Json::Value VoiceAnalysis::toJson() const {
  return Json::Value{{"f0", f0},           {"drops", drops},       {"jumps", jumps},
                     {"clarity", clarity}, {"movement", movement}, {"brightness", brightness}};
}

std::optional<VoiceAnalysis> VoiceAnalysis::fromJson(const Json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  VoiceAnalysis result;
  for (auto [key, field] : {std::pair{"f0", &result.f0}, std::pair{"drops", &result.drops},
                            std::pair{"jumps", &result.jumps}, std::pair{"clarity", &result.clarity},
                            std::pair{"movement", &result.movement}, std::pair{"brightness", &result.brightness}}) {
    const auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    const std::optional<float> number = Json::toFloat(*it);
    if (!number) return std::nullopt;
    *field = *number;
  }
  return result;
}
