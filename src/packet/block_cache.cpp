// block_cache.cpp - the bounded caches of freed allocations.
//
// Small allocations (packet records, the blocks of short messages) are kept
// per size class: with many messages in flight the heap's own per-thread
// caches overflow and every allocation takes its slow path. Mid sizes are
// kept by exact size. Huge ones are left to the heap, as fresh pages come
// zeroed. What is kept is bounded in count and in bytes, so idle memory stays
// small however many blocks were once in flight. The completion loop's thread
// also keeps a bounded stock of its own in front of the shared caches: most
// records and blocks are made and freed there, and then take no lock. Under
// AddressSanitizer a kept allocation is poisoned until it is taken again, so
// a use after free is still caught.
#include "packet/block_cache.h"

#include <stdlib.h>

#include <new>

#include "core/section_guard.h"

#if defined(ZK_ASAN)
#include <sanitizer/asan_interface.h>
#define ZK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZK_POISON(p, n) ((void)(p), (void)(n))
#define ZK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Zelkor {

namespace detail {
ZELKOR_FAST_TLS constinit thread_local SmallStock* tSmallStock = nullptr;
}  // namespace detail

namespace {

using detail::kClassBytes;
using detail::kClasses;
using detail::kMaxSmallBytes;

// A critical section made when the library loads (no packet exists before)
// and never deleted, its destructor being trivial: packets are released on
// any thread, up to the process's end.
struct LastingSection {
  LastingSection() { InitializeCriticalSection(&cs); }
  CRITICAL_SECTION cs;
};

// ---- what is kept, and its bounds ----

using detail::kMinMidBytes;
// The largest receive block of a stream, 256 KiB, with its header.
constexpr size_t kMaxMidBytes = 256 * 1024 + 256;

// 1-based class of a small request (0 for none), and its bytes.
int ClassOf(size_t bytes) {
  return bytes == 0 || bytes > kMaxSmallBytes ? 0 : static_cast<int>((bytes + kClassBytes - 1) / kClassBytes);
}
size_t ClassBytes(int cls) { return static_cast<size_t>(cls) * kClassBytes; }
bool MidSize(size_t bytes) { return bytes >= kMinMidBytes && bytes <= kMaxMidBytes; }

struct Entry {
  void* raw;
  size_t bytes;
};

// Freed allocations kept for reuse: small ones per class, mid sizes by exact
// size, each part bounded in count and in bytes. Not synchronised: the
// shared caches take a section around each part, a thread's stock is its
// own thread's alone.
template <int kPerClass, size_t kMaxSmallTotal, int kMidSlots, size_t kMaxMidTotal>
struct Shelves {
  void* small[kClasses][kPerClass];
  int smallCount[kClasses];
  size_t smallTotal;  // bytes kept in small
  Entry mid[kMidSlots];  // [0, midCount) in use
  int midCount;
  size_t midTotal;  // bytes kept in mid

  void* TakeSmall(int cls) {
    int& count = smallCount[cls - 1];
    if (count == 0) return nullptr;
    void* raw = small[cls - 1][--count];
    smallTotal -= ClassBytes(cls);
    ZK_UNPOISON(raw, ClassBytes(cls));
    return raw;
  }

  bool KeepSmall(void* raw, int cls) {
    int& count = smallCount[cls - 1];
    if (count == kPerClass || smallTotal + ClassBytes(cls) > kMaxSmallTotal) return false;
    ZK_POISON(raw, ClassBytes(cls));
    small[cls - 1][count++] = raw;
    smallTotal += ClassBytes(cls);
    return true;
  }

  void* TakeMid(size_t bytes) {
    // From the back: recently kept allocations sit there and are the warmest.
    for (int i = midCount - 1; i >= 0; --i) {
      if (mid[i].bytes != bytes) continue;
      void* raw = mid[i].raw;
      mid[i] = mid[--midCount];
      midTotal -= bytes;
      ZK_UNPOISON(raw, bytes);
      return raw;
    }
    return nullptr;
  }

