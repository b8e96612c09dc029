// held_sends.h - internal. The list of sockets that hold sends for one
// dequeuing thread (epoll_port.h says when a thread holds them), and
// the flusher: a thread of this layer that sends what a list has held for
// longer than kHoldBoundNs while the list's own thread stays away from its
// port, inside one long callback.
//
// A thread that must send what it holds and holds kHandOffBytes or more, or
// kHandOffSends sends or more at two or more per socket, hands it to the
// flusher instead, which sends it at once on its own thread: the thread goes
// on with its next completion while the kernel copies and delivers the bulk,
// so a loop that echoes or forwards large segments or bursts of datagrams
// keeps two cores busy rather than one. Other batches are sent by the thread
// itself, except that a batch on kSplitSockets sockets or more is shared:
// the thread sends the first half of its sockets and hands the rest to the
// flusher, so that the two halves go out on two cores at once. A batch
// that the thread sends whole is one where the wake-up would cost more than
// the sends and add its latency to every reply.
//
// The flusher is started on the first hold after the layer's start, and
// parks (blocked, no CPU) once its last kFlusherIdleTicks looks found
// nothing held; the first hold after it parked wakes it, once. Until then it
// looks every kFlusherTickNs. It holds no reference to a port or a socket:
// it finds each socket by its handle, so a socket closed meanwhile is not
// touched (its close sent what it held). StopHeldSendFlusher ends it (the
// last WSACleanup); the next hold starts it again.
//
// Lock order: a socket's lock, then a list's lock (a send is noted while its
// socket is locked); the flusher's lock, then a list's lock. No socket lock
// is taken while a list's lock or the flusher's lock is held: sockets are
// copied out of a list under its lock and sent after.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_HELD_SENDS_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_HELD_SENDS_H

#include <stdint.h>

#include <atomic>

#include "platform/linux/engine/lock.h"

namespace Zelkor {
namespace Platform {

// How long a send may stay held: the thread sends it before it hands out a
// further completion, and the flusher sends it at its next look.
constexpr uint64_t kHoldBoundNs = 50'000;
// How many completions a held send may wait behind.
constexpr int kMaxHeldCompletions = 64;
// How often the flusher looks while something is held.
constexpr uint64_t kFlusherTickNs = 1'000'000;
// Looks in a row that find nothing held before the flusher parks: a loop
// that holds sends now and then, as a busy one does every few hundred
// microseconds, then pays for no wake-ups.
constexpr int kFlusherIdleTicks = 16;
// Sockets a thread holds sends on at a time; it sends on others at once.
constexpr int kMaxHeldSockets = 64;
// Held bytes from which a thread hands its sends to the flusher rather than
// making the calls itself: such a batch (four full TCP segments on
// loopback, or 32 datagrams of 512 bytes) costs the kernel 10 to 60 us, the
// hand-over 1 to 3. Below it, as with 64 sockets' 100-byte replies, a
// wake-up of the flusher for the whole batch delays the replies more than
// the loop would take to send them (kSplitSockets shares such a batch).
constexpr uint64_t kHandOffBytes = 16 * 1024;
// Held sends from which a thread hands them over too, when they average two
// or more per socket: a socket with several sends waiting is streaming, and
// a burst of small datagrams costs the kernel per datagram, whatever their
// bytes. One reply on each of many sockets (a ping-pong) is never handed
// over whole by this rule, however many sockets there are.
constexpr uint32_t kHandOffSends = 16;
// Sockets from which a thread that would send a batch itself (one reply on
// each, as a ping-pong over many connections makes) sends only the first
// half of them and hands the rest over. On loopback a 100-byte send costs
// the kernel about 4 us, most of it delivering to the peer and waking its
// reader: four such sends handed over outweigh the wake-up, and the rate of
// 64 connections' ping-pong rises by a quarter. Below it the thread sends
// them all.
constexpr int kSplitSockets = 8;

class HeldList {
 public:
  constexpr HeldList() = default;
  HeldList(const HeldList&) = delete;
  HeldList& operator=(const HeldList&) = delete;

