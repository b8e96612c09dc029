// held_sends.cpp - the held-socket lists and the flusher thread.
//
// A wake-up is not lost: a thread that notes a list's first socket stores
// the count and then reads `parked_`; the flusher stores `parked_` and then
// reads every count before it blocks; all four are sequentially consistent,
// so at least one of the two sees the other's store. The waker takes the
// flusher's lock before it notifies, so the notification cannot fall between
// the flusher's last look and its wait.
#include "platform/linux/engine/held_sends.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/engine/socket_batch.h"
#include "platform/linux/engine/socket_table.h"

namespace Zelkor {
namespace Platform {
namespace {

uint64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// The sockets named by `handles` send what they hold, in one batch on the
// calling thread. No list's lock held.
void SendHeldOnEach(const uint64_t* handles, size_t count) {
  SocketBatch batch;
  for (size_t i = 0; i < count; ++i) SendHeldOn(handles[i], &batch);
}

}  // namespace

// One for the process, never destroyed: a thread may hold sends while the
// process ends.
class HeldSendFlusher {
 public:
  static HeldSendFlusher& Get() {
    static HeldSendFlusher* flusher = new HeldSendFlusher;
    return *flusher;
  }

  // False when memory runs out.
  bool Add(HeldList* list) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      lists_.push_back(list);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  void Remove(HeldList* list) {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.erase(std::remove(lists_.begin(), lists_.end(), list), lists_.end());
  }

  // `list`'s thread hands its noted sockets over (handedOff_ set): the
  // flusher takes them at once. False when it is not running, or may not
  // send: the thread then sends them itself.
  bool HandOff() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_ || stopping_ || !allowed_) return false;
      handOffs_ = true;
      parked_.store(false);  // a parked flusher looks again (its list is not empty)
    }
    cv_.notify_one();
    return true;
  }

  // A list's first socket was noted (its count stored, sequentially
  // consistent). Any thread, a socket's lock held.
  void OnFirstHold() {
    if (parked_.load(std::memory_order_seq_cst) && parked_.exchange(false)) Wake();
  }

  // Once it returns, nothing taken while sending was allowed is still being
  // sent, and nothing more is taken until it is allowed again.
  void SetAllowed(bool allowed) {
    std::unique_lock<std::mutex> lock(mutex_);
    allowed_ = allowed;
    sent_.wait(lock, [this] { return !sending_; });
  }

  // The same for what its looks take by age (hand-overs are still taken).
  void SetTicksAllowed(bool allowed) {
    std::unique_lock<std::mutex> lock(mutex_);
    ticksAllowed_ = allowed;
    sent_.wait(lock, [this] { return !sending_; });
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
      stopping_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_all();
    thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    stopping_ = false;
    parked_.store(true);  // the next first hold starts it again
  }

 private:
  HeldSendFlusher() = default;

  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
      cv_.notify_one();
      return;
    }
    if (stopping_) return;
    try {
      thread_ = std::thread([this] { Run(); });
      running_ = true;
    } catch (const std::system_error&) {
      parked_.store(true);  // no thread now: the next first hold tries again
    }
  }

  // The flusher thread.
  void Run() {
    pthread_setname_np(pthread_self(), "zelkor-flush");
    std::unique_lock<std::mutex> lock(mutex_);
    int idle = 0;  // looks in a row that found nothing held
    while (!stopping_) {
      if (AnyHeld()) {
        idle = 0;
      } else if (++idle > kFlusherIdleTicks) {
        idle = 0;
        parked_.store(true, std::memory_order_seq_cst);
        if (!AnyHeld()) {
          cv_.wait(lock, [this] { return stopping_ || !parked_.load(); });
          continue;
        }
        parked_.store(false);
      }
      cv_.wait_for(lock, std::chrono::nanoseconds(kFlusherTickNs),
                   [this] { return stopping_ || handOffs_; });
      if (!stopping_) SendDue(lock);
    }
  }

  // Under mutex_.
  bool AnyHeld() const {
    for (const HeldList* list : lists_) {
      if (list->count_.load(std::memory_order_seq_cst) != 0) return true;
    }
    return false;
  }

  // Takes what has been held for the bound, or handed over, out of every
  // list, and sends it with `lock` (on mutex_) let go.
  void SendDue(std::unique_lock<std::mutex>& lock) {
    handOffs_ = false;
    if (!allowed_) return;
    try {
      due_.resize(lists_.size() * kMaxHeldSockets);
    } catch (const std::bad_alloc&) {
      return;  // the next tick tries again
    }
    // With ticks off, no list was first noted at 0: only hand-overs are taken.
    const uint64_t heldSince = ticksAllowed_ ? NowNs() - kHoldBoundNs : 0;
    size_t count = 0;
    for (HeldList* list : lists_) {
      count += static_cast<size_t>(list->TakeIfHeldSince(heldSince, due_.data() + count));
    }
    if (count == 0) return;
    sending_ = true;
    lock.unlock();
    SendHeldOnEach(due_.data(), count);
    lock.lock();
    sending_ = false;
    sent_.notify_all();
  }

  std::mutex mutex_;  // guards the members below, unless stated
  std::condition_variable cv_;
  std::condition_variable sent_;  // sending_ went false
  std::vector<HeldList*> lists_;  // of every thread that has held sends and not ended
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  bool allowed_ = true;   // whether it sends what is held (tests turn it off)
  bool ticksAllowed_ = true;  // whether it sends what was held long (tests turn it off)
  bool sending_ = false;  // it sends what it took, mutex_ let go
  bool handOffs_ = false; // a list was handed over since the last look
  // Whether the flusher waits for a wake-up (or is not running): the first
  // hold that finds it set clears it and wakes (or starts) the flusher.
  std::atomic<bool> parked_{true};
  std::vector<uint64_t> due_;  // the flusher thread only: the sockets it sends
};