  bool KeepMid(void* raw, size_t bytes) {
    if (midCount == kMidSlots || midTotal + bytes > kMaxMidTotal) return false;
    ZK_POISON(raw, bytes);
    mid[midCount++] = Entry{raw, bytes};
    midTotal += bytes;
    return true;
  }
};

// ---- the shared caches ----

Shelves<128, 512 * 1024, 64, 4 * 1024 * 1024> gShared;
LastingSection gSmallSection;  // guards gShared's small part
LastingSection gMidSection;    // guards gShared's mid part

void* TakeSmall(int cls) {
  SectionGuard guard(&gSmallSection.cs);
  return gShared.TakeSmall(cls);
}

bool KeepSmall(void* raw, int cls) {
  SectionGuard guard(&gSmallSection.cs);
  return gShared.KeepSmall(raw, cls);
}

void* TakeMid(size_t bytes) {
  SectionGuard guard(&gMidSection.cs);
  return gShared.TakeMid(bytes);
}

bool KeepMid(void* raw, size_t bytes) {
  SectionGuard guard(&gMidSection.cs);
  return gShared.KeepMid(raw, bytes);
}

// ---- a thread's own stock ----

// Enough for a batch of completions on many connections: records and blocks
// freed in one pass over them are taken again in the next. The small part
// (detail::SmallStock) is served inline by Take and Keep; the mid part here.
using MidStock = Shelves<1, 0, 8, 1024 * 1024>;

// The calling thread's mid stock, or null; only that thread touches it.
ZELKOR_FAST_TLS constinit thread_local MidStock* tMidStock = nullptr;

// The small stock's class `cls` (1-based), as the inline paths use it.
void* StockTakeSmall(detail::SmallStock* stock, int cls) {
  const size_t index = static_cast<size_t>(cls - 1);
  uint32_t& count = stock->count[index];
  if (count == 0) return nullptr;
  void* raw = stock->slots[index][--count];
  stock->bytes -= ClassBytes(cls);
  ZK_UNPOISON(raw, ClassBytes(cls));
  return raw;
}

bool StockKeepSmall(detail::SmallStock* stock, void* raw, int cls) {
  const size_t index = static_cast<size_t>(cls - 1);
  uint32_t& count = stock->count[index];
  if (count == detail::SmallStock::kPerClass || stock->bytes + ClassBytes(cls) > detail::SmallStock::kMaxBytes)
    return false;
  ZK_POISON(raw, ClassBytes(cls));
  stock->slots[index][count++] = raw;
  stock->bytes += ClassBytes(cls);
  return true;
}

}  // namespace

size_t BlockCache::AllocationSize(size_t bytes) {
  int cls = ClassOf(bytes);
  return cls ? ClassBytes(cls) : bytes;
}

void* BlockCache::TakeBeyondStock(size_t bytes) {
  if (int cls = ClassOf(bytes)) {
    // Without AddressSanitizer Take has looked in the small stock already.
    detail::SmallStock* stock = detail::tSmallStock;
    void* raw = stock ? StockTakeSmall(stock, cls) : nullptr;
    return raw ? raw : TakeSmall(cls);
  }
  if (!MidSize(bytes)) return nullptr;
  MidStock* stock = tMidStock;
  void* raw = stock ? stock->TakeMid(bytes) : nullptr;
  return raw ? raw : TakeMid(bytes);
}

bool BlockCache::KeepBeyondStock(void* raw, size_t bytes) {
  if (int cls = ClassOf(bytes)) {
    detail::SmallStock* stock = detail::tSmallStock;
    return (stock && StockKeepSmall(stock, raw, cls)) || KeepSmall(raw, cls);
  }
  MidStock* stock = tMidStock;
  return MidSize(bytes) && ((stock && stock->KeepMid(raw, bytes)) || KeepMid(raw, bytes));
}

void BlockCache::OpenThreadStock() {
  if (detail::tSmallStock) return;
  auto* small = new (std::nothrow) detail::SmallStock{};
  auto* mid = new (std::nothrow) MidStock{};
  if (!small || !mid) {
    delete small;
    delete mid;
    return;  // the thread goes on with the shared caches alone
  }
  detail::tSmallStock = small;
  tMidStock = mid;
}

void BlockCache::CloseThreadStock() {
  detail::SmallStock* small = detail::tSmallStock;
  MidStock* mid = tMidStock;
  if (!small) return;
  detail::tSmallStock = nullptr;
  tMidStock = nullptr;
  for (int cls = 1; cls <= kClasses; ++cls) {
    while (void* raw = StockTakeSmall(small, cls)) {
      if (!KeepSmall(raw, cls)) free(raw);
    }
  }
  if (void* raw = small->lastMid) {
    if (!KeepMid(raw, small->lastMidBytes)) free(raw);
  }
  while (mid->midCount > 0) {
    const size_t bytes = mid->mid[mid->midCount - 1].bytes;
    void* raw = mid->TakeMid(bytes);
    if (!KeepMid(raw, bytes)) free(raw);
  }
  delete small;
  delete mid;
}

}  // namespace Zelkor
