// buffer_block.cpp - allocation and release of packet data blocks.
#include "packet/buffer_block.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "packet/block_cache.h"

namespace Zelkor {

namespace detail {
// Allocations still to pass before the armed one fails; 0 = disarmed.
std::atomic<uint32_t> gFailCountdown{0};

bool CountDownAllocationFault() { return gFailCountdown.fetch_sub(1, std::memory_order_relaxed) == 1; }
}  // namespace detail

namespace {

// Bytes allocated for live blocks; relaxed, it only feeds memory checks.
std::atomic<int64_t> gLiveBlockBytes{0};

// The one allocation of a block: header, capacity bytes, spare bytes.
size_t AllocationBytes(uint32_t capacity) {
  return sizeof(BufferBlock) + static_cast<size_t>(capacity) + kBlockSpareBytes;
}

void CountBlockBytes(size_t bytes, bool live) {
  int64_t n = static_cast<int64_t>(bytes);
  gLiveBlockBytes.fetch_add(live ? n : -n, std::memory_order_relaxed);
}

}  // namespace

int64_t LiveBlockBytes() { return gLiveBlockBytes.load(std::memory_order_relaxed); }

void FailAllocationForTest(uint32_t nth) { detail::gFailCountdown.store(nth, std::memory_order_relaxed); }

BufferBlock* BufferBlock::Allocate(uint32_t capacity, bool zeroFill) {
  if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
    // 32-bit builds: header + capacity + spare must not wrap size_t.
    if (capacity > SIZE_MAX - sizeof(BufferBlock) - kBlockSpareBytes) return nullptr;
  }
  if (AllocationFaultDue()) return nullptr;
  size_t bytes = AllocationBytes(capacity);
  void* raw = BlockCache::Take(bytes);
  if (raw) {
    if (zeroFill) memset(raw, 0, bytes);
  } else {
    // calloc hands out fresh pages of large blocks already zeroed, so zero
    // filling a 64 MiB block does not cost a pass over it.
    size_t allocated = BlockCache::AllocationSize(bytes);
    raw = zeroFill ? calloc(1, allocated) : malloc(allocated);
    if (!raw) return nullptr;
  }
  CountBlockBytes(bytes, true);
  BufferBlock* block = new (raw) BufferBlock{capacity, nullptr, nullptr, nullptr, capacity};
  block->data = block->Storage();
  // The spare bytes are zero in every block, so held bytes that reach the end
  // of the capacity are still followed by a zero byte.
  if (!zeroFill) memset(block->data + capacity, 0, kBlockSpareBytes);
  return block;
}

void BufferBlock::Free(BufferBlock* block) {
  if (!block) return;
  // The header is trivially destructible: freeing the one allocation ends it.
  size_t bytes = AllocationBytes(block->capacity);
  CountBlockBytes(bytes, false);
  if (BlockCache::Keep(block, bytes)) return;
  free(block);
}

}  // namespace Zelkor
