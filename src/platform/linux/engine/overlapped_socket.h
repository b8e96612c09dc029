// overlapped_socket.h - internal. One socket of this layer: its descriptor,
// its association with a completion port, and its queued overlapped
// operations, in issue order per direction.
//
// Every member is guarded by `mutex` (callers hold it: socket_table.h hands
// the socket out locked), except where stated. While it holds that mutex a
// socket may take its port's queue lock to queue a completion, or the lock
// of a held-socket list to note itself (held_sends.h); nothing ever takes
// them the other way round, and nothing here calls library code. A socket's
// lock may be held by a batch (socket_batch.h) until its call is made.
//
// Start* calls return 0 when the operation finished at once (its completion
// is already queued, and may already be dequeued by another thread), or
// WSA_IO_PENDING when it is queued here, or a WSA error when it was refused
// (then no completion is ever queued). A queued operation is tried again on
// the dequeuing thread when the socket becomes ready (OnReady).
//
// The class's code spans several files, one a direction: overlapped_socket.cpp
// (association, readiness, completion, close), overlapped_socket_recv.cpp,
// overlapped_socket_send.cpp (sends and the disconnect) and
// overlapped_socket_connect.cpp.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_OVERLAPPED_SOCKET_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_OVERLAPPED_SOCKET_H

#include <netinet/in.h>

#include <memory>
#include <mutex>

#include "platform/linux/api/winapi.h"
#include "platform/linux/engine/epoll_port.h"
#include "platform/linux/engine/lock.h"
#include "platform/linux/engine/pending_op.h"

namespace Zelkor {
namespace Platform {

class SocketBatch;

// A socket's lock, held: what LockSocket hands out.
using SocketLock = std::unique_lock<Lock>;

class OverlappedSocket {
 public:
  // What a close leaves for the caller to finish outside the lock.
  struct Closed {
    std::shared_ptr<EpollPort> port;  // drop after unlocking
    bool freeSlot = false;                 // the slot may go back to the table
  };

  Lock mutex;  // guards everything below

  OverlappedSocket() = default;
  OverlappedSocket(const OverlappedSocket&) = delete;
  OverlappedSocket& operator=(const OverlappedSocket&) = delete;

  // Takes ownership of `fd` (non-blocking) as the socket named `handle`.
  void Open(int fd, int type, SOCKET handle);
  // The handle this slot answers to now; INVALID_SOCKET when closed.
  SOCKET handle() const { return handle_; }
  bool datagram() const { return datagram_; }
  int fd() const { return fd_; }

  // Associates with `port` under `key`. 0 or a Win32 error.
  DWORD Associate(std::shared_ptr<EpollPort> port, ULONG_PTR key);
  bool bound() const { return bound_; }
  void SetBound() { bound_ = true; }
  void SetNonBlocking(bool on) { nonBlocking_ = on; }
  void SetReportUdpReset(bool on) { reportUdpReset_ = on; }
  // Value set through setsockopt for SO_RCVBUF (0) or SO_SNDBUF (1); -1 if none.
  int& bufferSetting(int which) { return bufferSetting_[which]; }

  int StartRecv(const WSABUF* buffers, DWORD count, sockaddr* from, int* fromLen,
                LPOVERLAPPED overlapped, DWORD* bytes);
  // `to` null: the connected peer (stream sockets).
  int StartSend(const WSABUF* buffers, DWORD count, const sockaddr_in* to, LPOVERLAPPED overlapped,
                DWORD* bytes);
  // `data` (may be null) is sent once connected; the completion counts it.
  int StartConnect(const sockaddr_in& to, const void* data, DWORD dataLen, LPOVERLAPPED overlapped);
  int StartDisconnect(LPOVERLAPPED overlapped);
  // The blocking-style connect: in blocking mode, waits for the outcome with
  // `lock` (which holds `mutex`) released. 0 or a WSA error.
  int ConnectNow(const sockaddr_in& to, SocketLock& lock);

  // The descriptor reported `events` (epoll flags). A read it then makes
  // may join `batch` (with `lock`, which holds `mutex`). Dequeuing thread.
  void OnReady(uint32_t events, SocketBatch* batch, SocketLock* lock);
  // Sends what it holds for a dequeuing thread (EpollPort::HoldsSendsFor),
  // on that thread or the flusher; the first write may join `batch` (with
  // `lock`), when there is one.
  void SendHeld(SocketBatch* batch = nullptr, SocketLock* lock = nullptr);
  // The read or write of `op` that joined a batch returned `result` (bytes,
  // or -errno); `op` is still first in its queue.
  void FinishBatchedRecv(PendingOp* op, int result);
  void FinishBatchedSend(PendingOp* op, int result);

