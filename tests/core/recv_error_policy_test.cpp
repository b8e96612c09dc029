// Which failed receives the loop tolerates, and the UDP retry budget.
#include <gtest/gtest.h>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/iocp_loop.h"
#include "core/library.h"
#include "core/loop_thread.h"
#include "support/host_fixture.h"

namespace {

using namespace Zelkor;

// The host fixture, holding one connection the tests reach through the
// registry; it is released before the fixture's leak check. The test thread
// asks the loop's questions in the loop's place.
class RecvErrorPolicyTest : public ZelkorTest::HostFixture {
 protected:
  void TearDown() override {
    if (conn_) ConnMgr()->releaseConn(conn_);
    HostFixture::TearDown();
  }
  CConn* Make(int type) {
    ConnAttr attr{};
    attr.type = type;
    attr.remoteIp = htonl(INADDR_LOOPBACK);
    attr.remotePort = 9;
    attr.evHandler = &handler_;
    conn_ = ConnMgr()->findConn(static_cast<uint32_t>(ConnCreate(&attr)));
    return conn_;
  }
  CConn* conn_ = nullptr;
  LoopThreadStandIn asLoop_;
};

TEST_F(RecvErrorPolicyTest, TcpToleratesOnlyPending) {
  CConn* conn = Make(CONN_TYPE_TCP);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(CanIgnoreRecvError(conn, 997));
  for (int error : {64, 1234, 1232, 10054, static_cast<int>(ERR_SOCKET)}) EXPECT_FALSE(CanIgnoreRecvError(conn, error));
  EXPECT_EQ(logger_.CountPrefix("decrease recv try times"), 0u);
}

TEST_F(RecvErrorPolicyTest, UdpUnreachableIsFreeOtherErrorsSpendTheBudget) {
  CConn* conn = Make(CONN_TYPE_UDP);
  ASSERT_NE(conn, nullptr);
  std::string id = std::to_string(conn->GetConnId());
  EXPECT_TRUE(CanIgnoreRecvError(conn, 1234));
  EXPECT_TRUE(CanIgnoreRecvError(conn, 1232));
  EXPECT_TRUE(CanIgnoreRecvError(conn, 997));
  EXPECT_EQ(conn->GetRecvTries(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(CanIgnoreRecvError(conn, 64)) << i;
  EXPECT_FALSE(CanIgnoreRecvError(conn, ERR_SOCKET));
  EXPECT_EQ(logger_.Matching("decrease recv try times"),
            (std::vector<std::string>{"decrease recv try times " + id + " 3",
                                      "decrease recv try times " + id + " 2",
                                      "decrease recv try times " + id + " 1"}));
  conn->resetRecvTries();
  EXPECT_EQ(logger_.CountPrefix("retset try times " + id + " 0"), 1u);
  EXPECT_TRUE(CanIgnoreRecvError(conn, 64));
}

}  // namespace
