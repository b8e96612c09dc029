// filter_harness.cpp - the stand-in connection, recording what the filters
// asked of it, plus the library key the crypt filter uses.
#include "filter_harness.h"

#include <sanitizer/asan_interface.h>
#include <string.h>

#include "core/crypto.h"
#include "core/library.h"
#include "packet/buffer_block.h"

namespace fuzz {

ConnRecord& Record() {
  static ConnRecord record;
  return record;
}

Zelkor::PacketIO* ReceivePacket(const uint8_t* bytes, size_t n) {
  Zelkor::PacketIO* packet = Zelkor::AllocPacketIO(static_cast<uint32_t>(n));
  if (!packet) return nullptr;
  Zelkor::BufferBlock* block = packet->firstBlock;
  memcpy(block->data, bytes, n);
  // The receive completion sets these; the spare bytes behind the capacity
  // are the last of the block's allocation.
  block->len = static_cast<uint32_t>(n);
  packet->totalLen = static_cast<uint32_t>(n);
  ASAN_POISON_MEMORY_REGION(block->data + n, Zelkor::kBlockSpareBytes);
  return packet;
}

size_t Splitter::Next(size_t left) {
  if (whole_) return left;
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  size_t n = 1 + state_ % 40;
  return n < left ? n : left;
}

namespace {
void Report(int error) {
  ConnRecord& r = Record();
  if (r.errors++ == 0) r.error = error;
}

void Collect(Zelkor::PacketIO* packet, Bytes* into) {
  for (Zelkor::BufferBlock* b = packet->firstBlock; b; b = b->next) {
    into->insert(into->end(), b->data, b->data + b->len);
  }
}
}  // namespace

int RecordingEnd::DoSend(Zelkor::PacketIO* packet) {
  Bytes message;
  Collect(packet, &message);
  Record().sent.push_back(message);
  Zelkor::ReleasePacketIO(packet);
  return 0;
}

int RecordingEnd::InitRecv(uint32_t) {
  ++Record().recvPosted;
  return 0;
}

int RecordingEnd::onConnected() {
  Record().connected = true;
  status_ = Zelkor::CONN_ESTABLISHED;
  return 0;
}

int RecordingEnd::onData(Zelkor::PacketIO* packet) {
  Collect(packet, &Record().up);
  Zelkor::ReleasePacketIO(packet);
  return 0;
}

int RecordingEnd::onError(int error) {
  Report(error);
  status_ = Zelkor::CONN_ERROR;
  return 0;
}

int RecordingEnd::_OnThreeShakeHands() {
  ++Record().established;
  return 0;
}

int RecordingEnd::OnError(int error) { return onError(error); }

}  // namespace fuzz

namespace Zelkor {

const Crypto::RsaKey* LibraryKey() {
  static Crypto::RsaKey* key = Crypto::GenerateKey(512, 3);
  return key;
}

}  // namespace Zelkor
