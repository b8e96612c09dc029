// critical_section.cpp - critical sections: recursive, as on Windows, where
// the owning thread may enter again and must leave as often.
//
// The recursion is counted here over a plain mutex, whose fast path is a
// fraction of a recursive one's: the registry's section is entered around
// every completion. Only the owner ever finds its own id in `owner`, so a
// relaxed read of it tells a thread whether it holds the section already.
#include "platform/linux/winapi.h"

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_init(&cs->mutex, nullptr);
  cs->owner = 0;
  cs->recursion = 0;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_t self = pthread_self();
  if (__atomic_load_n(&cs->owner, __ATOMIC_RELAXED) == self) {
    ++cs->recursion;
    return;
  }
  pthread_mutex_lock(&cs->mutex);
  __atomic_store_n(&cs->owner, self, __ATOMIC_RELAXED);
  cs->recursion = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->recursion != 0) return;
  __atomic_store_n(&cs->owner, pthread_t{0}, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&cs->mutex);
}
