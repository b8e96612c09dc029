// conn_socket.cpp - the connection's socket operations at the bottom of its
// filter chain: connect, send, receive, close, non-blocking mode, and the
// receive retry budget.
//
// Each operation issues one overlapped call carried by a PacketIO whose op
// code tells the completion loop what finished. Where the call is missing or
// completes at once, the completion is posted to the port by hand (key connId,
// no bytes), so the loop sees the same completion either way. A completion can
// be dequeued before the issuing call returns: nothing here touches a packet
// after handing it to the system.
//
// Threads: DoConnect, DoSend and DoClose run on the host thread of the export
// (or on the loop thread when a filter sends or connects from a completion);
// InitRecv and the budget run on the loop thread. No lock is taken.
#include <algorithm>

#include "conn/conn.h"
#include "core/library.h"
#include "core/log.h"
#include "core/loop_thread.h"
#include "core/loop_timers.h"
#include "packet/packet_io.h"
#include "packet/send_record.h"

namespace Zelkor {
namespace {

constexpr int kAddrLen = static_cast<int>(sizeof(sockaddr_in));  // 16
constexpr int kUdpBufferBytes = 0x800000;
constexpr uint32_t kUdpRecvSize = 0x8000;
constexpr int kRecvAttempts = 3;

// Published identifiers of the provider's extension functions.
const GUID kConnectExId = WSAID_CONNECTEX;
const GUID kDisconnectExId = WSAID_DISCONNECTEX;

// Fetches an extension function of the socket provider, anew for each call;
// true on success (`fn` may still be null).
template <typename Fn>
bool FetchExtension(SOCKET s, GUID guid, Fn* fn) {
  DWORD bytes = 0;
  *fn = nullptr;
  return WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), fn, sizeof(*fn),
                  &bytes, nullptr, nullptr) == 0;
}

// A packet without data carrying `op`, or null.
PacketIO* AllocOp(uint32_t op) {
  PacketIO* packet = AllocPacketIO(0);
  if (packet) packet->op = op;
  return packet;
}

bool Pending(int ret) { return ret == 0 || WSAGetLastError() == WSA_IO_PENDING; }

// A datagram socket's buffer: the size its options ask for, else 8 MiB.
int UdpBufferBytes(uint32_t option) {
  return option ? static_cast<int>(option) : kUdpBufferBytes;
}

}  // namespace

// ---- connect ----

int CConn::DoConnect(int sockType, int proto, const sockaddr_in* local,
                     const sockaddr_in* remote) {
  SOCKET s = WSASocketW(AF_INET, sockType, proto, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sock.store(s, std::memory_order_release);
  if (s == INVALID_SOCKET) {
    ZK_LOG("failed to create wsasocket, connId %u, error %u", connId,
           static_cast<unsigned>(WSAGetLastError()));
    return ERR_SOCKET;
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(local), kAddrLen) != 0) {
    ZK_LOG("failed to bind socket, connId %u, port %u, error %u", connId,
           static_cast<unsigned>(ntohs(local->sin_port)), static_cast<unsigned>(WSAGetLastError()));
    return ERR_SOCKET;
  }
  if (type == CONN_TYPE_UDP) {
    // Keep an ICMP port-unreachable from failing the pending receive.
    BOOL reportReset = FALSE;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof(reportReset), nullptr, 0, &bytes,
                 nullptr, nullptr) != 0) {
      ZK_LOG("failed to disable SIO_UDP_CONNRESET, connId %u, error %u", connId,
             static_cast<unsigned>(WSAGetLastError()));
    }
  }
  HANDLE port = CompletionPort();
  if (!port || CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, connId, 0) != port) {
    ZK_LOG("failed to associate with io port, connId %u, error %u", connId,
           static_cast<unsigned>(WSAGetLastError()));
    return ERR_SOCKET;
  }
  if (type == CONN_TYPE_UDP) return OpenUdp(s);
  ApplyTcpOptions(s);
  return ConnectTcp(s, remote);
}

