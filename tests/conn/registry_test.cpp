// The registry: ids, counted references, removal by id, by handler and all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/library.h"
#include "packet/packet_io.h"
#include "support/host_fixture.h"

namespace {

using namespace Zelkor;

class RegistryTest : public ZelkorTest::HostFixture {
 protected:
  ConnAttr Attr(int type, EvHandler* handler) {
    ConnAttr attr{};
    attr.type = type;
    attr.remoteIp = htonl(INADDR_LOOPBACK);
    attr.remotePort = 9;
    attr.evHandler = handler;
    return attr;
  }
  int Create(int type = CONN_TYPE_UDP) {
    ConnAttr attr = Attr(type, &h1_);
    return ConnCreate(&attr);
  }
  // How many times each id's "delete CConn" line was logged, in one pass over
  // the log (a scan per id is quadratic in the log's length: minutes under
  // TSan or wine for a few thousand connections).
  std::map<int, int> DeletesById() const {
    std::map<int, int> deletes;
    const std::string prefix = "delete CConn, connId ";
    for (const std::string& line : logger_.Lines())
      if (line.compare(0, prefix.size(), prefix) == 0) ++deletes[std::atoi(line.c_str() + prefix.size())];
    return deletes;
  }
  ZelkorTest::RecordingHandler h1_, h2_;
};

TEST_F(RegistryTest, RejectedRecordsUseUpTheirIds) {
  int first = Create();
  ASSERT_GT(first, 0);
  ConnAttr bad = Attr(3, &h1_);
  EXPECT_EQ(ConnCreate(&bad), ERR_INVALID_ATTR);
  std::string deleted = "delete CConn, connId " + std::to_string(first + 1) + ", type 6";
  EXPECT_EQ(logger_.CountPrefix(deleted), 1u);
  EXPECT_EQ(Create(), first + 2);
}

TEST_F(RegistryTest, InvalidRecordsAreRefused) {
  struct Case {
    const char* what;
    int type;
    uint32_t remoteIp;
    uint16_t remotePort;
    bool handler;
    int expected;  // 0: accepted
  };
  const Case cases[] = {
      {"tcp without remote address", CONN_TYPE_TCP, 0, 80, true, ERR_INVALID_ATTR},
      {"tcp without remote port", CONN_TYPE_TCP, htonl(INADDR_LOOPBACK), 0, true, ERR_INVALID_ATTR},
      {"no handler", CONN_TYPE_UDP, 0, 0, false, ERR_INVALID_ATTR},
      {"unknown type", 0, htonl(INADDR_LOOPBACK), 80, true, ERR_INVALID_ATTR},
      {"udp without any address", CONN_TYPE_UDP, 0, 0, true, 0},
      {"tcp with both", CONN_TYPE_TCP, htonl(INADDR_LOOPBACK), 80, true, 0},
  };
  for (const Case& c : cases) {
    ConnAttr attr = Attr(c.type, c.handler ? &h1_ : nullptr);
    attr.remoteIp = c.remoteIp;
    attr.remotePort = c.remotePort;
    int id = ConnCreate(&attr);
    if (c.expected == 0) {
      EXPECT_GT(id, 0) << c.what;
    } else {
      EXPECT_EQ(id, c.expected) << c.what;
    }
  }
}

TEST_F(RegistryTest, RemoveAllErasesInAscendingIdOrder) {
  std::vector<int> ids = {Create(), Create(), Create()};
  logger_.Clear();
  EXPECT_EQ(ConnMgr()->removeAll(), 3);
  std::vector<std::string> deleted = logger_.Matching("delete CConn");
  ASSERT_EQ(deleted.size(), 3u);
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(deleted[i], "delete CConn, connId " + std::to_string(ids[i]) + ", type 17");
  EXPECT_EQ(ConnMgr()->removeAll(), 0);
}

TEST_F(RegistryTest, UnregHandlerTakesOnlyThatHandlersConnections) {
  ConnAttr a1 = Attr(CONN_TYPE_UDP, &h1_), a2 = Attr(CONN_TYPE_UDP, &h2_);
  int c1 = ConnCreate(&a1), c2 = ConnCreate(&a2), c3 = ConnCreate(&a1);
  EXPECT_EQ(UnregEvHandler(&h1_), 2);
  EXPECT_EQ(ConnConnect(c1), ERR_NO_CONN);
  EXPECT_EQ(ConnConnect(c3), ERR_NO_CONN);
  CConn* kept = ConnMgr()->findConn(c2);
  ASSERT_NE(kept, nullptr);
  ConnMgr()->releaseConn(kept);
  EXPECT_EQ(UnregEvHandler(&h1_), 0);
  EXPECT_EQ(UnregEvHandler(nullptr), 0);
}

TEST_F(RegistryTest, RemovedConnectionLivesUntilItsLastReference) {
  int id = Create();
  CConn* conn = ConnMgr()->findConn(id);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ConnMgr()->removeConn(id), 0);
  EXPECT_EQ(ConnMgr()->findConn(id), nullptr);
  EXPECT_EQ(CConn::LiveCount(), 1);
  EXPECT_EQ(logger_.CountPrefix("delete CConn"), 0u);
  ConnMgr()->releaseConn(conn);
  EXPECT_EQ(CConn::LiveCount(), 0);
  EXPECT_EQ(logger_.CountPrefix("delete CConn"), 1u);
  EXPECT_EQ(ConnMgr()->removeConn(id), 0);  // unknown now: nothing changes
}

