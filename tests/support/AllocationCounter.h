#pragma once
// Counts heap allocations made by any thread while a scope is armed, so tests
// can prove that real-time paths never allocate. malloc and friends (and so
// operator new) are wrapped for the whole test executable that links this.
// Under the sanitizers, which own malloc, counting is unavailable.
#include <cstdint>

namespace alloc_count {

bool available();
void arm();
void disarm();
uint64_t count();

// Arms on construction, disarms on destruction; allocations() reads so far.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  uint64_t allocations() const;

 private:
  uint64_t start_;
};

// Allocations made by the calling thread alone, armed or not: for code that
// runs on one thread beside others (Qt's pools) whose allocations would blur
// the figure.
uint64_t countOnThisThread();

class ThreadScope {
 public:
  ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  uint64_t allocations() const;

 private:
  uint64_t start_;
};

}  // namespace alloc_count

// Skips the current test when counting is unavailable (sanitizer builds).
#define SKIP_WITHOUT_ALLOCATION_COUNTER()                                   \
  do {                                                                      \
    if (!alloc_count::available())                                          \
      GTEST_SKIP() << "allocation counter unavailable in sanitizer builds"; \
  } while (0)