  // The calling thread's list, known to the flusher from now until the
  // thread ends (the sockets it still holds then send at once); null when
  // it cannot be registered.
  static HeldList* ForThread();

  // The socket named `handle` holds sends for this list. False when it is
  // full, or its thread is ending: the socket must send at once. A socket
  // is noted in one list at a time. Its thread, with the socket locked.
  bool Note(uint64_t handle);
  // A send of `bytes` was held on a noted socket. Its thread.
  void AddSend(uint64_t bytes) {
    bytes_ += bytes;
    ++sends_;
  }
  // Whether sockets are noted that the thread has not handed to the
  // flusher. Its thread (the flusher may empty the list at any time, so a
  // true answer may be stale).
  bool Holding() const {
    return count_.load(std::memory_order_relaxed) != 0 && !handedOff_.load(std::memory_order_relaxed);
  }
  // Whether sockets are noted, handed to the flusher or not. Its thread.
  bool HoldingAny() const { return count_.load(std::memory_order_relaxed) != 0; }
  // Whether what is held must go before its thread hands out another
  // completion: it has been held for kHoldBoundNs, or this is the
  // kMaxHeldCompletions-th hand-out since. Counts the hand-out. Its thread,
  // while Holding.
  bool DueAtHandOut();
  // The noted sockets send what they hold, in one batch, on this thread
  // (those handed to the flusher and not taken by it yet too). Its thread.
  void SendAll();
  // SendAll; or, when they hold kHandOffBytes or more, or kHandOffSends
  // sends or more at two or more per socket, and the flusher runs,
  // hands them over: the flusher sends them at once, and Holding is false
  // from the return until it has taken them. Otherwise, on kSplitSockets
  // sockets or more, hands over all but the first half, which it sends
  // itself. Its thread, while Holding.
  void SendAllOrHandOff();
  // Its thread ends: nothing more is noted; the noted sockets go into `out`
  // (kMaxHeldSockets entries); how many.
  int Retire(uint64_t* out);

 private:
  friend class HeldSendFlusher;

  // Moves the noted sockets into `out` (kMaxHeldSockets entries) if they
  // were first noted at `heldSince` or before, or were handed over; how many.
  int TakeIfHeldSince(uint64_t heldSince, uint64_t* out);
  // Moves the first half of the noted sockets into `out` and marks the rest
  // handed over; how many it moved.
  int TakeFirstHalf(uint64_t* out);
  // Hands the noted sockets to the flusher; false (and still the thread's)
  // when the flusher does not take them.
  bool HandOff();

  Lock lock_;                  // guards the members below, unless stated
  std::atomic<int> count_{0};  // noted sockets; written under lock_, read without it too
  bool retired_ = false;
  uint64_t since_ = 0;         // when the first was noted; written by its thread only
  int handedOut_ = 0;          // its thread only: completions handed out since
  uint64_t bytes_ = 0;         // its thread only: bytes held since
  uint32_t sends_ = 0;         // its thread only: sends held since
  // Set by its thread when it hands the noted sockets over; cleared under
  // lock_ when they are taken, and when a first socket is noted.
  std::atomic<bool> handedOff_{false};
  uint64_t sockets_[kMaxHeldSockets] = {};  // their handles
};

// Ends the flusher thread and waits for it. No layer lock held.
void StopHeldSendFlusher();
// Tests: whether the flusher sends what is held (it still runs, and parks
// and ticks as ever, when it may not). Turned off, it sends nothing from the
// return on: a look that began before has finished sending.
void SetHeldSendFlusherAllowed(bool allowed);
// Tests: whether the flusher sends what has been held for the bound (it
// still sends what is handed to it); the same guarantee on turning it off.
void SetHeldSendFlusherTicks(bool allowed);

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_HELD_SENDS_H
