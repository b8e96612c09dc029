// The registry: ids, counted references, removal by id, by handler and all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/library.h"
#include "log_capture.h"
#include "packet/packet_io.h"

namespace {

using namespace Zelkor;


class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ZelkorInit(&log_), 0); }
  void TearDown() override {
    ZelkorUninit();
    EXPECT_EQ(CConn::LiveCount(), 0);
  }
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
  LogCapture log_;
  NullHandler h1_, h2_;
};

TEST_F(RegistryTest, RejectedRecordsUseUpTheirIds) {
  int first = Create();
  ASSERT_GT(first, 0);
  ConnAttr bad = Attr(3, &h1_);
  EXPECT_EQ(ConnCreate(&bad), ERR_INVALID_ATTR);
  std::string deleted = "delete CConn, connId " + std::to_string(first + 1) + ", type 6";
  EXPECT_EQ(log_.Count(deleted), 1u);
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
  log_.Clear();
  EXPECT_EQ(ConnMgr()->removeAll(), 3);
  std::vector<std::string> deleted = log_.Matching("delete CConn");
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
  EXPECT_EQ(log_.Count("delete CConn"), 0u);
  ConnMgr()->releaseConn(conn);
  EXPECT_EQ(CConn::LiveCount(), 0);
  EXPECT_EQ(log_.Count("delete CConn"), 1u);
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

TEST_F(RegistryTest, UnknownIdsAnswerNoConn) {
  Packet* packet = PacketAlloc(10);
  EXPECT_EQ(ConnConnect(987654), ERR_NO_CONN);
  EXPECT_EQ(ConnSend(987654, packet), ERR_NO_CONN);
  EXPECT_EQ(ConnClose(987654), ERR_NO_CONN);
  EXPECT_EQ(log_.Count("failed to find connection in Zelkor::ConnSend, connId 987654"), 1u);
  EXPECT_EQ(PacketIO::FromView(packet)->refCount, 1);  // the packet stays the host's
  PacketRelease(packet);
}

}  // namespace
