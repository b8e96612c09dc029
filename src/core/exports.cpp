// exports.cpp - the connection and packet exports. Each connection call looks
// its connection up in the registry (a counted reference), calls it, and
// gives the reference back before returning.
//
// Calls before ZelkorInit or after ZelkorUninit find no registry: ConnCreate
// answers ERR_STATE, the other connection calls ERR_NO_CONN, UnregEvHandler 0.
// A null record or packet is refused with ERR_INVALID_ATTR.
#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "conn/event_gate.h"
#include "core/library.h"
#include "core/log.h"
#include "core/perf_timer.h"
#include "packet/packet_io.h"

namespace Zelkor {
namespace {

// The connection named by `connId` with a counted reference, or null after
// logging the miss in `where`.
CConn* Find(const char* where, uint32_t connId) {
  CConnMgr* mgr = ConnMgr();
  CConn* conn = mgr ? mgr->findConn(connId) : nullptr;
  if (!conn) ZK_LOG("failed to find connection in %s, connId %u", where, connId);
  return conn;
}

}  // namespace

extern "C" ZELKOR_API int ConnCreate(const ConnAttr* attr) {
  PerfTimer timer("Zelkor::ConnCreate");
  CConnMgr* mgr = ConnMgr();
  if (!mgr) return ERR_STATE;
  if (!attr) return ERR_INVALID_ATTR;
  return mgr->newConn(attr);
}

extern "C" ZELKOR_API int ConnConnect(uint32_t connId) {
  static const char kName[] = "Zelkor::ConnConnect";
  PerfTimer timer(kName);
  CConn* conn = Find(kName, connId);
  if (!conn) return ERR_NO_CONN;
  int ret = conn->Connect();
  ConnMgr()->releaseConn(conn);
  return ret;
}

extern "C" ZELKOR_API int ConnSend(uint32_t connId, Packet* packet) {
  static const char kName[] = "Zelkor::ConnSend";
  PerfTimer timer(kName);
  if (!packet) return ERR_INVALID_ATTR;
  CConn* conn = Find(kName, connId);
  if (!conn) return ERR_NO_CONN;
  int ret = conn->Send(PacketIO::FromView(packet));
  ConnMgr()->releaseConn(conn);
  return ret;
}

extern "C" ZELKOR_API int ConnClose(uint32_t connId) {
  static const char kName[] = "Zelkor::ConnClose";
  PerfTimer timer(kName);
  CConn* conn = Find(kName, connId);
  if (!conn) return ERR_NO_CONN;
  int ret = conn->Close();
  CConnMgr* mgr = ConnMgr();
  mgr->releaseConn(conn);
  if (ret == ERR_SOCKET || ret == ERR_STATE) {
    mgr->removeConn(connId);
  } else {
    ZK_LOG("delay remove connection in %s, connId %u", kName, connId);
  }
  return ret;
}

extern "C" ZELKOR_API Packet* PacketAlloc(uint32_t size) {
  PacketIO* packet = AllocPacketIO(size);
  return packet ? &packet->packet : nullptr;
}

extern "C" ZELKOR_API void PacketRelease(Packet* packet) {
  if (packet) ReleasePacketIO(PacketIO::FromView(packet));
}

// When this returns on a host thread, no OnEvent call for the handler's
// connections is running or will start; on the loop thread (from inside
// OnEvent) every later call is covered.
extern "C" ZELKOR_API int UnregEvHandler(EvHandler* handler) {
  PerfTimer timer("Zelkor::UnregEvHandler");
  CConnMgr* mgr = ConnMgr();
  int count = mgr ? mgr->unregHandler(handler) : 0;
  if (handler) EventGate::WaitIdle(handler);
  return count;
}

}  // namespace Zelkor
