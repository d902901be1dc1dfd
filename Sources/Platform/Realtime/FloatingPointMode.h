#pragma once
// Subnormal numbers make a decaying filter tail or an overlap-add remainder
// many times slower than normal arithmetic. Every real-time entry point runs
// with flush-to-zero and denormals-are-zero set, and gives the caller its own
// mode back when it returns, so no host has to remember to set it.
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace realtime {

#if defined(__x86_64__) || defined(__i386__)
inline constexpr uint32_t kFlushDenormalBits = 0x8040;  // MXCSR FTZ (bit 15) | DAZ (bit 6)
inline uint32_t floatingPointMode() { return _mm_getcsr(); }
inline void setFloatingPointMode(uint32_t mode) { _mm_setcsr(mode); }
#elif defined(__aarch64__)
inline constexpr uint64_t kFlushDenormalBits = uint64_t{1} << 24;  // FPCR.FZ
inline uint64_t floatingPointMode() {
  uint64_t mode;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(mode));
  return mode;
}
inline void setFloatingPointMode(uint64_t mode) { __asm__ __volatile__("msr fpcr, %0" : : "r"(mode)); }
#else
inline constexpr uint32_t kFlushDenormalBits = 0;
inline uint32_t floatingPointMode() { return 0; }
inline void setFloatingPointMode(uint32_t) {}
#endif

// Sets flush-to-zero for the rest of a thread's life (threads we start ourselves).
inline void flushDenormalsOnThisThread() { setFloatingPointMode(floatingPointMode() | kFlushDenormalBits); }

// Sets flush-to-zero for one scope and restores the caller's mode at its end.
// Writing the control register only when it changes keeps the common case
// (a host that already flushes) to one read.
class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() : saved_(floatingPointMode()) {
    if ((saved_ & kFlushDenormalBits) != kFlushDenormalBits) setFloatingPointMode(saved_ | kFlushDenormalBits);
  }
  ~ScopedFlushDenormals() {
    if ((saved_ & kFlushDenormalBits) != kFlushDenormalBits) setFloatingPointMode(saved_);
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  decltype(floatingPointMode()) saved_;
};

}  // namespace realtime
