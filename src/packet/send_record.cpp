// send_record.cpp - one record per send, borrowed from the packet when free.
#include "packet/send_record.h"

#include <atomic>

namespace Zelkor {
namespace {

// The busy flag is a plain field of the plain record, used atomically.
std::atomic_ref<uint32_t> Busy(PacketIO* packet) { return std::atomic_ref<uint32_t>(packet->sendBusy); }

// Claims the packet's own record for a send. The acquire pairs with EndSend's
// release: the previous send's last reads of the record come before this
// send's writes.
bool ClaimOwnRecord(PacketIO* packet) {
  uint32_t idle = 0;
  return Busy(packet).compare_exchange_strong(idle, 1, std::memory_order_acquire,
                                               std::memory_order_relaxed);
}

// A record without blocks that sends `packet`'s bytes; it takes over the
// caller's reference. Null when memory runs out.
PacketIO* NewRecordFor(PacketIO* packet) {
  PacketIO* record = AllocPacketIO(0);
  if (record) record->sendOf = packet;
  return record;
}

// Descriptors over the sent packet's blocks, read only: the packet's own
// totalLen, bufs and links are not written unless `record` is the packet.
void Describe(PacketIO* record) {
  record->op = IO_SEND;
  record->DescribeBlocksOf(SentPacket(record));
}

}  // namespace

uint32_t SendSize(const PacketIO* packet) {
  uint32_t bytes = 0;
  int described = 0;
  for (const BufferBlock* block = packet->firstBlock; block && described < kMaxBufs;
       block = block->next, ++described) {
    bytes += block->len;
  }
  return bytes;
}

PacketIO* BeginSend(PacketIO* packet) {
  PacketIO* record = ClaimOwnRecord(packet) ? packet : NewRecordFor(packet);
  if (!record) {
    ReleasePacketIO(packet);
    return nullptr;
  }
  Describe(record);
  return record;
}

void EndSend(PacketIO* record) {
  // Once the flag is clear another send may claim the record and rewrite its
  // call fields; only the reference count is touched after that.
  if (!record->sendOf) Busy(record).store(0, std::memory_order_release);
  ReleasePacketIO(record);
}

void ReleaseOperation(PacketIO* record) {
  if (record && record->op == IO_SEND) {
    EndSend(record);
  } else {
    ReleasePacketIO(record);
  }
}

}  // namespace Zelkor
