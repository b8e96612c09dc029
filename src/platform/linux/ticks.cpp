// ticks.cpp - GetTickCount and Sleep.
#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "platform/linux/winapi.h"

// Milliseconds of the monotonic clock, truncated to 32 bits: wraps every
// 49.7 days like the Windows tick count. The coarse clock is read: it
// advances once per scheduler tick (a few milliseconds), which is the
// resolution the Windows tick count has too (10 to 16 ms), and reading it
// costs a fraction of a precise read. The library reads ticks around every
// timed call, many times per completion.
DWORD GetTickCount(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

// Sleep(0) gives up the rest of the time slice; Sleep(INFINITE) never returns.
void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec left = {static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
