// perf_timer.cpp - the slow-call timer's report.
#include "core/perf_timer.h"

namespace Zelkor {

void PerfTimer::ReportSlow(Logger* logger, uint32_t elapsed) const {
  logger->Log("[perf] %s spend too long %u", name_, elapsed);
}

}  // namespace Zelkor
