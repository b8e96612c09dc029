// clock.h - internal. The library's tick source: GetTickCount, with a seam
// through which tests drive time (thresholds, the 32-bit wrap) without sleeping.
#ifndef ZELKOR_CORE_CLOCK_H
#define ZELKOR_CORE_CLOCK_H

#include <stdint.h>

namespace Zelkor {

// Milliseconds, wrapping as an unsigned 32-bit number. Any thread.
uint32_t NowTicks();

// Test seam: ticks come from `source` while it is set; null restores the
// system tick count.
using TickSource = uint32_t (*)();
void SetTickSourceForTest(TickSource source);

}  // namespace Zelkor

#endif  // ZELKOR_CORE_CLOCK_H
