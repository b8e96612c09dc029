// session.h - one soak connection: it creates and connects its connection,
// sends numbered segments, verifies every echo, injects its fault and judges
// the outcome when it ends.
//
// Threads. A session is driven by one thread at a time, as the library asks:
// - worker-driven (most): its Worker thread makes every call; OnEvent (loop
//   thread) only queues the event for that worker.
// - loop-driven (faults inside OnEvent): the worker makes the connection, then
//   OnEvent handles each event itself. The driver token makes the handover
//   safe: Start holds it while connecting, OnEvent takes it per event, and a
//   worker that must end the session (stall, end of the round) announces that
//   with `closing_` first and then takes it.
#ifndef ZELKOR_SOAK_SESSION_H
#define ZELKOR_SOAK_SESSION_H

#include <atomic>
#include <cstdint>
#include <string>

#include "session_plan.h"
#include "soak_round.h"
#include "soak_stats.h"
#include "zelkor.h"

namespace ZelkorSoak {

class CastGroup;
class GroupHandler;
class Session;
class Worker;

// An event on its way from the loop thread to the session's worker.
struct HostEvent {
  Session* session;
  Zelkor::ConnEvent ev;
  Zelkor::Packet* packet;  // EV_DATA only; owned by the event until handled
};

class Session : public Zelkor::EvHandler {
 public:
  // The round, the stats, the worker and the broadcast (null unless the plan
  // has one) must outlive the session.
  Session(const SessionPlan& plan, SoakRound* round, SoakStats* stats, Worker* worker, CastGroup* cast);
  ~Session() override = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- the driving worker ----
  // ConnCreate and ConnConnect; the handler is this session, or `group`.
  void Start(GroupHandler* group);
  // An event that OnEvent queued.
  void Handle(const HostEvent& e);
  // Timers: stalls, holds, a pending close. `now` in ms.
  void Tick(int64_t now);
  // Ends the session now (end of the round): closes what is open.
  void ForceEnd(const char* why);
  // About to be closed or unregistered: datagrams still out may echo to a
  // later socket on the same port.
  void BeforeDetach();
  // The group handler has been unregistered; `resultAsExpected` tells whether
  // UnregEvHandler and the calls after it answered as they should.
  void GroupUnregistered(bool resultAsExpected);

  bool Started() const { return started_; }
  bool Ended() const { return ended_.load(); }
  uint32_t Id() const { return id_.load(); }
  // Echoes verified so far. Any thread.
  uint32_t Verified() const { return verified_.load(); }
  const SessionPlan& Plan() const { return plan_; }
  // Healthy traffic flowing: connected, not ended, segments outstanding.
  bool Busy() const;

  // ---- loop thread ----
  void OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) override;
  // OnEvent's work once the handler (own or group) has been checked.
  void Deliver(Zelkor::ConnEvent ev, Zelkor::Packet* packet);
  // ConnClose does not wait for a call that is already running, so one call
  // may still see the session closed: true for the first such call only.
  // Any later one started after ConnClose had returned.
  bool StraddlesClose();

 private:
  // ---- driver thread (worker, or the loop under the token) ----
  void Dispatch(const Zelkor::ConnEvent& ev, Zelkor::Packet* packet);
  void OnConnected();
  void OnData(Zelkor::Packet* packet);
  void OnError(int value);
  // Sends while the window and the stage allow.
  void Pump();
  bool SendOne();
  // The host's own fault at this point, if its moment has come.
  bool HostFaultDue(CloseMoment moment) const;
  void RunHostFault();
  void Close(const char* why);
  void Unregister();
  // Judges and counts the outcome; the session is over.
  void End(const char* why);
  void Judge();
  bool ErrorIsPeerGone() const;
  bool ErrorIs(int eventValue) const;  // the first failure was EV_ERROR with this value
  void Resolve();                      // the connect is decided: tell the round once
  uint64_t OutstandingBytes() const;
  void RecordError(const char* where, int code);
  // An event the library's contract does not allow at this point.
  void OutOfOrder(const std::string& what);
  std::string Describe() const;

