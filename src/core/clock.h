// clock.h - internal. The library's tick source: GetTickCount, with a seam
// through which tests drive time (thresholds, the 32-bit wrap) without sleeping.
#ifndef ZELKOR_CORE_CLOCK_H
#define ZELKOR_CORE_CLOCK_H

#include <stdint.h>

#include <atomic>

#include "platform/platform.h"

namespace Zelkor {

// Test seam: ticks come from `source` while it is set; null restores the
// system tick count.
using TickSource = uint32_t (*)();
void SetTickSourceForTest(TickSource source);

namespace detail {
extern std::atomic<TickSource> gTickSource;  // null: the system tick count
}  // namespace detail

// Milliseconds, wrapping as an unsigned 32-bit number. Any thread. Inline:
// the slow-call timers read it around every timed call.
inline uint32_t NowTicks() {
  TickSource source = detail::gTickSource.load(std::memory_order_relaxed);
  return source ? source() : static_cast<uint32_t>(GetTickCount());
}

}  // namespace Zelkor

#endif  // ZELKOR_CORE_CLOCK_H
