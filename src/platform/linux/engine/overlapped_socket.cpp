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
//
// This file holds the socket's association, readiness, completion and close;
// its receives, sends and connect have a file each (overlapped_socket.h), and
// overlapped_socket_shared.h holds what they share.
#include "platform/linux/engine/overlapped_socket.h"

#include <sys/epoll.h>
#include <unistd.h>

#include "platform/linux/api/errors.h"
#include "platform/linux/engine/overlapped_socket_shared.h"
#include "platform/linux/engine/socket_batch.h"

namespace Zelkor {
namespace Platform {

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

void OverlappedSocket::Complete(PendingOp* op, DWORD error, DWORD bytes, EpollPort::Place place) {
  LPOVERLAPPED overlapped = op->overlapped;
  overlapped->Internal = error;
  overlapped->InternalHigh = bytes;
  pool_.Put(op);
  // A closed port drops the completion, as Windows does.
  if (port_) port_->Push(Completion{overlapped, key_, bytes, error}, place);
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
