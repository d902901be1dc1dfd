/*
 * Keeps call times in two forms: a ring of recent calls, which latest and since read through
 * copyRange, and a histogram of the whole run, from which summary works out percentiles. The
 * writer stores an entry before it raises the count, and readers load the count before the
 * entries, so they do not read a slot ahead of its first write.
 */
#include "InferenceStatistics.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kSmallestMs = 0.001;
const double kLogStep = std::log(1.01);
}  // namespace

InferenceStatistics::InferenceStatistics() { reset(); }

size_t InferenceStatistics::binOf(double milliseconds) {
  // The negated test also puts NaN in bin 0, and keeps the logarithm below positive.
  if (!(milliseconds > kSmallestMs)) return 0;
  // 1 ms is 1000 times the smallest value, and ln 1000 / ln 1.01 is about 694.2, so it goes in bin
  // 694.
  const double bin = std::floor(std::log(milliseconds / kSmallestMs) / kLogStep);
  return bin >= double(kBins - 1) ? kBins - 1 : size_t(bin);
}

double InferenceStatistics::valueOfBin(size_t bin) { return kSmallestMs * std::exp((double(bin) + 0.5) * kLogStep); }

void InferenceStatistics::record(double milliseconds, bool late) {
  // A separate load here and store of n + 1 below is enough only with one writer; two could
  // overwrite each other's entry.
  const uint64_t n = count_.load(std::memory_order_relaxed);
  recent_[n & (kRecentCapacity - 1)].store(float(milliseconds), std::memory_order_relaxed);
  histogram_[binOf(milliseconds)].fetch_add(1, std::memory_order_relaxed);
  if (milliseconds > max_.load(std::memory_order_relaxed)) max_.store(milliseconds, std::memory_order_relaxed);
  if (late) late_.fetch_add(1, std::memory_order_relaxed);
  count_.store(n + 1, std::memory_order_release);  // publishes the entry
}

void InferenceStatistics::countConcealed() { concealed_.fetch_add(1, std::memory_order_relaxed); }

void InferenceStatistics::reset() {
  for (auto& entry : recent_) entry.store(0, std::memory_order_relaxed);
  for (auto& bin : histogram_) bin.store(0, std::memory_order_relaxed);
  max_.store(0, std::memory_order_relaxed);
  late_.store(0, std::memory_order_relaxed);
  concealed_.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_release);
}

std::vector<double> InferenceStatistics::copyRange(uint64_t from, uint64_t to) const {
  std::vector<double> values;
  values.reserve(size_t(to - from));
  for (uint64_t i = from; i < to; ++i) values.push_back(recent_[i & (kRecentCapacity - 1)].load(std::memory_order_relaxed));
  // The writer may have lapped the oldest slots while they were copied: the
  // entry it is writing now shares a slot with call (count - capacity).
  const uint64_t now = count_.load(std::memory_order_acquire);
  // At a count of 5,000 the writer may be filling slot 904, which held call 904, so 905 is the
  // first intact call.
  const uint64_t firstIntact = now >= kRecentCapacity ? now - kRecentCapacity + 1 : 0;
  if (firstIntact > from) values.erase(values.begin(), values.begin() + long(std::min(firstIntact, to) - from));
  return values;
}

std::vector<double> InferenceStatistics::latest(size_t n) const {
  const uint64_t to = count_.load(std::memory_order_acquire);
  const uint64_t take = std::min<uint64_t>({n, to, kRecentCapacity});
  return copyRange(to - take, to);
}

std::vector<double> InferenceStatistics::since(uint64_t& cursor) const {
  const uint64_t to = count_.load(std::memory_order_acquire);
  uint64_t from = cursor > to ? 0 : cursor;  // a reset run starts over
  if (to - from > kRecentCapacity) from = to - kRecentCapacity;
  // Calls recorded during the copy are left for the next read.
  cursor = to;
  return copyRange(from, to);
}

InferenceStatistics::Summary InferenceStatistics::summary() const {
  Summary s;
  std::array<uint64_t, kBins> counts;
  for (size_t b = 0; b < kBins; ++b) {
    counts[b] = histogram_[b].load(std::memory_order_relaxed);
    // Summed from this copy rather than taken from count_, so the ranks below can be reached
    // within it.
    s.count += counts[b];
  }
  if (s.count == 0) return s;
  s.max = max_.load(std::memory_order_relaxed);
  auto percentile = [&](double p) {
    // For 150 calls the 99th percentile is the 149th smallest.
    const uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(p * double(s.count))));
    uint64_t seen = 0;
    for (size_t b = 0; b < kBins; ++b) {
      seen += counts[b];
      // A bin's middle can exceed the maximum: a single 1 ms call would give about 1.003 ms, and
      // is cut back to 1 ms.
      if (seen >= rank) return std::min(valueOfBin(b), s.max);
    }
    return s.max;
  };
  s.p50 = percentile(0.50);
  s.p99 = percentile(0.99);
  return s;
}
