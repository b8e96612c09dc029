// Closing connections: when a TCP connection leaves the registry, what a
// second close does, the disconnect's fall-backs, and that no event starts
// once ConnClose has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "support/conn_loop_blocker.h"
#include "support/host_fixture.h"
#include "support/loopback.h"

namespace ZelkorTest {
namespace {

using Zelkor::EV_CONNECTED;
using Zelkor::EV_DATA;
using Zelkor::Fault::Point;

class CloseTest : public TcpPeerFixture {};

TEST_F(CloseTest, TcpCloseIsDelayedUntilTheNextCompletion) {
  Open();
  LoopBlocker blocker;
  ASSERT_TRUE(blocker.Block());
  EXPECT_EQ(Zelkor::ConnClose(id_), 0);
  EXPECT_TRUE(logger_.Has("delay remove connection in Zelkor::ConnClose, connId " + Id(id_)));
  // The loop is held: nothing has completed for the connection yet.
  EXPECT_TRUE(IsRegistered(id_));
  blocker.Release();
  EXPECT_TRUE(WaitGone(id_));
  EXPECT_TRUE(peer_->WaitClosed());
  EXPECT_EQ(Zelkor::ConnClose(id_), Zelkor::ERR_NO_CONN);
  EXPECT_EQ(handler_.For(id_).size(), 1u) << "only EV_CONNECTED";
}

TEST_F(CloseTest, SecondCloseIsRefusedAndRemovesAtOnce) {
  Open();
  LoopBlocker blocker;
  ASSERT_TRUE(blocker.Block());
  ASSERT_EQ(Zelkor::ConnClose(id_), 0);
  EXPECT_EQ(Zelkor::ConnClose(id_), Zelkor::ERR_STATE);
  EXPECT_TRUE(logger_.Has("failed to call Zelkor::CConn::Close, connId " + Id(id_) +
                          ", connStatus 4"));
  EXPECT_FALSE(IsRegistered(id_));
  blocker.Release();
  EXPECT_TRUE(peer_->WaitClosed());
}

TEST_F(CloseTest, CloseBeforeConnectRaisesNothing) {
  int id = CreateTcp(listener_.Port());
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  int ret = Zelkor::ConnClose(id_);
  EXPECT_TRUE(ret == 0 || ret == Zelkor::ERR_SOCKET) << ret;
  EXPECT_TRUE(WaitGone(id_));
  EXPECT_TRUE(handler_.For(id_).empty());
}

// The connect may complete before the close (loopback is quick); what matters
// is that nothing is raised once ConnClose has returned. An EV_CONNECTED call
// already running then may still be finishing when its hook runs.
TEST_F(CloseTest, CloseWhileConnectingRaisesNothingAfterwards) {
  std::atomic<bool> closeReturned{false};
  std::atomic<int> late{0};
  handler_.SetHook([&](const Zelkor::ConnEvent&, Zelkor::Packet*) {
    if (closeReturned.load()) late.fetch_add(1);
  });
  int id = CreateTcp(listener_.Port());
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  ASSERT_EQ(Zelkor::ConnConnect(id_), 0);
  int ret = Zelkor::ConnClose(id_);
  closeReturned.store(true);
  EXPECT_TRUE(ret == 0 || ret == Zelkor::ERR_SOCKET) << ret;
  EXPECT_TRUE(WaitGone(id_));
  EXPECT_LE(late.load(), 1) << handler_.Dump();
  for (const RecordedEvent& e : handler_.For(id_)) EXPECT_EQ(e.event, EV_CONNECTED);
}

// The disconnect's fall-backs: without DisconnectEx the socket is closed and
// the completion posted by hand; a refused DisconnectEx or a failed post is a
// socket error and ConnClose removes the connection at once.
struct DisconnectCase {
  const char* name;
  std::vector<std::pair<Point, uint32_t>> faults;
  int result;
  const char* line;  // followed by "<id>, error <n>"
  uint32_t lineError;
};
void PrintTo(const DisconnectCase& c, std::ostream* os) { *os << c.name; }

class DisconnectFallbackTest : public CloseTest,
                               public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectFallbackTest, CloseStillEndsTheConnection) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  const DisconnectCase& c = GetParam();
  Open();
  for (const auto& fault : c.faults) Zelkor::Fault::Arm(fault.first, fault.second);
  EXPECT_EQ(Zelkor::ConnClose(id_), c.result);
  EXPECT_TRUE(logger_.Has(c.line + Id(id_) + ", error " + std::to_string(c.lineError)))
      << logger_.Dump();
  if (c.result != 0) {
    EXPECT_FALSE(IsRegistered(id_));
  }
  EXPECT_TRUE(WaitGone(id_));
  EXPECT_TRUE(peer_->WaitClosed());
  EXPECT_EQ(handler_.For(id_).size(), 1u);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Seams, DisconnectFallbackTest,
    ::testing::Values(
        DisconnectCase{"NotFetched", {{Point::GetDisconnectEx, 10045}}, 0,
                       "failed get func DisconnectEx, connId ", 10045},
        DisconnectCase{"Refused", {{Point::DisconnectEx, 10054}}, Zelkor::ERR_SOCKET,
                       "failed to call disconnectex in func Zelkor::CConn::DoClose, connId ",
                       10054},
        DisconnectCase{"NotFetchedAndNotPosted",
                       {{Point::GetDisconnectEx, 10045}, {Point::PostCompletion, 1450}},
                       Zelkor::ERR_SOCKET,
                       "failed post queued completion status in func Zelkor::CConn::DoClose, "
                       "connId ",
                       1450}),
    [](const auto& param) { return std::string(param.param.name); });

// Data that is already queued for the connection when it is closed is
// released, not delivered.
TEST_F(CloseTest, QueuedDataIsNotDeliveredAfterClose) {
  Open();
  LoopBlocker blocker;
  ASSERT_TRUE(blocker.Block());
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(peer_->Send(SegmentOfSize(i, 40)));
  ASSERT_EQ(Zelkor::ConnClose(id_), 0);
  size_t before = handler_.For(id_).size();
  blocker.Release();
  EXPECT_TRUE(WaitGone(id_));
  EXPECT_EQ(handler_.For(id_).size(), before) << handler_.Dump();
}

// A peer that streams without pause: whatever is in flight when ConnClose
// returns, no event for the connection starts after that. ConnClose does not
// wait for the call that is running meanwhile, whose hook may then see the
// close; the loop makes one call at a time, so that is one per connection.
TEST_F(CloseTest, NoEventAfterCloseReturnedWhileDataFlows) {
  ThreadedTcpPeer streamer(ThreadedTcpPeer::Mode::kStream, 100);
  std::mutex mu;
  std::set<uint32_t> closed;
  std::map<uint32_t, int> late;  // guarded by mu
  handler_.SetHook([&](const Zelkor::ConnEvent& ev, Zelkor::Packet*) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed.count(ev.connId)) ++late[ev.connId];
  });
  for (int round = 0; round < 8; ++round) {
    uint32_t id = ConnectTcp(streamer.Port());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(handler_.WaitFor(id, EV_DATA, 20 + round * 10));
    ASSERT_EQ(Zelkor::ConnClose(id), 0);
    {
      std::lock_guard<std::mutex> lock(mu);
      closed.insert(id);
    }
    EXPECT_TRUE(WaitGone(id));
  }
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& entry : late) EXPECT_LE(entry.second, 1) << "connId " << entry.first;
}

}  // namespace
}  // namespace ZelkorTest