// The datagram socket is never connected: every send names its destination.
int CConn::OpenUdp(SOCKET s) {
  int bufBytes = UdpBufferBytes(options.recvBufferBytes);
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufBytes),
                 sizeof(bufBytes)) != 0) {
    ZK_LOG("failed to set recv buf, connId %u, error %u", connId,
           static_cast<unsigned>(WSAGetLastError()));
  }
  bufBytes = UdpBufferBytes(options.sendBufferBytes);
  if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufBytes),
                 sizeof(bufBytes)) != 0) {
    ZK_LOG("failed to set send buf, connId %u, error %u", connId,
           static_cast<unsigned>(WSAGetLastError()));
  }
  int optLen = static_cast<int>(sizeof(recvSize));
  if (getsockopt(s, SOL_SOCKET, SO_MAX_MSG_SIZE, reinterpret_cast<char*>(&recvSize), &optLen) !=
      0) {
    ZK_LOG("failed to get max msg size, connId %u, error %u", connId,
           static_cast<unsigned>(WSAGetLastError()));
  }
  // Whatever the provider reports, a datagram receive is this large.
  recvSize = kUdpRecvSize;
  return PostReady(IO_UDP_OPEN);
}

int CConn::ConnectTcp(SOCKET s, const sockaddr_in* remote) {
  LPFN_CONNECTEX connectEx = nullptr;
  if (!FetchExtension(s, kConnectExId, &connectEx)) {
    ZK_LOG("failed to call wsaioctl, connId %u, error %u", connId,
           static_cast<unsigned>(WSAGetLastError()));
    return SyncConnect(s, remote);
  }
  if (!connectEx) {
    ZK_LOG("lpfnConnectEx is null, connId %u, error %u", connId,
           static_cast<unsigned>(WSAGetLastError()));
    return SyncConnect(s, remote);
  }
  PacketIO* packet = AllocOp(IO_CONNECT);
  if (!packet) return SyncConnect(s, remote);
  BOOL done = connectEx(s, reinterpret_cast<const sockaddr*>(remote), kAddrLen, nullptr, 0,
                        nullptr, &packet->overlapped);
  if (done || WSAGetLastError() == WSA_IO_PENDING) return 0;
  ZK_LOG("failed to call connectEx, connId %u, error %u", connId,
         static_cast<unsigned>(WSAGetLastError()));
  ReleasePacketIO(packet);
  return SyncConnect(s, remote);
}

// Without ConnectEx: a plain connect, then the completion posted by hand.
int CConn::SyncConnect(SOCKET s, const sockaddr_in* remote) {
  ZK_LOG("try sync connect");
  if (connect(s, reinterpret_cast<const sockaddr*>(remote), kAddrLen) != 0) {
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      ZK_LOG("failed to connect, connId %u, error %u", connId, static_cast<unsigned>(error));
      return ERR_SOCKET;
    }
  }
  return PostReady(IO_CONNECT);
}

// A packet that cannot be allocated counts as a failed post (error 8).
int CConn::PostReady(uint32_t op) {
  PacketIO* packet = AllocOp(op);
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  if (packet) {
    if (PostQueuedCompletionStatus(CompletionPort(), 0, connId, &packet->overlapped)) return 0;
    error = GetLastError();
  }
  ZK_LOG("failed to post queued completion status, connId %u, error %u", connId,
         static_cast<unsigned>(error));
  ReleasePacketIO(packet);
  return ERR_SOCKET;
}

// ---- send ----

// The host's packet is only read: its addr is looked at once, here, and the
// call's state lives in the send's own record (send_record.h).
int CConn::DoSend(PacketIO* packet) {
  const bool datagram = type == CONN_TYPE_UDP;
  // Taken before the packet is handed on: after BeginSend a completion may
  // already have released it.
  const sockaddr_in to =
      datagram && packet->packet.addr.sin_addr.s_addr != 0 ? packet->packet.addr : remoteAddr;
  PacketIO* record = BeginSend(packet);
  if (!record) {
    ZK_LOG("failed to call %s, connId %u, error %u", "Zelkor::CConn::DoSend", connId,
           static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    return ERR_NO_MEMORY;
  }
  sentBytes.store(0, std::memory_order_relaxed);
  const uint32_t bytes = record->totalLen;  // the record may be gone once the call is made
  CountQueued(bytes);
  SOCKET s = GetSocket();
  DWORD immediate = 0;
  int ret;
  if (datagram) {
    record->sendTo = to;
    ret = WSASendTo(s, record->bufs, record->bufCount, &immediate, 0,
                    reinterpret_cast<const sockaddr*>(&record->sendTo), kAddrLen,
                    &record->overlapped, nullptr);
  } else {
    ret = WSASend(s, record->bufs, record->bufCount, &immediate, 0, &record->overlapped, nullptr);
  }
  if (Pending(ret)) {
    sentBytes.store(immediate, std::memory_order_relaxed);
    return 0;  // the completion ends the send and drops its reference
  }
  ZK_LOG("failed to call %s, connId %u, error %u", "Zelkor::CConn::DoSend", connId,
         static_cast<unsigned>(WSAGetLastError()));
  queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);  // no completion will
  EndSend(record);
  return ERR_SOCKET;
}

