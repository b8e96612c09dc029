// perf_timer.cpp - the slow-call timer.
#include "core/perf_timer.h"

#include "core/clock.h"
#include "core/log.h"

namespace Zelkor {

PerfTimer::PerfTimer(const char* name) : startTick_(NowTicks()), name_(name) {}

PerfTimer::PerfTimer(const char* name, uint32_t startTick) : startTick_(startTick), name_(name) {}

PerfTimer::~PerfTimer() {
  Logger* logger = GetLogger();
  if (!logger) return;
  // Unsigned 32-bit difference: right across a wrap of the tick counter.
  uint32_t elapsed = NowTicks() - startTick_;
  if (elapsed > kThresholdMs) logger->Log("[perf] %s spend too long %u", name_, elapsed);
}

}  // namespace Zelkor
