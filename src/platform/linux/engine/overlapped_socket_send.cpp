// overlapped_socket_send.cpp - OverlappedSocket's sends and its
// disconnect: WSASend, WSASendTo and DisconnectEx on one socket, the sends
// held for a dequeuing thread, and the send a batch made
// (overlapped_socket.cpp has the rest of the class).
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/linux/api/errors.h"
#include "platform/linux/api/fault_hook.h"
#include "platform/linux/engine/overlapped_socket.h"
#include "platform/linux/engine/overlapped_socket_shared.h"
#include "platform/linux/engine/socket_batch.h"

namespace Zelkor {
namespace Platform {

namespace {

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
    EpollPort::AddHeldSend(port_.get(), op->total);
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
  if (sendsHeld_) EpollPort::AddHeldSend(port_.get(), op->total);  // it leaves with the held ones
  return WSA_IO_PENDING;
}

OverlappedSocket::Outcome OverlappedSocket::TrySend(PendingOp* op) {
  if (stickyErrno_ != 0) return Outcome::Failed(stickyErrno_);
  for (;;) {
    msghdr msg = RemainderOf(op);
    if (!datagram_) Fault::NoteStreamSendCall();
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
  if (SendsToGather()) SendGathered();
  while (!sends_.empty()) {
    PendingOp* op = sends_.front();
    Outcome outcome = op->kind == OpKind::kDisconnect ? TryShutdown() : TrySend(op);
    if (outcome.kind == Outcome::kWait) return;
    sends_.pop_front();
    Finish(op, outcome);
  }
}

// ---- gathered sends ----

namespace {

// Buffers one gathering call writes at most.
constexpr size_t kGatherBuffers = 64;

}  // namespace

// A stream's sends complete in issue order whatever a call takes of them, so
// one call for several gives every send the completion it would have had.
void OverlappedSocket::SendGathered() {
  while (stickyErrno_ == 0 && SendsToGather()) {
    iovec iov[kGatherBuffers];
    size_t count = 0;
    size_t bytes = 0;
    for (PendingOp* op = sends_.front(); op && op->kind == OpKind::kSend; op = op->next) {
      const size_t left = op->iovCount - op->iovFirst;
      if (count + left > kGatherBuffers) break;
      for (size_t i = 0; i < left; ++i) iov[count + i] = op->iov()[op->iovFirst + i];
      count += left;
      bytes += op->total - op->done;
    }
    if (count == 0) return;  // the front send alone has more buffers: one by one
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    Fault::NoteStreamSendCall();
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Outcome outcome = SendFailed(errno);
      if (outcome.kind == Outcome::kWait) return;
      PendingOp* op = sends_.pop_front();
      Finish(op, outcome);
      return;  // the one-by-one path fails or tries the rest
    }
    if (n == 0) return;
    CompleteGathered(static_cast<size_t>(n));
    // Short: the buffer is full, or nearly; its next readiness says when.
    if (static_cast<size_t>(n) < bytes) return;
  }
}

void OverlappedSocket::CompleteGathered(size_t n) {
  while (n > 0) {
    PendingOp* op = sends_.front();
    const size_t take = std::min(n, op->total - op->done);
    op->Advance(take);
    n -= take;
    if (op->done < op->total) return;
    sends_.pop_front();
    Finish(op, Outcome::Done(op->total));
  }
}

// ---- batched send (socket_batch.h) ----

bool OverlappedSocket::SendMayJoinBatch() const {
  if (datagram_ || sends_.empty() || stickyErrno_ != 0) return false;
  const PendingOp* op = sends_.front();
  // Sends behind it go out with it, in one gathering call of its own.
  return op->kind == OpKind::kSend && op->iovCount - op->iovFirst == 1 &&
         op->total - op->done <= kMaxBatchedBytes &&
         !(op->next && op->next->kind == OpKind::kSend);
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

}  // namespace Platform
}  // namespace Zelkor
