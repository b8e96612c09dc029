// soak_report.cpp - printing the figures.
#include "soak_report.h"

#include <cstdio>

namespace ZelkorSoak {

namespace {

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void Line(const char* name, const std::string& value) { std::printf("  %-40s %s\n", name, value.c_str()); }

void Count(const char* name, uint64_t value) { Line(name, std::to_string(value)); }

// Prints a must-be-zero figure; false when it is not zero.
bool Zero(const char* name, long long value) {
  std::printf("  %-40s %lld%s\n", name, value, value == 0 ? "" : "   <-- must be 0");
  return value == 0;
}

}  // namespace

bool PrintReport(const SoakStats& s, const RunFigures& run) {
  char buf[160];
  std::printf("zelkor-soak figures\n");
  std::snprintf(buf, sizeof buf, "%.1f s, %d rounds, seed %llu", run.seconds, run.rounds,
                static_cast<unsigned long long>(run.seed));
  Line("run", buf);
  std::snprintf(buf, sizeof buf, "%llu (tcp %llu, udp %llu; encrypted %llu, through SOCKS5 %llu)",
                static_cast<unsigned long long>(s.connectionsMade.load()),
                static_cast<unsigned long long>(s.tcpMade.load()), static_cast<unsigned long long>(s.udpMade.load()),
                static_cast<unsigned long long>(s.cryptMade.load()),
                static_cast<unsigned long long>(s.proxiedMade.load()));
  Line("connections made", buf);
  Count("connections attempted", s.connectionsTried.load());
  Count("peak concurrent connections", static_cast<uint64_t>(s.peakEstablished.load()));
  std::snprintf(buf, sizeof buf, "%llu (%.1f MiB)", static_cast<unsigned long long>(s.segmentsSent.load()),
                MiB(s.bytesSent.load()));
  Line("segments sent", buf);
  std::snprintf(buf, sizeof buf, "%llu (%.1f MiB)", static_cast<unsigned long long>(s.segmentsVerified.load()),
                MiB(s.bytesVerified.load()));
  Line("segments verified", buf);
  Count("partial receives (EV_RECV_PARTIAL)", s.partialReceives.load());
  Count("stray datagrams (port given again)", s.strayDatagrams.load());
  Count("library log lines", s.logLines.load());

  uint64_t injected = 0;
  uint64_t expected = 0;
  for (int f = 1; f < static_cast<int>(Fault::kCount); ++f) {
    injected += s.faultsInjected[f].load();
    expected += s.faultsAsExpected[f].load();
  }
  std::snprintf(buf, sizeof buf, "%llu (%llu with the expected outcome)", static_cast<unsigned long long>(injected),
                static_cast<unsigned long long>(expected));
  Line("faults injected", buf);
  for (int f = 1; f < static_cast<int>(Fault::kCount); ++f) {
    uint64_t n = s.faultsInjected[f].load();
    if (n == 0) continue;
    std::snprintf(buf, sizeof buf, "%llu (%llu as expected)", static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(s.faultsAsExpected[f].load()));
    std::printf("    %-38s %s\n", FaultName(static_cast<Fault>(f)), buf);
  }
  std::printf("  errors surfaced to the host (where, code)\n");
  for (const auto& [key, n] : s.Errors()) std::printf("    %-38s %llu\n", key.c_str(), static_cast<unsigned long long>(n));
  if (run.descriptorPhase) {
    std::snprintf(buf, sizeof buf, "yes (%zu descriptors filled, limit %ld afterwards)", run.descriptorFillers,
                  run.descriptorLimit);
  } else {
    std::snprintf(buf, sizeof buf, "no");
  }
  Line("ran out of file descriptors", buf);
  Count("misbehaving peer connections", run.badPeerAccepted);
  Line("UDP datagrams dropped by the kernel",
       run.udpKernelDrops < 0 ? "unknown" : std::to_string(run.udpKernelDrops) + " (full socket buffers, system-wide)");
  Count("ZelkorUninit: still registered", static_cast<uint64_t>(run.uninitResult < 0 ? 0 : run.uninitResult));
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(run.peakRssKiB) / 1024.0);
  Line("peak resident memory", buf);
  std::snprintf(buf, sizeof buf, "%.1f MiB after round 1, %.1f MiB after the last",
                static_cast<double>(run.rssAfterFirstKiB) / 1024.0, static_cast<double>(run.rssEndKiB) / 1024.0);
  Line("resident memory", buf);

  std::printf("  must be zero\n");
  bool pass = true;
  pass &= Zero("bytes lost (healthy connections)", static_cast<long long>(s.bytesLost.load()));
  pass &= Zero("bytes corrupted", static_cast<long long>(s.bytesCorrupted.load()));
  pass &= Zero("healthy connections that failed", static_cast<long long>(s.healthyFailed.load()));
  pass &= Zero("events after ConnClose", static_cast<long long>(s.eventsAfterClose.load()));
  pass &= Zero("events after UnregEvHandler", static_cast<long long>(s.eventsAfterUnreg.load()));
  pass &= Zero("events for another connection", static_cast<long long>(s.eventsMisrouted.load()));
  pass &= Zero("events out of order", static_cast<long long>(s.eventsOutOfOrder.load()));
  pass &= Zero("SIGPIPE raised", static_cast<long long>(run.sigpipes));
  pass &= Zero("live packets left", run.livePackets);
  pass &= Zero("live connections left", run.liveConnections);

  pass &= Zero("faults with an unexpected outcome", static_cast<long long>(s.MismatchCount()));
  for (const std::string& m : s.Mismatches()) std::printf("    ? %s\n", m.c_str());
  for (const std::string& v : s.Violations()) std::printf("    ! %s\n", v.c_str());
  for (const std::string& n : run.notes) std::printf("  note: %s\n", n.c_str());
  if (s.healthyFailed.load() > 0 && run.udpKernelDrops > 0) {
    std::printf("  note: the kernel dropped datagrams during the run; a UDP connection that stalled may have\n"
                "        lost one there rather than in the library\n");
  }
  if (run.aborted) pass = false;
  std::printf("result: %s\n", pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  return pass;
}

}  // namespace ZelkorSoak
