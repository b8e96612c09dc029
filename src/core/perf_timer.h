// perf_timer.h - internal. Scoped slow-call timer: on every way out of its
// scope it logs "[perf] %s spend too long %u" when more than 50 ms passed and a
// logger is set.
#ifndef ZELKOR_CORE_PERF_TIMER_H
#define ZELKOR_CORE_PERF_TIMER_H

#include <stdint.h>

namespace Zelkor {

class PerfTimer {
 public:
  // Starts now. `name` must be a constant text.
  explicit PerfTimer(const char* name);
  // Starts at `startTick` (the loop starts its timer at the dequeue's return).
  PerfTimer(const char* name, uint32_t startTick);
  ~PerfTimer();
  PerfTimer(const PerfTimer&) = delete;
  PerfTimer& operator=(const PerfTimer&) = delete;

  // More than this many milliseconds is slow.
  static constexpr uint32_t kThresholdMs = 50;

 private:
  uint32_t startTick_;  // tick count at start
  const char* name_;    // constant text
};

}  // namespace Zelkor

#endif  // ZELKOR_CORE_PERF_TIMER_H
