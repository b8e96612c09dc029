// perf_timer.cpp - the slow-call timer's report and the loop thread's shared
// readings.
#include "core/perf_timer.h"

namespace Zelkor {

namespace detail {
ZELKOR_FAST_TLS constinit thread_local SharedReadings* tSharedReadings = nullptr;
}  // namespace detail

void PerfTimer::ReportSlow(Logger* logger, const char* name, uint32_t elapsed) {
  logger->Log("[perf] %s spend too long %u", name, elapsed);
}

void SharedReadings::Attach() {
  current_ = false;
  waiting_ = 0;
  detail::tSharedReadings = this;
}

void SharedReadings::Detach() {
  SharedReadings* readings = detail::tSharedReadings;
  if (!readings) return;
  if (readings->waiting_) readings->TakeReading(NowTicks());
  detail::tSharedReadings = nullptr;
}

void PerfTimer::WaitWithoutRoom() {
  shared_->TakeReading(NowTicks());
  shared_->TryWait(name_, startTick_);
}

void SharedReadings::Close(const char* name, uint32_t startTick, uint32_t now) {
  // Unsigned 32-bit differences: right across a wrap of the tick counter.
  if (now - base_ > kThresholdMs) {
    if (waiting_) ReportWaiting(now);  // they ended first
    Logger* logger = GetLogger();
    if (logger && now - startTick > kThresholdMs) PerfTimer::ReportSlow(logger, name, now - startTick);
  }
  waiting_ = 0;
  tick_ = now;
  current_ = false;
}

void SharedReadings::ReportWaiting(uint32_t now) const {
  Logger* logger = GetLogger();
  for (uint32_t i = 0; logger && i < waiting_; ++i) {
    uint32_t elapsed = now - starts_[i];
    if (elapsed > kThresholdMs) PerfTimer::ReportSlow(logger, names_[i], elapsed);
  }
}

}  // namespace Zelkor
