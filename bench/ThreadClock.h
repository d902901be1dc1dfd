#pragma once
// CPU time of the calling thread, in seconds: what a benchmark charges to the
// code it runs, whatever else the machine is doing.
#include <time.h>

inline double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
