// host_fixture.cpp - the host fixture.
#include "support/host_fixture.h"

#include <string.h>

#include <chrono>
#include <thread>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/library.h"
#include "packet/packet_io.h"
#include "platform/fault.h"
#include "support/loopback.h"

namespace ZelkorTest {
namespace {

Zelkor::ConnAttr Attr(int type, uint16_t remotePort, Zelkor::EvHandler* handler) {
  Zelkor::ConnAttr attr{};
  attr.type = type;
  attr.remoteIp = remotePort ? LoopbackIp() : 0;
  attr.remotePort = remotePort;
  attr.evHandler = handler;
  return attr;
}

}  // namespace

void HostFixture::SetUp() {
#if ZELKOR_HAVE_FAULTS
  Zelkor::Fault::Clear();
#endif
  ASSERT_EQ(Zelkor::ZelkorInit(&logger_), 0);
  initialised_ = true;
}

void HostFixture::TearDown() {
  Uninit();
#if ZELKOR_HAVE_FAULTS
  Zelkor::Fault::Clear();
#endif
  handler_.ReleaseKept();
  EXPECT_EQ(Zelkor::LivePacketCount(), 0) << "packets left alive";
  EXPECT_EQ(Zelkor::CConn::LiveCount(), 0) << "connections left alive";
}

int HostFixture::Uninit() {
  if (!initialised_) return 0;
  initialised_ = false;
  return Zelkor::ZelkorUninit();
}

int HostFixture::CreateTcp(uint16_t port, Zelkor::EvHandler* handler,
                           Zelkor::ConnExtension* extension) {
  Zelkor::ConnAttr attr = Attr(Zelkor::CONN_TYPE_TCP, port, handler ? handler : &handler_);
  attr.extensions[0] = extension;
  return Zelkor::ConnCreate(&attr);
}

int HostFixture::CreateUdp(uint16_t remotePort, Zelkor::EvHandler* handler) {
  Zelkor::ConnAttr attr = Attr(Zelkor::CONN_TYPE_UDP, remotePort, handler ? handler : &handler_);
  attr.localIp = LoopbackIp();
  return Zelkor::ConnCreate(&attr);
}

uint32_t HostFixture::ConnectTcp(uint16_t port, Zelkor::EvHandler* handler,
                                 Zelkor::ConnExtension* extension) {
  int id = CreateTcp(port, handler, extension);
  if (id <= 0 || Zelkor::ConnConnect(static_cast<uint32_t>(id)) != 0) return 0;
  RecordingHandler* rec = dynamic_cast<RecordingHandler*>(handler ? handler : &handler_);
  if (rec && !rec->WaitFor(static_cast<uint32_t>(id), Zelkor::EV_CONNECTED)) return 0;
  return static_cast<uint32_t>(id);
}

uint32_t HostFixture::ConnectUdp(uint16_t remotePort, Zelkor::EvHandler* handler) {
  int id = CreateUdp(remotePort, handler);
  if (id <= 0 || Zelkor::ConnConnect(static_cast<uint32_t>(id)) != 0) return 0;
  RecordingHandler* rec = dynamic_cast<RecordingHandler*>(handler ? handler : &handler_);
  if (rec && !rec->WaitFor(static_cast<uint32_t>(id), Zelkor::EV_CONNECTED)) return 0;
  return static_cast<uint32_t>(id);
}

Zelkor::Packet* HostFixture::MakePacket(const std::string& bytes) {
  Zelkor::Packet* packet = Zelkor::PacketAlloc(static_cast<uint32_t>(bytes.size()));
  if (packet && !bytes.empty()) memcpy(packet->data, bytes.data(), bytes.size());
  return packet;
}

int HostFixture::SendBytes(uint32_t connId, const std::string& bytes) {
  Zelkor::Packet* packet = MakePacket(bytes);
  int ret = Zelkor::ConnSend(connId, packet);
  Zelkor::PacketRelease(packet);
  return ret;
}

bool HostFixture::IsRegistered(uint32_t connId) {
  Zelkor::CConnMgr* mgr = Zelkor::ConnMgr();
  Zelkor::CConn* conn = mgr ? mgr->findConn(connId) : nullptr;
  if (!conn) return false;
  mgr->releaseConn(conn);
  return true;
}

bool HostFixture::WaitGone(uint32_t connId) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (IsRegistered(connId)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

long HostFixture::RefsOf(Zelkor::Packet* packet) {
  return __atomic_load_n(&Zelkor::PacketIO::FromView(packet)->refCount, __ATOMIC_SEQ_CST);
}

}  // namespace ZelkorTest
