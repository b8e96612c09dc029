// send_record.h - internal. The record that carries one send of a packet.
//
// A host may pass one packet to any number of sends at once: a broadcast to
// many connections, or the same message again before the first send of it
// has completed. What belongs to one send (its overlapped record, op code,
// byte count, call descriptors and destination) must then not live in the
// shared packet. The common case, a packet that carries no other send, uses
// the packet's own record and allocates nothing; a packet already carrying a
// send gets a data-less record of its own for the next one, which points at
// the packet and holds a reference on it. Either way no byte is copied and
// the packet's bytes are only read.
#ifndef ZELKOR_PACKET_SEND_RECORD_H
#define ZELKOR_PACKET_SEND_RECORD_H

#include "packet/packet_io.h"

namespace Zelkor {

// The record for one send of `packet`, taking over the reference the caller
// holds for that send: the packet itself, or a new record when the packet's
// own is carrying a send. The record is described for the call (op IO_SEND,
// bufs over the packet's first 16 blocks, totalLen their bytes). Null when
// memory runs out; the reference has then been dropped. Any thread.
PacketIO* BeginSend(PacketIO* packet);
// The send `record` carried is over (completed, failed or discarded): the
// packet's own record may carry a send again, and the send's reference is
// dropped. Any thread.
void EndSend(PacketIO* record);
// Drops what a dequeued operation holds, whatever its op: EndSend for a send,
// ReleasePacketIO otherwise. Any thread.
void ReleaseOperation(PacketIO* record);
// The bytes a send of `packet` carries (its first 16 blocks), read without
// writing the packet. Any thread.
uint32_t SendSize(const PacketIO* packet);
// The packet whose bytes `record` sends.
inline PacketIO* SentPacket(PacketIO* record) {
  return record->sendOf ? record->sendOf : record;
}

}  // namespace Zelkor

#endif  // ZELKOR_PACKET_SEND_RECORD_H
