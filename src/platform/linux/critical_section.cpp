// critical_section.cpp - critical sections: recursive, as on Windows, where
// the owning thread may enter again and must leave as often.
//
// The recursion is counted here over the layer's plain lock, which costs a
// fraction of a recursive pthread mutex: the registry's section is entered
// around every completion. Only the owner ever finds its own id in `owner`,
// so a relaxed read of it tells a thread whether it holds the section.
#include "platform/linux/lock.h"
#include "platform/linux/winapi.h"

using Zelkor::Platform::LockWord;
using Zelkor::Platform::UnlockWord;

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->lock = 0;
  cs->owner = 0;
  cs->recursion = 0;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { (void)cs; }

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_t self = pthread_self();
  if (__atomic_load_n(&cs->owner, __ATOMIC_RELAXED) == self) {
    ++cs->recursion;
    return;
  }
  LockWord(&cs->lock);
  __atomic_store_n(&cs->owner, self, __ATOMIC_RELAXED);
  cs->recursion = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->recursion != 0) return;
  __atomic_store_n(&cs->owner, pthread_t{0}, __ATOMIC_RELAXED);
  UnlockWord(&cs->lock);
}
