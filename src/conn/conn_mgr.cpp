// conn_mgr.cpp - the registry of live connections.
//
// Reference protocol: a connection's refCount is changed only here, with
// interlocked operations. The map entry owns one reference; findConn hands
// out one more for the length of a call. Whoever drops the last reference
// destroys the connection, under the registry lock.
//
// Lookups, erasures and the entry's own reference are changed under the
// lock; releaseConn gives back a lookup's reference without it. That holds
// because a lookup finds a connection only through its entry, and the entry's
// reference is dropped in the same hold of the lock that erases it: while a
// lookup holds the lock and sees the entry, the count is at least 1, so a
// lookup never revives a count that reached 0, and never returns a
// connection that is being destroyed. A count that reaches 0 in releaseConn
// belongs to a connection no entry names and no one else holds: nothing can
// raise it again, and only that releaser destroys it, taking the lock to do
// so. Each holder gives back its reference once, so the count never goes
// below 0.
#include "conn/conn_mgr.h"

#include <atomic>
#include <new>

#include "conn/conn.h"
#include "core/log.h"
#include "core/perf_timer.h"
#include "core/section_guard.h"

namespace Zelkor {
namespace {

// Ids are positive ints (ConnCreate returns them as such) and name the
// completion key; 0 never names a connection.
constexpr uint32_t kMaxConnId = 0x7fffffff;

// The id the next connection tries first: 1 at load, and it keeps counting
// across registries. Moved only under the registry lock (or by the test seam,
// while nothing is made); atomic for that seam.
std::atomic<uint32_t> gNextConnId{1};

}  // namespace

void SetNextConnIdForTest(uint32_t next) { gNextConnId.store(next, std::memory_order_relaxed); }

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

inline CConn* CConnMgr::Lookup(uint32_t connId) {
  Recent& slot = recent_[connId % kRecentSlots];
  if (slot.connId == connId && slot.conn) return slot.conn;
  return LookupInMap(connId);
}

CConn* CConnMgr::LookupInMap(uint32_t connId) {
  Recent& slot = recent_[connId % kRecentSlots];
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

// After the largest id the counter starts again at 1. Drawing, making and
// registering happen under one hold of the lock, so no other connection can
// take the id between the check that it is free and the insertion; a
// connection that is refused still used its id up.
uint32_t CConnMgr::DrawId() {
  for (;;) {
    uint32_t id = gNextConnId.load(std::memory_order_relaxed);
    if (id == 0 || id > kMaxConnId) id = 1;
    gNextConnId.store(id == kMaxConnId ? 1 : id + 1, std::memory_order_relaxed);
    if (conns_.find(id) == conns_.end()) return id;
  }
}

int CConnMgr::newConn(const ConnAttr* attr) {
  PerfTimer timer("Zelkor::CConnMgr::newConn");
  SectionGuard guard(&lock_);
  CConn* conn = new (std::nothrow) CConn(DrawId());
  if (!conn) return ERR_NO_MEMORY;
  int ret = conn->Init(attr);
  if (ret < 0) {
    delete conn;  // nobody else has seen it; its id is used up
    return ret;
  }
  uint32_t id = conn->GetConnId();
  conns_.emplace(id, conn);
  // A slot naming this id was cleared when the id's last entry was erased.
  recent_[id % kRecentSlots] = Recent{id, conn};
  return static_cast<int>(id);
}

CConn* CConnMgr::findConn(uint32_t connId) {
  SectionGuard guard(&lock_);
  CConn* conn = Lookup(connId);
  if (conn) InterlockedIncrement(&conn->refCount);
  return conn;
}

int CConnMgr::releaseConn(CConn* conn) {
  // Not the last reference: the entry, or another caller, still holds one.
  if (InterlockedDecrement(&conn->refCount) != 0) return 0;
  SectionGuard guard(&lock_);  // the destructor runs under the lock
  delete conn;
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
