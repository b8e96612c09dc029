// proc_stats.h - what the benchmark reads of its own process and the clock.
#ifndef ZELKOR_BENCH_PROC_STATS_H
#define ZELKOR_BENCH_PROC_STATS_H

#include <stdint.h>

namespace bench {

// Monotonic clock in nanoseconds.
uint64_t NowNs();
// Resident set size of this process in bytes (VmRSS), or 0 when unreadable.
uint64_t ResidentBytes();
// Raises the open-file limit as far as allowed, at least to the hard limit;
// returns the soft limit now in force.
uint64_t RaiseFileLimit();
// Kills the process with SIGALRM after `seconds`: every run is bounded.
void ArmWatchdog(int seconds);

}  // namespace bench

#endif  // ZELKOR_BENCH_PROC_STATS_H
