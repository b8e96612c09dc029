// packet_io.h - internal. PacketIO is the operation object of every overlapped
// call (its first member is the OVERLAPPED, so the pointer a dequeue returns
// is the packet), the carrier of every payload, and the host's Packet.
//
// Threads: refCount and sendBusy are the only fields changed by more than one
// thread (interlocked / atomic). The blocks a packet holds are read by every
// send of it at once and written by none. The per-call fields (overlapped, op,
// totalLen, bufs, sendTo) belong to the one operation the record carries: to
// the issuing thread until the socket call is made, then to the completion-
// loop thread. A packet that is already carrying a send lends its bytes to a
// record of its own for the next one (send_record.h).
#ifndef ZELKOR_PACKET_PACKET_IO_H
#define ZELKOR_PACKET_PACKET_IO_H

#include <stddef.h>
#include <stdint.h>

#include "core/io_ops.h"
#include "packet/buffer_block.h"
#include "platform/platform.h"
#include "zelkor.h"

namespace Zelkor {

// Largest size PacketAlloc / AllocPacketIO accept.
constexpr uint32_t kMaxPacketSize = 0x4000000;
// Descriptors of one send or receive call.
constexpr int kMaxBufs = 16;

struct PacketIO {
  OVERLAPPED overlapped;   // first member: the dequeued overlapped pointer is the packet
  volatile LONG refCount;  // interlocked only; 1 at construction
  int32_t addrLen;         // in/out address length of a datagram receive
  Packet packet;           // the host's view
  uint32_t op;             // IoOp; IO_QUIT at construction
  int32_t blockCount;      // blocks reachable from firstBlock
  uint32_t totalLen;       // bytes in the chain (after PrepareForIO: bytes in bufs)
  BufferBlock* firstBlock; // null when the chain is empty
  BufferBlock* lastBlock;  // null when the chain is empty
  PacketIO* sendOf;        // a send's own record: the packet it sends (one reference held)
  uint32_t sendBusy;       // 1 while this record carries a send of its own bytes (atomic)
  sockaddr_in sendTo;      // datagram send: the destination, taken when the send was made
  uint32_t bufCount;       // entries of bufs in use
  WSABUF bufs[kMaxBufs];   // scatter/gather list of the next socket call

  // Adds one reference; returns the new count. Any thread.
  LONG AddRef();
  // A one-block packet now holds `len` bytes from its block's data: sets the
  // block's len, totalLen and the view.
  void SetLength(uint32_t len);
  // A receive into the one block completed with `bytes`: sets totalLen and
  // the block's len, and ends the bytes with the zero byte that always follows
  // received bytes (receive blocks are not zero-filled; at the full capacity a
  // spare byte already is one).
  void SetReceivedLength(uint32_t bytes);
  // Builds bufs from the first 16 blocks and sets totalLen to their bytes.
  void PrepareForIO();
  // Builds bufs over `source`'s first 16 blocks (this packet's own or
  // another's, which is only read) and sets totalLen to their bytes.
  void DescribeBlocksOf(const PacketIO* source);
  // Merges the chain into one block (when it has several) and fills the view
  // (data, len, recvTick). A failed merge leaves the chain; the view then
  // shows the first block.
  void PrepareForRecv();
  // Moves other's blocks behind this chain (no copy; empty blocks are
  // dropped), then releases one reference of other. Returns 0.
  int Append(PacketIO* other);
  // Append for a receive accumulator: moves other's blocks behind this chain
  // and releases one reference of other, keeping the memory held for an
  // incomplete segment proportional to its bytes (see segment.h). Returns 0.
  // Loop thread only, like GetSegment.
  int AppendReceived(PacketIO* other);
  // Cuts the next whole segment off the front of this accumulator: a new
  // packet, null (not enough bytes yet), or kBadStream. See segment.h.
  // Loop thread only (the accumulator belongs to it).
  PacketIO* GetSegment();
  // Once GetSegment has cut segments and then yielded null: stores what is
  // left, the front of one incomplete segment, as AppendReceived would.
  void CompactRest();

  // The packet that contains a host view / an overlapped record.
  static PacketIO* FromView(Packet* view) {
    return reinterpret_cast<PacketIO*>(reinterpret_cast<char*>(view) - offsetof(PacketIO, packet));
  }
  static PacketIO* FromOverlapped(OVERLAPPED* ov) { return reinterpret_cast<PacketIO*>(ov); }

 private:
  // Copies the whole chain into one new block, freeing the old blocks.
  void MergeBlocks();
  // Links one block at the end of the chain; an empty block is freed instead.
  void LinkLast(BufferBlock* block);
  // GetSegment when the first block is exactly the segment: hands it over.
  PacketIO* MoveFirstBlock();
  // GetSegment otherwise: copies `length` bytes into a new exact-size block.
  PacketIO* CopySegment(uint32_t length);
  // Frees the first block, which has been consumed to its end.
  void UnlinkFirst();
  // The helpers of AppendReceived and CompactRest (segment.cpp).
  void FillExactBlock(PacketIO* other);
  void SettleRest(BufferBlock* from);
  void MoveRestInto(uint32_t capacity);
  void TightenFrom(BufferBlock* from);
};

static_assert(offsetof(PacketIO, overlapped) == 0, "the overlapped record comes first");

// A packet with one zero-filled block of `size` bytes (none for 0), or null
// above kMaxPacketSize or when memory runs out. Any thread.
PacketIO* AllocPacketIO(uint32_t size);
// AllocPacketIO for a buffer that is written before anyone reads it (a
// receive, a copy): only the four spare bytes behind the block are zeroed.
PacketIO* AllocUnfilledPacketIO(uint32_t size);
// Drops one reference (null ignored); the last frees the packet and its blocks.
void ReleasePacketIO(PacketIO* packet);

// Packets alive now, for leak checks in tests. Any thread.
long LivePacketCount();

}  // namespace Zelkor

#endif  // ZELKOR_PACKET_PACKET_IO_H
