// soak_report.cpp - printing the figures.
#include "soak_report.h"

#include <cstdio>

namespace ZelkorSoak {

namespace {

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void Line(const char* name, const std::string& value) { std::printf("  %-40s %s\n", name, value.c_str()); }

void Count(const char* name, uint64_t value) { Line(name, std::to_string(value)); }

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

std::string Bytes(int64_t bytes) {
  char buf[48];
  if (bytes >= 4 * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  }
  return buf;
}

// The library's block bytes per connection while only one kind of hostile
// peer was open.
std::string HeldPerConnection(const RunFigures& run) {
  const HostileFigures& h = run.hostile;
  if (h.rounds == 0) return "no hostile round";
  if (!run.blockCounting) return "not counted by this library";
  std::string s = "8 MiB trickle " + (h.tricklePeakPerConn < 0 ? std::string("-") : Bytes(h.tricklePeakPerConn)) +
                  " (after " + std::to_string(h.trickledPerConn) + " bytes received); honest 8 MiB in 1448-byte pieces " +
                  (h.honestPeakPerConn < 0 ? std::string("-") : Bytes(h.honestPeakPerConn));
  return s;
}

void PrintHostile(const SoakStats& s, const RunFigures& run) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%llu sends of broadcast packets, %llu sends of a packet already sent",
                U(s.castSends.load()), U(s.resends.load()));
  Line("one packet, many sends", buf);
  const OddUdpCounts& u = run.oddUdp;
  std::snprintf(buf, sizeof buf, "%llu echoes; empty %llu sent, %llu delivered; oversized %llu sent, %llu dropped with a line",
                U(u.echoes), U(u.empty), U(s.udpEmptyReceived.load()), U(u.oversized), U(s.oversizedLines.load()));
  Line("odd UDP peer", buf);
  std::snprintf(buf, sizeof buf, "%llu sent, %llu delivered intact", U(u.stranger), U(s.udpStrangerReceived.load()));
  Line("stranger's datagrams", buf);
  std::snprintf(buf, sizeof buf, "HIGH %llu, LOW %llu; pacing hosts %llu, of them paused %llu", U(s.queueHigh.load()),
                U(s.queueLow.load()), U(s.pacingSessions.load()), U(s.pacedSessions.load()));
  Line("send queue events", buf);
  std::snprintf(buf, sizeof buf,
                "%llu accepted; %llu refused (ERR_QUEUE_FULL), %llu stopped at HIGH, %.1f MiB queued; "
                "%llu gone after ConnClose (longest %.1f s)",
                U(run.neverReadAccepted), U(s.neverReadRefused.load()), U(s.neverReadHigh.load()),
                static_cast<double>(s.neverReadBytesAccepted.load()) / (1024.0 * 1024.0), U(s.neverReadGone.load()),
                static_cast<double>(s.neverReadGoneMaxMs.load()) / 1000.0);
  Line("peers that never read", buf);
  // A close also ends at the first completion after it (a send the kernel
  // took at the last moment): such a connection leaves without a reset.
  const uint64_t resets = s.closeResetLines.load();
  const uint64_t gone = s.neverReadGone.load();
  std::snprintf(buf, sizeof buf, "%llu (library lines), %llu left at a completion after the close; the peer saw %llu end",
                U(resets), U(gone > resets ? gone - resets : 0), U(run.neverReadEnded));
  Line("closes reset after the time-out", buf);
  const SinkCounts& k = run.sinks;
  std::snprintf(buf, sizeof buf, "%llu whole, %llu cut short by the end of the stream, %llu reset; %s of %s arrived",
                U(k.whole), U(k.cutShort), U(k.reset), Bytes(static_cast<int64_t>(k.bytes)).c_str(),
                Bytes(static_cast<int64_t>(s.burstBytesSent.load())).c_str());
  Line("a burst, then ConnClose at once", buf);
  std::snprintf(buf, sizeof buf, "%d, %llu trickles, %llu honest 8 MiB segments", run.hostile.rounds,
                U(run.hostile.trickles), U(run.hostile.honest));
  Line("hostile rounds", buf);
  Line("peak bytes held per connection", HeldPerConnection(run));
  if (run.blockCounting) Line("peak bytes held by blocks", Bytes(run.blockPeak));
}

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
  PrintHostile(s, run);
  Line("UDP datagrams dropped by the kernel",
       run.udpKernelDrops < 0 ? "unknown" : std::to_string(run.udpKernelDrops) + " (full socket buffers, system-wide)");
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
  pass &= Zero("ZelkorUninit: still registered", run.uninitResult);
  if (run.blockCounting) pass &= Zero("receive memory beyond its bound", static_cast<long long>(run.hostile.overBound));
  // A graceful close that ends the stream before the bytes ConnSend took is
  // silent loss for the peer.
  pass &= Zero("bursts cut short by their close", static_cast<long long>(run.sinks.cutShort));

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
