// packet_io.cpp - the I/O packet: allocation, reference counting, preparing a
// packet for a socket call and for the host, and moving blocks between chains.
#include "packet/packet_io.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <type_traits>

#include "core/clock.h"
#include "core/perf_timer.h"
#include "packet/block_cache.h"

namespace Zelkor {
namespace {

// Packets made and not yet freed; relaxed, it only feeds leak checks.
std::atomic<long> gLivePackets{0};

// A packet record with every field at its starting value: everything zero
// (the view's reserved and recvTick included), refCount 1, op IO_QUIT. The
// call descriptors are left as they are: PrepareForIO writes the ones a call
// uses (bufCount of them) before every call, and nothing reads the others.
PacketIO* NewPacketRecord() {
  if (AllocationFaultDue()) return nullptr;
  // Records are kept for reuse like small blocks (a freed one still shows
  // its count of 0 to a late release).
  void* raw = BlockCache::Take(sizeof(PacketIO));
  if (!raw) raw = malloc(BlockCache::AllocationSize(sizeof(PacketIO)));
  if (!raw) return nullptr;
  static_assert(offsetof(PacketIO, bufs) + sizeof(PacketIO::bufs) == sizeof(PacketIO),
                "the descriptors end the record: every field before them is set here");
  PacketIO* packet = new (raw) PacketIO;  // plain data: nothing is written yet
  // Field by field rather than one memset of the head: a memset of this size
  // becomes a string store, which costs more than the stores themselves.
  packet->overlapped = OVERLAPPED{};
  packet->refCount = 1;
  packet->addrLen = 0;
  new (&packet->packet) Packet();  // value-initialised: all zero (its operator= is the host's export)
  packet->op = IO_QUIT;
  packet->blockCount = 0;
  packet->totalLen = 0;
  packet->firstBlock = nullptr;
  packet->lastBlock = nullptr;
  packet->sendOf = nullptr;
  packet->sendBusy = 0;
  packet->sendTo = sockaddr_in{};
  packet->bufCount = 0;
  gLivePackets.fetch_add(1, std::memory_order_relaxed);
  return packet;
}

void DeletePacketRecord(PacketIO* packet) {
  static_assert(std::is_trivially_destructible_v<PacketIO>, "a kept record is never destroyed");
  if (!BlockCache::Keep(packet, sizeof(PacketIO))) free(packet);
  gLivePackets.fetch_sub(1, std::memory_order_relaxed);
}

// A count below zero means a reference was dropped that nobody held: the
// packet has been freed already, and freeing it again would corrupt the
// heap far from the fault. Stop here with a message instead. This catches a
// host's double PacketRelease as long as the freed record is not reused yet.
[[noreturn]] void ReleasedTooOften(LONG count) {
  fprintf(stderr, "zelkor: PacketRelease of a packet that was already released (reference count %ld)\n",
          static_cast<long>(count));
  abort();
}

void FreeChain(BufferBlock* block) {
  while (block) {
    BufferBlock* next = block->next;
    BufferBlock::Free(block);
    block = next;
  }
}

// A packet with one block of `size` bytes (none for 0), zero-filled or not.
PacketIO* NewPacket(uint32_t size, bool zeroFill) {
  if (size > kMaxPacketSize) return nullptr;
  PacketIO* packet = NewPacketRecord();
  if (!packet || size == 0) return packet;
  BufferBlock* block = BufferBlock::Allocate(size, zeroFill);
  if (!block) {
    DeletePacketRecord(packet);
    return nullptr;
  }
  packet->firstBlock = packet->lastBlock = block;
  packet->blockCount = 1;
  packet->totalLen = size;
  packet->packet.len = size;
  packet->packet.data = block->data;
  return packet;
}

}  // namespace

long LivePacketCount() { return gLivePackets.load(std::memory_order_relaxed); }

PacketIO* AllocPacketIO(uint32_t size) { return NewPacket(size, true); }

PacketIO* AllocUnfilledPacketIO(uint32_t size) { return NewPacket(size, false); }

void ReleasePacketIO(PacketIO* packet) {
  if (!packet) return;
  // Whichever thread takes the count to 0 frees; nobody else touches it then.
  LONG left = InterlockedDecrement(&packet->refCount);
  if (left > 0) return;
  if (left < 0) ReleasedTooOften(left);
  // Only the release that frees is timed: one that drops a reference does
  // nothing that could take long, and a host that releases its packet right
  // after sending it (the send holding the other reference) would otherwise
  // pay two tick reads for it.
  PerfTimer timer("Zelkor::ReleasePacketIO");
  FreeChain(packet->firstBlock);
  PacketIO* sent = packet->sendOf;  // a send record's reference on its packet
  DeletePacketRecord(packet);
  if (sent) ReleasePacketIO(sent);
}

LONG PacketIO::AddRef() { return InterlockedIncrement(&refCount); }

void PacketIO::SetLength(uint32_t len) {
  firstBlock->len = len;
  totalLen = len;
  packet.data = firstBlock->data;
  packet.len = len;
}

void PacketIO::SetReceivedLength(uint32_t bytes) {
  totalLen = bytes;
  if (!firstBlock) return;
  firstBlock->len = bytes;
  if (bytes < firstBlock->capacity) firstBlock->data[bytes] = 0;
}

void PacketIO::PrepareForIO() {
  PerfTimer timer("Zelkor::PacketIO::PrepareForIO");
  DescribeBlocksOf(this);
}

void PacketIO::DescribeBlocksOf(const PacketIO* source) {
  totalLen = 0;
  bufCount = 0;
  // Blocks past the sixteenth get no descriptor; totalLen then counts only
  // the described bytes, which is what a complete transfer reports.
  for (const BufferBlock* block = source->firstBlock; block && bufCount < kMaxBufs;
       block = block->next) {
    bufs[bufCount].len = block->len;
    bufs[bufCount].buf = reinterpret_cast<CHAR*>(block->data);
    ++bufCount;
    totalLen += block->len;
  }
}

void PacketIO::PrepareForRecv() {
  PerfTimer timer("Zelkor::PacketIO::PrepareForRecv");
  if (blockCount > 1) MergeBlocks();
  // A packet without blocks (never handed here by the library) shows an
  // empty view rather than a stale one.
  packet.data = firstBlock ? firstBlock->data : nullptr;
  packet.len = firstBlock ? firstBlock->len : 0;
  packet.recvTick = NowTicks();
}

void PacketIO::MergeBlocks() {
  // The merged size is counted from the chain itself rather than trusted from
  // totalLen, so the copy can never run past the new block.
  uint32_t merged = 0;
  for (BufferBlock* block = firstBlock; block; block = block->next) merged += block->len;
  // Every byte is overwritten by the copy: no zero fill needed.
  BufferBlock* target = BufferBlock::Allocate(merged, false);
  if (!target) return;  // the chain stays; the view shows the first block only
  uint8_t* dest = target->data;
  BufferBlock* block = firstBlock;
  while (block) {
    BufferBlock* next = block->next;
    memcpy(dest, block->data, block->len);
    dest += block->len;
    BufferBlock::Free(block);
    block = next;
  }
  firstBlock = lastBlock = target;
  blockCount = 1;
  totalLen = merged;
}

int PacketIO::Append(PacketIO* other) {
  BufferBlock* block = other->firstBlock;
  other->firstBlock = other->lastBlock = nullptr;
  other->blockCount = 0;
  other->totalLen = 0;
  while (block) {
    BufferBlock* next = block->next;
    LinkLast(block);
    block = next;
  }
  ReleasePacketIO(other);
  return 0;
}

void PacketIO::LinkLast(BufferBlock* block) {
  // An empty block would break the accumulator's rule that every block holds
  // bytes; it carries nothing, so it is dropped here.
  if (block->len == 0) {
    BufferBlock::Free(block);
    return;
  }
  block->prev = lastBlock;
  block->next = nullptr;
  if (lastBlock) {
    lastBlock->next = block;
  } else {
    firstBlock = block;
  }
  lastBlock = block;
  ++blockCount;
  totalLen += block->len;
}

}  // namespace Zelkor
