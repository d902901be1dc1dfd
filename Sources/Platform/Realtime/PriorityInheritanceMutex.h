#pragma once
// A mutex shared between a real-time thread and normally scheduled ones, in
// place of the platform's unfair lock. While a real-time thread waits for it,
// the kernel runs the holder at the waiter's priority (PTHREAD_PRIO_INHERIT),
// so a holder preempted by ordinary work never stalls the waiter for longer
// than its own short hold. Lockable: std::lock_guard and std::unique_lock
// take it. It never allocates; it is uncontended without a system call.
#include <pthread.h>

namespace realtime {

class PriorityInheritanceMutex {
 public:
  PriorityInheritanceMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Where the protocol is refused the mutex still excludes, without the
    // priority loan; protocol() says which it got.
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    if (pthread_mutexattr_getprotocol(&attributes, &protocol_) != 0) protocol_ = PTHREAD_PRIO_NONE;
    if (pthread_mutex_init(&mutex_, &attributes) != 0) {
      pthread_mutex_init(&mutex_, nullptr);
      protocol_ = PTHREAD_PRIO_NONE;
    }
    pthread_mutexattr_destroy(&attributes);
  }
  ~PriorityInheritanceMutex() { pthread_mutex_destroy(&mutex_); }
  PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
  PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

  // The protocol the mutex was made with: PTHREAD_PRIO_INHERIT, or
  // PTHREAD_PRIO_NONE where the system refused it.
  int protocol() const { return protocol_; }

 private:
  pthread_mutex_t mutex_;
  int protocol_ = PTHREAD_PRIO_NONE;
};

}  // namespace realtime
