// session.cpp - one soak connection: traffic, fault and judgement.
#include "session.h"

#include <arpa/inet.h>

#include <cstring>
#include <thread>

#include "cast_group.h"
#include "group_handler.h"
#include "misbehaviour.h"
#include "soak_segment.h"
#include "worker.h"

namespace ZelkorSoak {

using namespace Zelkor;

namespace {

// kNeverRead: how each form fills the queue.
constexpr uint32_t kDefaultBoundPacket = 0x100000;  // one packet, sent again and again
constexpr uint32_t kSmallBoundPacket = 0x40000;
constexpr uint32_t kHighMarkPacket = 0x10000;
// What the kernel may hold of a stream besides the library's queue (the
// peer's small receive buffer, the host socket's send buffer): the most a
// host may have handed over beyond the bound when it is refused.
constexpr uint64_t kKernelSlack = 0x1000000;
// Bytes a burst (pacing and HIGH-mark hosts) hands over per pass.
constexpr uint32_t kBurstBytes = 0x40000;
// A close of a connection whose peer never reads is reset after 10 s; the
// soak gives the removal that much and some more.
constexpr int64_t kGoneBoundMs = 15000;
constexpr int64_t kProbeEveryMs = 250;
// How long a host-fault close under the host's lock holds it first.
constexpr int kLockHoldUs = 500;
// Every echo back, a pacing host waits this long at most for its LOW.
constexpr int64_t kOwedLowMs = 2000;

const char* TransportName(const SessionPlan& p) {
  if (p.transport == Transport::kUdp) return "udp";
  return p.crypt ? "tcp+crypt" : "tcp";
}

const char* RouteName(Route r) {
  switch (r) {
    case Route::kDirect: return "direct";
    case Route::kSocks5: return "socks5";
    case Route::kBadSocks: return "bad socks5";
    case Route::kBadHttp: return "bad http";
  }
  return "?";
}

}  // namespace

Session::Session(const SessionPlan& plan, SoakRound* round, SoakStats* stats, Worker* worker, CastGroup* cast)
    : plan_(plan), round_(round), stats_(stats), worker_(worker), cast_(cast) {}

bool Session::Busy() const {
  return connected_ && !ended_.load() && nextExpected_ < nextSeq_;
}

// ---- start ----

void Session::Start(GroupHandler* group) {
  started_ = true;
  const bool loop = plan_.loopDriven;
  if (loop) token_.store(true);  // events wait until the connect call has returned
  lastProgressMs_.store(NowMs());

  ConnAttr attr{};
  attr.type = plan_.transport == Transport::kUdp ? CONN_TYPE_UDP : CONN_TYPE_TCP;
  attr.remoteIp = plan_.destIp;
  attr.remotePort = plan_.destPort;
  attr.userData = plan_.tag;
  attr.evHandler = group ? static_cast<EvHandler*>(group) : this;
  CryptExtension crypt{};
  ProxyExtension proxy{};
  FlowExtension flow{};
  int slot = 0;
  if (plan_.flowBound || plan_.flowHigh) {
    flow.kind = EXT_FLOW;
    flow.maxQueuedBytes = plan_.flowBound;
    flow.highWater = plan_.flowHigh;
    flow.lowWater = plan_.flowLow;
    attr.extensions[slot++] = &flow;
  }
  if (plan_.crypt) {
    crypt.kind = EXT_CRYPT;
    crypt.reqUri = kKeyReqUri;
    crypt.resUri = kKeyResUri;
    attr.extensions[slot++] = &crypt;
  }
  if (plan_.route != Route::kDirect) {
    proxy.kind = EXT_PROXY;
    proxy.proxyType = plan_.route == Route::kBadHttp ? PROXY_HTTP : PROXY_SOCKS5;
    proxy.proxyIp = plan_.proxyIp;
    proxy.proxyPort = plan_.proxyPort;
    attr.extensions[slot++] = &proxy;  // the proxy is the bottom filter
  }

  int id = ConnCreate(&attr);
  if (id <= 0) {
    RecordError("ConnCreate", id);
    End("ConnCreate refused");
    if (loop) ReleaseToken();
    return;
  }
  id_.store(static_cast<uint32_t>(id));
  stats_->connectionsTried.fetch_add(1);
  if (plan_.transport == Transport::kUdp) stats_->NoteUdpSession(plan_.tag, "open, " + Describe());
  if (group) group->Add(static_cast<uint32_t>(id), this);

  int ret = ConnConnect(static_cast<uint32_t>(id));
  if (ret != 0) {
    RecordError("ConnConnect", ret);
    if (plan_.group < 0) Close("ConnConnect refused");
  } else if (!loop && HostFaultDue(CloseMoment::kBeforeConnected)) {
    RunHostFault();
  }
  if (loop) ReleaseToken();
}

// ---- events ----

void Session::OnEvent(ConnEvent ev, Packet* packet) {
  if (detached_.load()) {
    stats_->eventsAfterUnreg.fetch_add(1);
    stats_->NoteViolation("event " + std::to_string(ev.event) + " after UnregEvHandler: " + Describe());
    PacketRelease(packet);
    return;
  }
  Deliver(ev, packet);
}

bool Session::StraddlesClose() { return closed_.load() && callsAfterClose_.fetch_add(1) == 0; }

void Session::Deliver(ConnEvent ev, Packet* packet) {
  if (closed_.load()) {
    if (!StraddlesClose()) {
      stats_->eventsAfterClose.fetch_add(1);
      stats_->NoteViolation("event " + std::to_string(ev.event) + " after ConnClose: " + Describe());
    }
    PacketRelease(packet);
    return;
  }
  if (!plan_.loopDriven) {
    if (ev.connId != id_.load()) {
      stats_->eventsMisrouted.fetch_add(1);
      PacketRelease(packet);
      return;
    }
    worker_->Post(HostEvent{this, ev, packet});
    return;
  }
  if (!AcquireToken()) {
    PacketRelease(packet);  // the worker is ending the session
    return;
  }
  if (ev.connId != id_.load()) {
    stats_->eventsMisrouted.fetch_add(1);
    PacketRelease(packet);
  } else if (ended_.load()) {
    PacketRelease(packet);
  } else {
    Dispatch(ev, packet);
  }
  ReleaseToken();
}

bool Session::AcquireToken() {
  for (;;) {
    if (closing_.load()) return false;
    bool expected = false;
    if (token_.compare_exchange_weak(expected, true)) return true;
    std::this_thread::yield();
  }
}

void Session::Handle(const HostEvent& e) {
  if (ended_.load() || closed_.load() || detached_.load()) {
    PacketRelease(e.packet);  // raised before the close; nothing to do now
    return;
  }
  Dispatch(e.ev, e.packet);
}

void Session::Dispatch(const ConnEvent& ev, Packet* packet) {
  if (ev.event == EV_DATA) {
    OnData(packet);
    return;
  }
  if (packet) {
    OutOfOrder("a packet with event " + std::to_string(ev.event));
    PacketRelease(packet);
  }
  switch (ev.event) {
    case EV_TCP_ESTABLISHED:
      // Only encrypted connections raise it, once, before EV_CONNECTED.
      if (!plan_.crypt || tcpUp_ || connected_) OutOfOrder("EV_TCP_ESTABLISHED");
      tcpUp_ = true;
      break;
    case EV_CONNECTED:
      OnConnected();
      break;
    case EV_RECV_PARTIAL:
      if (plan_.transport == Transport::kUdp || !connected_) OutOfOrder("EV_RECV_PARTIAL");
      stats_->partialReceives.fetch_add(1, std::memory_order_relaxed);
      ++partials_;
      break;
    case EV_ERROR:
      OnError(ev.value);
      break;
    case EV_SEND_QUEUE_HIGH:
      OnQueueHigh(ev.value);
      break;
    case EV_SEND_QUEUE_LOW:
      OnQueueLow(ev.value);
      break;
    default:
      RecordError(ev.event == EV_DISCONNECTED ? "EV_DISCONNECTED" : "unknown event", ev.value);
      break;
  }
}

void Session::OnConnected() {
  if (connected_) {
    OutOfOrder("a second EV_CONNECTED");
    return;
  }
  if (plan_.crypt && !tcpUp_) OutOfOrder("EV_CONNECTED before EV_TCP_ESTABLISHED");
  connected_ = true;
  connectedAtMs_ = NowMs();
  lastProgressMs_.store(connectedAtMs_);
  stats_->connectionsMade.fetch_add(1);
  if (plan_.transport == Transport::kUdp) {
    stats_->udpMade.fetch_add(1);
  } else {
    stats_->tcpMade.fetch_add(1);
  }
  if (plan_.crypt) stats_->cryptMade.fetch_add(1);
  if (plan_.route == Route::kSocks5) stats_->proxiedMade.fetch_add(1);
  stats_->Established();
  counted_ = true;
  Resolve();
  if (plan_.loopDriven && HostFaultDue(CloseMoment::kBeforeConnected)) {
    RunHostFault();
    return;
  }
  Pump();
}

void Session::OnData(Packet* packet) {
  if (!packet) {
    OutOfOrder("EV_DATA without a packet");
    return;
  }
  if (!connected_) OutOfOrder("EV_DATA before EV_CONNECTED");
  if (TakeOddDatagram(packet)) return;
  const uint32_t len = packet->len;
  SegmentCheck check = nextExpected_ < nextSeq_
                           ? VerifySegment(packet->data, len, plan_.streamTag, plan_.seed, StreamSeq(nextExpected_),
                                           plan_.maxLen, plan_.minLen)
                           : SegmentCheck::kOutOfOrder;  // nothing is outstanding
  uint32_t foreignTag = 0;
  if (check == SegmentCheck::kWrongTag && plan_.transport == Transport::kUdp &&
      SegmentIntact(packet->data, len, &foreignTag) && stats_->LeftStrays(foreignTag)) {
    // An intact echo for a socket that had this port before: the system's
    // doing, not the library's. Ignored; the own echo is still to come.
    PacketRelease(packet);
    stats_->strayDatagrams.fetch_add(1);
    return;
  }
  PacketRelease(packet);
  if (check != SegmentCheck::kOk) {
    corrupted_ = true;
    stats_->segmentsCorrupted.fetch_add(1);
    stats_->bytesCorrupted.fetch_add(len);
    std::string what = std::string("echo ") + SegmentCheckName(check) + " (" + std::to_string(len) + " bytes";
    if (check == SegmentCheck::kWrongTag) {
      what += ", of session " + std::to_string(foreignTag) + ": " + stats_->UdpSession(foreignTag);
    }
    stats_->NoteViolation(what + "): " + Describe());
    Close("corrupted echo");
    return;
  }
  ++nextExpected_;
  verified_.store(nextExpected_);
  stats_->segmentsVerified.fetch_add(1);
  stats_->bytesVerified.fetch_add(len);
  lastProgressMs_.store(NowMs());
  if (HostFaultDue(CloseMoment::kAfterEchoes)) {
    RunHostFault();
    return;
  }
  if (nextExpected_ == plan_.segments) {
    // A pacing host waits for the LOW that every HIGH is owed.
    if (plan_.pace && paused_) return;
    if (plan_.group < 0 && (!plan_.hold || round_->RampDone())) Close("done");
    return;  // held: Tick closes it once the ramp is over
  }
  if (!plan_.pace) Pump();  // a pacing host sends on its ticks and on LOW
}

bool Session::TakeOddDatagram(Packet* packet) {
  if (plan_.transport != Transport::kUdp) {
    if (packet->len == 0) OutOfOrder("an empty EV_DATA on TCP");
    return false;
  }
  if (packet->len == 0) {
    // Legal on UDP, from anyone; not an echo.
    stats_->udpEmptyReceived.fetch_add(1, std::memory_order_relaxed);
    PacketRelease(packet);
    return true;
  }
  if (plan_.strangerPort == 0 || ntohs(packet->addr.sin_port) != plan_.strangerPort) return false;
  uint32_t tag = 0;
  if (SegmentIntact(packet->data, packet->len, &tag) && tag == kStrangerTag) {
    stats_->udpStrangerReceived.fetch_add(1, std::memory_order_relaxed);
  } else {
    corrupted_ = true;
    stats_->bytesCorrupted.fetch_add(packet->len);
    stats_->NoteViolation("a stranger's datagram of " + std::to_string(packet->len) + " bytes not as it was sent: " +
                          Describe());
  }
  PacketRelease(packet);
  return true;
}

void Session::OnError(int value) {
  RecordError("EV_ERROR", value);
  Resolve();
  if (plan_.group >= 0) return;  // the group's unregistration ends it
  Close("EV_ERROR");
}

// ---- sending ----

void Session::Pump() {
  if (plan_.pace || plan_.fault == Fault::kNeverRead) {
    PumpBurst();
    return;
  }
  uint32_t limit = plan_.segments;
  const int stage = round_->Stage();
  if (plan_.stage2 && stage < 2 && limit > plan_.stage2) limit = plan_.stage2;
  if (plan_.stage3 && stage < 3 && limit > plan_.stage3) limit = plan_.stage3;
  while (!ended_.load() && nextSeq_ < limit && nextSeq_ - nextExpected_ < plan_.window) {
    if (!SendOne()) return;
    if (HostFaultDue(CloseMoment::kAfterSend)) {
      RunHostFault();
      return;
    }
  }
  // Everything handed over: a host that is done closes at once and expects
  // the peer to get it all before the end of the stream.
  if (plan_.fault == Fault::kBurstClose && nextSeq_ == plan_.segments) Close("burst sent");
}

void Session::PumpBurst() {
  uint64_t burst = 0;
  while (!ended_.load() && !closed_.load() && !paused_ && burst < kBurstBytes) {
    if (plan_.fault == Fault::kNeverRead) {
      if (filled_) return;
      const uint64_t before = accepted_;
      if (!FillOne()) return;
      if (plan_.variant != static_cast<int>(NeverReadForm::kHighMark)) continue;  // until refused
      burst += accepted_ - before;
      continue;
    }
    if (nextSeq_ >= plan_.segments) return;
    const uint32_t len = LengthOf(nextSeq_);
    if (!SendOne()) return;
    burst += len;
  }
}

uint32_t Session::LengthOf(uint32_t send) const {
  return SegmentLength(plan_.seed, StreamSeq(send), plan_.maxLen, plan_.minLen);
}

Packet* Session::PacketForNext(uint32_t len) {
  const uint32_t seq = StreamSeq(nextSeq_);
  if (cast_) return cast_->Take(seq, len, plan_.streamTag, plan_.seed);
  if (held_ && heldSeq_ == seq) return held_;
  ReleaseHeld();
  Packet* packet = PacketAlloc(len);
  if (!packet) return nullptr;
  // A burst's last segment says so: the peer knows the stream arrived whole.
  const bool last = plan_.fault == Fault::kBurstClose && nextSeq_ + 1 == plan_.segments;
  FillSegment(packet->data, len, plan_.streamTag, plan_.seed, seq, last ? kSoakLastUri : kSoakUri);
  if (plan_.repeat > 1) {
    held_ = packet;
    heldSeq_ = seq;
  }
  return packet;
}

void Session::AfterSend(Packet* packet) {
  const bool again = nextSeq_ % plan_.repeat != 0;  // this packet went out before, maybe still going
  const bool last = nextSeq_ % plan_.repeat == plan_.repeat - 1;
  if (again) stats_->resends.fetch_add(1, std::memory_order_relaxed);
  if (cast_) {
    stats_->castSends.fetch_add(1, std::memory_order_relaxed);
    if (last) cast_->Sent(StreamSeq(nextSeq_));
  } else if (packet != held_) {
    PacketRelease(packet);  // the library holds its own reference while sending
  } else if (last) {
    ReleaseHeld();
  }
}

void Session::ReleaseHeld() {
  PacketRelease(held_);
  held_ = nullptr;
}

bool Session::SendOne() {
  const uint32_t len = LengthOf(nextSeq_);
  Packet* packet = PacketForNext(len);
  if (!packet) {
    RecordError("PacketAlloc", ERR_NO_MEMORY);
    Close("no packet");
    return false;
  }
  int ret = ConnSend(id_.load(), packet);
  if (ret != 0) {
    if (!cast_ && packet != held_) PacketRelease(packet);
    RecordError("ConnSend", ret);
    if (plan_.group < 0) Close("ConnSend refused");
    return false;
  }
  AfterSend(packet);
  ++nextSeq_;
  ++sendsSinceConnect_;
  stats_->segmentsSent.fetch_add(1, std::memory_order_relaxed);
  stats_->bytesSent.fetch_add(len, std::memory_order_relaxed);
  if (plan_.fault == Fault::kBurstClose) stats_->burstBytesSent.fetch_add(len, std::memory_order_relaxed);
  return true;
}

// ---- flow control and peers that never read ----

bool Session::FillOne() {
  const NeverReadForm form = static_cast<NeverReadForm>(plan_.variant);
  const uint32_t size = form == NeverReadForm::kDefaultBound ? kDefaultBoundPacket
                        : form == NeverReadForm::kSmallBound ? kSmallBoundPacket
                                                             : kHighMarkPacket;
  Packet* packet = form == NeverReadForm::kDefaultBound && held_ ? held_ : PacketAlloc(size);
  if (!packet) {
    RecordError("PacketAlloc", ERR_NO_MEMORY);
    Close("no packet");
    return false;
  }
  if (form == NeverReadForm::kDefaultBound) held_ = packet;  // the same packet again and again
  int ret = ConnSend(id_.load(), packet);
  if (packet != held_) PacketRelease(packet);
  if (ret == 0) {
    accepted_ += size;
    stats_->neverReadBytesAccepted.fetch_add(size, std::memory_order_relaxed);
    if (held_ && accepted_ > size) stats_->resends.fetch_add(1, std::memory_order_relaxed);
    if (accepted_ <= kDefaultQueueBound + kKernelSlack) return true;
    stats_->NoteMismatch("ConnSend accepted " + std::to_string(accepted_) + " bytes for a peer that never reads: " +
                         Describe());
    hostFaultOk_ = false;
  } else if (ret == ERR_QUEUE_FULL) {
    stats_->CountError("ConnSend", ret);
    stats_->neverReadRefused.fetch_add(1, std::memory_order_relaxed);
    refused_ = true;
  } else {
    RecordError("ConnSend", ret);
  }
  filled_ = true;
  ReleaseHeld();
  Close(refused_ ? "queue full" : "ConnSend failed");
  return false;
}

void Session::OnQueueHigh(int value) {
  if (plan_.flowHigh == 0 || paused_) OutOfOrder("EV_SEND_QUEUE_HIGH " + std::to_string(value));
  paused_ = true;
  ++highs_;
  stats_->queueHigh.fetch_add(1, std::memory_order_relaxed);
  if (highs_ == 1) highValue_ = value;
  if (plan_.fault == Fault::kNeverRead && !filled_) {
    filled_ = true;
    stats_->neverReadHigh.fetch_add(1, std::memory_order_relaxed);
    Close("queue high");
  }
}

void Session::OnQueueLow(int value) {
  if (plan_.flowHigh == 0 || !paused_) OutOfOrder("EV_SEND_QUEUE_LOW " + std::to_string(value));
  if (value < 0 || static_cast<uint32_t>(value) > plan_.flowLow) {
    OutOfOrder("EV_SEND_QUEUE_LOW with " + std::to_string(value) + " bytes queued");
  }
  paused_ = false;
  ++lows_;
  stats_->queueLow.fetch_add(1, std::memory_order_relaxed);
  if (plan_.pace) PumpBurst();
}

void Session::AwaitRemoval(int64_t now) {
  if (now < nextProbeMs_) return;
  nextProbeMs_ = now + kProbeEveryMs;
  // While the close is under way the connection is registered and refuses
  // sends (ERR_STATE); once it is gone its id names nothing.
  Packet* probe = PacketAlloc(kSegmentPrefix);
  int ret = ConnSend(id_.load(), probe);
  PacketRelease(probe);
  if (ret == ERR_NO_CONN) {
    gone_ = true;
    stats_->NoteGone(now - closedAtMs_);
    End("gone after its close");
    return;
  }
  if (ret != ERR_STATE) {
    hostFaultOk_ = false;
    stats_->NoteMismatch("ConnSend after ConnClose returned " + std::to_string(ret) + ": " + Describe());
  }
  if (now - closedAtMs_ > kGoneBoundMs) End("still registered after its close");
}

// ---- the host's own faults ----

bool Session::HostFaultDue(CloseMoment moment) const {
  if (hostFaultDone_ || ended_.load()) return false;
  if (plan_.fault != Fault::kHostClose && plan_.fault != Fault::kCloseInEvent &&
      plan_.fault != Fault::kUnregInEvent)
    return false;
  if (plan_.closeMoment != moment) return false;
  switch (moment) {
    case CloseMoment::kBeforeConnected: return true;
    case CloseMoment::kAfterSend: return sendsSinceConnect_ > plan_.closeAfter;
    case CloseMoment::kAfterEchoes: return nextExpected_ >= plan_.closeAfter;
  }
  return false;
}

void Session::RunHostFault() {
  hostFaultDone_ = true;
  if (plan_.fault == Fault::kUnregInEvent) {
    Unregister();
  } else {
    Close("host fault");
  }
}

void Session::BeforeDetach() {
  if (plan_.transport == Transport::kUdp && nextSeq_ > nextExpected_) stats_->MayLeaveStrays(plan_.streamTag);
}

void Session::Close(const char* why) {
  if (ended_.load()) return;
  const uint32_t id = id_.load();
  if (id == 0 || closed_.load() || detached_.load()) {
    End(why);
    return;
  }
  BeforeDetach();
  // A host fault closes with an echo on its way: held a moment, the lock
  // catches the echo's OnEvent, and ConnClose must not wait for it.
  const bool onWorker = !plan_.loopDriven;
  if (onWorker) worker_->CallStarted("ConnClose", id);
  int ret = plan_.closeUnderLock ? worker_->CloseHoldingQueueLock(id, plan_.fault == Fault::kHostClose ? kLockHoldUs : 0)
                                 : ConnClose(id);
  if (onWorker) worker_->CallEnded();
  closed_.store(true);
  closeResult_ = ret;
  // TCP: 0, or ERR_SOCKET when the disconnect failed at once. UDP: ERR_SOCKET
  // is the ordinary outcome.
  const bool fine = ret == 0 || ret == ERR_SOCKET;
  if (!fine) {
    RecordError("ConnClose", ret);
    hostFaultOk_ = false;
  }
  if (plan_.fault == Fault::kNeverRead && ret == 0) {
    // The peer holds the stream up: the library must give up on the
    // graceful disconnect by itself and remove the connection.
    awaitRemoval_ = true;
    closedAtMs_ = NowMs();
    endWhy_ = why;
    return;
  }
  End(why);
}

void Session::Unregister() {
  BeforeDetach();
  int count = UnregEvHandler(this);
  detached_.store(true);
  if (count != 1) {
    hostFaultOk_ = false;
    stats_->NoteMismatch("UnregEvHandler inside OnEvent returned " + std::to_string(count) + ": " + Describe());
  }
  // The id is gone: a send must be refused and leave the packet to the host.
  Packet* probe = PacketAlloc(kSegmentPrefix);
  int ret = ConnSend(id_.load(), probe);
  PacketRelease(probe);
  if (ret != ERR_NO_CONN) {
    hostFaultOk_ = false;
    stats_->NoteMismatch("ConnSend after UnregEvHandler returned " + std::to_string(ret) + ": " + Describe());
  }
  End("unregistered");
}

void Session::GroupUnregistered(bool resultAsExpected) {
  if (ended_.load()) return;
  detached_.store(true);
  hostFaultDone_ = true;
  hostFaultOk_ = resultAsExpected;
  End("group unregistered");
}

// ---- timers and the end ----

void Session::Tick(int64_t now) {
  if (!started_ || ended_.load()) return;
  if (plan_.loopDriven) {
    if (now - lastProgressMs_.load() > plan_.stallMs) ForceEnd("stalled");
    return;
  }
  if (plan_.group >= 0) return;  // ended by its group, or by the round
  if (plan_.fault == Fault::kNeverRead || plan_.fault == Fault::kTrickleLarge) {
    TickHostile(now);
    return;
  }
  if (plan_.pace && connected_ && !paused_) PumpBurst();  // at most a burst a tick
  if (connected_ && nextExpected_ == plan_.segments) {
    const bool owedLow = plan_.pace && paused_ && now - lastProgressMs_.load() < kOwedLowMs;
    if (!owedLow && (!plan_.hold || round_->RampDone())) Close("done");
    return;
  }
  if (connected_ && nextExpected_ == nextSeq_) {
    Pump();  // a stage may have opened
    if (nextExpected_ == nextSeq_) lastProgressMs_.store(now);  // idle at a stage gate
  }
  if (!ended_.load() && !closed_.load() && now - lastProgressMs_.load() > plan_.stallMs) {
    stalled_ = true;
    Close("stalled");
  }
}

void Session::TickHostile(int64_t now) {
  if (awaitRemoval_) {
    AwaitRemoval(now);
    return;
  }
  if (!connected_) {
    if (now - lastProgressMs_.load() > plan_.stallMs) {
      stalled_ = true;
      Close("never connected");
    }
    return;
  }
  if (plan_.fault == Fault::kTrickleLarge) {
    // Nothing to send; the host gives up on the segment after a while.
    if (now - connectedAtMs_ >= plan_.stallMs) Close("gave up on the trickle");
    return;
  }
  if (!filled_) PumpBurst();  // the HIGH-mark form: a burst a tick
}

void Session::ForceEnd(const char* why) {
  if (ended_.load()) return;
  if (plan_.loopDriven) {
    closing_.store(true);
    bool expected = false;
    while (!token_.compare_exchange_weak(expected, true)) {
      expected = false;
      std::this_thread::yield();
    }
  }
  if (!ended_.load()) {
    if (std::strcmp(why, "stalled") == 0) stalled_ = true;
    Close(why);
  }
  if (plan_.loopDriven) ReleaseToken();
}

void Session::Resolve() {
  if (resolved_) return;
  resolved_ = true;
  round_->Resolved();
}

void Session::End(const char* why) {
  if (ended_.load()) return;
  endWhy_ = why;
  ReleaseHeld();
  if (cast_ && !retired_) {
    retired_ = true;
    cast_->Retire(StreamSeq(nextSeq_));
  }
  if (counted_) {
    stats_->Unestablished();
    counted_ = false;
  }
  Resolve();
  Judge();
  if (plan_.transport == Transport::kUdp) stats_->NoteUdpSession(plan_.tag, "ended, " + Describe());
  ended_.store(true);
  round_->Ended();
}

bool Session::ErrorIsPeerGone() const {
  if (!errorWhere_) return false;
  if (std::strcmp(errorWhere_, "EV_ERROR") == 0) return errorCode_ == ERR_SOCKET || errorCode_ > 0;
  // A send can find the socket gone (ERR_SOCKET) or, when the receive that
  // saw the peer go has already set CONN_ERROR while its EV_ERROR is still
  // on the way to this thread, the connection failed (ERR_STATE).
  return std::strcmp(errorWhere_, "ConnSend") == 0 && (errorCode_ == ERR_SOCKET || errorCode_ == ERR_STATE);
}

bool Session::ErrorIs(int code) const {
  return errorWhere_ && std::strcmp(errorWhere_, "EV_ERROR") == 0 && errorCode_ == code;
}

void Session::Judge() {
  const Fault f = plan_.fault;
  if (f == Fault::kNone) {
    bool ok = connected_ && nextExpected_ == plan_.segments && !errorWhere_ && !corrupted_ && !stalled_;
    if (plan_.pace) {
      stats_->pacingSessions.fetch_add(1);
      if (highs_ > 0) stats_->pacedSessions.fetch_add(1);
      if (paused_ || highs_ != lows_) ok = false;
    }
    if (!ok) {
      stats_->healthyFailed.fetch_add(1);
      stats_->segmentsLost.fetch_add(nextSeq_ - nextExpected_);
      stats_->bytesLost.fetch_add(OutstandingBytes());
      stats_->NoteViolation("healthy connection did not finish: " + Describe());
    }
    return;
  }
  const int fi = static_cast<int>(f);
  stats_->faultsInjected[fi].fetch_add(1);
  const bool withinEchoes = nextExpected_ <= plan_.closeAfter && !corrupted_;
  bool ok = false;
  switch (f) {
    case Fault::kPeerClose:
    case Fault::kPeerReset:
    case Fault::kCloseMidSegment:
      ok = connected_ && ErrorIsPeerGone() && withinEchoes;
      break;
    case Fault::kKeyShort:
    case Fault::kKeyWrongUri:
    case Fault::kKeyBadKey:
    case Fault::kKeyGarbage:
      ok = !connected_ && tcpUp_ && ErrorIs(ERR_STATE);
      break;
    case Fault::kBadLength:
      ok = connected_ && ErrorIs(0) && withinEchoes;
      break;
    case Fault::kSocksGarbage:
      ok = !connected_ && ErrorIs(ExpectedHostError(Misbehaviour::kSocksGarbage, plan_.variant));
      break;
    case Fault::kHttpGarbage:
      ok = !connected_ && ErrorIs(ExpectedHostError(Misbehaviour::kHttpGarbage, plan_.variant));
      break;
    case Fault::kStall:
    case Fault::kDeadUdpPort:
      ok = connected_ && !errorWhere_ && stalled_ && nextExpected_ == 0 && !corrupted_;
      break;
    case Fault::kHostClose:
    case Fault::kCloseInEvent:
    case Fault::kUnregInEvent:
    case Fault::kGroupUnreg:
      ok = hostFaultDone_ && hostFaultOk_ && !errorWhere_ && !corrupted_;
      break;
    case Fault::kNoDescriptors:
      ok = !connected_ && errorWhere_ != nullptr;
      break;
    case Fault::kNeverRead:
      JudgeNeverRead(&ok);
      break;
    case Fault::kTrickleLarge:
      ok = connected_ && !errorWhere_ && !corrupted_ && partials_ > 0 && nextExpected_ == 0;
      break;
    case Fault::kBurstClose:
      // The host's part; what the peer got is counted by the peer.
      ok = connected_ && !errorWhere_ && nextSeq_ == plan_.segments && closeResult_ == 0;
      break;
    case Fault::kNone:
    case Fault::kCount:
      break;
  }
  if (ok) {
    stats_->faultsAsExpected[fi].fetch_add(1);
  } else {
    stats_->NoteMismatch(Describe());
  }
}

void Session::JudgeNeverRead(bool* ok) {
  const NeverReadForm form = static_cast<NeverReadForm>(plan_.variant);
  const uint64_t bound = form == NeverReadForm::kDefaultBound ? kDefaultQueueBound
                         : form == NeverReadForm::kSmallBound ? kSmallBound
                                                              : kHighMarkBound;
  const uint32_t size = form == NeverReadForm::kDefaultBound ? kDefaultBoundPacket
                        : form == NeverReadForm::kSmallBound ? kSmallBoundPacket
                                                             : kHighMarkPacket;
  bool filledAsMeant;
  if (form == NeverReadForm::kHighMark) {
    // Stopped at HIGH, never refused; the value is what was queued then.
    filledAsMeant = !refused_ && highs_ >= 1 && highValue_ > static_cast<int>(plan_.flowLow) &&
                    accepted_ >= plan_.flowHigh;
  } else {
    // Refused once the queue held the bound, less at most one packet.
    filledAsMeant = refused_ && highs_ == 0 && accepted_ + size > bound && accepted_ <= bound + kKernelSlack;
  }
  *ok = connected_ && !errorWhere_ && filledAsMeant && closeResult_ == 0 && gone_ && hostFaultOk_ && !corrupted_;
}

uint64_t Session::OutstandingBytes() const {
  uint64_t bytes = 0;
  for (uint32_t send = nextExpected_; send < nextSeq_; ++send) bytes += LengthOf(send);
  return bytes;
}

void Session::OutOfOrder(const std::string& what) {
  stats_->eventsOutOfOrder.fetch_add(1);
  stats_->NoteViolation(what + ": " + Describe());
}

void Session::RecordError(const char* where, int code) {
  stats_->CountError(where, code);
  if (!errorWhere_) {
    errorWhere_ = where;
    errorCode_ = code;
  }
}

std::string Session::Describe() const {
  std::string s = "session " + std::to_string(plan_.tag) + " connId " + std::to_string(id_.load()) + " " +
                  TransportName(plan_) + " " + RouteName(plan_.route) + ", fault '" + FaultName(plan_.fault) +
                  "' variant " + std::to_string(plan_.variant) + ": connected " + std::to_string(connected_) +
                  ", sent " + std::to_string(nextSeq_) + "/" + std::to_string(plan_.segments) + ", verified " +
                  std::to_string(nextExpected_);
  if (errorWhere_) s += ", first error " + std::string(errorWhere_) + " " + CodeName(errorCode_);
  if (plan_.repeat > 1) s += ", each packet " + std::to_string(plan_.repeat) + " times";
  if (cast_) s += ", broadcast " + std::to_string(plan_.cast);
  if (plan_.flowHigh || plan_.flowBound) {
    s += ", flow " + std::to_string(plan_.flowBound) + "/" + std::to_string(plan_.flowHigh) + "/" +
         std::to_string(plan_.flowLow) + " HIGH " + std::to_string(highs_) + " LOW " + std::to_string(lows_);
  }
  if (plan_.fault == Fault::kNeverRead) {
    s += ", accepted " + std::to_string(accepted_) + (refused_ ? ", refused" : "") + (gone_ ? ", gone" : "");
  }
  if (plan_.fault == Fault::kTrickleLarge) s += ", partial receives " + std::to_string(partials_);
  if (closeResult_ != 1) s += ", ConnClose " + std::to_string(closeResult_);
  if (!endWhy_.empty()) s += ", ended: " + endWhy_;
  return s;
}

}  // namespace ZelkorSoak
