// log.cpp - the process-wide logger pointer.
#include "core/log.h"

#include <atomic>

namespace Zelkor {
namespace {
// Written by ZelkorInit/ZelkorUninit only; read by every thread.
std::atomic<Logger*> gLogger{nullptr};
}  // namespace

Logger* GetLogger() { return gLogger.load(std::memory_order_acquire); }
void SetLogger(Logger* logger) { gLogger.store(logger, std::memory_order_release); }

}  // namespace Zelkor
