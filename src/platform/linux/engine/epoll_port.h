// epoll_port.h - internal. A completion port: an epoll set, an eventfd
// to wake its waiter, and the queue of finished operations.
//
// The thread that dequeues also drives the I/O: when the queue is empty it
// waits in epoll_wait, performs the socket I/O of the sockets that became
// ready (which queues their completions), and looks again. Posting wakes the
// waiter only when it sleeps in epoll_wait. Any thread, unless stated.
//
// Sends that a dequeuing thread issues while it handles a completion (after
// one dequeue from a port, before its next) and while more completions are
// queued behind it are held in their sockets' queues and go out together:
// before the thread next waits in epoll_wait (its completions are handled),
// before it polls after its budget of completions, before it hands out a
// completion posted by hand, before it dequeues from another port, when the
// socket is closed, and when the thread ends. A peer that answers then gets
// the messages of all the completions at hand in one burst, rather than one
// at a time with its reader falling asleep in between (each send would then
// pay for waking it); the datagrams one socket holds leave in one sendmmsg.
// Holding is bounded (held_sends.h): a send held for 50 us leaves before the
// thread hands out another completion, and none waits behind more than 64
// completions; while the thread stays away (inside one long callback) the
// layer's flusher thread, which looks every millisecond while anything is
// held, sends what has been held that long. When the held sends come to
// kHandOffBytes or more, or to kHandOffSends at two or more per socket
// (held_sends.h), the thread hands them to the flusher, which sends
// them at once on its own core, rather than making the calls itself; a
// smaller batch on kSplitSockets sockets or more it shares, sending the
// first half of the sockets itself while the flusher sends the rest; what
// the flusher has not taken yet the thread still sends itself before a
// posted completion, another port's dequeue or a closed port's answer.
// Other threads' sends, and a send with nothing else queued, go out at once.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_EPOLL_PORT_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_EPOLL_PORT_H

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/linux/api/winapi.h"
#include "platform/linux/engine/kernel_object.h"
#include "platform/linux/engine/lock.h"
#include "platform/linux/engine/ring_queue.h"

struct epoll_event;

namespace Zelkor {
namespace Platform {

// One finished operation, as GetQueuedCompletionStatus hands it out.
struct Completion {
  LPOVERLAPPED overlapped;
  ULONG_PTR key;
  DWORD bytes;
  DWORD error;          // Win32 error of the operation; 0 for success
  bool posted = false;  // by PostQueuedCompletionStatus, not by an operation
};

class EpollPort final : public KernelObject {
 public:
  // A new port, or null with `*error` set (a Win32 error).
  static std::shared_ptr<EpollPort> Create(DWORD* error);
  // The port `handle` names, or null, for the calling thread's dequeues. The
  // thread keeps (a reference to) the last port it found and takes it again
  // while no handle has been closed since, so that a dequeue needs no table
  // lookup. The pointer is good until the thread's next call here.
  static EpollPort* ForDequeue(HANDLE handle);
  // The calling thread lets go of the port it kept for its dequeues.
  static void ForgetDequeuePort();
  // The port `handle` names, or null: the port the calling thread keeps for
  // its dequeues when it is that one (no table lookup), else the table's.
  static std::shared_ptr<EpollPort> Find(HANDLE handle);
  ~EpollPort() override;

  // Registers a socket descriptor once, edge-triggered, under `tag` (the
  // socket's handle, handed back with its readiness). 0 or an errno.
  int Register(int fd, uint64_t tag);
  // Where a completion joins the queue.
  enum class Place {
    kBack,
    // Ahead of the queue when the calling thread is handling a completion
    // of this port and the bound allows (kMaxJumps); at the back otherwise.
    // For a datagram receive that the handler posted again and that found
    // a datagram at once: the thread then handles one socket's datagrams
    // in a run, as a readiness loop reads a socket until it is empty, and
    // the sends it holds for that socket leave in fuller batches, rather
    // than one datagram per socket in turn, with each burst finding the
    // peer asleep. The completion is one that happened after every other
    // queued one; no two completions of one operation are reordered.
    kAheadWhileHandling,
  };
  // Completions that may join ahead of the queue before the oldest queued
  // one is handed out: a socket that never runs dry delays the others by
  // at most this many completions.
  static constexpr int kMaxJumps = 16;

