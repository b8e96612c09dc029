// conn_mgr.h - internal. CConnMgr is the registry of live connections: it maps
// ids to connections, hands out counted references, and is the only place
// where connections are destroyed.
//
// Threads: any. Its critical section is the library's only lock; it guards
// the map and every final release of a connection (the destructor runs inside
// it); a release that is not the last needs no lock. No EvHandler call runs
// under it.
#ifndef ZELKOR_CONN_CONN_MGR_H
#define ZELKOR_CONN_CONN_MGR_H

#include <stdint.h>

#include <atomic>
#include <map>

#include "platform/platform.h"
#include "zelkor.h"

namespace Zelkor {

class CConn;

class CConnMgr {
 public:
  CConnMgr();   // logs "create conn mgr"
  ~CConnMgr();  // destroys what is left; logs "delete conn mgr"
  CConnMgr(const CConnMgr&) = delete;
  CConnMgr& operator=(const CConnMgr&) = delete;

  // Makes, initialises and registers a connection: its id, ERR_INVALID_ATTR,
  // or ERR_NO_MEMORY. Ids run from 1 to 0x7fffffff, then start again at 1,
  // passing over registered ones; a refused record uses its id up.
  int newConn(const ConnAttr* attr);
  // The connection with one reference added for the caller, or null.
  CConn* findConn(uint32_t connId);
  // Gives back a reference from findConn; the last one destroys. Returns 0.
  int releaseConn(CConn* conn);
  // Erases the entry and drops its reference. Returns 0, registered or not.
  int removeConn(uint32_t connId);
  // Erases every entry in ascending id order; returns how many.
  int removeAll();
  // Clears the handler of, and erases, every connection using `handler`;
  // returns how many.
  int unregHandler(EvHandler* handler);

 private:
  using Map = std::map<uint32_t, CConn*>;

  // The next id of the counter that no registered connection has. Lock held.
  uint32_t DrawId();
  // A registered id's connection, or null. Lock held.
  CConn* Lookup(uint32_t connId);
  // Lookup past its slot: the map, and the slot remembers what it found.
  [[gnu::noinline]] CConn* LookupInMap(uint32_t connId);
  // Erases the entry (its reference is the caller's to drop); the next one. Lock held.
  Map::iterator Erase(Map::iterator it);
  void DropRef(CConn* conn);  // lock held

  // findConn without the lock, through the recent slots (conn_mgr.cpp);
  // null when that does not answer.
  CConn* FindRecent(uint32_t connId);
  // findConn under the lock: the map.
  [[gnu::noinline]] CConn* FindLocked(uint32_t connId);
  // Before a connection's memory is freed: no FindRecent may still look at
  // it. Lock held.
  void WaitForRecentReaders() const;
  void Destroy(CConn* conn);  // lock held, count at 0

  // Lookups by id in front of the map: slot id % kRecentSlots holds the last
  // connection found or made there (or null). Ids are handed out in sequence,
  // so the connections in use at any one time rarely share a slot, and a
  // lookup is then one compare instead of a walk down the tree. A slot never
  // outlives its map entry: it is cleared in the hold of the lock that
  // erases the entry, before the entry's reference is dropped.
  static constexpr uint32_t kRecentSlots = 1024;

  Map conns_;                                  // id -> connection; an entry owns one reference
  std::atomic<CConn*> recent_[kRecentSlots];   // written under lock_, read by FindRecent without it
  std::atomic<int> recentReaders_{0};          // FindRecent calls looking at a slot's connection
  CRITICAL_SECTION lock_;                      // guards conns_, the id counter, final releases
};

// Test seam: the id the next connection draws (or the first free one after
// it). Only while no connection is being made.
void SetNextConnIdForTest(uint32_t next);

}  // namespace Zelkor

#endif  // ZELKOR_CONN_CONN_MGR_H
