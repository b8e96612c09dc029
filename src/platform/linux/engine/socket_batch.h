// socket_batch.h - internal. The reads and writes of one pass over sockets
// (a port's ready sockets, or those a thread holds sends on), made together
// in one kernel entry when the thread has a ring (io_ring.h), one by one
// otherwise.
//
// A socket that joins keeps its lock held by the batch until Run, so its
// operation and buffers stay as they were while the call is made. While the
// batch holds locks, it takes further ones only if they are free: a busy
// socket makes the batch run (and let go) first, so two threads that batch
// never wait for each other. One thread only: the one that made it.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_SOCKET_BATCH_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_SOCKET_BATCH_H

#include "platform/linux/engine/io_ring.h"
#include "platform/linux/engine/overlapped_socket.h"

namespace Zelkor {
namespace Platform {

class SocketBatch {
 public:
  SocketBatch() = default;
  ~SocketBatch() { Run(); }
  SocketBatch(const SocketBatch&) = delete;
  SocketBatch& operator=(const SocketBatch&) = delete;

  // The open socket named `s`, with `*lock` holding its mutex; null if none.
  OverlappedSocket* Lock(SOCKET s, SocketLock* lock);
  // `socket` reads into `op`'s one buffer when the batch runs; the batch
  // takes over `lock` until then.
  void AddRecv(OverlappedSocket* socket, SocketLock& lock, PendingOp* op);
  // `socket` writes what is left of `op`, all in one buffer.
  void AddSend(OverlappedSocket* socket, SocketLock& lock, PendingOp* op);
  // Makes the calls, hands each socket its result, and unlocks them.
  void Run();

 private:
  // Plain data, so that a batch costs nothing to make: the socket's mutex
  // is held from Add until Run unlocks it.
  struct Entry {
    OverlappedSocket* socket;
    PendingOp* op;
    bool send;
  };

  void Add(OverlappedSocket* socket, SocketLock& lock, PendingOp* op, bool send);
  // results_[i]: what entry i's call returned, or -errno.
  void MakeCallsOneByOne();
  void MakeCallsInRing(IoRing* ring);

  unsigned count_ = 0;
  Entry entries_[IoRing::kEntries];
  int results_[IoRing::kEntries];
};

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_SOCKET_BATCH_H