// ---- receive ----

// A TCP connection's receives follow what its last one brought
// (NextStreamRecvSize): a connection waiting for small messages, or for
// nothing, holds 1 KiB rather than a whole receive block.
int CConn::InitRecv(uint32_t size) {
  int result = ERR_SOCKET;
  for (int attempt = 0; attempt < kRecvAttempts; ++attempt) {
    if (size == 0) size = type == CONN_TYPE_TCP ? GetStreamRecvSize() : recvSize;
    result = PostRecvOnce(size);
    if (result == 0) return 0;
  }
  return result;
}

uint32_t CConn::NextStreamRecvSize(uint32_t base, uint32_t posted, uint32_t got) {
  if (got >= posted) {  // full: more may be waiting
    if (posted < base) return base;
    return posted < kMaxStreamRecvSize / 2 ? posted * 2 : kMaxStreamRecvSize;
  }
  // Short: the read took all there was, and the connection may now stay
  // quiet for long, holding what it posts next: room for twice what came
  // (a like message, and the header of the one after it), in a block that
  // fills a power of two, never more than `base`.
  if (got <= kSmallRecvSize) return kSmallRecvSize;
  constexpr uint32_t kOverhead = sizeof(BufferBlock) + kBlockSpareBytes;  // a block's own bytes
  uint32_t block = 2048;
  while (block - kOverhead < 2 * got && block - kOverhead < base) block *= 2;
  return std::min(block - kOverhead, base);
}

// The receive block is not zero-filled: the completion writes the received
// bytes and the zero byte behind them (IODone).
int CConn::PostRecvOnce(uint32_t size) {
  PacketIO* packet = AllocUnfilledPacketIO(size);
  if (!packet) {
    SetLoopStatus(CONN_ERROR);  // stays so even if a later attempt succeeds
    return ERR_NO_MEMORY;
  }
  recvBytes.store(0, std::memory_order_relaxed);
  packet->PrepareForIO();
  packet->op = IO_RECV;
  DWORD flags = 0;
  DWORD immediate = 0;
  SOCKET s = GetSocket();
  int ret;
  if (type == CONN_TYPE_UDP) {
    packet->addrLen = kAddrLen;
    ret = WSARecvFrom(s, packet->bufs, packet->bufCount, &immediate, &flags,
                      reinterpret_cast<sockaddr*>(&packet->packet.addr), &packet->addrLen,
                      &packet->overlapped, nullptr);
  } else {
    StampRemote(packet);
    ret = WSARecv(s, packet->bufs, packet->bufCount, &immediate, &flags, &packet->overlapped,
                  nullptr);
  }
  // A datagram too large for the buffer fails the call with WSAEMSGSIZE yet
  // still completes it (ERROR_MORE_DATA): the packet belongs to the port.
  if (Pending(ret) || (type == CONN_TYPE_UDP && WSAGetLastError() == WSAEMSGSIZE)) {
    recvBytes.store(immediate, std::memory_order_relaxed);
    return 0;  // the completion hands the packet to OnData
  }
  unsigned error = static_cast<unsigned>(WSAGetLastError());
  // The port is printed as stored: network byte order.
  ZK_LOG("failed to call %s, connId %u, %s %u, error %u", "Zelkor::CConn::InitRecv", connId,
         inet_ntoa(packet->packet.addr.sin_addr), static_cast<unsigned>(packet->packet.addr.sin_port),
         error);
  ReleasePacketIO(packet);
  return ERR_SOCKET;
}

// ---- close ----

