#pragma once
// Timings of the natural voice's live model calls, written by the real-time
// worker and read by the meter timer's health line (the latest 1,500 calls),
// the long-call test's per-minute lines (the calls since its previous line)
// and the self-test's summary (the whole run's median, 99th percentile and
// maximum).
//
// One writer (the worker) and any number of readers. The writer never
// allocates, locks or waits; readers never block it. Recent calls live in a
// fixed ring of atomic entries behind a free-running 64-bit count, so a run of
// any length keeps reporting; a reader drops the few entries the writer may
// have overwritten while it copied. The whole run is summarised by a running
// histogram of 1 % wide bins, so its percentiles are within half a percent of
// the exact ones, and by the exact maximum.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class InferenceStatistics {
 public:
  static constexpr size_t kRecentCapacity = 4096;  // power of two, more than two minutes of 40 ms calls
  static constexpr size_t kHealthEntries = 1500;

  struct Summary {
    uint64_t count = 0;
    double p50 = 0;  // milliseconds; 0 without calls
    double p99 = 0;
    double max = 0;
  };

  InferenceStatistics();

  // Worker thread.
  void record(double milliseconds, bool late);
  void countConcealed();

  // Before a run, while no worker writes.
  void reset();

  // Any thread.
  uint64_t recordedCalls() const { return count_.load(std::memory_order_acquire); }
  uint64_t lateChunks() const { return late_.load(std::memory_order_relaxed); }
  uint64_t concealedChunks() const { return concealed_.load(std::memory_order_relaxed); }
  // The latest min(n, kRecentCapacity) calls, oldest first.
  std::vector<double> latest(size_t n = kHealthEntries) const;
  // The calls recorded since `cursor` (a count of calls, 0 at the start of a
  // run), oldest first; `cursor` moves to the current count. Calls that have
  // already left the ring are skipped.
  std::vector<double> since(uint64_t& cursor) const;
  Summary summary() const;

 private:
  static constexpr size_t kBins = 1800;  // 1 µs × 1.01^1800: about 60 s
  static size_t binOf(double milliseconds);
  static double valueOfBin(size_t bin);
  std::vector<double> copyRange(uint64_t from, uint64_t to) const;

  std::array<std::atomic<float>, kRecentCapacity> recent_;
  std::array<std::atomic<uint64_t>, kBins> histogram_;
  std::atomic<uint64_t> count_{0};
  std::atomic<double> max_{0};
  std::atomic<uint64_t> late_{0};
  std::atomic<uint64_t> concealed_{0};
};
