// lock.h - internal. The layer's lock: a 32-bit word that a free lock takes
// with one compare-and-swap and that sleeps in the kernel (futex) only while
// another thread holds it. Several times cheaper than a pthread mutex when
// free, which is the common case: the registry, each port's queue and each
// socket are locked on every completion. Not recursive. Any thread.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_LOCK_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_LOCK_H

#include <stdint.h>

namespace Zelkor {
namespace Platform {

// `*word`: 0 free, 1 held, 2 held with sleepers. Only these two touch it.
void LockWordSlow(uint32_t* word);
void WakeLockWord(uint32_t* word);

inline void LockWord(uint32_t* word) {
  uint32_t expected = 0;
  if (!__atomic_compare_exchange_n(word, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    LockWordSlow(word);
}

inline void UnlockWord(uint32_t* word) {
  if (__atomic_exchange_n(word, 0u, __ATOMIC_RELEASE) == 2) WakeLockWord(word);
}

// The same as a BasicLockable (std::lock_guard, std::unique_lock).
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock() { LockWord(&word_); }
  void unlock() { UnlockWord(&word_); }
  bool try_lock() {
    uint32_t expected = 0;
    return __atomic_compare_exchange_n(&word_, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
  }

 private:
  uint32_t word_ = 0;
};

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_LOCK_H
