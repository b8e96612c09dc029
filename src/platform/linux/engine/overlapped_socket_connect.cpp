// overlapped_socket_connect.cpp - OverlappedSocket's connect: ConnectEx
// and the blocking-style connect on one socket, and how the outcome of a
// connect under way is read when epoll reports it (overlapped_socket.cpp has
// the rest of the class).
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/linux/api/errors.h"
#include "platform/linux/api/fault_hook.h"
#include "platform/linux/engine/overlapped_socket.h"
#include "platform/linux/engine/overlapped_socket_shared.h"

namespace Zelkor {
namespace Platform {

namespace {

// Errors that Windows reports through the ConnectEx completion, not the call.
bool IsConnectOutcome(int err) { return EndsConnection(err) && err != EPIPE; }

}  // namespace

// ---- connect ----

int OverlappedSocket::StartConnect(const sockaddr_in& to, const void* data, DWORD dataLen,
                                   LPOVERLAPPED overlapped) {
  if (datagram_ || !port_) return WSAEINVAL;
  if (!bound_) return WSAEINVAL;  // ConnectEx needs a bound socket
  if (state_ == State::kConnecting) return WSAEALREADY;
  if (state_ == State::kConnected) return WSAEISCONN;
  int refused = CheckPeerAddress(to);
  if (refused != 0) return refused;
  PendingOp* op = NewOp(OpKind::kConnect, overlapped);
  if (!op) return WSAENOBUFS;
  WSABUF first = {dataLen, static_cast<CHAR*>(const_cast<void*>(data))};
  op->SetBuffers(&first, data && dataLen > 0 ? 1 : 0);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) {
    bool finished = op->total == 0;
    connect_ = op;
    Connected();
    return finished ? 0 : WSA_IO_PENDING;
  }
  int err = errno;
  if (err == EINPROGRESS || err == EINTR) {
    state_ = State::kConnecting;
    connect_ = op;
    return WSA_IO_PENDING;
  }
  if (IsConnectOutcome(err)) {
    // A refusal found at once still arrives as the completion, as on Windows.
    Complete(op, CompletionErrorOf(err), 0);
    return WSA_IO_PENDING;
  }
  pool_.Put(op);
  return WsaErrorOf(err);
}

// Called while connecting: settles the outcome if it is known.
void OverlappedSocket::CheckConnect(uint32_t events) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) {
    // A report from before the connect began (taken while the socket was
    // still closed) carries a hang-up; one that shows the socket writable
    // without it comes from the established connection. Without a report,
    // ask whether there is a peer.
    if (!(events & EPOLLOUT) || (events & EPOLLHUP)) {
      sockaddr_in peer;
      socklen_t peerLen = sizeof(peer);
      if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return;
    }
    Connected();
    return;
  }
  state_ = State::kIdle;
  connectErrno_ = err;
  PendingOp* op = connect_;
  connect_ = nullptr;
  if (op) Complete(op, CompletionErrorOf(err), 0);
}

void OverlappedSocket::Connected() {
  state_ = State::kConnected;
  bound_ = true;
  PendingOp* op = connect_;
  connect_ = nullptr;
  if (!op) return;
  if (op->total == 0) {
    Complete(op, 0, 0);
    return;
  }
  op->kind = OpKind::kSend;  // ConnectEx's data: completes once it is all out
  sends_.push_front(op);
  DrainSends();
}

int OverlappedSocket::ConnectNow(const sockaddr_in& to, SocketLock& lock) {
  if (state_ == State::kConnecting) return WSAEALREADY;
  if (state_ == State::kConnected && !datagram_) return WSAEISCONN;
  int refused = CheckPeerAddress(to);
  if (refused != 0) return refused;
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) {
    state_ = State::kConnected;
    bound_ = true;
    return 0;
  }
  int err = errno;
  if (err != EINPROGRESS && err != EINTR) return WsaErrorOf(err, datagram_);
  state_ = State::kConnecting;
  if (nonBlocking_) return WSAEWOULDBLOCK;
  // Blocking mode: wait for the outcome without the lock. The dequeuing
  // thread may settle it meanwhile (CheckConnect); a close wakes the wait.
  ++fdUsers_;
  const int fd = fd_;
  int result = 0;
  while (state_ == State::kConnecting && !closeDeferred_) {
    lock.unlock();
    pollfd waitFor = {fd, POLLOUT, 0};
    poll(&waitFor, 1, 200);
    lock.lock();
    if (state_ == State::kConnecting && !closeDeferred_) CheckConnect(0);
  }
  if (closeDeferred_) {
    result = WSAEINTR;  // a blocking call cut short by closesocket
  } else if (state_ == State::kIdle) {
    result = WsaErrorOf(connectErrno_);
  }
  --fdUsers_;
  return result;
}

}  // namespace Platform
}  // namespace Zelkor
