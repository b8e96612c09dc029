// socket_batch.cpp - one pass's socket calls, in a ring or one by one.
#include "platform/linux/engine/socket_batch.h"

#include <errno.h>
#include <sys/socket.h>

#include "platform/linux/api/fault_hook.h"
#include "platform/linux/engine/socket_table.h"

namespace Zelkor {
namespace Platform {
namespace {

iovec& FirstLeft(PendingOp* op) { return op->iov()[op->iovFirst]; }

}  // namespace

OverlappedSocket* SocketBatch::Lock(SOCKET s, SocketLock* lock) {
  if (count_ == 0) return LockSocket(s, lock);
  bool busy = false;
  OverlappedSocket* socket = TryLockSocket(s, lock, &busy);
  if (!busy) return socket;
  Run();
  return LockSocket(s, lock);
}

void SocketBatch::AddRecv(OverlappedSocket* socket, SocketLock& lock, PendingOp* op) {
  Add(socket, lock, op, false);
}

void SocketBatch::AddSend(OverlappedSocket* socket, SocketLock& lock, PendingOp* op) {
  Add(socket, lock, op, true);
}

void SocketBatch::Add(OverlappedSocket* socket, SocketLock& lock, PendingOp* op, bool send) {
  if (count_ == IoRing::kEntries) Run();
  lock.release();  // held on until Run
  entries_[count_++] = Entry{socket, op, send};
}

void SocketBatch::Run() {
  if (count_ == 0) return;
  // One call alone costs less made directly than through the ring, which
  // is made only when first needed.
  IoRing* ring = count_ > 1 ? IoRing::ForThread() : nullptr;
  if (ring) {
    MakeCallsInRing(ring);
  } else {
    MakeCallsOneByOne();
  }
  for (unsigned i = 0; i < count_; ++i) {
    Entry& entry = entries_[i];
    if (entry.send) {
      entry.socket->FinishBatchedSend(entry.op, results_[i]);
    } else {
      entry.socket->FinishBatchedRecv(entry.op, results_[i]);
    }
    entry.socket->mutex.unlock();
  }
  count_ = 0;
}

void SocketBatch::MakeCallsOneByOne() {
  for (unsigned i = 0; i < count_; ++i) {
    Entry& entry = entries_[i];
    const iovec& left = FirstLeft(entry.op);
    const int fd = entry.socket->fd();
    if (entry.send) Fault::NoteStreamSendCall();
    ssize_t n = entry.send ? send(fd, left.iov_base, left.iov_len, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : recv(fd, left.iov_base, left.iov_len, MSG_DONTWAIT);
    results_[i] = n >= 0 ? static_cast<int>(n) : -errno;
  }
}

void SocketBatch::MakeCallsInRing(IoRing* ring) {
  for (unsigned i = 0; i < count_; ++i) {
    Entry& entry = entries_[i];
    const iovec& left = FirstLeft(entry.op);
    if (entry.send) {
      Fault::NoteStreamSendCall();
      ring->AddSend(entry.socket->fd(), left.iov_base, left.iov_len, i);
    } else {
      ring->AddRecv(entry.socket->fd(), left.iov_base, left.iov_len, i);
    }
  }
  ring->Run(results_);
}

}  // namespace Platform
}  // namespace Zelkor
