// The debug check of the functions that run on the loop thread only: called
// on any other thread, one stops the process and names itself; a test that
// stands in for the loop passes, and is no loop thread for anything else.
#include <gtest/gtest.h>

#include <functional>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/iocp_loop.h"
#include "core/library.h"
#include "core/loop_thread.h"
#include "filter/proxy_filter.h"
#include "packet/packet_io.h"
#include "support/host_fixture.h"

namespace {

using namespace Zelkor;

constexpr uint32_t kNoConn = 0x7ffffff0;  // never handed out in a test

class LoopThreadCheckDeathTest : public ZelkorTest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

#if defined(NDEBUG)
#define SKIP_WITHOUT_ASSERTS() GTEST_SKIP() << "debug asserts are compiled out (NDEBUG)"
#else
#define SKIP_WITHOUT_ASSERTS() (void)0
#endif

// One of each kind: a completion handler, a connection's time-out, a
// filter's upward call. Each dies before it touches its arguments.
TEST_F(LoopThreadCheckDeathTest, ALoopOnlyCallOnTheTestThreadStopsTheProcessNamingItself) {
  SKIP_WITHOUT_ASSERTS();
  const int id = CreateTcp(9);
  ASSERT_GT(id, 0);
  CConn* conn = ConnMgr()->findConn(static_cast<uint32_t>(id));
  ASSERT_NE(conn, nullptr);
  struct Case {
    const char* pattern;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"IOFailure.* runs on the loop thread only",
       [] { IOFailure(kNoConn, ERR_SOCKET, AllocPacketIO(0)); }},
      {"Zelkor::CConn::OnConnectTimeout.* runs on the loop thread only",
       [conn] { conn->OnConnectTimeout(); }},
      {"Zelkor::ProxyFilter::OnData.* runs on the loop thread only",
       [] { ProxyFilter().OnData(nullptr); }},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.call(), c.pattern);
  ConnMgr()->releaseConn(conn);
}

// A stand-in passes the check until it ends (a nested one ending does not end
// it), and changes nothing that asks OnLoopThread().
TEST_F(LoopThreadCheckDeathTest, AStandInPassesUntilItEnds) {
  {
    LoopThreadStandIn asLoop;
    { LoopThreadStandIn nested; }
    IOFailure(kNoConn, ERR_SOCKET, AllocPacketIO(0));
    EXPECT_FALSE(OnLoopThread());
  }
  EXPECT_EQ(logger_.CountPrefix("IOFailure, connId " + ZelkorTest::Id(kNoConn)), 1u);
  SKIP_WITHOUT_ASSERTS();
  EXPECT_DEATH(IOFailure(kNoConn, ERR_SOCKET, AllocPacketIO(0)), "IOFailure.* runs on the loop thread only");
}

}  // namespace
