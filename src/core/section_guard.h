// section_guard.h - internal. Holds a critical section for a scope.
#ifndef ZELKOR_CORE_SECTION_GUARD_H
#define ZELKOR_CORE_SECTION_GUARD_H

#include "platform/platform.h"

namespace Zelkor {

class SectionGuard {
 public:
  explicit SectionGuard(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~SectionGuard() { LeaveCriticalSection(cs_); }
  SectionGuard(const SectionGuard&) = delete;
  SectionGuard& operator=(const SectionGuard&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

}  // namespace Zelkor

#endif  // ZELKOR_CORE_SECTION_GUARD_H
