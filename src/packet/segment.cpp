// segment.cpp - cutting length-prefixed segments off a receive accumulator.
//
// The accumulator is a PacketIO whose chain is the received, not yet consumed
// part of the stream. Its rules, kept by every path here: blockCount counts
// the reachable blocks, totalLen is the sum of their len, and no block is
// empty (a block consumed to its end is freed at once).
#include "packet/segment.h"

#include <string.h>

#include "core/perf_timer.h"
#include "packet/packet_io.h"

namespace Zelkor {
namespace {

// Its address is the bad-stream marker: never allocated, so it can be
// confused neither with a packet nor with null.
alignas(PacketIO) unsigned char gBadStreamTag;

constexpr uint32_t kLengthFieldBytes = sizeof(SegmentHeader::length);

// The little-endian length field at the front of the chain, read across as
// many blocks as it spans (the first block may hold fewer than four bytes).
// The caller has made sure the chain holds at least four bytes.
uint32_t PeekSegmentLength(const BufferBlock* block) {
  uint32_t length = 0;
  uint32_t got = 0;
  for (; block && got < kLengthFieldBytes; block = block->next) {
    for (uint32_t i = 0; i < block->len && got < kLengthFieldBytes; ++i, ++got) {
      length |= static_cast<uint32_t>(block->data[i]) << (8 * got);
    }
  }
  return length;
}

}  // namespace

PacketIO* const kBadStream = reinterpret_cast<PacketIO*>(&gBadStreamTag);

PacketIO* PacketIO::GetSegment() {
  PerfTimer timer("Zelkor::PacketIO::GetSegment");
  // Nine bytes or fewer never make a segment, whatever their length field says.
  if (!firstBlock || totalLen < kMinSegment) return nullptr;
  uint32_t length = PeekSegmentLength(firstBlock);
  if (length < kMinSegment || length > kMaxSegment) return kBadStream;
  if (totalLen < length) return nullptr;
  if (blockCount == 1 && totalLen == length) return MoveOnlyBlock();
  return CopySegment(length);
}

PacketIO* PacketIO::MoveOnlyBlock() {
  PacketIO* segment = AllocPacketIO(0);
  if (!segment) return kBadStream;
  // The block keeps its data pointer, which may point past consumed bytes.
  segment->firstBlock = segment->lastBlock = firstBlock;
  segment->blockCount = 1;
  segment->totalLen = totalLen;
  firstBlock = lastBlock = nullptr;
  blockCount = 0;
  totalLen = 0;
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

}  // namespace Zelkor
