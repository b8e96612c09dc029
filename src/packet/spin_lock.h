// spin_lock.h - internal. A lock for critical sections of a few
// instructions (taking a pointer off a short list): cheaper than a mutex
// when free, and it yields the processor while another thread holds it.
#ifndef ZELKOR_PACKET_SPIN_LOCK_H
#define ZELKOR_PACKET_SPIN_LOCK_H

#include <atomic>
#include <thread>

namespace Zelkor {

class SpinLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace Zelkor

#endif  // ZELKOR_PACKET_SPIN_LOCK_H
