// filter_harness.cpp - the stand-in connection: the CConn operations that the
// filters call, recording what they were asked to do, plus the library key.
// This file takes the place of the connection's own implementation in the
// filter fuzzers; nothing else of it is linked there.
#include "filter_harness.h"

#include <sanitizer/asan_interface.h>
#include <string.h>

#include "conn/conn.h"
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

}  // namespace fuzz

namespace Zelkor {

namespace {
void Report(int error) {
  fuzz::ConnRecord& r = fuzz::Record();
  if (r.errors++ == 0) r.error = error;
}

void Collect(PacketIO* packet, fuzz::Bytes* into) {
  for (BufferBlock* b = packet->firstBlock; b; b = b->next) into->insert(into->end(), b->data, b->data + b->len);
}
}  // namespace

const Crypto::RsaKey* LibraryKey() {
  static Crypto::RsaKey* key = Crypto::GenerateKey(512, 3);
  return key;
}

CConn::CConn(uint32_t id)
    : refCount(1),
      sock(INVALID_SOCKET),
      type(CONN_TYPE_TCP),
      protocol(6),
      status(CONN_INIT),
      connId(id),
      userData(0),
      recvBuf(nullptr),
      evHandler(nullptr),
      localAddr{},
      remoteAddr{},
      closed(0),
      recvSize(0x10000),
      sentBytes(0),
      recvBytes(0),
      recvTries(3),
      firstFilter(nullptr),
      lastFilter(nullptr) {}

CConn::~CConn() {}

int CConn::InitRecv(uint32_t) {
  ++fuzz::Record().recvPosted;
  return 0;
}

int CConn::OnError(int error) {
  Report(error);
  status.store(CONN_ERROR);
  return 0;
}

int CConn::onError(int error) {
  Report(error);
  status.store(CONN_ERROR);
  return 0;
}

int CConn::onConnected() {
  fuzz::Record().connected = true;
  status.store(CONN_ESTABLISHED);
  return 0;
}

int CConn::onData(PacketIO* packet) {
  Collect(packet, &fuzz::Record().up);
  ReleasePacketIO(packet);
  return 0;
}

int CConn::onDisconnected(int) { return 0; }

int CConn::_OnThreeShakeHands() {
  ++fuzz::Record().established;
  return 0;
}

int CConn::DoConnect(int, int, const sockaddr_in*, const sockaddr_in*) { return 0; }

int CConn::DoSend(PacketIO* packet) {
  fuzz::Bytes message;
  Collect(packet, &message);
  fuzz::Record().sent.push_back(message);
  ReleasePacketIO(packet);
  return 0;
}

int CConn::DoClose() { return 0; }

}  // namespace Zelkor
