// Creating connections: which records are taken, what is copied from them,
// how the filter chain is built and how a connection is destroyed.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/clock.h"
#include "core/library.h"
#include "core/loop_thread.h"
#include "filter/conn_filter.h"
#include "support/host_fixture.h"
#include "support/loopback.h"

namespace ZelkorTest {
namespace {

// Builds connection records, passes them to ConnCreate and checks the outcome from three sides:
// the returned id or error, the registered object, and the lines the logger collected. BaseAttr
// supplies a complete TCP record, and each test changes only the fields it is about. Tests that
// need the object itself go through With, which borrows it from the registry for one call. The
// destructor is observed through its log lines alone, so their text and order are part of what is
// pinned here.
Zelkor::ConnAttr BaseAttr(Zelkor::EvHandler* handler) {
  Zelkor::ConnAttr attr{};
  attr.type = Zelkor::CONN_TYPE_TCP;
  attr.remoteIp = LoopbackIp();
  attr.remotePort = 4000;
  attr.evHandler = handler;
  return attr;
}

struct AttrCase {
  const char* name;
  int type;
  // True puts the loopback address in the record, false leaves it zero.
  bool remoteIp;
  uint16_t remotePort;
  bool handler;
  bool accepted;
  int protocol;  // logged by the destructor of a refused record
};
void PrintTo(const AttrCase& c, std::ostream* os) { *os << c.name; }

class AttrTest : public HostFixture, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(AttrTest, RecordIsCheckedAndARefusedOneIsDestroyedAtOnce) {
  const AttrCase& c = GetParam();
  Zelkor::ConnAttr attr = BaseAttr(c.handler ? &handler_ : nullptr);
  attr.type = c.type;
  attr.remoteIp = c.remoteIp ? LoopbackIp() : 0;
  attr.remotePort = c.remotePort;
  int first = Zelkor::ConnCreate(&attr);
  // An accepted record only has to yield a positive id that the registry knows; the rest of the
  // test is about refusal.
  if (c.accepted) {
    EXPECT_GT(first, 0);
    EXPECT_TRUE(IsRegistered(static_cast<uint32_t>(first)));
    return;
  }
  EXPECT_EQ(first, Zelkor::ERR_INVALID_ATTR);
  // The refused record used up an id; its object is gone already.
  Zelkor::ConnAttr good = BaseAttr(&handler_);
  // Ids are handed out in sequence, so a good record created straight after the refused one
  // reveals the refused id: if this returns 8, the refused record had 7. Creating another
  // connection in between would break the subtraction.
  int next = Zelkor::ConnCreate(&good);
  ASSERT_GT(next, 0);
  std::string refusedId = std::to_string(next - 1);
  EXPECT_TRUE(logger_.Has("create CConn, connId " + refusedId));
  EXPECT_TRUE(logger_.Has("delete CConn, connId " + refusedId + ", type " +
                          std::to_string(c.protocol)))
      << logger_.Dump();
  // Only the good connection is left alive; a count of 2 would mean the refused object was leaked.
  EXPECT_EQ(Zelkor::CConn::LiveCount(), 1);
}

// TCP needs a port, an address and a handler, while UDP needs only the handler. The unknown types
// 0 and 3 are refused and still log protocol 6, as only type 2 gives 17.
INSTANTIATE_TEST_SUITE_P(
    Records, AttrTest,
    ::testing::Values(AttrCase{"Tcp", 1, true, 4000, true, true, 6},
                      AttrCase{"TcpWithoutPort", 1, true, 0, true, false, 6},
                      AttrCase{"TcpWithoutAddress", 1, false, 4000, true, false, 6},
                      AttrCase{"UdpWithoutAnything", 2, false, 0, true, true, 17},
                      AttrCase{"UdpWithoutHandler", 2, false, 0, false, false, 17},
                      AttrCase{"TcpWithoutHandler", 1, true, 4000, false, false, 6},
                      AttrCase{"TypeThree", 3, true, 4000, true, false, 6},
                      AttrCase{"TypeZero", 0, true, 4000, true, false, 6}),
    [](const auto& param) { return std::string(param.param.name); });

class ConnObjectTest : public HostFixture {
 protected:
  // Runs `fn` on the registered connection `id`.
  template <typename Fn>
  void With(int id, Fn fn) {
    // A failed ASSERT leaves With but not the calling test, which carries on after it.
    ASSERT_GT(id, 0);
    Zelkor::CConn* conn = Zelkor::ConnMgr()->findConn(static_cast<uint32_t>(id));
    ASSERT_NE(conn, nullptr);
    fn(*conn);
    // Gives back what findConn returned, so fn must not keep the reference after it ends.
    Zelkor::ConnMgr()->releaseConn(conn);
  }
};

TEST_F(ConnObjectTest, AddressesAreCopiedInNetworkOrder) {
  Zelkor::ConnAttr attr = BaseAttr(&handler_);
  // The address goes in already in network order and must come out unchanged, whereas the ports go
  // in in host order and are swapped: 0x1234 is expected back as htons(0x1234).
  attr.localIp = htonl(0x7f000002);
  attr.localPort = 0x1234;
  attr.remotePort = 0x4321;
  With(Zelkor::ConnCreate(&attr), [&](Zelkor::CConn& conn) {
    EXPECT_EQ(conn.GetLocalAddr().sin_family, AF_INET);
    EXPECT_EQ(conn.GetLocalAddr().sin_addr.s_addr, htonl(0x7f000002));
    EXPECT_EQ(conn.GetLocalAddr().sin_port, htons(0x1234));
    EXPECT_EQ(conn.GetRemoteAddr().sin_addr.s_addr, LoopbackIp());
    EXPECT_EQ(conn.GetRemoteAddr().sin_port, htons(0x4321));
  });
}

TEST_F(ConnObjectTest, UnknownExtensionKindsMakeNoFilter) {
  Zelkor::ConnExtension odd{7};
  Zelkor::ConnExtension zero{0};
  Zelkor::ConnAttr attr = BaseAttr(&handler_);
  attr.extensions[0] = &odd;
  attr.extensions[1] = &zero;
  With(Zelkor::ConnCreate(&attr), [](Zelkor::CConn& conn) {
    EXPECT_EQ(conn.GetFirstFilter(), nullptr);
  });
}

// The budget is the connection's alone; a connection that never connected
// has no loop-thread activity, so the test may drive it directly.
TEST_F(ConnObjectTest, RetryBudgetGrantsThreeAndIsRefilled) {
  UdpPeer peer;
  int id = CreateUdp(peer.Port());
  With(id, [&](Zelkor::CConn& conn) {
    Zelkor::LoopThreadStandIn asLoop;  // the budget is the loop's
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(conn.decRecvTries()) << i;
    EXPECT_FALSE(conn.decRecvTries());
    EXPECT_EQ(conn.GetRecvTries(), 0);
    conn.resetRecvTries();
    conn.resetRecvTries();  // already full: no second line
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(conn.decRecvTries()) << i;
    EXPECT_FALSE(conn.decRecvTries());
  });
  std::string sid = std::to_string(id);
  std::vector<std::string> expected;
  for (int round = 0; round < 2; ++round) {
    for (int budget = 3; budget >= 1; --budget)
      expected.push_back("decrease recv try times " + sid + " " + std::to_string(budget));
  }
  // The whole list is compared: 3, 2, 1 twice. Each line shows the budget before the decrement,
  // and the refused fourth call must log nothing.
  EXPECT_EQ(logger_.WithFormat("decrease recv try times %u %u"), expected);
  EXPECT_EQ(logger_.WithFormat("retset try times %u %u"),
            std::vector<std::string>{"retset try times " + sid + " 0"});
}

// A tick source that moves 100 ms on every reading makes every timer slow,
// which shows the destructor's timers and their order.
std::atomic<uint32_t> gFakeTicks{0};
// fetch_add returns the old value, so adding 100 again gives the new one: readings run 100, 200,
// 300.
uint32_t FastTicks() { return gFakeTicks.fetch_add(100) + 100; }

TEST_F(ConnObjectTest, DestructionIsTimedAsAWholeAndStageByStage) {
  UdpPeer peer;
  int id = CreateUdp(peer.Port());
  ASSERT_GT(id, 0);
  Zelkor::SetTickSourceForTest(FastTicks);
  int ret = Zelkor::ConnClose(static_cast<uint32_t>(id));
  // The fake source is taken out before any check, so a failing assertion cannot leave it in place
  // for later tests.
  Zelkor::SetTickSourceForTest(nullptr);
  EXPECT_EQ(ret, Zelkor::ERR_SOCKET);
  const std::string perf = "[perf] ";
  int s1 = logger_.FindPrefix(perf + "CConn::~CConn 1 spend too long ");
  int s2 = logger_.FindPrefix(perf + "CConn::~CConn 2 spend too long ");
  int nonBlock = logger_.FindPrefix("failed to set non block, mId " + std::to_string(id));
  int s3 = logger_.FindPrefix(perf + "CConn::~CConn 3 spend too long ");
  int deleted = logger_.Find("delete CConn, connId " + std::to_string(id) + ", type 17");
  int s4 = logger_.FindPrefix(perf + "CConn::~CConn 4 spend too long ");
  int whole = logger_.FindPrefix(perf + "Zelkor::CConn::~CConn spend too long ");
  // With s1 at least 0, the strictly rising chain below also proves that every later line was
  // logged, since a negative index would break it.
  ASSERT_GE(s1, 0) << logger_.Dump();
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, nonBlock);
  EXPECT_LT(nonBlock, s3);
  EXPECT_LT(s3, deleted);
  EXPECT_LT(deleted, s4);
  EXPECT_LT(s4, whole);
}

}  // namespace
}  // namespace ZelkorTest
