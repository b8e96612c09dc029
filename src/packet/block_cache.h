// block_cache.h - internal. A small, bounded cache of freed block
// allocations of the mid sizes that traffic keeps asking for (receive
// blocks, bulk segments), so that steady traffic reuses them instead of
// going to the heap, and a reused receive block costs no zero fill.
// Any thread: one short critical section per call.
#ifndef ZELKOR_PACKET_BLOCK_CACHE_H
#define ZELKOR_PACKET_BLOCK_CACHE_H

#include <stddef.h>

namespace Zelkor {

class BlockCache {
 public:
  // An allocation of exactly `bytes` bytes freed earlier, or null. Its
  // content is whatever it held.
  static void* Take(size_t bytes);
  // Keeps `raw`, an allocation of `bytes` bytes, for a later Take when it is
  // of a cached size and there is room; false leaves it to the caller.
  static bool Keep(void* raw, size_t bytes);
};

}  // namespace Zelkor

#endif  // ZELKOR_PACKET_BLOCK_CACHE_H