TEST_F(RegistryTest, ConnectionWithoutMemoryForItsAccumulatorIsNotRegistered) {
  int before = Create();
  FailAllocationForTest(1);  // the receive accumulator
  EXPECT_EQ(Create(), ERR_NO_MEMORY);
  FailAllocationForTest(0);
  EXPECT_EQ(CConn::LiveCount(), 1);
  EXPECT_EQ(Create(), before + 2);
}

// Enough connections that ids share the registry's lookup slots, removed by
// every path in turn: each lookup must find its own connection or none, never
// a neighbour or a removed one (ASan would also see a freed one touched).
TEST_F(RegistryTest, LookupsTellApartIdsAndForgetRemovedOnes) {
  constexpr int kCount = 2 * 1024 + 3;
  std::vector<int> ids;
  for (int i = 0; i < kCount; ++i) ids.push_back(Create());
  auto found = [](int id) {
    CConn* conn = ConnMgr()->findConn(static_cast<uint32_t>(id));
    if (!conn) return 0;
    int got = static_cast<int>(conn->GetConnId());
    ConnMgr()->releaseConn(conn);
    return got;
  };
  for (int id : ids) ASSERT_EQ(found(id), id);
  // Every third id by removeConn; a different handler then takes every third
  // after it; UnregEvHandler removes those.
  ConnAttr other = Attr(CONN_TYPE_UDP, &h2_);
  for (size_t i = 0; i < ids.size(); i += 3) ConnMgr()->removeConn(static_cast<uint32_t>(ids[i]));
  std::vector<int> others;
  for (int i = 0; i < 1100; ++i) others.push_back(ConnCreate(&other));
  for (int id : others) ASSERT_EQ(found(id), id);
  EXPECT_EQ(UnregEvHandler(&h2_), static_cast<int>(others.size()));
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(found(ids[i]), i % 3 == 0 ? 0 : ids[i]) << i;
  for (int id : others) EXPECT_EQ(found(id), 0);
  ConnMgr()->removeAll();
  for (int id : ids) EXPECT_EQ(found(id), 0);
}

