// buffer_block.h - internal. One data block of a packet's chain: header and
// bytes in one heap allocation. A block belongs to exactly one packet.
#ifndef ZELKOR_PACKET_BUFFER_BLOCK_H
#define ZELKOR_PACKET_BUFFER_BLOCK_H

#include <stdint.h>

#include <atomic>

namespace Zelkor {

struct BufferBlock {
  uint32_t len;        // bytes currently held, starting at data
  uint8_t* data;       // first held byte; advanced when the front is consumed
  BufferBlock* prev;   // previous block in the chain, null for the first
  BufferBlock* next;   // next block, null for the last
  uint32_t capacity;   // bytes allocated behind the header; never changes

  // First byte of the storage behind the header (capacity + 4 spare bytes).
  uint8_t* Storage() { return reinterpret_cast<uint8_t*>(this + 1); }

  // A block of `capacity` bytes plus four spare zero bytes; `zeroFill` zeroes
  // the data bytes too. len = capacity, data = Storage(), no links. Null when
  // memory runs out. Any thread.
  static BufferBlock* Allocate(uint32_t capacity, bool zeroFill);
  // Frees one block (null ignored); its links are not followed. Any thread.
  static void Free(BufferBlock* block);
};

// Spare zero bytes behind every block's capacity: received text is always
// followed by a zero byte.
constexpr uint32_t kBlockSpareBytes = 4;

// Bytes of the blocks alive now, headers and spare bytes included (not the
// allocator's rounding, nor blocks kept for reuse), for memory bounds in
// tests. Relaxed: exact once the threads that touch blocks are quiet. Any
// thread.
int64_t LiveBlockBytes();

// Test seam: the nth allocation of a packet record or block from now fails
// (1 = the next one); 0 disarms. AllocPacketIO allocates the record first,
// then its block. Any thread.
void FailAllocationForTest(uint32_t nth);
namespace detail {
extern std::atomic<uint32_t> gFailCountdown;  // allocations still to pass; 0 = disarmed
bool CountDownAllocationFault();
}  // namespace detail

// Counts one allocation against the seam; true when it is the one to fail.
// Inline: unarmed (every production call) this is one relaxed load.
inline bool AllocationFaultDue() {
  if (detail::gFailCountdown.load(std::memory_order_relaxed) == 0) return false;
  return detail::CountDownAllocationFault();
}

}  // namespace Zelkor

#endif  // ZELKOR_PACKET_BUFFER_BLOCK_H