int CConn::DoClose() {
  closed.store(1, std::memory_order_seq_cst);  // first, for UDP too
  if (type == CONN_TYPE_UDP) return ERR_SOCKET;  // ConnClose removes; the destructor closes
  disconnecting.store(true, std::memory_order_release);  // before any completion of it
  SOCKET s = GetSocket();
  LPFN_DISCONNECTEX disconnectEx = nullptr;
  if (!FetchExtension(s, kDisconnectExId, &disconnectEx) || !disconnectEx) {
    ZK_LOG("failed get func DisconnectEx, connId %u, error %u", connId,
           static_cast<unsigned>(WSAGetLastError()));
    CloseSocket();
    return PostDisconnect();
  }
  PacketIO* packet = AllocOp(IO_DISCONNECT);
  if (!packet) {
    CloseSocket();
    return PostDisconnect();
  }
  if (disconnectEx(s, &packet->overlapped, 0, 0)) {
    // Done at once: the FIN is out behind everything sent, and the
    // completion is queued. On the loop thread the socket closes now rather
    // than at that completion, before the peer's answer can arrive to be
    // read and reported for nothing; the connection still leaves at the
    // completion. A host thread's close leaves it open: the loop may be
    // posting a receive on it at this moment.
    if (OnLoopThread()) CloseSocket();
    return 0;
  }
  if (WSAGetLastError() == WSA_IO_PENDING) {
    // The FIN waits for queued data to leave, which a peer that stopped
    // reading never lets happen: past the time-out the loop aborts it.
    ArmTimer(connId, TimerKind::kCloseTimeout, CloseTimeoutMs());
    return 0;
  }
  ZK_LOG("failed to call disconnectex in func %s, connId %u, error %u", "Zelkor::CConn::DoClose",
         connId, static_cast<unsigned>(WSAGetLastError()));
  ReleasePacketIO(packet);
  CloseSocket();
  return ERR_SOCKET;
}

// The disconnect completion posted by hand. A packet that cannot be
// allocated counts as a failed post (error 8).
int CConn::PostDisconnect() {
  PacketIO* packet = AllocOp(IO_DISCONNECT);
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  if (packet) {
    if (PostQueuedCompletionStatus(CompletionPort(), 0, connId, &packet->overlapped)) return 0;
    error = GetLastError();
  }
  ZK_LOG("failed post queued completion status in func %s, connId %u, error %u",
         "Zelkor::CConn::DoClose", connId, static_cast<unsigned>(error));
  ReleasePacketIO(packet);
  return ERR_SOCKET;
}

// A reset: with a zero linger time closing the socket sends no queued
// data, and the pending operations complete at once with errors.
bool CConn::AbortClose() {
  ZELKOR_ASSERT_LOOP_THREAD();
  if (!IsClosed() || GetStatus() != CONN_CLOSING) return false;
  SOCKET s = GetSocket();
  if (s == INVALID_SOCKET) return true;
  ZK_LOG("close timed out after %u ms, reset connection, connId %u", CloseTimeoutMs(), connId);
  linger hard = {1, 0};
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard)) != 0) {
    ZK_LOG("failed to set linger, connId %u, error %u", connId,
           static_cast<unsigned>(WSAGetLastError()));
  }
  CloseSocket();
  return true;
}

void CConn::CloseSocket() {
  SOCKET s = sock.exchange(INVALID_SOCKET, std::memory_order_acq_rel);
  if (s != INVALID_SOCKET) closesocket(s);
}

void CConn::setNonBlock() {
  u_long nonBlocking = 1;
  if (ioctlsocket(GetSocket(), FIONBIO, &nonBlocking) == 0) {
    ZK_LOG("set non block successfully mId %u type %u", connId, static_cast<unsigned>(protocol));
  } else {
    ZK_LOG("failed to set non block, mId %u type %u error %u", connId,
           static_cast<unsigned>(protocol), static_cast<unsigned>(WSAGetLastError()));
  }
}

// ---- receive retry budget ----

bool CConn::decRecvTries() {
  ZELKOR_ASSERT_LOOP_THREAD();
  if (recvTries == 0) return false;
  ZK_LOG("decrease recv try times %u %u", connId, static_cast<unsigned>(recvTries));
  --recvTries;
  return true;
}

void CConn::resetRecvTries() {
  ZELKOR_ASSERT_LOOP_THREAD();
  if (recvTries == kFullRecvTries) return;
  ZK_LOG("retset try times %u %u", connId, static_cast<unsigned>(recvTries));
  recvTries = kFullRecvTries;
}

void CConn::StampRemote(PacketIO* packet) const {
  packet->packet.addr.sin_port = remoteAddr.sin_port;
  packet->packet.addr.sin_addr = remoteAddr.sin_addr;
}

}  // namespace Zelkor