  // Closes: every pending operation completes with ERROR_OPERATION_ABORTED,
  // in issue order; the handle stops naming this slot at once.
  Closed Close();
  // After ConnectNow: true when a close came meanwhile and this call closed
  // the descriptor, so that the slot may go back to the table.
  bool FinishDeferredClose();

 private:
  enum class State { kIdle, kConnecting, kConnected };

  struct Outcome;

  Outcome TryRecv(PendingOp* op);
  // What a stream read of `op` that returned `n` bytes comes to.
  Outcome StreamReadDone(PendingOp* op, size_t n);
  // What a read that failed with `err` comes to (EINTR: try again).
  Outcome ReadFailed(int err);
  // Whether the first receive may be read by a batch, and the first send
  // written by one: plain stream calls on one buffer, nothing to report
  // first (an armed receive fault is reported by the one-by-one read).
  bool RecvMayJoinBatch() const;
  bool SendMayJoinBatch() const;
  Outcome TrySend(PendingOp* op);
  // Stream: whether the front of the queue is two sends or more, which one
  // call writes together (SendGathered).
  bool SendsToGather() const {
    const PendingOp* op = sends_.front();
    return !datagram_ && op && op->kind == OpKind::kSend && op->next &&
           op->next->kind == OpKind::kSend;
  }
  // Writes what is left of the sends at the front in one call, as far as the
  // socket takes it, and completes each one that went out whole, in order.
  // Stops at a full buffer, at a disconnect or a single send left (for the
  // one-by-one path), and at a failure, which fails the front send.
  void SendGathered();
  // Counts `n` bytes written by a gathering call against the sends at the
  // front, completing those that went out whole.
  void CompleteGathered(size_t n);
  // What a send that failed with `err` comes to (EINTR, EAGAIN: wait or try again).
  Outcome SendFailed(int err);
  // Datagrams: sends the queued datagrams from the front in one sendmmsg.
  // How many went out, or -1 with errno (about the first).
  int SendDatagrams();
  Outcome TryShutdown();
  // Completes `op` with `outcome`, or reports whether it must wait.
  bool Finish(PendingOp* op, const Outcome& outcome);
  // Writes the result into the OVERLAPPED, queues the completion, recycles `op`.
  void Complete(PendingOp* op, DWORD error, DWORD bytes,
                EpollPort::Place place = EpollPort::Place::kBack);
  // `events`: the readiness report that prompted the check, 0 for none.
  void CheckConnect(uint32_t events);
  void Connected();
  void DrainRecvs();
  void DrainSends();
  PendingOp* NewOp(OpKind kind, LPOVERLAPPED overlapped);
  void ResetState();

  SOCKET handle_ = INVALID_SOCKET;
  int fd_ = -1;
  bool datagram_ = false;
  State state_ = State::kIdle;
  bool bound_ = false;
  bool nonBlocking_ = false;    // FIONBIO: only the blocking-style connect looks at it
  bool reportUdpReset_ = true;  // SIO_UDP_CONNRESET (Windows default TRUE)
  bool disconnecting_ = false;  // DisconnectEx issued: no more sends
  bool sendShut_ = false;       // the FIN went out
  bool sendsHeld_ = false;      // a dequeuing thread noted this socket to send what it holds
  bool mayRead_ = false;        // no read found the receive queue empty since the last readiness
  bool shortReadDrains_ = true; // stream: a short read empties the queue (no FIN, error or urgent data seen)
  int stickyErrno_ = 0;         // a reset or similar: every later call fails with it
  int connectErrno_ = 0;        // why the last connect failed
  int fdUsers_ = 0;             // threads using fd_ without the lock (blocking connect)
  bool closeDeferred_ = false;  // closed while fdUsers_ > 0: the last user closes fd_
  int bufferSetting_[2] = {-1, -1};
  std::shared_ptr<EpollPort> port_;
  ULONG_PTR key_ = 0;
  uint64_t nextSeq_ = 0;
  PendingOp* connect_ = nullptr;  // the pending ConnectEx
  OpQueue recvs_;
  OpQueue sends_;  // sends and the disconnect, in issue order
  OpPool pool_;
};

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_OVERLAPPED_SOCKET_H
