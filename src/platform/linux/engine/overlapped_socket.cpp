// overlapped_socket.cpp - overlapped operations on one socket.
//
// An operation is tried at once on the issuing thread when nothing of its
// direction is queued ahead of it, and otherwise waits in its queue until
// epoll reports the socket ready to the dequeuing thread. A send that a
// dequeuing thread issues while it handles a completion may instead wait in
// the queue, for a bounded time, until that thread or the flusher sends what
// it holds (epoll_port.h). The dequeuing thread's first read on a ready
// socket, and the first held send, may be made together with other sockets'
// (socket_batch.h); their results take the same paths as a call made here.
// Errors found at the call are returned from it (no completion); errors
// found later complete the operation failed. Each quirk of Windows that is
// copied is noted where it is handled.
#include "platform/linux/engine/overlapped_socket.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/api/errors.h"
#include "platform/linux/api/fault_hook.h"
#include "platform/linux/engine/socket_batch.h"

namespace Zelkor {
namespace Platform {

// What one attempt at an operation came to.
struct OverlappedSocket::Outcome {
  enum Kind { kWait, kDone, kFailed };

  Kind kind = kWait;
  DWORD bytes = 0;
  int err = 0;                 // kFailed: the errno, unless completionError is set
  DWORD completionError = 0;   // kFailed: the completion's Win32 error, not from the table
  bool viaCompletion = false;  // kFailed: reported by a completion even at the call
  int callError = WSA_IO_PENDING;  // viaCompletion at the call: what the call returns

