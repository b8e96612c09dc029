// conn.cpp - the connection object: construction and Init, destruction, the
// status gates, the downward operations, the upward entry points and the
// default handlers that raise the host's events. The socket operations are in
// conn_socket.cpp.
#include "conn/conn.h"

#include <string.h>

#include "conn/conn_mgr.h"
#include "conn/event_gate.h"
#include "core/clock.h"
#include "core/library.h"
#include "core/log.h"
#include "core/loop_thread.h"
#include "core/loop_timers.h"
#include "core/perf_timer.h"
#include "filter/conn_filter.h"
#include "filter/filter_factory.h"
#include "packet/packet_io.h"
#include "packet/segment.h"
#include "packet/send_record.h"

namespace Zelkor {
namespace {

// Connections constructed and not yet destroyed.
std::atomic<long> gLiveConns{0};

constexpr int32_t kProtoTcp = 6;
constexpr int32_t kProtoUdp = 17;
constexpr uint32_t kDefaultRecvSize = 0x10000;
// What a connection may hold of sends not yet completed, unless its
// FlowExtension says otherwise: more than any ordinary host queues, and a
// bound on what a peer that stops reading can make the library hold.
constexpr uint32_t kDefaultMaxQueuedBytes = 0x4000000;
// How long a graceful disconnect may wait for queued data to leave.
constexpr uint32_t kDefaultCloseTimeoutMs = 10000;
std::atomic<uint32_t> gCloseTimeoutMs{kDefaultCloseTimeoutMs};

int ClampToInt(uint64_t value) { return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(value); }
static_assert(kDefaultRecvSize == kGatherAhead,
              "the accumulator holds at most one receive's worth beyond a segment's bytes");

sockaddr_in AnyAddress() {
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  return addr;
}

}  // namespace

CConn::CConn(uint32_t id)
    : refCount(1),
      sock(INVALID_SOCKET),
      type(CONN_TYPE_TCP),
      protocol(kProtoTcp),
      status(CONN_INIT),
      connId(id),
      userData(0),
      recvBuf(nullptr),
      evHandler(nullptr),
      localAddr(AnyAddress()),
      remoteAddr(AnyAddress()),
      closed(0),
      disconnecting(false),
      recvSize(kDefaultRecvSize),
      sentBytes(0),
      recvBytes(0),
      recvTries(kFullRecvTries),
      firstFilter(nullptr),
      lastFilter(nullptr),
      queuedBytes(0),
      maxQueuedBytes(kDefaultMaxQueuedBytes),
      highWater(0),
      lowWater(0),
      queueHigh(false),
      highReported(false),
      lastRecvTick(0) {
  gLiveConns.fetch_add(1, std::memory_order_relaxed);
  ZK_LOG("create CConn, connId %u", connId);
}

CConn::~CConn() {
  PerfTimer timer("Zelkor::CConn::~CConn");
  {
    PerfTimer stage("CConn::~CConn 1");
    DestroyFilters();
  }
  {
    PerfTimer stage("CConn::~CConn 2");
    ReleasePacketIO(recvBuf);
    recvBuf = nullptr;
  }
  {
    PerfTimer stage("CConn::~CConn 3");
    if (protocol == kProtoUdp) setNonBlock();
    CloseSocket();
  }
  {
    PerfTimer stage("CConn::~CConn 4");
    ZK_LOG("delete CConn, connId %u, type %u", connId, static_cast<unsigned>(protocol));
  }
  gLiveConns.fetch_sub(1, std::memory_order_relaxed);
}

long CConn::LiveCount() { return gLiveConns.load(std::memory_order_relaxed); }

// A record the library cannot take on, including an accumulator that cannot
// be allocated, is refused as ERR_INVALID_ATTR: the registry then destroys the
// object at once and nothing is registered.
int CConn::Init(const ConnAttr* attr) {
  if (attr->type == CONN_TYPE_UDP) {
    type = CONN_TYPE_UDP;
    protocol = kProtoUdp;
  } else if (attr->type == CONN_TYPE_TCP) {
    type = CONN_TYPE_TCP;
    protocol = kProtoTcp;
  } else {
    return ERR_INVALID_ATTR;
  }
  if (attr->localIp) localAddr.sin_addr.s_addr = attr->localIp;
  if (attr->localPort) localAddr.sin_port = htons(attr->localPort);
  if (attr->remoteIp) remoteAddr.sin_addr.s_addr = attr->remoteIp;
  if (attr->remotePort) remoteAddr.sin_port = htons(attr->remotePort);
  if (type == CONN_TYPE_TCP && (remoteAddr.sin_addr.s_addr == 0 || remoteAddr.sin_port == 0))
    return ERR_INVALID_ATTR;
  if (!attr->evHandler) return ERR_INVALID_ATTR;
  evHandler.store(attr->evHandler, std::memory_order_seq_cst);
  userData = attr->userData;
  recvBuf = AllocPacketIO(0);
  if (!recvBuf) return ERR_NO_MEMORY;
  if (int ret = BuildFilters(attr)) return ret;
  return static_cast<int>(connId);
}

// Entry 0 is the top; each later filter is linked below the one before.
// Unknown kinds are skipped; a known kind whose filter cannot be made fails
// the whole connection rather than leaving it, say, unencrypted. Flow and
// options records make no filter: the connection keeps their numbers itself.
int CConn::BuildFilters(const ConnAttr* attr) {
  for (int i = 0; i < ConnAttr::MAX_EXTENSIONS && attr->extensions[i]; ++i) {
    const ConnExtension* ext = attr->extensions[i];
    if (ext->kind == EXT_FLOW) {
      if (!TakeFlow(static_cast<const FlowExtension*>(ext))) return ERR_INVALID_ATTR;
      continue;
    }
    if (ext->kind == EXT_OPTIONS) {
      if (!TakeOptions(static_cast<const OptionsExtension*>(ext))) return ERR_INVALID_ATTR;
      continue;
    }
    ConnFilter* filter = MakeFilter(ext);
    if (filter) {
      LinkFilter(filter);
    } else if (IsFilterKind(ext->kind)) {
      return ERR_NO_MEMORY;
    }
  }
  return 0;
}

bool CConn::TakeFlow(const FlowExtension* flow) {
  const uint32_t bound = flow->maxQueuedBytes ? flow->maxQueuedBytes : kDefaultMaxQueuedBytes;
  if (flow->highWater != 0 && (flow->highWater > bound || flow->lowWater >= flow->highWater))
    return false;
  maxQueuedBytes = bound;
  highWater = flow->highWater;
  lowWater = flow->lowWater;
  return true;
}

void CConn::LinkFilter(ConnFilter* filter) {
  filter->conn = this;
  if (!lastFilter) {
    firstFilter = lastFilter = filter;
    return;
  }
  filter->upper = lastFilter;
  lastFilter->lower = filter;
  lastFilter = filter;
}

// Top first, in extension order.
void CConn::DestroyFilters() {
  while (ConnFilter* filter = firstFilter) {
    firstFilter = filter->lower;
    delete filter;
  }
}

// ---- status gates ----

void CConn::RefuseInStatus(const char* name, int current) const {
  ZK_LOG("failed to call %s, connId %u, connStatus %u", name, connId,
         static_cast<unsigned>(current));
}

void CConn::SetLoopStatus(ConnStatus next) {
  int32_t current = status.load(std::memory_order_acquire);
  while (current != CONN_CLOSING && current != CONN_DISCONNECTED) {
    if (status.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return;
  }
}

// ---- downward ----

int CConn::Connect() {
  int current = GetStatus();
  // A socket already made means a connect is under way (or failed after the
  // socket existed): a second one would replace and leak the first socket.
  if (current != CONN_INIT || GetSocket() != INVALID_SOCKET) {
    RefuseInStatus("Zelkor::CConn::Connect", current);
    return ERR_STATE;
  }
  int ret = firstFilter ? firstFilter->Connect(type, protocol, &localAddr, &remoteAddr)
                        : DoConnect(type, protocol, &localAddr, &remoteAddr);
  if (ret == 0 && options.connectTimeoutMs) StartConnectTimer();
  return ret;
}

int CConn::Send(PacketIO* packet) {
  int current = GetStatus();
  if (current != CONN_ESTABLISHED) {
    RefuseInStatus("Zelkor::CConn::Send", current);
    return ERR_STATE;
  }
  // The bound counts what the host hands over; what the filters add to the
  // stream (cipher text is as long as the plain text) is counted below.
  const uint64_t queued = queuedBytes.load(std::memory_order_relaxed);
  if (queued + SendSize(packet) > maxQueuedBytes) {
    ZK_LOG("failed to call %s, connId %u, queued %u bytes", "Zelkor::CConn::Send", connId,
           static_cast<unsigned>(queued));
    return ERR_QUEUE_FULL;
  }
  packet->AddRef();  // the send path's reference
  if (firstFilter) return firstFilter->Send(packet);
  return DoSend(packet);
}

int CConn::Close() {
  int32_t current = status.load(std::memory_order_acquire);
  for (;;) {
    if (current != CONN_INIT && current != CONN_ESTABLISHED && current != CONN_ERROR) {
      RefuseInStatus("Zelkor::CConn::Close", current);
      return ERR_STATE;
    }
    if (status.compare_exchange_weak(current, CONN_CLOSING, std::memory_order_acq_rel)) break;
  }
  // No wait for a running OnEvent: the host may hold a lock that it takes.
  int ret = firstFilter ? firstFilter->Close() : DoClose();
  // A disconnect waits for queued data to leave, which a peer that stopped
  // reading never lets happen: past the time-out the loop aborts it.
  if (ret == 0 && type == CONN_TYPE_TCP) PostTimer(connId, TimerKind::kCloseTimeout, CloseTimeoutMs());
  return ret;
}

uint32_t CConn::CloseTimeoutMs() { return gCloseTimeoutMs.load(std::memory_order_relaxed); }

void SetCloseTimeoutForTest(uint32_t ms) {
  gCloseTimeoutMs.store(ms ? ms : kDefaultCloseTimeoutMs, std::memory_order_relaxed);
}

// ---- queued sends ----

void CConn::CountQueued(uint32_t bytes) {
  const uint64_t queued = queuedBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (highWater == 0 || queued < highWater) return;
  // One report per crossing: whoever sets the flag posts; the loop clears it
  // once the low mark has been reported. A post that failed (logged) leaves
  // the flag clear, so that the next send past the mark tries again.
  if (queueHigh.exchange(true, std::memory_order_acq_rel)) return;
  if (PostReady(IO_SEND_QUEUE_HIGH) != 0) queueHigh.store(false, std::memory_order_release);
}

void CConn::SendCompleted(uint32_t bytes) {
  ZELKOR_ASSERT_LOOP_THREAD();
  queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
  if (highReported) ReportLowIfDrained();
}

// A crossing that has drained to the low mark by the time its report
// arrives is not reported at all: the host is told to stop only while the
// queue still holds more than the low mark, and every HIGH is followed by a LOW.
void CConn::OnSendQueueHigh() {
  ZELKOR_ASSERT_LOOP_THREAD();
  const uint64_t queued = queuedBytes.load(std::memory_order_relaxed);
  if (queued <= lowWater) {
    queueHigh.store(false, std::memory_order_release);
    return;
  }
  highReported = true;
  if (GetStatus() == CONN_ESTABLISHED)
    EventGate::Raise(*this, EV_SEND_QUEUE_HIGH, ClampToInt(queued), nullptr,
                   EventGate::Announce::kSilent);
}

void CConn::ReportLowIfDrained() {
  const uint64_t queued = queuedBytes.load(std::memory_order_relaxed);
  if (queued > lowWater) return;
  highReported = false;
  queueHigh.store(false, std::memory_order_release);
  if (GetStatus() == CONN_ESTABLISHED)
    EventGate::Raise(*this, EV_SEND_QUEUE_LOW, ClampToInt(queued), nullptr,
                   EventGate::Announce::kSilent);
}

// ---- upward entry points ----

int CConn::OnConnect() {
  ZELKOR_ASSERT_LOOP_THREAD();
  int current = GetStatus();
  if (current != CONN_INIT) {
    RefuseInStatus("Zelkor::CConn::OnConnect", current);
    return 0;
  }
  if (lastFilter) return lastFilter->OnConnect(0);
  return onConnected();
}

int CConn::OnData(PacketIO* packet) {
  ZELKOR_ASSERT_LOOP_THREAD();
  int current = GetStatus();
  if (current != CONN_INIT && current != CONN_ESTABLISHED) {
    RefuseInStatus("Zelkor::CConn::OnData", current);
    ReleasePacketIO(packet);
    return 0;
  }
  if (packet->totalLen != 0) resetRecvTries();  // an empty datagram shows nothing
  if (options.idleTimeoutMs) lastRecvTick = NowTicks();
  if (lastFilter) return lastFilter->OnData(packet);
  return onData(packet);
}

int CConn::OnError(int error) {
  ZELKOR_ASSERT_LOOP_THREAD();
  int current = GetStatus();
  if (current != CONN_INIT && current != CONN_ESTABLISHED) {
    RefuseInStatus("Zelkor::CConn::OnError", current);
    return 0;
  }
  if (lastFilter) return lastFilter->OnError(error);
  return onError(error);
}

int CConn::OnDisconn(int error) {
  ZELKOR_ASSERT_LOOP_THREAD();
  int current = GetStatus();
  if (current != CONN_CLOSING) {
    RefuseInStatus("Zelkor::CConn::OnDisconn", current);
    return 0;
  }
  if (lastFilter) return lastFilter->OnDisconn(0);  // the filters receive 0
  return onDisconnected(error);
}

// ---- default handlers ----

int CConn::onConnected() {
  ZELKOR_ASSERT_LOOP_THREAD();
  if (int ret = InitRecv(0)) {
    OnError(ret);
    return 0;
  }
  SetLoopStatus(CONN_ESTABLISHED);
  if (options.idleTimeoutMs) StartIdleTimer();
  if (IsClosed()) {
    ZK_LOG("connid %u is closed, ignore onConnected", connId);
  } else {
    notify(EV_CONNECTED, 0);
  }
  return 0;
}

int CConn::onData(PacketIO* packet) {
  ZELKOR_ASSERT_LOOP_THREAD();
  if (int ret = InitRecv(0)) {
    ReleasePacketIO(packet);
    OnError(ret);
    return 0;
  }
  if (type == CONN_TYPE_UDP) {
    // addr holds the datagram's sender. An empty datagram is a packet of len
    // 0 whose data points to the zero byte that ends every received block.
    packet->PrepareForRecv();
    DeliverData(packet);
    return 0;
  }
  DeliverSegments(packet);
  return 0;
}

void CConn::DeliverSegments(PacketIO* packet) {
  recvBuf->AppendReceived(packet);
  for (bool first = true;; first = false) {
    PacketIO* segment = recvBuf->GetSegment();
    if (segment == kBadStream) {
      SetLoopStatus(CONN_ERROR);
      EventGate::Raise(*this, EV_ERROR, 0, nullptr, EventGate::Announce::kSilent);
      return;
    }
    if (!segment) {
      if (first) {
        EventGate::Raise(*this, EV_RECV_PARTIAL, 0, nullptr, EventGate::Announce::kSilent);
      } else {
        recvBuf->CompactRest();  // the front of the next segment, if any
      }
      return;
    }
    segment->PrepareForRecv();
    StampRemote(segment);
    DeliverData(segment);
  }
}

void CConn::DeliverData(PacketIO* packet) {
  EventGate::Raise(*this, EV_DATA, 0, packet, EventGate::Announce::kSilent);
}

int CConn::onError(int error) {
  ZELKOR_ASSERT_LOOP_THREAD();
  SetLoopStatus(CONN_ERROR);
  if (IsClosed()) {
    ZK_LOG("connid %u is closed, ignore onError", connId);
  } else {
    notify(EV_ERROR, error);
  }
  return 0;
}

int CConn::onDisconnected(int error) {
  ZELKOR_ASSERT_LOOP_THREAD();
  status.store(CONN_DISCONNECTED, std::memory_order_release);
  if (IsClosed()) {
    ZK_LOG("connid %u is closed, ignore onDisconnected", connId);
  } else {
    notify(EV_DISCONNECTED, error);
  }
  // The caller holds its own reference, so this object outlives the call.
  if (CConnMgr* mgr = ConnMgr()) mgr->removeConn(connId);
  return 0;
}

int CConn::_OnThreeShakeHands() {
  ZELKOR_ASSERT_LOOP_THREAD();
  int current = GetStatus();
  if (current != CONN_INIT) {
    ZK_LOG("fail to call %s , connId %u, status %u", "Zelkor::CConn::_OnThreeShakeHands", connId,
           static_cast<unsigned>(current));
    return 0;
  }
  notify(EV_TCP_ESTABLISHED, 0);
  return 0;
}

void CConn::notify(int event, int value) {
  EventGate::Raise(*this, event, value, nullptr, EventGate::Announce::kLog);
}

}  // namespace Zelkor