  // Queues a completion. 0, or (nothing queued) ERROR_INVALID_HANDLE once the
  // port is closed, ERROR_NOT_ENOUGH_MEMORY when the queue cannot grow.
  DWORD Push(const Completion& completion, Place place = Place::kBack);
  // Waits up to `milliseconds` (INFINITE: no limit) for a completion.
  // 0 with `*out` set, WAIT_TIMEOUT, or ERROR_ABANDONED_WAIT_0 when the port
  // is closed while waiting.
  DWORD Dequeue(Completion* out, DWORD milliseconds);
  // The handle was closed: waiters return, queued completions are dropped.
  void OnHandleClosed() override;

  // Whether the calling thread holds the sends it issues on sockets of
  // `port` (it handles a completion of that port; see above).
  static bool HoldsSendsFor(const EpollPort* port);
  // The socket named `handle` (locked) holds sends for the calling thread,
  // which, or the flusher, will have it send them. False when the thread
  // holds sends on as many sockets as it may: the socket must send at once.
  static bool NoteHeldSends(uint64_t handle);
  // A send of `bytes` on a socket of `port` joined what a thread holds:
  // counted when that is the calling thread (it handles a completion of
  // `port`).
  static void AddHeldSend(const EpollPort* port, uint64_t bytes);

 private:
  // What a dequeue does next.
  enum class Step { kHandOut, kSendHeld, kClosed, kTimedOut, kPoll };
  struct Wait {
    bool infinite;
    uint64_t deadline;  // NowMs-based, unless infinite
    bool polled;        // epoll was asked at least once
  };

  EpollPort(int epollFd, int wakeFd);
  // ForDequeue when the thread's kept port does not serve: looks `handle` up.
  [[gnu::noinline]] static EpollPort* FindForDequeue(HANDLE handle);
  // Under the port lock: takes a queued completion into `out` when the port
  // is open and the budget allows (NextStep's kHandOut); false otherwise.
  bool TakeQueued(Completion* out);
  // Under the port lock: pops the queue's first completion (not empty).
  Completion PopLocked();
  // A completion is being handed out: the held sends that are due go first.
  void HandOut(const Completion* out);
  // Dequeue past a completion at hand: polls, sends what is held, waits.
  [[gnu::noinline]] DWORD WaitAndDequeue(Completion* out, DWORD milliseconds);
  // Under the port lock: takes a completion into `out` (kHandOut) or says
  // what to do instead; kPoll with how long epoll_wait may wait. `holding`:
  // the calling thread holds sends.
  Step NextStep(Completion* out, const Wait& wait, bool holding, int* waitMs);
  // Performs the I/O of `count` ready sockets. No port lock held.
  void Dispatch(const ::epoll_event* events, int count);
  // Writes the eventfd. No port lock needed.
  void Wake();

  const int epollFd_;
  const int wakeFd_;  // eventfd, level-triggered in the epoll set
  Lock lock_;
  RingQueue<Completion> queue_;  // guarded by lock_
  std::atomic<size_t> queued_{0};  // queue_.size(), written under lock_, read without
  bool sleeping_ = false;        // guarded by lock_: a dequeuer blocks in epoll_wait
  bool closed_ = false;          // guarded by lock_
  int popsBeforePoll_ = 0;       // guarded by lock_: completions to hand out before polling again
  // Guarded by lock_: completions queued ahead (they are the queue's first
  // ones), and those handed out since the last that was queued at the back.
  int jumpedQueued_ = 0;
  int jumpsHandedOut_ = 0;
};

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_EPOLL_PORT_H
