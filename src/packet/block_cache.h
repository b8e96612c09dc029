// block_cache.h - internal. Bounded caches of freed allocations that traffic
// keeps asking for again: packet records and small blocks, in size classes,
// and the mid sizes of receive blocks and bulk segments, by exact size. Steady
// traffic reuses them instead of going to the heap, and a reused receive block
// costs no zero fill. Any thread: one short critical section per call, except
// on a thread with its own stock (OpenThreadStock), which serves itself first.
#ifndef ZELKOR_PACKET_BLOCK_CACHE_H
#define ZELKOR_PACKET_BLOCK_CACHE_H

#include <stddef.h>

namespace Zelkor {

class BlockCache {
 public:
  // How many bytes to allocate for `bytes`: small requests are rounded up to
  // their size class, so that any allocation of the class can serve them.
  static size_t AllocationSize(size_t bytes);
  // An allocation of AllocationSize(`bytes`) bytes freed earlier, or null.
  // Its content is whatever it held.
  static void* Take(size_t bytes);
  // Keeps `raw`, an allocation of AllocationSize(`bytes`) bytes made with
  // malloc or calloc, for a later Take when it is of a cached size and there
  // is room; false leaves it to the caller.
  static bool Keep(void* raw, size_t bytes);
  // From now on the calling thread keeps a few of the allocations it frees in
  // a stock of its own, bounded, and takes from it first, without the lock.
  // For the completion loop's thread, which makes and frees most records and
  // blocks. Without memory for the stock, the thread goes on as before.
  static void OpenThreadStock();
  // Hands the calling thread's stock to the shared caches, freeing what they
  // have no room for; from now on the thread uses them alone.
  static void CloseThreadStock();
};

}  // namespace Zelkor

#endif  // ZELKOR_PACKET_BLOCK_CACHE_H
