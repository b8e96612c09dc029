// clock.cpp - the tick source's test seam.
#include "core/clock.h"

namespace Zelkor {
namespace detail {
std::atomic<TickSource> gTickSource{nullptr};
}  // namespace detail

void SetTickSourceForTest(TickSource source) {
  detail::gTickSource.store(source, std::memory_order_relaxed);
}

}  // namespace Zelkor
