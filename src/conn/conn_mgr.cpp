// conn_mgr.cpp - the registry of live connections.
//
// Reference protocol: a connection's refCount is changed only here, with
// interlocked operations. The map entry owns one reference; findConn hands
// out one more for the length of a call. Whoever drops the last reference
// destroys the connection, under the registry lock.
//
// Erasures and the entry's own reference are changed under the lock, and
// the entry's reference is dropped in the same hold of the lock that erases
// the entry and clears its recent slot. releaseConn gives back a lookup's
// reference without the lock, and findConn mostly looks without it too
// (FindRecent):
// - It counts itself in recentReaders_, then reads the slot; a connection
//   that the slot names is not freed before the reader has counted itself
//   out: freeing waits, under the lock, until no reader is counted
//   (WaitForRecentReaders), and it comes after the slot was cleared, so a
//   reader that counts itself in after that wait began reads a slot that no
//   longer names the connection. (All four accesses are sequentially
//   consistent: of the reader's count and the freer's look at the count, one
//   comes first.)
// - It takes a reference only from a count above 0 (compare and swap). A
//   count that reached 0 belongs to a connection that no entry names and no
//   one else holds: it is never raised again, so a lookup never returns a
//   connection that is being destroyed, and only the one who took it to 0
//   destroys it.
// - Each holder gives back its reference once, so the count never goes
//   below 0.
// A reader that gets no answer this way (an empty or stale slot, a count at
// 0) counts itself out before it takes the lock, which freeing holds while
// it waits for readers.
#include "conn/conn_mgr.h"

#include <atomic>
#include <new>
#include <thread>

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
  for (std::atomic<CConn*>& slot : recent_) slot.store(nullptr, std::memory_order_relaxed);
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
      Destroy(conn);
    }
  }
  DeleteCriticalSection(&lock_);
  ZK_LOG("delete conn mgr");
}

inline CConn* CConnMgr::Lookup(uint32_t connId) {
  CConn* recent = recent_[connId % kRecentSlots].load(std::memory_order_relaxed);
  if (recent && recent->GetConnId() == connId) return recent;
  return LookupInMap(connId);
}

CConn* CConnMgr::LookupInMap(uint32_t connId) {
  auto it = conns_.find(connId);
  if (it == conns_.end()) return nullptr;
  recent_[connId % kRecentSlots].store(it->second, std::memory_order_seq_cst);
  return it->second;
}

CConnMgr::Map::iterator CConnMgr::Erase(Map::iterator it) {
  std::atomic<CConn*>& slot = recent_[it->first % kRecentSlots];
  if (slot.load(std::memory_order_relaxed) == it->second) slot.store(nullptr, std::memory_order_seq_cst);
  return conns_.erase(it);
}

void CConnMgr::WaitForRecentReaders() const {
  // A reader's window holds no lock and makes no call: it ends soon.
  while (recentReaders_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void CConnMgr::Destroy(CConn* conn) {
  WaitForRecentReaders();
  delete conn;
}

void CConnMgr::DropRef(CConn* conn) {
  if (InterlockedDecrement(&conn->refCount) == 0) Destroy(conn);
}

inline CConn* CConnMgr::FindRecent(uint32_t connId) {
  recentReaders_.fetch_add(1, std::memory_order_seq_cst);
  CConn* conn = recent_[connId % kRecentSlots].load(std::memory_order_seq_cst);
  if (conn && conn->GetConnId() == connId) {
    // The count is read by the exchange itself: it says what it found when
    // that was not the guess (an entry's reference alone, most often).
    LONG count = 1;
    while (count > 0) {
      LONG seen = InterlockedCompareExchange(&conn->refCount, count + 1, count);
      if (seen == count) {
        recentReaders_.fetch_sub(1, std::memory_order_seq_cst);
        return conn;
      }
      count = seen;
    }
  }
  recentReaders_.fetch_sub(1, std::memory_order_seq_cst);
  return nullptr;
}

// After the largest id the counter starts again at 1. Drawing, making and
// registering happen under one hold of the lock, so no other connection can
// take the id between the check that it is free and the insertion; a
// connection that is refused still used its id up.
// Until the counter first wraps, every id drawn is above every registered
// one, which the map's last entry shows without a search.
uint32_t CConnMgr::DrawId() {
  for (;;) {
    uint32_t id = gNextConnId.load(std::memory_order_relaxed);
    if (id == 0 || id > kMaxConnId) id = 1;
    gNextConnId.store(id == kMaxConnId ? 1 : id + 1, std::memory_order_relaxed);
    if (conns_.empty() || conns_.rbegin()->first < id) return id;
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
  conns_.emplace_hint(conns_.end(), id, conn);  // usually the largest id: no search
  recent_[id % kRecentSlots].store(conn, std::memory_order_seq_cst);
  return static_cast<int>(id);
}

CConn* CConnMgr::findConn(uint32_t connId) {
  if (CConn* conn = FindRecent(connId)) return conn;
  return FindLocked(connId);
}

CConn* CConnMgr::FindLocked(uint32_t connId) {
  SectionGuard guard(&lock_);
  CConn* conn = Lookup(connId);
  if (conn) InterlockedIncrement(&conn->refCount);
  return conn;
}

int CConnMgr::releaseConn(CConn* conn) {
  // Not the last reference: the entry, or another caller, still holds one.
  if (InterlockedDecrement(&conn->refCount) != 0) return 0;
  SectionGuard guard(&lock_);  // the destructor runs under the lock
  Destroy(conn);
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