namespace {

// Gives the calling thread's list back when the thread ends.
struct HeldListOwner {
  HeldList* list = nullptr;
  ~HeldListOwner();
};

constinit thread_local HeldList tList;
thread_local HeldListOwner tListOwner;

}  // namespace

HeldList* HeldList::ForThread() {
  HeldListOwner& owner = tListOwner;
  if (owner.list) return owner.list;
  if (!HeldSendFlusher::Get().Add(&tList)) return nullptr;
  owner.list = &tList;
  return owner.list;
}

bool HeldList::Note(uint64_t handle) {
  {
    std::lock_guard<Lock> lock(lock_);
    const int count = count_.load(std::memory_order_relaxed);
    if (count == kMaxHeldSockets || retired_) return false;
    sockets_[count] = handle;
    if (count != 0) {
      count_.store(count + 1, std::memory_order_relaxed);
      return true;
    }
    since_ = NowNs();
    handedOut_ = 0;
    bytes_ = 0;
    sends_ = 0;
    // A fresh list is its thread's own, even when a hand-over of the last
    // one came after the flusher had taken it.
    handedOff_.store(false, std::memory_order_relaxed);
    count_.store(1, std::memory_order_seq_cst);
  }
  HeldSendFlusher::Get().OnFirstHold();
  return true;
}

bool HeldList::DueAtHandOut() {
  return ++handedOut_ >= kMaxHeldCompletions || NowNs() - since_ >= kHoldBoundNs;
}

void HeldList::SendAllOrHandOff() {
  const int sockets = count_.load(std::memory_order_relaxed);
  const bool bulk = bytes_ >= kHandOffBytes ||
                    (sends_ >= kHandOffSends && sends_ >= 2 * static_cast<uint32_t>(sockets));
  if (bulk && HandOff()) return;
  if (bulk || sockets < kSplitSockets) {
    SendAll();
    return;
  }
  uint64_t taken[kMaxHeldSockets];
  int count = TakeFirstHalf(taken);
  // Not taken by the flusher: the thread sends the rest too.
  if (!HeldSendFlusher::Get().HandOff()) count += TakeIfHeldSince(~uint64_t{0}, taken + count);
  SendHeldOnEach(taken, static_cast<size_t>(count));
}

bool HeldList::HandOff() {
  handedOff_.store(true, std::memory_order_relaxed);
  if (HeldSendFlusher::Get().HandOff()) return true;
  handedOff_.store(false, std::memory_order_relaxed);
  return false;
}

void HeldList::SendAll() {
  uint64_t taken[kMaxHeldSockets];
  int count = TakeIfHeldSince(~uint64_t{0}, taken);
  SendHeldOnEach(taken, static_cast<size_t>(count));
}

int HeldList::TakeIfHeldSince(uint64_t heldSince, uint64_t* out) {
  std::lock_guard<Lock> lock(lock_);
  const int count = count_.load(std::memory_order_relaxed);
  if (count == 0 || (since_ > heldSince && !handedOff_.load(std::memory_order_relaxed))) return 0;
  memcpy(out, sockets_, static_cast<size_t>(count) * sizeof(sockets_[0]));
  count_.store(0, std::memory_order_relaxed);
  handedOff_.store(false, std::memory_order_relaxed);
  return count;
}

int HeldList::TakeFirstHalf(uint64_t* out) {
  std::lock_guard<Lock> lock(lock_);
  const int count = count_.load(std::memory_order_relaxed);
  const int half = count / 2;
  memcpy(out, sockets_, static_cast<size_t>(half) * sizeof(sockets_[0]));
  memmove(sockets_, sockets_ + half, static_cast<size_t>(count - half) * sizeof(sockets_[0]));
  count_.store(count - half, std::memory_order_relaxed);
  handedOff_.store(true, std::memory_order_relaxed);
  return half;
}

int HeldList::Retire(uint64_t* out) {
  std::lock_guard<Lock> lock(lock_);
  retired_ = true;
  const int count = count_.load(std::memory_order_relaxed);
  memcpy(out, sockets_, static_cast<size_t>(count) * sizeof(sockets_[0]));
  count_.store(0, std::memory_order_relaxed);
  return count;
}

// Sends one by one: the thread's ring may be gone already.
HeldListOwner::~HeldListOwner() {
  if (!list) return;
  HeldSendFlusher::Get().Remove(list);
  uint64_t taken[kMaxHeldSockets];
  int count = list->Retire(taken);
  for (int i = 0; i < count; ++i) SendHeldOn(taken[i], nullptr);
}

void StopHeldSendFlusher() { HeldSendFlusher::Get().Stop(); }

void SetHeldSendFlusherAllowed(bool allowed) { HeldSendFlusher::Get().SetAllowed(allowed); }

void SetHeldSendFlusherTicks(bool allowed) { HeldSendFlusher::Get().SetTicksAllowed(allowed); }

}  // namespace Platform
}  // namespace Zelkor
