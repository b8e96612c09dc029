// iocp_loop.cpp - the completion loop and its dispatch.
//
// One thread (this loop) dequeues every completion, one at a time, and turns
// it into a call on the connection it belongs to, found by id (the completion
// key). It holds a counted reference for the whole dispatch, so a connection
// that a host thread removes meanwhile stays alive until the loop is done.
#include "core/iocp_loop.h"

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/clock.h"
#include "core/library.h"
#include "core/log.h"
#include "core/loop_thread.h"
#include "core/loop_timers.h"
#include "core/perf_timer.h"
#include "packet/block_cache.h"
#include "packet/packet_io.h"
#include "packet/send_record.h"

namespace Zelkor {
namespace {

// The loop's timers; loop thread only (emptied when a loop starts).
LoopTimers gTimers;

// A timer came due at `now`: what it guards is looked up and checked again.
void FireTimer(uint32_t connId, TimerKind kind, uint32_t now) {
  CConnMgr* mgr = ConnMgr();
  CConn* conn = mgr ? mgr->findConn(connId) : nullptr;
  if (!conn) return;
  switch (kind) {
    case TimerKind::kCloseTimeout: {
      const bool aborted = conn->AbortClose();
      mgr->releaseConn(conn);
      if (aborted) mgr->removeConn(connId);
      return;
    }
    case TimerKind::kConnectTimeout:
      conn->OnConnectTimeout();
      break;
    case TimerKind::kIdleTimeout:
      // Never due at `now` again, so the caller's loop ends.
      if (uint32_t again = conn->OnIdleTimeout(now)) gTimers.Arm(connId, kind, now, again);
      break;
  }
  mgr->releaseConn(conn);
}

void RunDueTimers() {
  if (gTimers.Empty()) return;
  const uint32_t now = NowTicks();
  uint32_t connId = 0;
  TimerKind kind{};
  while (gTimers.PopDue(now, &connId, &kind)) FireTimer(connId, kind, now);
}

// Whether `connId` names a registered datagram connection. Asked only for a
// receive that completed empty, which is rare, so data does not pay for the
// lookup.
bool IsDatagramConn(uint32_t connId) {
  CConnMgr* mgr = ConnMgr();
  CConn* conn = mgr ? mgr->findConn(connId) : nullptr;
  if (!conn) return false;
  bool datagram = conn->GetType() == CONN_TYPE_UDP;
  mgr->releaseConn(conn);
  return datagram;
}

// A receive that failed because its datagram was larger than the buffer:
// the completion carries what fitted (ERROR_MORE_DATA; WSAEMSGSIZE as the
// socket's own error).
bool IsCutDatagram(DWORD error) { return error == ERROR_MORE_DATA || error == WSAEMSGSIZE; }

// Drops a datagram cut to the receive buffer (below).
bool DropCutDatagram(uint32_t connId, PacketIO* packet);

// A dequeue that succeeded. Returns true for the quit packet.
bool HandleSuccess(DWORD bytes, uint32_t key, PacketIO* packet) {
  switch (packet->op) {
    case IO_CONNECT:
    case IO_UDP_OPEN:
    case IO_DISCONNECT:
    case IO_SEND_QUEUE_HIGH:
      IODone(bytes, key, packet);
      return false;
    case IO_ARM_TIMER:
      gTimers.Arm(key, TimerKindOf(packet), NowTicks(), TimerDelayOf(packet));
      ReleasePacketIO(packet);
      return false;
    case IO_SEND:
      if (bytes == packet->totalLen) {
        IODone(bytes, key, packet);
      } else {
        ZK_LOG("send 0 bytes, connId %u, realSize %u, expSize %u, error %d", key,
               static_cast<unsigned>(bytes), packet->totalLen, static_cast<int>(GetLastError()));
        IOFailure(key, ERR_SOCKET, packet);
      }
      return false;
    case IO_RECV:
      // Zero bytes end a stream (the peer's close); on a datagram socket
      // they are an empty datagram, delivered like any other.
      if (bytes != 0 || IsDatagramConn(key)) {
        IODone(bytes, key, packet);
      } else {
        ZK_LOG("recv 0 bytes, connId %u, realSize %u, error %d", key, static_cast<unsigned>(bytes),
               static_cast<int>(GetLastError()));
        IOFailure(key, ERR_SOCKET, packet);
      }
      return false;
    case IO_QUIT:
      ReleasePacketIO(packet);
      return true;
    default:
      // Not an operation of ours: nothing to dispatch, but the reference the
      // port carried is still dropped.
      ReleaseOperation(packet);
      return false;
  }
}

// A dequeue that failed with a packet.
void HandleFailure(DWORD error, uint32_t key, PacketIO* packet) {
  switch (packet->op) {
    case IO_RECV:
      if (IsCutDatagram(error) && DropCutDatagram(key, packet)) break;
      IOFailure(key, static_cast<int>(error), packet);
      break;
    case IO_CONNECT:
    case IO_SEND:
      IOFailure(key, static_cast<int>(error), packet);
      break;
    case IO_UDP_OPEN:
    case IO_DISCONNECT:
      IODone(0, key, packet);  // handled as completed
      break;
    default:
      ReleasePacketIO(packet);
      break;
  }
}

// A closed connection leaves the registry at its first completion after the
// close. Returns true when that happened (packet released, reference given back).
// Once a TCP close has started its disconnect, only the disconnect's own
// completion removes the connection: the disconnect sends what is queued
// before its FIN, and a removal at a send or receive that completes first
// would close the socket under those sends and cut the stream short while
// the peer sees an orderly end. A peer that stops reading is dealt with by
// the close time-out.
bool RemoveIfClosed(CConnMgr* mgr, CConn* conn, uint32_t connId, PacketIO* packet) {
  if (!conn->IsClosed()) return false;
  const bool leaves = packet->op == IO_DISCONNECT || !conn->IsDisconnecting();
  ReleaseOperation(packet);
  mgr->releaseConn(conn);
  if (leaves) mgr->removeConn(connId);
  return true;
}

// A datagram cut to the receive buffer is not what its sender sent: it is
// dropped with one line naming its sender, and the connection goes on
// receiving, as it does after data (a failed connection does not). The
// retry budget is neither spent nor refilled. Returns false, touching
// nothing, unless `connId` is a registered datagram connection.
bool DropCutDatagram(uint32_t connId, PacketIO* packet) {
  CConnMgr* mgr = ConnMgr();
  CConn* conn = mgr ? mgr->findConn(connId) : nullptr;
  if (!conn) return false;
  if (conn->GetType() != CONN_TYPE_UDP) {
    mgr->releaseConn(conn);
    return false;
  }
  if (RemoveIfClosed(mgr, conn, connId, packet)) return true;
  const sockaddr_in& from = packet->packet.addr;
  ZK_LOG("drop oversized datagram, connId %u, from %s:%u", connId, inet_ntoa(from.sin_addr),
         static_cast<unsigned>(ntohs(from.sin_port)));
  ReleasePacketIO(packet);
  int status = conn->GetStatus();
  if (status == CONN_INIT || status == CONN_ESTABLISHED) {
    if (int ret = conn->InitRecv(0)) conn->OnError(ret);
  }
  mgr->releaseConn(conn);
  return true;
}

}  // namespace

unsigned __stdcall IOCPLoop(void*) {
  MarkLoopThread(true);
  SharedReadings readings;  // this thread's timers share readings (perf_timer.h)
  readings.Attach();
  BlockCache::OpenThreadStock();  // most records and blocks are made and freed here
  gTimers = LoopTimers();
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const DWORD waitMs = gTimers.Empty() ? INFINITE : gTimers.WaitMs(NowTicks());
    BOOL ok = GetQueuedCompletionStatus(CompletionPort(), &bytes, &key, &overlapped, waitMs);
    DWORD error = ok ? 0 : GetLastError();
    PerfTimer timer("Zelkor::IOCPLoop", NowTicks());
    RunDueTimers();
    uint32_t connId = static_cast<uint32_t>(key);
    if (ok && overlapped) {
      if (HandleSuccess(bytes, connId, PacketIO::FromOverlapped(overlapped))) break;
    } else if (overlapped) {
      HandleFailure(error, connId, PacketIO::FromOverlapped(overlapped));
    } else if (error == ERROR_ABANDONED_WAIT_0 || error == ERROR_INVALID_HANDLE) {
      break;  // the port was closed under us: nothing more can arrive
    }
  }
  gTimers = LoopTimers();
  SharedReadings::Detach();
  BlockCache::CloseThreadStock();
  MarkLoopThread(false);
  return 0;
}

