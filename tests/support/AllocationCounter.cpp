/*
 * Replaces the malloc family with wrappers that bump two counters and then forward to glibc. One
 * counter belongs to the calling thread and runs unconditionally; the other is shared and moves
 * while armed. The scopes remember a counter's value at construction and report the difference, so
 * neither counter is reset between tests.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {
std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};
// Counted always: a plain thread-local add costs less than the check.
thread_local uint64_t t_count = 0;

// Must not allocate: the wrappers call it from inside malloc, so an allocation here would recurse.
inline void note() {
  ++t_count;
  if (g_armed.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

namespace alloc_count {
#ifdef OMBRELIN_NO_ALLOCATION_COUNTER
bool available() { return false; }
#else
bool available() { return true; }
#endif
void arm() { g_armed.store(true, std::memory_order_seq_cst); }
void disarm() { g_armed.store(false, std::memory_order_seq_cst); }
uint64_t count() { return g_count.load(std::memory_order_seq_cst); }

// The start is a snapshot because g_count keeps the totals of earlier scopes. The armed flag is a
// single bool, so an inner scope's end also stops counting for an outer one.
Scope::Scope() : start_(count()) { arm(); }
Scope::~Scope() { disarm(); }
uint64_t Scope::allocations() const { return count() - start_; }

uint64_t countOnThisThread() { return t_count; }
ThreadScope::ThreadScope() : start_(countOnThisThread()) {}
uint64_t ThreadScope::allocations() const { return countOnThisThread() - start_; }
}  // namespace alloc_count

#ifndef OMBRELIN_NO_ALLOCATION_COUNTER
// glibc's own entry points, which the wrappers below forward to.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  note();
  return __libc_calloc(a, b);
}
// Counted even when glibc can resize the block in place.
void* realloc(void* p, size_t n) {
  note();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t alignment, size_t n) {
  note();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  note();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  note();
  void* p = __libc_memalign(alignment, n);
  // Failure comes back as the return value, and *out is left untouched.
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif
