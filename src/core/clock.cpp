// clock.cpp - tick source with a test seam.
#include "core/clock.h"

#include <atomic>

#include "platform/platform.h"

namespace Zelkor {
namespace {
std::atomic<TickSource> gTickSource{nullptr};
}  // namespace

uint32_t NowTicks() {
  TickSource source = gTickSource.load(std::memory_order_relaxed);
  return source ? source() : static_cast<uint32_t>(GetTickCount());
}

void SetTickSourceForTest(TickSource source) {
  gTickSource.store(source, std::memory_order_relaxed);
}

}  // namespace Zelkor
