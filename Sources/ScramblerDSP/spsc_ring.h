#pragma once
// A lock-free single-producer, single-consumer ring of floats. Indices are
// free-running 32-bit counters: the producer writes samples before it
// publishes its index (release); the consumer reads that index (acquire),
// then the samples, then publishes its own.
#include <algorithm>
#include <atomic>
#include <cstdint>

namespace scrambler {

template <uint32_t Capacity>
class SpscRing {
  static_assert((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

 public:
  static constexpr uint32_t kCapacity = Capacity;
  static constexpr uint32_t kMask = Capacity - 1;

  // Either side, while the other side is not running.
  void reset(uint32_t index = 0) {
    write_.exchange(index, std::memory_order_acq_rel);
    read_.exchange(index, std::memory_order_acq_rel);
  }

  // Producer side.
  uint32_t fillSeenByProducer() const {
    return write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
  }
  // Appends what fits and drops the rest; returns how many were stored.
  uint32_t push(const float* source, uint32_t count) {
    return append(count, [source](uint32_t i) { return source[i]; });
  }
  uint32_t pushSilence(uint32_t count) {
    return append(count, [](uint32_t) { return 0.0f; });
  }

  // Consumer side.
  uint32_t writeIndex() const { return write_.load(std::memory_order_acquire); }
  uint32_t readIndex() const { return read_.load(std::memory_order_relaxed); }
  uint32_t queued() const { return writeIndex() - readIndex(); }
  void copyOut(uint32_t from, float* destination, uint32_t count) const {
    for (uint32_t i = 0; i < count; ++i) destination[i] = data_[(from + i) & kMask];
  }
  void publishRead(uint32_t index) { read_.store(index, std::memory_order_release); }
  // Takes up to maximum samples; returns how many.
  uint32_t pop(float* destination, uint32_t maximum) {
    const uint32_t r = readIndex();
    const uint32_t n = std::min(writeIndex() - r, maximum);
    copyOut(r, destination, n);
    publishRead(r + n);
    return n;
  }

 private:
  template <typename Sample>
  uint32_t append(uint32_t count, Sample sample) {
    const uint32_t w = write_.load(std::memory_order_relaxed);
    const uint32_t used = w - read_.load(std::memory_order_acquire);
    const uint32_t n = used >= Capacity ? 0 : std::min(count, Capacity - used);
    for (uint32_t i = 0; i < n; ++i) data_[(w + i) & kMask] = sample(i);
    write_.store(w + n, std::memory_order_release);
    return n;
  }

  alignas(64) std::atomic<uint32_t> write_{0};
  alignas(64) std::atomic<uint32_t> read_{0};
  alignas(64) float data_[Capacity] = {};
};

}  // namespace scrambler