void IODone(uint32_t bytes, uint32_t connId, PacketIO* packet) {
  ZELKOR_ASSERT_LOOP_THREAD();
  PerfTimer timer("Zelkor::IODone");
  CConnMgr* mgr = ConnMgr();
  CConn* conn = mgr ? mgr->findConn(connId) : nullptr;
  if (!conn) {
    ReleaseOperation(packet);
    return;
  }
  if (RemoveIfClosed(mgr, conn, connId, packet)) return;
  switch (packet->op) {
    case IO_CONNECT:
    case IO_UDP_OPEN:
      conn->OnConnect();
      ReleasePacketIO(packet);
      break;
    case IO_SEND:
      conn->SendCompleted(packet->totalLen);
      EndSend(packet);  // drops the reference ConnSend took
      break;
    case IO_SEND_QUEUE_HIGH:
      conn->OnSendQueueHigh();
      ReleasePacketIO(packet);
      break;
    case IO_RECV:
      packet->SetReceivedLength(bytes);
      conn->OnData(packet);  // the connection owns the packet now
      break;
    case IO_DISCONNECT:
      conn->OnDisconn(0);
      ReleasePacketIO(packet);
      break;
    default:
      ReleasePacketIO(packet);
      break;
  }
  mgr->releaseConn(conn);
}

void IOFailure(uint32_t connId, int error, PacketIO* packet) {
  ZELKOR_ASSERT_LOOP_THREAD();
  PerfTimer timer("Zelkor::IOFailure");
  ZK_LOG("IOFailure, connId %u, evt %x, error %d", connId, packet->op, error);
  CConnMgr* mgr = ConnMgr();
  CConn* conn = mgr ? mgr->findConn(connId) : nullptr;
  if (!conn) {
    ReleaseOperation(packet);
    return;
  }
  if (RemoveIfClosed(mgr, conn, connId, packet)) return;
  if (packet->op == IO_SEND) conn->SendCompleted(packet->totalLen);
  if (packet->op == IO_RECV && CanIgnoreRecvError(conn, error)) {
    ZK_LOG("ignore error connId %u, error %d", connId, error);
    if (int ret = conn->InitRecv(0)) conn->OnError(ret);
  } else {
    conn->OnError(error);
  }
  ReleaseOperation(packet);
  mgr->releaseConn(conn);
}

bool CanIgnoreRecvError(CConn* conn, int error) {
  if (error == ERROR_IO_PENDING) return true;  // always re-posted
  if (conn->GetType() != CONN_TYPE_UDP) return false;
  if (error == ERROR_PORT_UNREACHABLE || error == ERROR_HOST_UNREACHABLE) return true;
  return conn->decRecvTries();
}

}  // namespace Zelkor
