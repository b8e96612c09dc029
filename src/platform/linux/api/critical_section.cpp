// critical_section.cpp - making and deleting critical sections: recursive,
// as on Windows, counted over the layer's plain lock (entering and leaving
// are inline, in winapi.h).
#include "platform/linux/api/winapi.h"

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->lock = 0;
  cs->owner = 0;
  cs->recursion = 0;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { (void)cs; }
