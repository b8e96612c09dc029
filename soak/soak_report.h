// soak_report.h - the figures the soak prints at the end, and whether they
// pass.
#ifndef ZELKOR_SOAK_SOAK_REPORT_H
#define ZELKOR_SOAK_SOAK_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "bad_peer.h"
#include "soak_stats.h"

namespace ZelkorSoak {

// What the hostile rounds measured: the library's block bytes per
// connection while only trickles (stage 1) or only honest 8 MiB segments in
// small pieces (stage 2) were open. -1: not measured (no block count).
struct HostileFigures {
  int rounds = 0;
  uint64_t trickles = 0;            // connections, all rounds
  int64_t tricklePeakPerConn = -1;  // the largest of the rounds
  uint64_t trickledPerConn = 0;     // bytes the trickle wrote to each, in that round
  uint64_t honest = 0;
  int64_t honestPeakPerConn = -1;
  uint64_t overBound = 0;           // must be 0: phases whose peak passed its bound
};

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
  HostileFigures hostile;
  bool blockCounting = false;    // the library counts the bytes of its blocks
  int64_t blockPeak = 0;         // their peak over the run
  OddUdpCounts oddUdp;           // what the odd UDP echo and the stranger sent
  SinkCounts sinks;              // how the bursts that hosts closed right after ended
  uint64_t neverReadAccepted = 0;  // connections the never-reading peer accepted
  uint64_t neverReadEnded = 0;   // of them, ended by the host's side
  std::vector<std::string> notes;  // setup problems worth printing
};

// Prints every figure to stdout; returns true when every must-be-zero figure
// is zero.
bool PrintReport(const SoakStats& stats, const RunFigures& run);

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SOAK_REPORT_H
