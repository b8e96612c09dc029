// lock.cpp - the slow paths of the layer's lock.
#include "platform/linux/engine/lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zelkor {
namespace Platform {
namespace {

constexpr int kSpins = 100;  // looks at a held lock before sleeping on it

void FutexWait(uint32_t* word, uint32_t value) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

}  // namespace

// Holders keep a lock for a few instructions: a short spin usually sees it
// freed without a system call. Otherwise mark it contended (2) and sleep
// until an unlock wakes one sleeper, which then takes it as contended again,
// since others may still sleep.
void LockWordSlow(uint32_t* word) {
  for (int i = 0; i < kSpins; ++i) {
    uint32_t expected = 0;
    if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(word, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (__atomic_exchange_n(word, 2u, __ATOMIC_ACQUIRE) != 0) FutexWait(word, 2);
}

void WakeLockWord(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace Platform
}  // namespace Zelkor
