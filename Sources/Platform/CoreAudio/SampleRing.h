#pragma once
// A single-producer, single-consumer ring of samples with free-running 32-bit
// indices: the producer stores samples before publishing its index (release),
// the consumer reads them after loading it (acquire). Neither side allocates
// or locks; a full ring drops what does not fit and counts it.
#include <atomic>
#include <cstdint>
#include <memory>

namespace hal {

class SampleRing {
 public:
  // The capacity is rounded up to a power of two, so the indices wrap cleanly.
  explicit SampleRing(uint32_t capacity)
      : capacity_(roundUp(capacity)), mask_(capacity_ - 1), data_(std::make_unique<float[]>(capacity_)) {}

  uint32_t capacity() const { return capacity_; }

  // Producer. Returns how many samples were stored: only whole frames of
  // frameSize interleaved samples, so that a full ring never leaves half a
  // frame behind to shift every channel after it.
  uint32_t push(const float* samples, uint32_t count, uint32_t frameSize = 1) {
    uint32_t w = write_.load(std::memory_order_relaxed);
    uint32_t r = read_.load(std::memory_order_acquire);
    uint32_t room = capacity_ - (w - r);
    uint32_t n = count < room ? count : room;
    if (frameSize > 1) n -= n % frameSize;
    for (uint32_t i = 0; i < n; ++i) data_[(w + i) & mask_] = samples[i];
    write_.store(w + n, std::memory_order_release);
    if (n < count) dropped_.fetch_add(count - n, std::memory_order_relaxed);
    return n;
  }

  // Consumer. Returns how many samples were taken.
  uint32_t pop(float* samples, uint32_t count) {
    uint32_t r = read_.load(std::memory_order_relaxed);
    uint32_t w = write_.load(std::memory_order_acquire);
    uint32_t avail = w - r;
    uint32_t n = count < avail ? count : avail;
    for (uint32_t i = 0; i < n; ++i) samples[i] = data_[(r + i) & mask_];
    read_.store(r + n, std::memory_order_release);
    return n;
  }

  uint32_t available() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
  }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static uint32_t roundUp(uint32_t n) {
    uint32_t c = 1;
    while (c < n && c < (1u << 31)) c <<= 1;
    return c;
  }

  const uint32_t capacity_;
  const uint32_t mask_;
  std::unique_ptr<float[]> data_;
  std::atomic<uint32_t> write_{0};
  std::atomic<uint32_t> read_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace hal