  // ---- the stream, flow control and the hostile peers (driver thread) ----
  uint32_t StreamSeq(uint32_t send) const { return send / plan_.repeat; }
  uint32_t LengthOf(uint32_t send) const;
  // The packet for send number nextSeq_: the broadcast's, the one being
  // repeated, or a fresh one; null when PacketAlloc failed.
  Zelkor::Packet* PacketForNext(uint32_t len);
  // After a successful ConnSend of that packet.
  void AfterSend(Zelkor::Packet* packet);
  void ReleaseHeld();
  // Sends in bursts (pacing and never-read hosts), from a tick or an event.
  void PumpBurst();
  // kNeverRead: one more packet into the queue of a peer that never reads.
  bool FillOne();
  void OnQueueHigh(int value);
  void OnQueueLow(int value);
  // UDP datagrams that are no echo: empty ones, a stranger's. True if taken.
  bool TakeOddDatagram(Zelkor::Packet* packet);
  // Tick of kNeverRead and kTrickleLarge sessions.
  void TickHostile(int64_t now);
  // kNeverRead after its close: probes until the id answers ERR_NO_CONN.
  void AwaitRemoval(int64_t now);
  void JudgeNeverRead(bool* ok);

  bool AcquireToken();  // loop side: false when the worker is ending the session
  void ReleaseToken() { token_.store(false); }

  const SessionPlan plan_;
  SoakRound* round_;
  SoakStats* stats_;
  Worker* worker_;

  std::atomic<uint32_t> id_{0};
  std::atomic<uint32_t> verified_{0};
  bool started_ = false;
  std::atomic<bool> token_{false};     // driver token of loop-driven sessions
  std::atomic<bool> closing_{false};   // a worker is taking over to end the session
  std::atomic<bool> closed_{false};    // ConnClose has returned: no event may start
  std::atomic<int> callsAfterClose_{0};
  std::atomic<bool> detached_{false};  // UnregEvHandler has returned: no event may follow
  std::atomic<bool> ended_{false};
  std::atomic<int64_t> lastProgressMs_{0};

  bool connected_ = false;
  bool tcpUp_ = false;                 // EV_TCP_ESTABLISHED seen
  bool counted_ = false;               // counted in stats_->established
  bool resolved_ = false;              // counted in the round's resolved sessions
  uint32_t nextSeq_ = 0;               // next segment to send
  uint32_t nextExpected_ = 0;          // next echo to verify
  uint32_t sendsSinceConnect_ = 0;
  const char* errorWhere_ = nullptr;   // first failure the host saw
  int errorCode_ = 0;
  bool corrupted_ = false;
  bool stalled_ = false;               // the host gave up waiting
  bool hostFaultDone_ = false;
  bool hostFaultOk_ = true;            // the host fault's calls answered as expected
  int closeResult_ = 1;                // 1: not closed
  std::string endWhy_;

  CastGroup* const cast_;
  Zelkor::Packet* held_ = nullptr;     // the packet being repeated (its host reference)
  uint32_t heldSeq_ = 0;
  bool retired_ = false;               // gave up its part of the broadcast
  bool paused_ = false;                // EV_SEND_QUEUE_HIGH seen, LOW not yet
  uint32_t highs_ = 0;
  uint32_t lows_ = 0;
  int64_t connectedAtMs_ = 0;
  uint32_t partials_ = 0;              // EV_RECV_PARTIAL of this session
  // kNeverRead
  bool filled_ = false;                // refused with ERR_QUEUE_FULL, or HIGH seen
  bool refused_ = false;               // ERR_QUEUE_FULL
  uint64_t accepted_ = 0;              // bytes ConnSend accepted
  bool awaitRemoval_ = false;          // closed; waits for the id to go
  bool gone_ = false;                  // the id answered ERR_NO_CONN
  int64_t closedAtMs_ = 0;
  int64_t nextProbeMs_ = 0;
  int highValue_ = 0;                  // value of the first EV_SEND_QUEUE_HIGH
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SESSION_H
