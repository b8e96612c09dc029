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

// A critical section made when the library loads (no packet exists before)
// and never deleted, its destructor being trivial: packets are released on
// any thread, up to the process's end.
struct LastingSection {
  LastingSection() { InitializeCriticalSection(&cs); }
  CRITICAL_SECTION cs;
};

// ---- small allocations, by size class ----

constexpr size_t kClassBytes = 64;      // classes are multiples of this
constexpr size_t kMaxSmallBytes = 1024;  // the largest class
constexpr int kClasses = static_cast<int>(kMaxSmallBytes / kClassBytes);
constexpr int kPerClass = 128;
constexpr size_t kMaxSmallTotal = 512 * 1024;

struct SmallClass {
  void* kept[kPerClass];
  int count = 0;
};

LastingSection gSmallSection;
SmallClass gSmall[kClasses];  // guarded by gSmallSection
size_t gSmallTotal = 0;       // guarded by gSmallSection: bytes kept

// 1-based class of a small request (0 for none), and its bytes.
int ClassOf(size_t bytes) {
  return bytes == 0 || bytes > kMaxSmallBytes ? 0 : static_cast<int>((bytes + kClassBytes - 1) / kClassBytes);
}
size_t ClassBytes(int cls) { return static_cast<size_t>(cls) * kClassBytes; }

void* TakeSmall(int cls) {
  SectionGuard guard(&gSmallSection.cs);
  SmallClass& c = gSmall[cls - 1];
  if (c.count == 0) return nullptr;
  void* raw = c.kept[--c.count];
  gSmallTotal -= ClassBytes(cls);
  ZK_UNPOISON(raw, ClassBytes(cls));
  return raw;
}

bool KeepSmall(void* raw, int cls) {
  SectionGuard guard(&gSmallSection.cs);
  SmallClass& c = gSmall[cls - 1];
  if (c.count == kPerClass || gSmallTotal + ClassBytes(cls) > kMaxSmallTotal) return false;
  ZK_POISON(raw, ClassBytes(cls));
  c.kept[c.count++] = raw;
  gSmallTotal += ClassBytes(cls);
  return true;
}

// ---- mid sizes, by exact size ----

constexpr size_t kMinMidBytes = 4096;
constexpr size_t kMaxMidBytes = 256 * 1024;
constexpr int kMidSlots = 64;
constexpr size_t kMaxMidTotal = 4 * 1024 * 1024;

struct Entry {
  void* raw;
  size_t bytes;
};

LastingSection gMidSection;
Entry gEntries[kMidSlots];  // guarded by gMidSection; [0, gCount) in use
int gCount = 0;             // guarded by gMidSection
size_t gMidTotal = 0;       // guarded by gMidSection: bytes kept

bool MidSize(size_t bytes) { return bytes >= kMinMidBytes && bytes <= kMaxMidBytes; }

void* TakeMid(size_t bytes) {
  SectionGuard guard(&gMidSection.cs);
  // From the back: recently kept allocations sit there and are the warmest.
  for (int i = gCount - 1; i >= 0; --i) {
    if (gEntries[i].bytes != bytes) continue;
    void* raw = gEntries[i].raw;
    gEntries[i] = gEntries[--gCount];
    gMidTotal -= bytes;
    ZK_UNPOISON(raw, bytes);
    return raw;
  }
  return nullptr;
}

bool KeepMid(void* raw, size_t bytes) {
  SectionGuard guard(&gMidSection.cs);
  if (gCount == kMidSlots || gMidTotal + bytes > kMaxMidTotal) return false;
  ZK_POISON(raw, bytes);
  gEntries[gCount++] = Entry{raw, bytes};
  gMidTotal += bytes;
  return true;
}

// ---- a thread's own stock ----

// Enough for a batch of completions on many connections: records and blocks
// freed in one pass over them are taken again in the next.
constexpr int kStockPerClass = 64;
constexpr size_t kMaxStockSmallTotal = 256 * 1024;
constexpr int kStockMidSlots = 8;
constexpr size_t kMaxStockMidTotal = 1024 * 1024;

