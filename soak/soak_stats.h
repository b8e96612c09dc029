// soak_stats.h - the soak's counters, shared by every thread, and the report
// that prints them.
#ifndef ZELKOR_SOAK_SOAK_STATS_H
#define ZELKOR_SOAK_SOAK_STATS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "session_plan.h"

namespace ZelkorSoak {

class SoakStats {
 public:
  // ---- counters; any thread ----
  std::atomic<uint64_t> connectionsTried{0};    // ConnCreate calls that returned an id
  std::atomic<uint64_t> connectionsMade{0};     // EV_CONNECTED received
  std::atomic<uint64_t> tcpMade{0};
  std::atomic<uint64_t> udpMade{0};
  std::atomic<uint64_t> cryptMade{0};
  std::atomic<uint64_t> proxiedMade{0};
  std::atomic<uint64_t> segmentsSent{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> segmentsVerified{0};
  std::atomic<uint64_t> bytesVerified{0};
  std::atomic<uint64_t> segmentsCorrupted{0};  // must be 0
  std::atomic<uint64_t> bytesCorrupted{0};     // must be 0
  std::atomic<uint64_t> segmentsLost{0};       // must be 0: healthy connections only
  std::atomic<uint64_t> bytesLost{0};          // must be 0
  std::atomic<uint64_t> healthyFailed{0};      // must be 0: healthy connections that did not finish
  std::atomic<uint64_t> eventsAfterClose{0};   // must be 0
  std::atomic<uint64_t> eventsAfterUnreg{0};   // must be 0
  std::atomic<uint64_t> eventsMisrouted{0};    // must be 0: event for another connection id
  std::atomic<uint64_t> eventsOutOfOrder{0};   // must be 0: an event the contract rules out there
  std::atomic<uint64_t> partialReceives{0};    // EV_RECV_PARTIAL
  std::atomic<uint64_t> strayDatagrams{0};     // echoes for an earlier socket on the same port
  std::atomic<uint64_t> logLines{0};
  std::atomic<uint64_t> resends{0};            // ConnSend of a packet already sent on that connection
  std::atomic<uint64_t> castSends{0};          // ConnSend of a broadcast's packet
  std::atomic<uint64_t> udpEmptyReceived{0};   // EV_DATA of length 0 on UDP
  std::atomic<uint64_t> udpStrangerReceived{0};  // intact datagrams of the stranger socket
  std::atomic<uint64_t> oversizedLines{0};     // "drop oversized datagram" lines
  std::atomic<uint64_t> closeResetLines{0};    // "close timed out" lines
  std::atomic<uint64_t> queueHigh{0};          // EV_SEND_QUEUE_HIGH
  std::atomic<uint64_t> queueLow{0};           // EV_SEND_QUEUE_LOW
  std::atomic<uint64_t> neverReadBytesAccepted{0};
  std::atomic<uint64_t> neverReadRefused{0};   // ERR_QUEUE_FULL for a peer that never reads
  std::atomic<uint64_t> neverReadHigh{0};      // EV_SEND_QUEUE_HIGH for one
  std::atomic<uint64_t> neverReadGone{0};      // closed and then gone, without a second close
  std::atomic<int64_t> neverReadGoneMaxMs{0};  // the longest a close took to remove one
  std::atomic<uint64_t> burstBytesSent{0};     // accepted by ConnSend for hosts that send a burst and close
  std::atomic<uint64_t> pacingSessions{0};     // hosts that pace themselves by the queue events
  std::atomic<uint64_t> pacedSessions{0};      // of them, those that met EV_SEND_QUEUE_HIGH
  std::atomic<long> established{0};            // connected and not yet closed

  // A call of a host thread that may not block for long (ConnClose,
  // UnregEvHandler), one slot per worker: when it started (0: none), for
  // the watchdog to report a call that does not return.
  static constexpr int kCallSlots = 64;
  struct CallSlot {
    std::atomic<int64_t> sinceMs{0};
    std::atomic<uint32_t> connId{0};
    std::atomic<const char*> what{nullptr};
  };
  CallSlot calls[kCallSlots];
  // "ConnClose of connId 12 has not returned after 5.0 s", or empty.
  std::string StuckCall(int64_t nowMs, int64_t boundMs) const;
  std::atomic<long> peakEstablished{0};

  std::atomic<uint64_t> faultsInjected[static_cast<int>(Fault::kCount)]{};
  std::atomic<uint64_t> faultsAsExpected[static_cast<int>(Fault::kCount)]{};

  // Counts a result the host saw: "EV_ERROR" with its value, or the name of
  // an export with the code it returned.
  void CountError(const char* where, int code);
  // Notes a fault whose outcome was not the expected one (kept: the first 20).
  void NoteMismatch(const std::string& what);
  // Notes a broken must-be-zero rule (kept: the first 20).
  void NoteViolation(const std::string& what);
  // A UDP session that goes with datagrams still out: their echoes may come
  // to a later socket that the system gives the same port. Called before the
  // close or unregistration, so no such echo can come first.
  void MayLeaveStrays(uint32_t tag);
  bool LeftStrays(uint32_t tag) const;
  // What is known of a UDP session, for the report of a datagram that
  // reached the wrong one.
  void NoteUdpSession(uint32_t tag, const std::string& what);
  std::string UdpSession(uint32_t tag) const;
  // Forgets the UDP sessions noted so far (their round is over).
  void ForgetUdpSessions();
  // Records one more established connection (and the peak).
  void Established();
  void Unestablished() { established.fetch_sub(1); }
  // A closed connection was found gone `ms` after its ConnClose.
  void NoteGone(int64_t ms);

  // Snapshot of the error tally, "where code name" -> count.
  std::map<std::string, uint64_t> Errors() const;
  std::vector<std::string> Mismatches() const;
  std::vector<std::string> Violations() const;
  uint64_t MismatchCount() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> errors_;
  std::vector<std::string> mismatches_;
  uint64_t mismatchCount_ = 0;
  std::set<uint32_t> straySources_;
  std::map<uint32_t, std::string> udpSessions_;
  std::vector<std::string> violations_;
};

// "ERR_SOCKET", "system 10054", "framing (0)"...
std::string CodeName(int code);

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SOAK_STATS_H
