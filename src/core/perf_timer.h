// perf_timer.h - internal. Scoped slow-call timer: on every way out of its
// scope it logs "[perf] %s spend too long %u" when more than 50 ms passed and a
// logger is set.
#ifndef ZELKOR_CORE_PERF_TIMER_H
#define ZELKOR_CORE_PERF_TIMER_H

#include <stdint.h>

#include "core/clock.h"
#include "core/log.h"

namespace Zelkor {

// Inline: timers wrap many calls of every completion, and a timer that
// finds no slowness costs two tick reads and a compare.
class PerfTimer {
 public:
  // Starts now. `name` must be a constant text.
  explicit PerfTimer(const char* name) : startTick_(NowTicks()), name_(name) {}
  // Starts at `startTick` (the loop starts its timer at the dequeue's return).
  PerfTimer(const char* name, uint32_t startTick) : startTick_(startTick), name_(name) {}
  ~PerfTimer() {
    Logger* logger = GetLogger();
    if (!logger) return;
    // Unsigned 32-bit difference: right across a wrap of the tick counter.
    uint32_t elapsed = NowTicks() - startTick_;
    if (elapsed > kThresholdMs) ReportSlow(logger, elapsed);
  }
  PerfTimer(const PerfTimer&) = delete;
  PerfTimer& operator=(const PerfTimer&) = delete;

  // More than this many milliseconds is slow.
  static constexpr uint32_t kThresholdMs = 50;

 private:
  void ReportSlow(Logger* logger, uint32_t elapsed) const;

  uint32_t startTick_;  // tick count at start
  const char* name_;    // constant text
};

}  // namespace Zelkor

#endif  // ZELKOR_CORE_PERF_TIMER_H
