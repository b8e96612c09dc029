// A reply sent from inside an event callback reaches its peer promptly,
// whatever the callbacks around it do: two connections receive at once, the
// first one's callback replies, and one of the callbacks then works long.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "support/conn_loop_blocker.h"
#include "support/host_fixture.h"
#include "support/loopback.h"

namespace ZelkorTest {
namespace {

using Clock = std::chrono::steady_clock;
using Zelkor::EV_DATA;

// Far below the work of a slow callback, far above what a loaded machine
// takes to hand a reply from one loopback socket to the other.
constexpr Millis kReplyBound{50};
constexpr Millis kWork{300};

struct SlowCase {
  const char* name;
  Millis firstWorks;   // after its reply
  Millis secondWorks;  // the other connection's callback, run next
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class HeldReplyTest : public HostFixture, public ::testing::WithParamInterface<SlowCase> {
 protected:
  // Called from the loop thread for every EV_DATA.
  void OnData(uint32_t connId) {
    std::unique_lock<std::mutex> lock(mu_);
    const int n = seen_++;
    if (n == 0) {
      first_ = connId;
      repliedAt_ = Clock::now();
      lock.unlock();
      const int sent = SendBytes(connId, Segment(7, "reply"));
      lock.lock();
      sendResult_ = sent;
      cv_.notify_all();
      lock.unlock();
      std::this_thread::sleep_for(GetParam().firstWorks);
    } else if (n == 1) {
      lock.unlock();
      std::this_thread::sleep_for(GetParam().secondWorks);
    }
    lock.lock();
    ++done_;
    cv_.notify_all();
  }

  bool WaitDone(int callbacks) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return done_ >= callbacks; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
  int done_ = 0;
  uint32_t first_ = 0;
  Clock::time_point repliedAt_;
  int sendResult_ = -1;
};

TEST_P(HeldReplyTest, AReplyReachesItsPeerWhateverTheCallbacksDo) {
  handler_.SetHook([this](const Zelkor::ConnEvent& ev, Zelkor::Packet*) {
    if (ev.event == EV_DATA) OnData(ev.connId);
  });
  TcpListener listener;
  uint32_t ids[2];
  std::unique_ptr<TcpStream> peers[2];
  for (int i = 0; i < 2; ++i) {
    ids[i] = ConnectTcp(listener.Port());
    ASSERT_NE(ids[i], 0u) << logger_.Dump();
    peers[i] = listener.Accept();
    ASSERT_TRUE(peers[i]);
  }
  {
    // Both segments arrive while the loop is away: it reads them together.
    LoopBlocker blocker;
    ASSERT_TRUE(blocker.Block());
    for (auto& peer : peers) ASSERT_TRUE(peer->Send(Segment(1, "request")));
    blocker.Release();
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kWait, [&] { return sendResult_ != -1; }));
  }
  ASSERT_EQ(sendResult_, 0);
  TcpStream& peer = *peers[first_ == ids[0] ? 0 : 1];
  std::string reply;
  ASSERT_TRUE(peer.ReadSegment(&reply));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - repliedAt_);
  EXPECT_EQ(reply, Segment(7, "reply"));
  EXPECT_LT(took, kReplyBound) << took.count() << " us";
  ASSERT_TRUE(WaitDone(2));
  for (uint32_t id : ids) EXPECT_EQ(Zelkor::ConnClose(id), 0);
  for (uint32_t id : ids) EXPECT_TRUE(WaitGone(id));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldReplyTest,
                         ::testing::Values(SlowCase{"TheReplierWorksOn", kWork, Millis{0}},
                                           SlowCase{"TheNextCallbackWorks", Millis{0}, kWork},
                                           SlowCase{"BothWork", kWork, kWork}),
                         [](const ::testing::TestParamInfo<SlowCase>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
}  // namespace ZelkorTest