// Lookups and releases on several threads race the removals of the
// connections they look up: every lookup finds its own, live connection or
// none, and every connection is destroyed exactly once, by whichever
// reference is given back last (TSan and ASan watch the same run).
TEST_F(RegistryTest, LookupsRacingRemovalsDestroyEachConnectionOnce) {
  constexpr int kRounds = 50;
  constexpr int kConns = 32;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> ids;
    for (int i = 0; i < kConns; ++i) ids.push_back(Create());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> found{0};
    std::vector<std::thread> lookups;
    for (int t = 0; t < kThreads; ++t) {
      lookups.emplace_back([&, t] {
        for (int n = t; !stop.load(std::memory_order_relaxed); ++n) {
          int id = ids[static_cast<size_t>(n) % ids.size()];
          CConn* conn = ConnMgr()->findConn(static_cast<uint32_t>(id));
          if (!conn) continue;
          if (static_cast<int>(conn->GetConnId()) != id) wrong.fetch_add(1);
          found.fetch_add(1, std::memory_order_relaxed);
          ConnMgr()->releaseConn(conn);
        }
      });
    }
    while (found.load() < kThreads * 50) std::this_thread::yield();  // lookups under way
    for (int id : ids) ConnMgr()->removeConn(static_cast<uint32_t>(id));
    stop.store(true);
    for (std::thread& t : lookups) t.join();
    EXPECT_EQ(wrong.load(), 0) << round;
    EXPECT_EQ(CConn::LiveCount(), 0) << round;
    std::map<int, int> deletes = DeletesById();
    for (int id : ids) ASSERT_EQ(deletes[id], 1) << round << " " << id;
  }
}

// Lookups without the registry lock race removals and creations: the oldest
// connection of a window is removed as a new one is made, so that over the
// run every lookup slot is taken over by later connections many times and
// freed connections' memory comes back as new ones. Each lookup, of ids
// removed, live or not yet made, finds its own live connection or none;
// each connection is destroyed once (TSan and ASan watch the same run).
TEST_F(RegistryTest, LookupsRacingRemovalsAndCreationsFindOnlyTheirOwn) {
  constexpr int kWindow = 64;
  constexpr int kMade = 3000;  // the 1,024 lookup slots are taken over about three times
  constexpr int kThreads = 3;
  std::vector<int> ids;
  for (int i = 0; i < kWindow; ++i) ids.push_back(Create());
  const int first = ids.front();
  std::atomic<int> newest{ids.back()};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> found{0};
  std::vector<std::thread> lookups;
  for (int t = 0; t < kThreads; ++t) {
    lookups.emplace_back([&, t] {
      uint32_t seed = 12345u + static_cast<uint32_t>(t);
      while (!stop.load(std::memory_order_relaxed)) {
        seed = seed * 1103515245u + 12345u;
        // Around the window: just removed, live, or not made yet.
        const int id = newest.load(std::memory_order_relaxed) + 2 - static_cast<int>((seed >> 8) % (2 * kWindow));
        if (id <= 0) continue;
        CConn* conn = ConnMgr()->findConn(static_cast<uint32_t>(id));
        if (!conn) continue;
        if (static_cast<int>(conn->GetConnId()) != id) wrong.fetch_add(1);
        found.fetch_add(1, std::memory_order_relaxed);
        ConnMgr()->releaseConn(conn);
      }
    });
  }
  for (int i = 0; i < kMade; ++i) {
    ConnMgr()->removeConn(static_cast<uint32_t>(ids[static_cast<size_t>(i)]));
    int id = Create();
    ASSERT_GT(id, 0);
    ids.push_back(id);
    newest.store(id, std::memory_order_relaxed);
  }
  for (size_t i = kMade; i < ids.size(); ++i) ConnMgr()->removeConn(static_cast<uint32_t>(ids[i]));
  stop.store(true);
  for (std::thread& t : lookups) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(CConn::LiveCount(), 0);
  std::map<int, int> deletes = DeletesById();
  for (int id = first; id <= ids.back(); ++id) ASSERT_EQ(deletes[id], 1) << id;
}

// Ids stay positive ints: after the largest, 0x7fffffff, they start again at
// 1 and pass over ids still registered. Moving the counter stands in for the
// 2^31 connections that a long-lived host makes.
class IdWrapTest : public RegistryTest {
 protected:
  static constexpr int kMaxId = 0x7fffffff;
  // The connection registered under `id`, or null; no reference is kept.
  static CConn* Registered(int id) {
    CConn* conn = ConnMgr()->findConn(static_cast<uint32_t>(id));
    if (conn) ConnMgr()->releaseConn(conn);
    return conn;
  }
  bool Logged(const std::string& line) const {
    for (const std::string& l : logger_.Lines())
      if (l == line) return true;
    return false;
  }
};

