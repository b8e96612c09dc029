// soak_report.h - the figures the soak prints at the end, and whether they
// pass.
#ifndef ZELKOR_SOAK_SOAK_REPORT_H
#define ZELKOR_SOAK_SOAK_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "soak_stats.h"

namespace ZelkorSoak {

// What only the end of the run knows.
struct RunFigures {
  double seconds = 0;
  int rounds = 0;
  uint64_t seed = 0;
  int uninitResult = 0;          // ZelkorUninit's count of connections still registered
  long livePackets = 0;          // after ZelkorUninit; must be 0
  long liveConnections = 0;      // after ZelkorUninit; must be 0
  long peakRssKiB = 0;
  long rssAfterFirstKiB = 0;     // resident after the first round
  long rssEndKiB = 0;            // resident after the last round, before ZelkorUninit
  long descriptorLimit = 0;
  uint64_t sigpipes = 0;         // must be 0: the library must never raise SIGPIPE
  bool descriptorPhase = false;  // the shortage really happened
  size_t descriptorFillers = 0;
  uint64_t badPeerAccepted = 0;
  long long udpKernelDrops = -1;  // system-wide, during the run; -1: unknown
  bool aborted = false;          // a round had to be cut short or a peer died
  std::vector<std::string> notes;  // setup problems worth printing
};

// Prints every figure to stdout; returns true when every must-be-zero figure
// is zero.
bool PrintReport(const SoakStats& stats, const RunFigures& run);

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SOAK_REPORT_H
