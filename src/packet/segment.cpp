// segment.cpp - cutting length-prefixed segments off a receive accumulator,
// and keeping what the accumulator holds between receives small.
//
// The accumulator is a PacketIO whose chain is the received, not yet consumed
// part of the stream. Its rules, kept by every path here: blockCount counts
// the reachable blocks, totalLen is the sum of their len, and no block is
// empty (a block consumed to its end is freed at once). Between receives it
// holds the front of at most one segment, stored as segment.h says.
#include "packet/segment.h"

#include <string.h>

#include "core/loop_thread.h"
#include "core/perf_timer.h"
#include "packet/packet_io.h"

namespace Zelkor {
namespace {

// Its address is the bad-stream marker: never allocated, so it can be
// confused neither with a packet nor with null.
alignas(PacketIO) unsigned char gBadStreamTag;

constexpr uint32_t kLengthFieldBytes = sizeof(SegmentHeader::length);

// The length field read across as many blocks as it spans (the first block
// holds fewer than four bytes).
uint32_t PeekSplitSegmentLength(const BufferBlock* block) {
  uint32_t length = 0;
  uint32_t got = 0;
  for (; block && got < kLengthFieldBytes; block = block->next) {
    for (uint32_t i = 0; i < block->len && got < kLengthFieldBytes; ++i, ++got) {
      length |= static_cast<uint32_t>(block->data[i]) << (8 * got);
    }
  }
  return length;
}

// The little-endian length field at the front of the chain. The caller has
// made sure the chain holds at least four bytes.
inline uint32_t PeekSegmentLength(const BufferBlock* block) {
  if (block->len < kLengthFieldBytes) return PeekSplitSegmentLength(block);
  const uint8_t* p = block->data;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool InBounds(uint32_t length) { return length >= kMinSegment && length <= kMaxSegment; }

// Bytes free behind a block's held bytes.
uint32_t TailRoom(BufferBlock* block) {
  return static_cast<uint32_t>(block->Storage() + block->capacity - (block->data + block->len));
}

// Held bytes are followed by a zero byte, as received bytes are: wherever the
// end of a block's bytes moves, a zero goes behind it (at the capacity, a
// spare byte already is one).
void EndWithZero(BufferBlock* block) {
  if (TailRoom(block) > 0) block->data[block->len] = 0;
}

// Whether a block is packed as the blocks of a long segment's front are:
// no free bytes in front, and none behind unless it is the last.
bool IsPacked(BufferBlock* block) {
  return block->data == block->Storage() && (!block->next || TailRoom(block) == 0);
}

// Whether handing `block` over as a segment of `length` bytes would keep
// much more memory alive than the segment needs (segment.h).
bool PinsTooMuch(const BufferBlock* block, uint32_t length) {
  if (length <= kSmallSegmentCopy) return block->capacity > length + kPinSlack;
  return block->capacity >= static_cast<uint64_t>(length) * kMaxPinRatio;
}

// Whether GetSegment would yield a segment or the bad-stream marker.
bool YieldsSomething(const PacketIO* acc) {
  if (!acc->firstBlock || acc->totalLen < kMinSegment) return false;
  uint32_t length = PeekSegmentLength(acc->firstBlock);
  return !InBounds(length) || acc->totalLen >= length;
}

// The length of the segment at the front when its field has arrived and is
// in bounds; 0 otherwise.
uint32_t RestLength(const PacketIO* acc) {
  if (!acc->firstBlock || acc->totalLen < kLengthFieldBytes) return 0;
  uint32_t length = PeekSegmentLength(acc->firstBlock);
  return InBounds(length) ? length : 0;
}

}  // namespace

PacketIO* const kBadStream = reinterpret_cast<PacketIO*>(&gBadStreamTag);

PacketIO* PacketIO::GetSegment() {
  ZELKOR_ASSERT_LOOP_THREAD();
  // Nine bytes or fewer never make a segment, whatever their length field says.
  if (!firstBlock || totalLen < kMinSegment) return nullptr;
  uint32_t length = PeekSegmentLength(firstBlock);
  if (!InBounds(length)) return kBadStream;
  if (totalLen < length) return nullptr;
  // Only a cut is timed: the answers above read four bytes at most, and the
  // loop asks once more after the last segment of every receive.
  PerfTimer timer("Zelkor::PacketIO::GetSegment");
  if (firstBlock->len == length && !PinsTooMuch(firstBlock, length)) return MoveFirstBlock();
  return CopySegment(length);
}

PacketIO* PacketIO::MoveFirstBlock() {
  PacketIO* segment = AllocPacketIO(0);
  if (!segment) return kBadStream;
  // The block keeps its data pointer, which may point past consumed bytes.
  BufferBlock* block = firstBlock;
  firstBlock = block->next;
  if (firstBlock) {
    firstBlock->prev = nullptr;
  } else {
    lastBlock = nullptr;
  }
  --blockCount;
  totalLen -= block->len;
  block->next = nullptr;
  segment->firstBlock = segment->lastBlock = block;
  segment->blockCount = 1;
  segment->totalLen = block->len;
  return segment;
}

PacketIO* PacketIO::CopySegment(uint32_t length) {
  // Allocated before anything is consumed: on failure the stream is intact.
  // The copy below writes every byte, so no zero fill.
  PacketIO* segment = AllocUnfilledPacketIO(length);
  if (!segment) return kBadStream;
  uint8_t* dest = segment->firstBlock->data;
  uint32_t remaining = length;
  while (remaining > 0 && firstBlock) {
    BufferBlock* front = firstBlock;
    if (front->len > remaining) {
      // The segment ends inside this block: advance it in place.
      memcpy(dest, front->data, remaining);
      front->data += remaining;
      front->len -= remaining;
      totalLen -= remaining;
      break;
    }
    // The block is consumed to its end (exactly, or with bytes to spare in the
    // blocks behind): copy it and free it, so no empty block stays behind.
    memcpy(dest, front->data, front->len);
    dest += front->len;
    remaining -= front->len;
    UnlinkFirst();
  }
  return segment;
}

void PacketIO::UnlinkFirst() {
  BufferBlock* front = firstBlock;
  firstBlock = front->next;
  if (firstBlock) {
    firstBlock->prev = nullptr;
  } else {
    lastBlock = nullptr;
  }
  --blockCount;
  totalLen -= front->len;
  BufferBlock::Free(front);
}

// ---- what is held between receives ----

int PacketIO::AppendReceived(PacketIO* other) {
  ZELKOR_ASSERT_LOOP_THREAD();
  // What lies before the last block is stored as it should be already.
  BufferBlock* from = lastBlock;
  FillExactBlock(other);
  Append(other);
  // With a whole segment (or a bad stream) at the front the caller cuts
  // first, and CompactRest stores what is left.
  if (!YieldsSomething(this)) SettleRest(from ? from : firstBlock);
  return 0;
}

void PacketIO::CompactRest() {
  if (!YieldsSomething(this)) SettleRest(firstBlock);
}

void PacketIO::FillExactBlock(PacketIO* other) {
  // Only a segment's own block, waiting for the rest of it.
  if (blockCount != 1) return;
  BufferBlock* exact = firstBlock;
  uint32_t length = RestLength(this);
  if (length == 0 || exact->capacity != length || exact->data != exact->Storage()) return;
  for (BufferBlock* block = other->firstBlock; block && TailRoom(exact) > 0; block = block->next) {
    uint32_t take = TailRoom(exact) < block->len ? TailRoom(exact) : block->len;
    memcpy(exact->data + exact->len, block->data, take);
    exact->len += take;
    totalLen += take;
    // A block emptied here is dropped by Append; other's totalLen is not
    // looked at again.
    block->data += take;
    block->len -= take;
  }
  EndWithZero(exact);
}

void PacketIO::SettleRest(BufferBlock* from) {
  if (!firstBlock) return;
  PerfTimer timer("Zelkor::PacketIO::SettleRest");
  uint32_t length = RestLength(this);
  if (length == 0) {
    // At most nine bytes: a small block takes them and the rest of the header.
    if (blockCount > 1 || firstBlock->capacity > kMinSegment) MoveRestInto(kMinSegment);
    return;
  }
  if (length - totalLen <= kGatherAhead) {
    if (blockCount > 1 || firstBlock->capacity != length || firstBlock->data != firstBlock->Storage())
      MoveRestInto(length);
    return;
  }
  // What lies before `from` is packed already, unless storing it failed for
  // want of memory: then the front is loose, and everything is packed again.
  TightenFrom(IsPacked(firstBlock) ? from : firstBlock);
}

void PacketIO::MoveRestInto(uint32_t capacity) {
  // Counted from the chain itself, so the copy can never run past the block.
  uint32_t held = 0;
  for (BufferBlock* block = firstBlock; block; block = block->next) held += block->len;
  if (held > capacity) return;
  // Every byte up to held is written by the copy: no zero fill needed.
  BufferBlock* target = BufferBlock::Allocate(capacity, false);
  if (!target) return;  // the chain stays as it is: larger, not wrong
  uint8_t* dest = target->data;
  for (BufferBlock* block = firstBlock; block;) {
    BufferBlock* next = block->next;
    memcpy(dest, block->data, block->len);
    dest += block->len;
    BufferBlock::Free(block);
    block = next;
  }
  target->len = held;
  EndWithZero(target);
  firstBlock = lastBlock = target;
  blockCount = 1;
  totalLen = held;
}

void PacketIO::TightenFrom(BufferBlock* from) {
  for (BufferBlock* block = from; block; block = block->next) {
    if (block->data != block->Storage()) {
      memmove(block->Storage(), block->data, block->len);
      block->data = block->Storage();
    }
    // Fill the room behind it from the blocks that follow.
    while (block->next && TailRoom(block) > 0) {
      BufferBlock* next = block->next;
      uint32_t take = TailRoom(block) < next->len ? TailRoom(block) : next->len;
      memcpy(block->data + block->len, next->data, take);
      block->len += take;
      next->data += take;
      next->len -= take;
      if (next->len > 0) continue;  // this block is full now
      block->next = next->next;
      if (block->next) {
        block->next->prev = block;
      } else {
        lastBlock = block;
      }
      --blockCount;
      BufferBlock::Free(next);
    }
    EndWithZero(block);
  }
}

}  // namespace Zelkor
