// block_cache.h - internal. Bounded caches of freed allocations that traffic
// keeps asking for again: packet records and small blocks, in size classes,
// and the mid sizes of receive blocks and bulk segments, by exact size. Steady
// traffic reuses them instead of going to the heap, and a reused receive block
// costs no zero fill. Any thread: one short critical section per call, except
// on a thread with its own stock (OpenThreadStock), which serves itself first.
#ifndef ZELKOR_PACKET_BLOCK_CACHE_H
#define ZELKOR_PACKET_BLOCK_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// GCC says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define ZK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_ASAN 1
#endif
#endif

namespace Zelkor {

namespace detail {

constexpr size_t kClassBytes = 64;       // small classes are multiples of this
constexpr size_t kMaxSmallBytes = 1024;  // the largest class
constexpr int kClasses = static_cast<int>(kMaxSmallBytes / kClassBytes);

// 0-based class of a small request of `bytes` (1..kMaxSmallBytes), and its
// allocation size.
constexpr size_t SmallIndex(size_t bytes) { return (bytes - 1) / kClassBytes; }
constexpr size_t IndexBytes(size_t index) { return (index + 1) * kClassBytes; }
// Whether `bytes` falls in a small class: 0 wraps above the bound.
constexpr bool IsSmall(size_t bytes) { return bytes - 1 < kMaxSmallBytes; }

// Mid sizes (kept by exact size) up to which one allocation may wait in a
// thread's stock for the next Take of its size.
constexpr size_t kMinMidBytes = 4096;
constexpr size_t kMaxLastMidBytes = 128 * 1024;

// A thread's own stock of small allocations, per class, bounded in count and
// in bytes, and of the one mid-size allocation it freed last (a receive
// block, most often: the loop frees one and takes one for the next receive
// at every completion). Only its thread touches it.
struct SmallStock {
  static constexpr uint32_t kPerClass = 64;
  static constexpr size_t kMaxBytes = 256 * 1024;
  uint32_t count[kClasses];
  size_t bytes;  // kept in slots
  void* lastMid;  // null, or an allocation of lastMidBytes
  size_t lastMidBytes;
  void* slots[kClasses][kPerClass];
};

// The calling thread's small stock, or null.
ZELKOR_FAST_TLS extern constinit thread_local SmallStock* tSmallStock;

}  // namespace detail

class BlockCache {
 public:
  // How many bytes to allocate for `bytes`: small requests are rounded up to
  // their size class, so that any allocation of the class can serve them.
  static size_t AllocationSize(size_t bytes);
  // An allocation of AllocationSize(`bytes`) bytes freed earlier, or null.
  // Its content is whatever it held.
  static inline void* Take(size_t bytes);
  // Keeps `raw`, an allocation of AllocationSize(`bytes`) bytes made with
  // malloc or calloc, for a later Take when it is of a cached size and there
  // is room; false leaves it to the caller.
  static inline bool Keep(void* raw, size_t bytes);
  // From now on the calling thread keeps a few of the allocations it frees in
  // a stock of its own, bounded, and takes from it first, without the lock.
  // For the completion loop's thread, which makes and frees most records and
  // blocks. Without memory for the stock, the thread goes on as before.
  static void OpenThreadStock();
  // Hands the calling thread's stock to the shared caches, freeing what they
  // have no room for; from now on the thread uses them alone.
  static void CloseThreadStock();

 private:
  // Take and Keep past the thread's small stock: its mid sizes, then the
  // shared caches (and, under AddressSanitizer, the small stock too).
  static void* TakeBeyondStock(size_t bytes);
  static bool KeepBeyondStock(void* raw, size_t bytes);
};

// Inline: every packet record and small block passes here, on the loop
// thread mostly from and to its own stock. Under AddressSanitizer the stock
// poisons what it keeps, out of line.
inline void* BlockCache::Take(size_t bytes) {
#if !defined(ZK_ASAN)
  detail::SmallStock* stock = detail::tSmallStock;
  if (stock && detail::IsSmall(bytes)) {
    const size_t index = detail::SmallIndex(bytes);
    if (uint32_t n = stock->count[index]) {
      stock->count[index] = n - 1;
      stock->bytes -= detail::IndexBytes(index);
      return stock->slots[index][n - 1];
    }
  } else if (stock && stock->lastMid && stock->lastMidBytes == bytes) {
    void* raw = stock->lastMid;
    stock->lastMid = nullptr;
    return raw;
  }
#endif
  return TakeBeyondStock(bytes);
}

inline bool BlockCache::Keep(void* raw, size_t bytes) {
#if !defined(ZK_ASAN)
  detail::SmallStock* stock = detail::tSmallStock;
  if (stock && detail::IsSmall(bytes)) {
    const size_t index = detail::SmallIndex(bytes);
    const uint32_t n = stock->count[index];
    if (n < detail::SmallStock::kPerClass &&
        stock->bytes + detail::IndexBytes(index) <= detail::SmallStock::kMaxBytes) {
      stock->slots[index][n] = raw;
      stock->count[index] = n + 1;
      stock->bytes += detail::IndexBytes(index);
      return true;
    }
  } else if (stock && !stock->lastMid && bytes >= detail::kMinMidBytes && bytes <= detail::kMaxLastMidBytes) {
    stock->lastMid = raw;
    stock->lastMidBytes = bytes;
    return true;
  }
#endif
  return KeepBeyondStock(raw, bytes);
}

}  // namespace Zelkor

#endif  // ZELKOR_PACKET_BLOCK_CACHE_H
