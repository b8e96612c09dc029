// log.cpp - the process-wide logger pointer.
#include "core/log.h"

namespace Zelkor {
namespace detail {
std::atomic<Logger*> gLogger{nullptr};
}  // namespace detail

void SetLogger(Logger* logger) { detail::gLogger.store(logger, std::memory_order_release); }

}  // namespace Zelkor