TEST_F(IdWrapTest, IdsNearTheLargestStayPositiveAndWrapToOne) {
  SetNextConnIdForTest(kMaxId - 1);
  std::vector<int> ids = {Create(), Create(), Create()};
  EXPECT_EQ(ids, (std::vector<int>{kMaxId - 1, kMaxId, 1}));
  EXPECT_TRUE(Logged("create CConn, connId 2147483647"));
  for (int id : ids) {
    ASSERT_NE(Registered(id), nullptr) << id;
    EXPECT_EQ(Registered(id)->GetConnId(), static_cast<uint32_t>(id));
    EXPECT_EQ(ConnClose(static_cast<uint32_t>(id)), ERR_SOCKET) << id;  // UDP: gone at once
  }
  EXPECT_EQ(CConn::LiveCount(), 0);
}

TEST_F(IdWrapTest, IdsAfterTheWrapPassOverOnesStillRegistered) {
  SetNextConnIdForTest(1);
  std::vector<int> low = {Create(), Create(), Create()};
  ASSERT_EQ(low, (std::vector<int>{1, 2, 3}));
  CConn* one = Registered(1);
  CConn* three = Registered(3);
  ConnMgr()->removeConn(2);
  SetNextConnIdForTest(kMaxId);
  std::vector<int> wrapped = {Create(), Create(), Create()};
  EXPECT_EQ(wrapped, (std::vector<int>{kMaxId, 2, 4}));
  EXPECT_EQ(Registered(1), one) << "a connection kept across the wrap was replaced";
  EXPECT_EQ(Registered(3), three);
  EXPECT_EQ(CConn::LiveCount(), 5);
  EXPECT_EQ(ConnMgr()->removeAll(), 5);
}

TEST_F(IdWrapTest, RefusedRecordUsesUpTheLargestId) {
  SetNextConnIdForTest(kMaxId);
  ConnAttr bad = Attr(3, &h1_);
  EXPECT_EQ(ConnCreate(&bad), ERR_INVALID_ATTR);
  EXPECT_TRUE(Logged("create CConn, connId 2147483647"));
  EXPECT_TRUE(Logged("delete CConn, connId 2147483647, type 6"));
  EXPECT_EQ(Create(), 1);
  EXPECT_EQ(Registered(kMaxId), nullptr);
}

// The lookup slot that an id's first connection filled goes with its map
// entry: the id's next connection is found, never the old one, also while a
// reference keeps the old one alive (ASan would see a freed one touched).
TEST_F(IdWrapTest, AReusedIdFindsItsNewConnection) {
  SetNextConnIdForTest(5);
  ASSERT_EQ(Create(), 5);
  CConn* old = ConnMgr()->findConn(5);  // fills the slot; keeps it alive
  ASSERT_NE(old, nullptr);
  ConnMgr()->removeConn(5);
  ConnAttr other = Attr(CONN_TYPE_UDP, &h2_);
  SetNextConnIdForTest(5);
  ASSERT_EQ(ConnCreate(&other), 5);
  CConn* now = Registered(5);
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, old);
  EXPECT_EQ(now->GetEvHandler(), &h2_);
  ConnMgr()->releaseConn(old);
  ConnMgr()->removeConn(5);
  SetNextConnIdForTest(5);
  ASSERT_EQ(Create(), 5);
  ASSERT_NE(Registered(5), nullptr);
  EXPECT_EQ(Registered(5)->GetEvHandler(), &h1_);
}

TEST_F(RegistryTest, UnknownIdsAnswerNoConn) {
  Packet* packet = PacketAlloc(10);
  EXPECT_EQ(ConnConnect(987654), ERR_NO_CONN);
  EXPECT_EQ(ConnSend(987654, packet), ERR_NO_CONN);
  EXPECT_EQ(ConnClose(987654), ERR_NO_CONN);
  EXPECT_EQ(logger_.CountPrefix("failed to find connection in Zelkor::ConnSend, connId 987654"), 1u);
  EXPECT_EQ(PacketIO::FromView(packet)->refCount, 1);  // the packet stays the host's
  PacketRelease(packet);
}

}  // namespace