  static Outcome Wait() { return Outcome{}; }
  static Outcome Done(size_t bytes) { return Outcome{kDone, static_cast<DWORD>(bytes)}; }
  static Outcome Failed(int err) { return Outcome{kFailed, 0, err}; }
  static Outcome FailedLater(DWORD error, size_t bytes) {
    return Outcome{kFailed, static_cast<DWORD>(bytes), 0, error, true};
  }
  // A datagram cut to the buffers: Windows fails the call with WSAEMSGSIZE
  // and queues the completion (ERROR_MORE_DATA) all the same.
  static Outcome Truncated(size_t bytes) {
    return Outcome{kFailed, static_cast<DWORD>(bytes), 0, CompletionErrorOf(EMSGSIZE, true), true,
                   WSAEMSGSIZE};
  }
};

namespace {

size_t IovLimit(uint32_t count) { return std::min<size_t>(count, IOV_MAX); }

// Errors after which a stream connection is unusable: every later call fails
// with the same error, as Windows keeps reporting a reset connection.
bool EndsConnection(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
    case ETIMEDOUT:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

// Errors that Windows reports through the ConnectEx completion, not the call.
bool IsConnectOutcome(int err) { return EndsConnection(err) && err != EPIPE; }

// Windows refuses a peer of ADDR_ANY or port 0 at the call.
int CheckPeerAddress(const sockaddr_in& to) {
  if (to.sin_family != AF_INET) return WSAEAFNOSUPPORT;
  if (to.sin_addr.s_addr == htonl(INADDR_ANY) || to.sin_port == 0) return WSAEADDRNOTAVAIL;
  return 0;
}

// recvmsg, or for one buffer the plain call, which spares the kernel the
// message header: recv for a stream, recvfrom for a datagram, asked with
// MSG_TRUNC for the datagram's whole length so that a cut one still shows
// as MSG_TRUNC in msg_flags.
ssize_t ReceiveMessage(int fd, msghdr* msg, bool datagram) {
  if (msg->msg_iovlen != 1) return recvmsg(fd, msg, 0);
  const iovec& v = msg->msg_iov[0];
  if (!datagram) return recv(fd, v.iov_base, v.iov_len, 0);
  socklen_t nameLen = msg->msg_namelen;
  ssize_t n = recvfrom(fd, v.iov_base, v.iov_len, MSG_TRUNC, static_cast<sockaddr*>(msg->msg_name),
                       &nameLen);
  if (n < 0) return n;
  msg->msg_namelen = nameLen;
  msg->msg_flags = static_cast<size_t>(n) > v.iov_len ? MSG_TRUNC : 0;
  return std::min<ssize_t>(n, static_cast<ssize_t>(v.iov_len));
}

// The message header of what is left to send of `op`.
msghdr RemainderOf(PendingOp* op) {
  msghdr msg = {};
  msg.msg_iov = op->iov() + op->iovFirst;
  msg.msg_iovlen = IovLimit(op->iovCount - op->iovFirst);
  if (op->hasPeer) {
    msg.msg_name = &op->peer;
    msg.msg_namelen = sizeof(op->peer);
  }
  return msg;
}

// sendmsg, or for one buffer sendto (a stream ignores the absent name).
ssize_t SendMessage(int fd, const msghdr& msg) {
  if (msg.msg_iovlen != 1) return sendmsg(fd, &msg, MSG_NOSIGNAL);
  return sendto(fd, msg.msg_iov[0].iov_base, msg.msg_iov[0].iov_len, MSG_NOSIGNAL,
                static_cast<const sockaddr*>(msg.msg_name), msg.msg_namelen);
}

}  // namespace

void OverlappedSocket::Open(int fd, int type, SOCKET handle) {
  ResetState();
  fd_ = fd;
  datagram_ = type == SOCK_DGRAM;
  handle_ = handle;
}

void OverlappedSocket::ResetState() {
  handle_ = INVALID_SOCKET;
  fd_ = -1;
  datagram_ = false;
  state_ = State::kIdle;
  bound_ = false;
  nonBlocking_ = false;
  reportUdpReset_ = true;
  disconnecting_ = false;
  sendShut_ = false;
  sendsHeld_ = false;
  // Registration with a port reports what is already readable, and every
  // arrival after it is reported too: before any report there is nothing to
  // read (a receive needs a port).
  mayRead_ = false;
  shortReadDrains_ = true;
  stickyErrno_ = 0;
  connectErrno_ = 0;
  fdUsers_ = 0;
  closeDeferred_ = false;
  bufferSetting_[0] = bufferSetting_[1] = -1;
  port_.reset();
  key_ = 0;
  connect_ = nullptr;
}

DWORD OverlappedSocket::Associate(std::shared_ptr<EpollPort> port, ULONG_PTR key) {
  if (port_) return ERROR_INVALID_PARAMETER;  // one port per socket, as on Windows
  int err = port->Register(fd_, handle_);
  if (err != 0) return CompletionErrorOf(err);
  port_ = std::move(port);
  key_ = key;
  return 0;
}

PendingOp* OverlappedSocket::NewOp(OpKind kind, LPOVERLAPPED overlapped) {
  PendingOp* op = pool_.Get();
  if (!op) return nullptr;
  op->kind = kind;
  op->overlapped = overlapped;
  op->seq = nextSeq_++;
  return op;
}

// ---- receive ----

int OverlappedSocket::StartRecv(const WSABUF* buffers, DWORD count, sockaddr* from, int* fromLen,
                                LPOVERLAPPED overlapped, DWORD* bytes) {
  if (!port_) return WSAEINVAL;  // completions are delivered only through a port
  if (datagram_ && !bound_) return WSAEINVAL;
  if (!datagram_ && state_ != State::kConnected) return WSAENOTCONN;
  if (from && (!fromLen || *fromLen < static_cast<int>(sizeof(sockaddr_in)))) return WSAEFAULT;
  PendingOp* op = NewOp(OpKind::kRecv, overlapped);
  if (!op) return WSAENOBUFS;
  if (!op->SetBuffers(buffers, count)) {
    pool_.Put(op);
    return WSAENOBUFS;
  }
  op->from = from;
  op->fromLen = fromLen;
  if (recvs_.empty()) {
    Outcome outcome = TryRecv(op);
    if (outcome.kind == Outcome::kDone) {
      if (bytes) *bytes = outcome.bytes;  // before the completion can be dequeued
      Complete(op, 0, outcome.bytes);
      return 0;
    }
    if (outcome.kind == Outcome::kFailed) {
      if (outcome.viaCompletion) {
        Finish(op, outcome);
        return outcome.callError;
      }
      pool_.Put(op);
      return WsaErrorOf(outcome.err, datagram_);
    }
  }
  recvs_.push_back(op);
  return WSA_IO_PENDING;
}

// Edge-triggered readiness reports every arrival after a read found the
// queue empty, so until the next report a read would only fail with EAGAIN:
// the receive waits without the system call. A stream read that returns less
// than it asked for has emptied the queue too (a short datagram has not),
// unless the peer's FIN, an error or urgent data is in the stream: a read
// stops short before those, and they bring no further report. Once a report
// has shown one of them, short reads no longer count as empty; one that
// arrives after the report brings a report of its own.
OverlappedSocket::Outcome OverlappedSocket::TryRecv(PendingOp* op) {
  uint32_t faultError = 0;
  if (Fault::TakeRecvCompletion(key_, &faultError)) return Outcome::FailedLater(faultError, 0);
  if (stickyErrno_ != 0) return Outcome::Failed(stickyErrno_);
  if (!mayRead_) return Outcome::Wait();
  if (!datagram_ && op->total == 0) {
    // A zero-byte receive completes once data (or the peer's FIN) is there.
    char probe;
    ssize_t n;
    do {
      n = recv(fd_, &probe, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return Outcome::Done(0);
    if (errno == EAGAIN) {
      Fault::NoteEmptyRead();
      mayRead_ = false;
      return Outcome::Wait();
    }
    int err = errno;
    if (EndsConnection(err)) stickyErrno_ = err;
    return Outcome::Failed(err);
  }
  sockaddr_in sender = {};
  msghdr msg = {};
  msg.msg_iov = op->iov();
  msg.msg_iovlen = IovLimit(op->iovCount);
  if (datagram_) {
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof(sender);
  }
  for (;;) {
    ssize_t n = ReceiveMessage(fd_, &msg, datagram_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailed(errno);
    }
    if (!datagram_) return StreamReadDone(op, static_cast<size_t>(n));
    if (op->from) {
      memcpy(op->from, &sender,
             std::min<size_t>(static_cast<size_t>(*op->fromLen), msg.msg_namelen));
      *op->fromLen = static_cast<int>(msg.msg_namelen);
    }
    // A datagram larger than the buffers: Windows fills them and fails the
    // receive with ERROR_MORE_DATA. Reported through the completion even
    // when it happens at the call (which then also fails with WSAEMSGSIZE),
    // so that there is always exactly one completion for it.
    if (msg.msg_flags & MSG_TRUNC) return Outcome::Truncated(static_cast<size_t>(n));
    return Outcome::Done(static_cast<size_t>(n));
  }
}

OverlappedSocket::Outcome OverlappedSocket::StreamReadDone(PendingOp* op, size_t n) {
  // (Only when every buffer was offered to the call.)
  if (shortReadDrains_ && n > 0 && n < op->total && op->iovCount <= IOV_MAX) mayRead_ = false;
  return Outcome::Done(n);  // 0: the peer's orderly close
}

OverlappedSocket::Outcome OverlappedSocket::ReadFailed(int err) {
  if (err == EINTR) return Outcome::Wait();
  if (err == EAGAIN) {
    Fault::NoteEmptyRead();
    mayRead_ = false;
    return Outcome::Wait();
  }
  if (!datagram_ && EndsConnection(err)) stickyErrno_ = err;
  return Outcome::Failed(err);
}

void OverlappedSocket::DrainRecvs() {
  while (!recvs_.empty()) {
    PendingOp* op = recvs_.front();
    Outcome outcome = TryRecv(op);
    if (outcome.kind == Outcome::kWait) return;
    recvs_.pop_front();
    Finish(op, outcome);
  }
}

// ---- send ----

int OverlappedSocket::StartSend(const WSABUF* buffers, DWORD count, const sockaddr_in* to,
                                LPOVERLAPPED overlapped, DWORD* bytes) {
  if (!port_) return WSAEINVAL;
  if (datagram_) {
    if (!to && state_ != State::kConnected) return WSAENOTCONN;
    if (to) {
      int refused = CheckPeerAddress(*to);
      if (refused != 0) return refused;
    }
  } else {
    if (state_ != State::kConnected) return WSAENOTCONN;
    if (disconnecting_ || sendShut_) return WSAESHUTDOWN;
    if (stickyErrno_ != 0) return WsaErrorOf(stickyErrno_);
  }
  PendingOp* op = NewOp(OpKind::kSend, overlapped);
  if (!op) return WSAENOBUFS;
  if (!op->SetBuffers(buffers, count)) {
    pool_.Put(op);
    return WSAENOBUFS;
  }
  if (datagram_ && to) {  // a stream socket ignores the destination, as on Windows
    op->peer = *to;
    op->hasPeer = true;
  }
  if (sends_.empty() && EpollPort::HoldsSendsFor(port_.get()) &&
      (sendsHeld_ || EpollPort::NoteHeldSends(handle_))) {
    sendsHeld_ = true;
    sends_.push_back(op);
    return WSA_IO_PENDING;
  }
  if (sends_.empty()) {
    Outcome outcome = TrySend(op);
    if (outcome.kind == Outcome::kDone) {
      if (bytes) *bytes = outcome.bytes;
      Complete(op, 0, outcome.bytes);
      return 0;
    }
    if (outcome.kind == Outcome::kFailed) {
      pool_.Put(op);
      return WsaErrorOf(outcome.err, datagram_);
    }
  }
  sends_.push_back(op);  // with whatever part already went out
  return WSA_IO_PENDING;
}

OverlappedSocket::Outcome OverlappedSocket::TrySend(PendingOp* op) {
  if (stickyErrno_ != 0) return Outcome::Failed(stickyErrno_);
  for (;;) {
    msghdr msg = RemainderOf(op);
    // Windows has no SIGPIPE: a send on a reset connection fails with an error.
    ssize_t n = SendMessage(fd_, msg);
    if (n >= 0) {
      if (datagram_) {
        bound_ = true;  // a first send binds a datagram socket implicitly
        return Outcome::Done(op->total);
      }
      op->Advance(static_cast<size_t>(n));
      if (op->done >= op->total) return Outcome::Done(op->total);
      if (n == 0) return Outcome::Wait();
      continue;  // a part went out: the next try says whether the buffer is full
    }
    if (errno == EINTR) continue;
    return SendFailed(errno);
  }
}

OverlappedSocket::Outcome OverlappedSocket::SendFailed(int err) {
  if (err == EINTR || err == EAGAIN) return Outcome::Wait();
  if (!datagram_ && EndsConnection(err)) stickyErrno_ = err;
  return Outcome::Failed(err);
}

// ---- disconnect ----

int OverlappedSocket::StartDisconnect(LPOVERLAPPED overlapped) {
  if (!port_) return WSAEINVAL;
  if (datagram_ || state_ != State::kConnected) return WSAENOTCONN;
  if (stickyErrno_ != 0) return WsaErrorOf(stickyErrno_);
  PendingOp* op = NewOp(OpKind::kDisconnect, overlapped);
  if (!op) return WSAENOBUFS;
  op->SetBuffers(nullptr, 0);
  if (sends_.empty()) {
    Outcome outcome = TryShutdown();
    if (outcome.kind == Outcome::kDone) {
      disconnecting_ = true;
      Complete(op, 0, 0);
      return 0;
    }
    pool_.Put(op);
    return WsaErrorOf(outcome.err);
  }
  disconnecting_ = true;
  sends_.push_back(op);  // the FIN follows the sends queued before it
  return WSA_IO_PENDING;
}

// Receives stay pending: they complete when the peer closes or the socket does.
OverlappedSocket::Outcome OverlappedSocket::TryShutdown() {
  if (stickyErrno_ != 0) return Outcome::Failed(stickyErrno_);
  if (shutdown(fd_, SHUT_WR) != 0) return Outcome::Failed(errno);
  sendShut_ = true;
  return Outcome::Done(0);
}

int OverlappedSocket::SendDatagrams() {
  constexpr int kBatch = 64;
  mmsghdr batch[kBatch];
  unsigned count = 0;
  for (PendingOp* op = sends_.front(); op && count < kBatch; op = op->next, ++count)
    batch[count] = mmsghdr{RemainderOf(op), 0};
  int sent;
  do {
    sent = sendmmsg(fd_, batch, count, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

void OverlappedSocket::SendHeld(SocketBatch* batch, SocketLock* lock) {
  sendsHeld_ = false;
  if (batch && SendMayJoinBatch()) {
    batch->AddSend(this, *lock, sends_.front());
    return;
  }
  DrainSends();
}

// Several datagrams go out in one call. When one fails, the calls stop
// before it, and the one-by-one path below meets the failure and reports it.
void OverlappedSocket::DrainSends() {
  while (datagram_ && !sends_.empty() && sends_.front()->next) {
    int sent = SendDatagrams();
    if (sent <= 0) break;
    bound_ = true;  // a first send binds a datagram socket implicitly
    for (int i = 0; i < sent; ++i) {
      PendingOp* op = sends_.pop_front();
      Complete(op, 0, static_cast<DWORD>(op->total));
    }
  }
  while (!sends_.empty()) {
    PendingOp* op = sends_.front();
    Outcome outcome = op->kind == OpKind::kDisconnect ? TryShutdown() : TrySend(op);
    if (outcome.kind == Outcome::kWait) return;
    sends_.pop_front();
    Finish(op, outcome);
  }
}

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

// ---- readiness and completion ----

void OverlappedSocket::OnReady(uint32_t events, SocketBatch* batch, SocketLock* lock) {
  if (state_ == State::kConnecting) {
    CheckConnect(events);
    if (state_ == State::kConnecting) return;
    // Connected with no error pending: a hang-up in this report was taken
    // from the socket before its connect began (a reset since would have
    // left its error), so it says nothing about the stream. Whatever arrives
    // now brings a report of its own.
    if (state_ == State::kConnected) events &= ~static_cast<uint32_t>(EPOLLHUP);
  }
  // A stream that has not connected has nothing to read and no receive; the
  // hang-up it reports before its connect means nothing.
  const bool readable = datagram_ || state_ == State::kConnected;
  if (readable && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)))
    shortReadDrains_ = false;
  const bool writable = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  if (readable && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI))) {
    mayRead_ = true;
    // A batched read completes after the sends below would: it joins only
    // when none is waiting, so that the completions keep their order.
    if (batch && (!writable || sends_.empty()) && RecvMayJoinBatch()) {
      batch->AddRecv(this, *lock, recvs_.front());
      return;
    }
    DrainRecvs();
  }
  if (writable) DrainSends();
}

// ---- batched calls (socket_batch.h) ----

namespace {

// Results are ints: larger buffers are read and written one call at a time.
constexpr size_t kMaxBatchedBytes = size_t{1} << 30;

}  // namespace

bool OverlappedSocket::RecvMayJoinBatch() const {
  if (datagram_ || recvs_.empty() || stickyErrno_ != 0 || !mayRead_ ||
      Fault::RecvCompletionsArmed())
    return false;
  const PendingOp* op = recvs_.front();
  return op->iovCount == 1 && op->total > 0 && op->total <= kMaxBatchedBytes;
}

bool OverlappedSocket::SendMayJoinBatch() const {
  if (datagram_ || sends_.empty() || stickyErrno_ != 0) return false;
  const PendingOp* op = sends_.front();
  return op->kind == OpKind::kSend && op->iovCount - op->iovFirst == 1 &&
         op->total - op->done <= kMaxBatchedBytes;
}

void OverlappedSocket::FinishBatchedRecv(PendingOp* op, int result) {
  Outcome outcome =
      result >= 0 ? StreamReadDone(op, static_cast<size_t>(result)) : ReadFailed(-result);
  if (outcome.kind != Outcome::kWait) {
    recvs_.pop_front();
    Finish(op, outcome);
  }
  DrainRecvs();  // the receives behind it, or this one again after EINTR
}

void OverlappedSocket::FinishBatchedSend(PendingOp* op, int result) {
  // Nothing taken, or a full buffer: the socket's next readiness sends it.
  if (result == 0 || result == -EAGAIN) return;
  Outcome outcome = Outcome::Wait();
  if (result > 0) {
    op->Advance(static_cast<size_t>(result));
    if (op->done >= op->total) outcome = Outcome::Done(op->total);
  } else {
    outcome = SendFailed(-result);
  }
  if (outcome.kind != Outcome::kWait) {
    sends_.pop_front();
    Finish(op, outcome);
  }
  DrainSends();  // what is left of it (or all of it again after EINTR), and what follows
}

bool OverlappedSocket::Finish(PendingOp* op, const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::kWait:
      return false;
    case Outcome::kDone:
      Complete(op, 0, outcome.bytes);
      return true;
    case Outcome::kFailed:
      Complete(op,
               outcome.completionError != 0 ? outcome.completionError
                                            : CompletionErrorOf(outcome.err, datagram_),
               outcome.bytes);
      return true;
  }
  return false;
}

void OverlappedSocket::Complete(PendingOp* op, DWORD error, DWORD bytes) {
  LPOVERLAPPED overlapped = op->overlapped;
  overlapped->Internal = error;
  overlapped->InternalHigh = bytes;
  pool_.Put(op);
  // A closed port drops the completion, as Windows does.
  if (port_) port_->Push(Completion{overlapped, key_, bytes, error});
}

OverlappedSocket::Closed OverlappedSocket::Close() {
  // Sends held for a dequeuing thread were accepted as if made at once: they
  // still go out (as far as the socket takes them now) before the abort.
  if (sendsHeld_) SendHeld();
  handle_ = INVALID_SOCKET;
  if (connect_) {
    PendingOp* op = connect_;
    connect_ = nullptr;
    Complete(op, ERROR_OPERATION_ABORTED, 0);
  }
  // Both queues are in issue order: merge them by sequence number.
  while (!recvs_.empty() || !sends_.empty()) {
    bool takeRecv =
        sends_.empty() || (!recvs_.empty() && recvs_.front()->seq < sends_.front()->seq);
    PendingOp* op = takeRecv ? recvs_.pop_front() : sends_.pop_front();
    Complete(op, ERROR_OPERATION_ABORTED,
             static_cast<DWORD>(op->kind == OpKind::kSend ? op->done : 0));
  }
  Closed closed;
  closed.port = std::move(port_);
  if (fdUsers_ == 0) {
    close(fd_);
    fd_ = -1;
    closed.freeSlot = true;
  } else {
    closeDeferred_ = true;
    shutdown(fd_, SHUT_RDWR);  // ends the blocked connect
  }
  return closed;
}

bool OverlappedSocket::FinishDeferredClose() {
  if (!closeDeferred_ || fdUsers_ != 0) return false;
  close(fd_);
  fd_ = -1;
  closeDeferred_ = false;
  return true;
}

}  // namespace Platform
}  // namespace Zelkor
