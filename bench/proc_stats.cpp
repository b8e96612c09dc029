// proc_stats.cpp - clock, resident memory, file limit, watchdog.
#include "proc_stats.h"

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace bench {

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ResidentBytes() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) {
      sscanf(line + 6, "%llu", &kib);
      break;
    }
  }
  fclose(f);
  return kib * 1024;
}

uint64_t RaiseFileLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t want = 1 << 18;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
    rlimit more = {want, want};  // allowed only with the privilege to raise hard limits
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return want;
  }
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

void ArmWatchdog(int seconds) { alarm(static_cast<unsigned>(seconds)); }

}  // namespace bench