struct ThreadStock {
  void* small[kClasses][kStockPerClass];
  int smallCount[kClasses];
  size_t smallTotal;          // bytes kept in small
  Entry mid[kStockMidSlots];  // [0, midCount) in use
  int midCount;
  size_t midTotal;  // bytes kept in mid
};

// The calling thread's stock, or null; only that thread touches it.
ZELKOR_FAST_TLS constinit thread_local ThreadStock* tStock = nullptr;

void* StockTakeSmall(ThreadStock& stock, int cls) {
  int& count = stock.smallCount[cls - 1];
  if (count == 0) return nullptr;
  void* raw = stock.small[cls - 1][--count];
  stock.smallTotal -= ClassBytes(cls);
  ZK_UNPOISON(raw, ClassBytes(cls));
  return raw;
}

bool StockKeepSmall(ThreadStock& stock, void* raw, int cls) {
  int& count = stock.smallCount[cls - 1];
  if (count == kStockPerClass || stock.smallTotal + ClassBytes(cls) > kMaxStockSmallTotal) return false;
  ZK_POISON(raw, ClassBytes(cls));
  stock.small[cls - 1][count++] = raw;
  stock.smallTotal += ClassBytes(cls);
  return true;
}

void* StockTakeMid(ThreadStock& stock, size_t bytes) {
  for (int i = stock.midCount - 1; i >= 0; --i) {
    if (stock.mid[i].bytes != bytes) continue;
    void* raw = stock.mid[i].raw;
    stock.mid[i] = stock.mid[--stock.midCount];
    stock.midTotal -= bytes;
    ZK_UNPOISON(raw, bytes);
    return raw;
  }
  return nullptr;
}

bool StockKeepMid(ThreadStock& stock, void* raw, size_t bytes) {
  if (stock.midCount == kStockMidSlots || stock.midTotal + bytes > kMaxStockMidTotal) return false;
  ZK_POISON(raw, bytes);
  stock.mid[stock.midCount++] = Entry{raw, bytes};
  stock.midTotal += bytes;
  return true;
}

}  // namespace

size_t BlockCache::AllocationSize(size_t bytes) {
  int cls = ClassOf(bytes);
  return cls ? ClassBytes(cls) : bytes;
}

void* BlockCache::Take(size_t bytes) {
  ThreadStock* stock = tStock;
  if (int cls = ClassOf(bytes)) {
    void* raw = stock ? StockTakeSmall(*stock, cls) : nullptr;
    return raw ? raw : TakeSmall(cls);
  }
  if (!MidSize(bytes)) return nullptr;
  void* raw = stock ? StockTakeMid(*stock, bytes) : nullptr;
  return raw ? raw : TakeMid(bytes);
}

bool BlockCache::Keep(void* raw, size_t bytes) {
  ThreadStock* stock = tStock;
  if (int cls = ClassOf(bytes)) return (stock && StockKeepSmall(*stock, raw, cls)) || KeepSmall(raw, cls);
  return MidSize(bytes) && ((stock && StockKeepMid(*stock, raw, bytes)) || KeepMid(raw, bytes));
}

void BlockCache::OpenThreadStock() {
  if (!tStock) tStock = new (std::nothrow) ThreadStock{};
}

void BlockCache::CloseThreadStock() {
  ThreadStock* stock = tStock;
  if (!stock) return;
  tStock = nullptr;
  for (int cls = 1; cls <= kClasses; ++cls) {
    while (void* raw = StockTakeSmall(*stock, cls)) {
      if (!KeepSmall(raw, cls)) free(raw);
    }
  }
  while (stock->midCount > 0) {
    const size_t bytes = stock->mid[stock->midCount - 1].bytes;
    void* raw = StockTakeMid(*stock, bytes);
    if (!KeepMid(raw, bytes)) free(raw);
  }
  delete stock;
}

}  // namespace Zelkor
