// log.h - internal. The logging facade: every line of the library is one call
// of the host logger's Log with a constant format and no line end.
#ifndef ZELKOR_CORE_LOG_H
#define ZELKOR_CORE_LOG_H

#include <atomic>

#include "zelkor.h"

namespace Zelkor {

namespace detail {
// Written by ZelkorInit/ZelkorUninit only; read by every thread.
extern std::atomic<Logger*> gLogger;
}  // namespace detail

// The process-wide logger: set by ZelkorInit, cleared by ZelkorUninit.
// Any thread may read it.
inline Logger* GetLogger() { return detail::gLogger.load(std::memory_order_acquire); }
void SetLogger(Logger* logger);

}  // namespace Zelkor

// Writes one line when a logger is set; silent otherwise.
// Every format passed here, and every name a line prints (the qualified
// names of "failed to call %s"), is part of the library's fixed interface:
// hosts and tools match the lines exactly, so none is reworded or re-spelt.
#define ZK_LOG(...)                                               \
  do {                                                            \
    if (::Zelkor::Logger* zkLogger_ = ::Zelkor::GetLogger())      \
      zkLogger_->Log(__VA_ARGS__);                                \
  } while (0)

#endif  // ZELKOR_CORE_LOG_H
