#pragma once
// The one lock-free single-producer, single-consumer ring of samples, shared
// by the engine's exchange and output rings and the audio server's device
// queues. Indices are free-running 32-bit counters: the producer stores the
// samples before it publishes its index (release); the consumer loads that
// index (acquire), then reads the samples, then publishes its own. The storage
// is allocated once at construction; neither side allocates or locks after it.
// A full ring stores what fits, drops the rest and counts what it dropped.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace realtime {

class SpscRing {
 public:
  // The capacity is rounded up to a power of two, so the indices wrap cleanly.
  explicit SpscRing(uint32_t capacity)
      : capacity_(roundUp(capacity)), mask_(capacity_ - 1), data_(std::make_unique<float[]>(capacity_)) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  uint32_t capacity() const { return capacity_; }
  uint32_t mask() const { return mask_; }

  // Either side, while the other side is not running.
  void reset(uint32_t index = 0) {
    write_.exchange(index, std::memory_order_acq_rel);
    read_.exchange(index, std::memory_order_acq_rel);
    dropped_.store(0, std::memory_order_relaxed);
  }

  // ---- Producer side ----
  uint32_t fillSeenByProducer() const {
    return write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
  }
  // Appends what fits, in whole frames of frameSize interleaved samples so a
  // full ring never leaves half a frame behind; returns how many were stored.
  uint32_t push(const float* source, uint32_t count, uint32_t frameSize = 1) {
    return append(count, frameSize, [source](uint32_t i) { return source[i]; });
  }
  uint32_t pushSilence(uint32_t count) {
    return append(count, 1, [](uint32_t) { return 0.0f; });
  }

  // ---- Consumer side ----
  uint32_t writeIndex() const { return write_.load(std::memory_order_acquire); }
  uint32_t readIndex() const { return read_.load(std::memory_order_relaxed); }
  uint32_t queued() const { return writeIndex() - readIndex(); }
  void copyOut(uint32_t from, float* destination, uint32_t count) const {
    for (uint32_t i = 0; i < count; ++i) destination[i] = data_[(from + i) & mask_];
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

  // Either side: samples refused because the ring was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static uint32_t roundUp(uint32_t n) {
    uint32_t c = 1;
    while (c < n && c < (1u << 31)) c <<= 1;
    return c;
  }

  template <typename Sample>
  uint32_t append(uint32_t count, uint32_t frameSize, Sample sample) {
    const uint32_t w = write_.load(std::memory_order_relaxed);
    const uint32_t used = w - read_.load(std::memory_order_acquire);
    uint32_t n = used >= capacity_ ? 0 : std::min(count, capacity_ - used);
    if (frameSize > 1) n -= n % frameSize;
    for (uint32_t i = 0; i < n; ++i) data_[(w + i) & mask_] = sample(i);
    write_.store(w + n, std::memory_order_release);
    if (n < count) dropped_.fetch_add(count - n, std::memory_order_relaxed);
    return n;
  }

  const uint32_t capacity_;
  const uint32_t mask_;
  std::unique_ptr<float[]> data_;
  alignas(64) std::atomic<uint32_t> write_{0};
  alignas(64) std::atomic<uint32_t> read_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace realtime
