// overlapped_socket_recv.cpp - OverlappedSocket's receives: WSARecv and
// WSARecvFrom on one socket, tried at once or when epoll reports it
// readable, and the receive a batch made (overlapped_socket.cpp has the
// rest of the class).
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/linux/api/errors.h"
#include "platform/linux/api/fault_hook.h"
#include "platform/linux/engine/overlapped_socket.h"
#include "platform/linux/engine/overlapped_socket_shared.h"

namespace Zelkor {
namespace Platform {

namespace {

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

}  // namespace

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
      // A datagram read at once may be handled next (epoll_port.h).
      Complete(op, 0, outcome.bytes,
               datagram_ ? EpollPort::Place::kAheadWhileHandling : EpollPort::Place::kBack);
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

// ---- batched receive (socket_batch.h) ----

bool OverlappedSocket::RecvMayJoinBatch() const {
  if (datagram_ || recvs_.empty() || stickyErrno_ != 0 || !mayRead_ ||
      Fault::RecvCompletionsArmed())
    return false;
  const PendingOp* op = recvs_.front();
  return op->iovCount == 1 && op->total > 0 && op->total <= kMaxBatchedBytes;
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

}  // namespace Platform
}  // namespace Zelkor
