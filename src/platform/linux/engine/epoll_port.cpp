// epoll_port.cpp - the completion port over epoll.
//
// Lost wake-ups cannot happen: a dequeuer sets `sleeping_` under the lock
// before it blocks, and a poster that sees it writes the eventfd, which is
// level-triggered, so a write that lands before epoll_wait still ends it.
// While completions keep coming (a socket whose receives complete at once on
// every call), the dequeuer still polls epoll after every kPollBudget
// completions, so that no other socket starves.
#include "platform/linux/engine/epoll_port.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/linux/api/errors.h"
#include "platform/linux/engine/handle_table.h"
#include "platform/linux/engine/held_sends.h"
#include "platform/linux/engine/socket_batch.h"
#include "platform/linux/engine/socket_table.h"

namespace Zelkor {
namespace Platform {
namespace {

constexpr int kMaxEvents = 256;              // readiness events taken per epoll_wait
constexpr int kPollBudget = 128;             // completions handed out between polls
constexpr uint64_t kWakeTag = ~uint64_t{0};  // epoll tag of the eventfd; no socket has it

// The state reached on every dequeue and send is ZELKOR_FAST_TLS (about 20
// reaches per echoed message); the list of held sockets (held_sends.cpp),
// over 512 bytes, is not.

// The port a thread dequeued from last (see ForDequeue). Plain data, so
// that reaching it needs no check that the thread's destructor is
// registered; tDequeuePortRef holds the reference.
struct DequeuePort {
  HANDLE handle;
  uint64_t closedHandles;  // ClosedHandleCount when it was found
  EpollPort* port;
};
ZELKOR_FAST_TLS constinit thread_local DequeuePort tDequeuePort{};

// Keeps tDequeuePort.port alive; at the thread's end it lets the port go
// and forgets it.
struct DequeuePortRef {
  std::shared_ptr<EpollPort> port;
  ~DequeuePortRef() { tDequeuePort = DequeuePort{}; }
};
thread_local DequeuePortRef tDequeuePortRef;

// The sends a thread holds (see the header). Plain data, so that reaching
// it needs no initialisation check; the list itself (held_sends.h) is made
// on the thread's first hold.
struct HeldSends {
  const EpollPort* port;  // whose completion the thread handles, or null
  HeldList* list;              // the thread's held sockets, once it has held sends
};
ZELKOR_FAST_TLS constinit thread_local HeldSends tHeld{};

// Whether the thread holds sends it has not handed to the flusher.
bool Holding(const HeldSends& held) { return held.list && held.list->Holding(); }
// Whether it holds sends, handed over or not.
bool HoldingAny(const HeldSends& held) { return held.list && held.list->HoldingAny(); }

// The noted sockets send what they hold, in one batch, on this thread (what
// the flusher has not taken yet too): before a completion posted by hand, a
// dequeue from another port, or a closed port's answer. No lock held.
void SendHeld(HeldSends& held) {
  held.port = nullptr;  // nothing is noted while they send
  held.list->SendAll();
}

// SendHeld, or a large batch handed to the flusher: where the thread goes on
// with this port's completions.
void SendOrHandOffHeld(HeldSends& held) {
  held.port = nullptr;
  held.list->SendAllOrHandOff();
}

uint64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

std::shared_ptr<EpollPort> EpollPort::Create(DWORD* error) {
  int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    *error = CompletionErrorOf(errno);
    return nullptr;
  }
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (wakeFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
    *error = CompletionErrorOf(errno);
    if (wakeFd >= 0) close(wakeFd);
    close(epollFd);
    return nullptr;
  }
  std::shared_ptr<EpollPort> port(new (std::nothrow) EpollPort(epollFd, wakeFd));
  if (!port) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    close(wakeFd);
    close(epollFd);
  }
  return port;
}

EpollPort* EpollPort::ForDequeue(HANDLE handle) {
  const DequeuePort& kept = tDequeuePort;
  if (kept.port && kept.handle == handle && kept.closedHandles == ClosedHandleCount()) return kept.port;
  return FindForDequeue(handle);
}

EpollPort* EpollPort::FindForDequeue(HANDLE handle) {
  DequeuePort& kept = tDequeuePort;
  const uint64_t closed = ClosedHandleCount();
  std::shared_ptr<EpollPort>& ref = tDequeuePortRef.port;
  ref = FindHandleOf<EpollPort>(handle, KernelObject::Kind::kPort);
  kept = DequeuePort{handle, closed, ref.get()};
  return kept.port;
}

std::shared_ptr<EpollPort> EpollPort::Find(HANDLE handle) {
  const DequeuePort& kept = tDequeuePort;
  if (kept.port && kept.handle == handle && kept.closedHandles == ClosedHandleCount())
    return tDequeuePortRef.port;
  return FindHandleOf<EpollPort>(handle, KernelObject::Kind::kPort);
}

void EpollPort::ForgetDequeuePort() {
  tDequeuePort = DequeuePort{};
  tDequeuePortRef.port.reset();
}

EpollPort::EpollPort(int epollFd, int wakeFd)
    : KernelObject(Kind::kPort), epollFd_(epollFd), wakeFd_(wakeFd) {}

EpollPort::~EpollPort() {
  close(wakeFd_);
  close(epollFd_);
}

int EpollPort::Register(int fd, uint64_t tag) {
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = tag;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

DWORD EpollPort::Push(const Completion& completion, Place place) {
  // Whether the calling thread handles a completion of this port: read
  // before the lock (its own state); the queue is looked at under it.
  const bool handling = place == Place::kAheadWhileHandling && tHeld.port == this;
  bool wake = false;
  {
    std::lock_guard<Lock> lock(lock_);
    if (closed_) return ERROR_INVALID_HANDLE;
    try {
      if (handling && !queue_.empty() && jumpedQueued_ + jumpsHandedOut_ < kMaxJumps) {
        queue_.push_front(completion);
        ++jumpedQueued_;
      } else {
        queue_.push(completion);
      }
      queued_.store(queue_.size(), std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (sleeping_) {
      sleeping_ = false;  // one write per sleep is enough
      wake = true;
    }
  }
  if (wake) Wake();
  return 0;
}

// With nothing else queued, nothing would go out with the sends: they go at
// once, and the completion at hand pays nothing for holding.
bool EpollPort::HoldsSendsFor(const EpollPort* port) {
  return port && tHeld.port == port && port->queued_.load(std::memory_order_relaxed) != 0;
}

void EpollPort::AddHeldSend(const EpollPort* port, uint64_t bytes) {
  const HeldSends& held = tHeld;
  if (held.port == port && held.list) held.list->AddSend(bytes);
}

bool EpollPort::NoteHeldSends(uint64_t handle) {
  HeldSends& held = tHeld;
  if (!held.list && !(held.list = HeldList::ForThread())) return false;
  return held.list->Note(handle);
}

[[gnu::always_inline]] inline bool EpollPort::TakeQueued(Completion* out) {
  // Read without the lock: a stale 0 only sends the caller the long way,
  // which looks again under the lock.
  if (queued_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<Lock> lock(lock_);
  if (closed_ || queue_.empty() || popsBeforePoll_ <= 0) return false;
  --popsBeforePoll_;
  *out = PopLocked();
  return true;
}

Completion EpollPort::PopLocked() {
  if (jumpedQueued_ > 0) {
    --jumpedQueued_;
    ++jumpsHandedOut_;
  } else {
    jumpsHandedOut_ = 0;
  }
  Completion out = queue_.pop();
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return out;
}

DWORD EpollPort::Dequeue(Completion* out, DWORD milliseconds) {
  HeldSends& held = tHeld;
  if (held.port != this && HoldingAny(held)) SendHeld(held);
  held.port = nullptr;
  // A completion at hand is handed out here, without the waiting loop's
  // set-up: what NextStep's first step would do.
  if (TakeQueued(out)) {
    HandOut(out);
    return 0;
  }
  return WaitAndDequeue(out, milliseconds);
}

void EpollPort::HandOut(const Completion* out) {
  HeldSends& held = tHeld;
  if (out->posted) {
    if (HoldingAny(held)) SendHeld(held);
  } else if (Holding(held) && held.list->DueAtHandOut()) {
    SendOrHandOffHeld(held);
  }
  held.port = this;
}

DWORD EpollPort::WaitAndDequeue(Completion* out, DWORD milliseconds) {
  HeldSends& held = tHeld;
  Wait wait{milliseconds == INFINITE, 0, false};
  if (!wait.infinite) wait.deadline = NowMs() + milliseconds;
  epoll_event events[kMaxEvents];
  for (;;) {
    int waitMs = 0;
    switch (NextStep(out, wait, Holding(held), &waitMs)) {
      case Step::kHandOut:
        HandOut(out);
        return 0;
      case Step::kSendHeld:
        SendOrHandOffHeld(held);  // queues their completions, if any: look again
        continue;
      case Step::kClosed:
        if (HoldingAny(held)) SendHeld(held);
        return ERROR_ABANDONED_WAIT_0;
      case Step::kTimedOut:
        return WAIT_TIMEOUT;
      case Step::kPoll:
        break;
    }
    int count = epoll_wait(epollFd_, events, kMaxEvents, waitMs);
    {
      std::lock_guard<Lock> lock(lock_);
      sleeping_ = false;
      popsBeforePoll_ = kPollBudget;
    }
    wait.polled = true;
    if (count > 0) Dispatch(events, count);
  }
}

EpollPort::Step EpollPort::NextStep(Completion* out, const Wait& wait, bool holding,
                                              int* waitMs) {
  std::lock_guard<Lock> lock(lock_);
  if (closed_) return Step::kClosed;
  if (!queue_.empty() && popsBeforePoll_ > 0) {
    --popsBeforePoll_;
    *out = PopLocked();
    return Step::kHandOut;
  }
  if (holding) return Step::kSendHeld;      // the completions at hand are handled
  if (!queue_.empty()) return Step::kPoll;  // the budget is spent: a look, no wait
  uint64_t now = wait.infinite ? 0 : NowMs();
  if (!wait.infinite && wait.polled && now >= wait.deadline) return Step::kTimedOut;
  *waitMs = wait.infinite ? -1 : static_cast<int>(wait.deadline > now ? wait.deadline - now : 0);
  sleeping_ = *waitMs != 0;
  return Step::kPoll;
}

void EpollPort::Dispatch(const epoll_event* events, int count) {
  SocketBatch batch;  // the ready sockets' reads, made together as it ends
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 == kWakeTag) {
      std::lock_guard<Lock> lock(lock_);
      if (closed_) continue;  // stays readable for every other waiter
      uint64_t drained;
      ssize_t ignored = read(wakeFd_, &drained, sizeof(drained));
      (void)ignored;
      continue;
    }
    DispatchReadiness(events[i].data.u64, events[i].events, &batch);
  }
}

void EpollPort::OnHandleClosed() {
  // The closing thread may have dequeued from this port itself: it keeps no
  // reference (and no descriptors open) past the close.
  if (tDequeuePort.port == this) ForgetDequeuePort();
  if (tHeld.port == this) tHeld.port = nullptr;  // a later port may have this address
  {
    std::lock_guard<Lock> lock(lock_);
    closed_ = true;
    queue_.clear();
    queued_.store(0, std::memory_order_relaxed);
    jumpedQueued_ = 0;
  }
  Wake();  // never drained again: every waiter wakes and sees closed_
}

void EpollPort::Wake() {
  uint64_t one = 1;
  ssize_t ignored = write(wakeFd_, &one, sizeof(one));
  (void)ignored;
}

}  // namespace Platform
}  // namespace Zelkor
