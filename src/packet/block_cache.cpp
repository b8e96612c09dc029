// block_cache.cpp - the bounded cache of freed block allocations.
//
// Small allocations are left to the heap, whose own per-thread caches serve
// them well; huge ones are left to it too, as fresh pages come zeroed. What
// is kept is bounded in count and in bytes, so idle memory stays small
// however many blocks were once in flight. Under AddressSanitizer a kept
// allocation is poisoned until it is taken again, so a use after free is
// still caught.
#include "packet/block_cache.h"

#include <mutex>

// GCC says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define ZK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_ASAN 1
#endif
#endif

#if defined(ZK_ASAN)
#include <sanitizer/asan_interface.h>
#define ZK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZK_POISON(p, n) ((void)(p), (void)(n))
#define ZK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Zelkor {
namespace {

constexpr size_t kMinCachedBytes = 4096;
constexpr size_t kMaxCachedBytes = 256 * 1024;
constexpr int kSlots = 64;
constexpr size_t kMaxTotalBytes = 4 * 1024 * 1024;

struct Entry {
  void* raw;
  size_t bytes;
};

std::mutex gMutex;
Entry gEntries[kSlots];  // guarded by gMutex; [0, gCount) in use
int gCount = 0;          // guarded by gMutex
size_t gTotal = 0;       // guarded by gMutex: bytes kept

bool Cacheable(size_t bytes) { return bytes >= kMinCachedBytes && bytes <= kMaxCachedBytes; }

}  // namespace

void* BlockCache::Take(size_t bytes) {
  if (!Cacheable(bytes)) return nullptr;
  std::lock_guard<std::mutex> lock(gMutex);
  // From the back: recently kept allocations sit there and are the warmest.
  for (int i = gCount - 1; i >= 0; --i) {
    if (gEntries[i].bytes != bytes) continue;
    void* raw = gEntries[i].raw;
    gEntries[i] = gEntries[--gCount];
    gTotal -= bytes;
    ZK_UNPOISON(raw, bytes);
    return raw;
  }
  return nullptr;
}

bool BlockCache::Keep(void* raw, size_t bytes) {
  if (!Cacheable(bytes)) return false;
  std::lock_guard<std::mutex> lock(gMutex);
  if (gCount == kSlots || gTotal + bytes > kMaxTotalBytes) return false;
  ZK_POISON(raw, bytes);
  gEntries[gCount++] = Entry{raw, bytes};
  gTotal += bytes;
  return true;
}

}  // namespace Zelkor
