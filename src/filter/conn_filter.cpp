// conn_filter.cpp - the default behaviour of a filter: forward everything.
#include "filter/conn_filter.h"

#include "core/loop_thread.h"
#include "packet/packet_io.h"

namespace Zelkor {

int ConnFilter::Init(const ConnExtension*) { return 0; }

int ConnFilter::OnDisconn(int value) {
  ZELKOR_ASSERT_LOOP_THREAD();
  return upper ? upper->OnDisconn(value) : conn->onDisconnected(value);
}

int ConnFilter::OnConnect(int value) {
  ZELKOR_ASSERT_LOOP_THREAD();
  return PassConnectUp(value);
}

int ConnFilter::OnData(PacketIO* packet) {
  ZELKOR_ASSERT_LOOP_THREAD();
  return PassDataUp(packet);
}

int ConnFilter::OnError(int error) {
  ZELKOR_ASSERT_LOOP_THREAD();
  return upper ? upper->OnError(error) : conn->onError(error);
}

int ConnFilter::Close() { return lower ? lower->Close() : conn->DoClose(); }

int ConnFilter::Connect(int type, int protocol, const sockaddr_in* local,
                        const sockaddr_in* remote) {
  return lower ? lower->Connect(type, protocol, local, remote)
               : conn->DoConnect(type, protocol, local, remote);
}

int ConnFilter::Send(PacketIO* packet) { return SendDown(packet); }

int ConnFilter::SendDown(PacketIO* packet) {
  return lower ? lower->Send(packet) : conn->DoSend(packet);
}

int ConnFilter::PassConnectUp(int value) {
  // The connected handler takes no value: it is dropped at the top.
  return upper ? upper->OnConnect(value) : conn->onConnected();
}

int ConnFilter::PassDataUp(PacketIO* packet) {
  return upper ? upper->OnData(packet) : conn->onData(packet);
}

void ConnFilter::PostHandshakeRecv() {
  ZELKOR_ASSERT_LOOP_THREAD();
  int rc = conn->InitRecv(0);
  if (rc != 0) conn->OnError(rc);
}

int ConnFilter::SendHandshake(PacketIO* message) {
  // The send path owns the message's reference from here, on success and
  // failure alike.
  int rc = SendDown(message);
  if (rc != 0) conn->OnError(rc);
  return rc;
}

void WipeSecret(void* p, size_t n) {
  volatile unsigned char* v = static_cast<unsigned char*>(p);
  while (n--) *v++ = 0;
}

bool ConnFilter::ConnTakesData() const {
  int status = conn->GetStatus();
  return status == CONN_INIT || status == CONN_ESTABLISHED;
}

void ConnFilter::DropFront(PacketIO* packet, uint32_t n) {
  BufferBlock* block = packet->firstBlock;
  block->data += n;
  block->len -= n;
  packet->totalLen -= n;
  packet->packet.data = block->data;
  packet->packet.len = block->len;
}

bool ConnFilter::MakeContiguous(PacketIO* packet) {
  if (packet->blockCount > 1) packet->PrepareForRecv();
  return packet->blockCount == 1;
}

}  // namespace Zelkor
