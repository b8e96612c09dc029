// descriptor_reserve.cpp - the descriptor table grown ahead, by a helper thread.
#include "platform/linux/engine/descriptor_reserve.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <system_error>
#include <thread>

namespace Zelkor {
namespace Platform {
namespace {

constexpr int kStartingTable = 64;  // the table a Linux process starts with
constexpr int kGrowth = 4;          // each request asks for this many times the last
constexpr int kLargestTable = 1 << 20;  // the kernel's default ceiling (fs.nr_open)

// The table size a request at descriptor `fd` asks for, after `asked`:
// kGrowth times the larger of the two, at most the soft RLIMIT_NOFILE.
int Target(int fd, int asked) {
  int base = std::max(asked, kStartingTable);
  while (base <= fd && base < kLargestTable) base *= 2;
  long target = static_cast<long>(base) * kGrowth;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    target = std::min<long>(target, static_cast<long>(limit.rlim_cur));
  return static_cast<int>(std::min<long>(target, kLargestTable));
}

// The helper's work: a descriptor numbered `size - 1` makes the table hold
// `size`; the copy is closed at once. A failure (out of descriptors or
// memory) leaves the table to grow as it would have.
void GrowTable(int size) {
  int anchor = eventfd(0, EFD_CLOEXEC);
  if (anchor < 0) return;
  int copy = fcntl(anchor, F_DUPFD_CLOEXEC, size - 1);
  if (copy >= 0) close(copy);
  close(anchor);
}

// One for the process, never destroyed (a socket may be opened while the
// process ends). threshold_ is read without the lock; the rest is guarded
// by mutex_.
class DescriptorReserve {
 public:
  static DescriptorReserve& Get() {
    static DescriptorReserve* reserve = new DescriptorReserve;
    return *reserve;
  }

  void Note(int fd) {
    if (fd >= threshold_.load(std::memory_order_relaxed)) Request(fd);
  }

  void Stop() {
    std::thread helper;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      helper = std::move(helper_);
    }
    if (helper.joinable()) helper.join();
  }

 private:
  // Starts the helper, or, while it runs, leaves it `fd` to look at when it
  // is done.
  [[gnu::noinline]] void Request(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd < threshold_.load(std::memory_order_relaxed)) return;
    if (growing_) {
      pending_ = std::max(pending_, fd);
      return;
    }
    const int previousAsked = asked_;
    const int target = Plan(fd);
    if (target == 0) return;
    if (helper_.joinable()) helper_.join();  // it has finished: growing_ is false
    try {
      helper_ = std::thread([this, target] { Run(target); });
    } catch (const std::system_error&) {
      // No thread now: try again once the descriptors have doubled, not at
      // every socket.
      asked_ = previousAsked;
      threshold_.store(fd < INT_MAX / 2 ? fd * 2 : INT_MAX, std::memory_order_relaxed);
      return;
    }
    growing_ = true;
  }

  // Under mutex_: the table size to ask for at `fd` (asked_ and threshold_
  // move on), or 0 when no more can be had.
  int Plan(int fd) {
    const int target = Target(fd, asked_);
    if (target <= fd + 1 || target <= asked_) {
      // At the limit: look again when the descriptors have doubled (the
      // host may raise its limit meanwhile).
      threshold_.store(fd < INT_MAX / 2 ? fd * 2 : INT_MAX, std::memory_order_relaxed);
      return 0;
    }
    asked_ = target;
    threshold_.store(target / 2, std::memory_order_relaxed);
    return target;
  }

  // The helper thread: grows the table, then again while sockets opened
  // meanwhile went past the new threshold.
  void Run(int target) {
    pthread_setname_np(pthread_self(), "zelkor-fds");
    for (;;) {
      GrowTable(target);
      std::lock_guard<std::mutex> lock(mutex_);
      const int fd = pending_;
      pending_ = -1;
      target = fd >= threshold_.load(std::memory_order_relaxed) ? Plan(fd) : 0;
      if (target == 0) {
        growing_ = false;
        return;
      }
    }
  }

  std::atomic<int> threshold_{kStartingTable / 2};  // the descriptor that asks for more
  std::mutex mutex_;
  std::thread helper_;
  bool growing_ = false;        // the helper has not finished
  int pending_ = -1;            // the highest descriptor past threshold_ noted while it ran
  int asked_ = kStartingTable;  // the table size last asked for
};

}  // namespace

void NoteSocketDescriptor(int fd) { DescriptorReserve::Get().Note(fd); }

void StopDescriptorReserve() { DescriptorReserve::Get().Stop(); }

}  // namespace Platform
}  // namespace Zelkor
