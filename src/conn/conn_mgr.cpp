// conn_mgr.cpp - the registry of live connections.
//
// Reference protocol: a connection's refCount is changed only here, under the
// registry lock, with interlocked operations. The map entry owns one
// reference; findConn hands out one more for the length of a call. Whoever
// drops the last reference destroys the connection, under the lock.
#include "conn/conn_mgr.h"

#include <new>

#include "conn/conn.h"
#include "core/log.h"
#include "core/perf_timer.h"
#include "core/section_guard.h"

namespace Zelkor {
CConnMgr::CConnMgr() {
  InitializeCriticalSection(&lock_);
  ZK_LOG("create conn mgr");
}

CConnMgr::~CConnMgr() {
  PerfTimer timer("Zelkor::CConnMgr::~CConnMgr");
  {
    SectionGuard guard(&lock_);
    // No other thread holds a reference any more (the loop has ended and no
    // export runs), so destroying outright is dropping the last reference.
    for (auto it = conns_.begin(); it != conns_.end();) {
      CConn* conn = it->second;
      it = Erase(it);
      delete conn;
    }
  }
  DeleteCriticalSection(&lock_);
  ZK_LOG("delete conn mgr");
}

CConn* CConnMgr::Lookup(uint32_t connId) {
  Recent& slot = recent_[connId % kRecentSlots];
  if (slot.connId == connId && slot.conn) return slot.conn;
  auto it = conns_.find(connId);
  if (it == conns_.end()) return nullptr;
  slot = Recent{connId, it->second};
  return it->second;
}

CConnMgr::Map::iterator CConnMgr::Erase(Map::iterator it) {
  Recent& slot = recent_[it->first % kRecentSlots];
  if (slot.connId == it->first) slot = Recent{};
  return conns_.erase(it);
}

void CConnMgr::DropRef(CConn* conn) {
  if (InterlockedDecrement(&conn->refCount) == 0) delete conn;
}

// Ids come from a 32-bit counter. After it wraps, a new connection could draw
// 0 (which never names a connection) or an id still registered: such a
// connection is discarded and another one made, so the map never holds two
// connections under one id.
int CConnMgr::newConn(const ConnAttr* attr) {
  PerfTimer timer("Zelkor::CConnMgr::newConn");
  for (;;) {
    CConn* conn = new (std::nothrow) CConn();
    if (!conn) return ERR_NO_MEMORY;
    int ret = conn->Init(attr);
    SectionGuard guard(&lock_);
    if (ret < 0) {
      delete conn;  // nobody else has seen it; its id is used up
      return ret;
    }
    uint32_t id = conn->GetConnId();
    if (id == 0 || !conns_.emplace(id, conn).second) {
      delete conn;
      continue;
    }
    recent_[id % kRecentSlots] = Recent{id, conn};
    return static_cast<int>(id);
  }
}

CConn* CConnMgr::findConn(uint32_t connId) {
  SectionGuard guard(&lock_);
  CConn* conn = Lookup(connId);
  if (conn) InterlockedIncrement(&conn->refCount);
  return conn;
}

int CConnMgr::releaseConn(CConn* conn) {
  SectionGuard guard(&lock_);
  DropRef(conn);
  return 0;
}

int CConnMgr::removeConn(uint32_t connId) {
  PerfTimer timer("Zelkor::CConnMgr::removeConn");
  SectionGuard guard(&lock_);
  auto it = conns_.find(connId);
  if (it == conns_.end()) return 0;
  CConn* conn = it->second;
  Erase(it);
  DropRef(conn);
  return 0;
}

int CConnMgr::removeAll() {
  PerfTimer timer("Zelkor::CConnMgr::removeAll");
  SectionGuard guard(&lock_);
  int count = 0;
  for (auto it = conns_.begin(); it != conns_.end(); ++count) {
    CConn* conn = it->second;
    it = Erase(it);
    DropRef(conn);
  }
  return count;
}

int CConnMgr::unregHandler(EvHandler* handler) {
  if (!handler) return 0;  // every registered connection has a handler
  SectionGuard guard(&lock_);
  int count = 0;
  for (auto it = conns_.begin(); it != conns_.end();) {
    CConn* conn = it->second;
    if (conn->GetEvHandler() != handler) {
      ++it;
      continue;
    }
    conn->ClearEvHandler();
    it = Erase(it);
    DropRef(conn);
    ++count;
  }
  return count;
}

}  // namespace Zelkor
