// The event gate: after UnregEvHandler (or ConnClose) has returned on a host
// thread, no OnEvent call reaches the handler, even while events flow; from
// inside OnEvent neither call waits for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/conn_peer.h"
#include "support/host_fixture.h"

namespace ZelkorTest {
namespace {

using Zelkor::EV_CONNECTED;
using Zelkor::EV_DATA;

bool WaitTrue(const std::atomic<bool>& flag,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class EventGateTest : public HostFixture {};

TEST_F(EventGateTest, UnregReturnsTheCountAndDetachesThoseConnections) {
  ThreadedTcpPeer echo(ThreadedTcpPeer::Mode::kEcho);
  RecordingHandler other;
  std::vector<uint32_t> mine;
  for (int i = 0; i < 3; ++i) {
    uint32_t id = ConnectTcp(echo.Port());
    ASSERT_NE(id, 0u);
    mine.push_back(id);
  }
  UdpPeer udpPeer;
  uint32_t theirs = ConnectUdp(udpPeer.Port(), &other);
  ASSERT_NE(theirs, 0u);

  EXPECT_EQ(Zelkor::UnregEvHandler(&handler_), 3);
  for (uint32_t id : mine) {
    EXPECT_EQ(SendBytes(id, SegmentOfSize(1, 10)), Zelkor::ERR_NO_CONN);
    EXPECT_EQ(Zelkor::ConnClose(id), Zelkor::ERR_NO_CONN);
    EXPECT_TRUE(logger_.Has("failed to find connection in Zelkor::ConnClose, connId " +
                            std::to_string(id)));
  }
  EXPECT_TRUE(IsRegistered(theirs));
  EXPECT_EQ(Zelkor::UnregEvHandler(&handler_), 0);
  EXPECT_EQ(SendBytes(theirs, "still here"), 0);
  std::string got;
  EXPECT_TRUE(udpPeer.Recv(&got, nullptr));
  EXPECT_EQ(Uninit(), 1) << "the other handler's connection is still registered";
}

// A handler that notices being called after its destruction. Under
// AddressSanitizer such a call is a use-after-free report; without it the
// poisoned marker counts it.
class DyingHandler : public Zelkor::EvHandler {
 public:
  static std::atomic<int> lateCalls;
  ~DyingHandler() override { alive_.store(0); }
  void OnEvent(Zelkor::ConnEvent, Zelkor::Packet* packet) override {
    Check();
    // Stay inside the call for a while, so that UnregEvHandler often meets a
    // call that is running, and touch the object again at its end.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    Check();
    events.fetch_add(1);
    if (packet) Zelkor::PacketRelease(packet);
  }
  std::atomic<int> events{0};

 private:
  void Check() {
    if (alive_.load() != kAlive) lateCalls.fetch_add(1);
  }

  static constexpr uint32_t kAlive = 0x600d600d;
  std::atomic<uint32_t> alive_{kAlive};
};
std::atomic<int> DyingHandler::lateCalls{0};

TEST_F(EventGateTest, HandlerDestroyedRightAfterUnregIsNeverCalledAgain) {
  ThreadedTcpPeer streamer(ThreadedTcpPeer::Mode::kStream, 32);
  DyingHandler::lateCalls.store(0);
  for (int round = 0; round < 12; ++round) {
    auto* handler = new DyingHandler();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 2; ++i) {
      int id = CreateTcp(streamer.Port(), handler);
      ASSERT_GT(id, 0);
      ASSERT_EQ(Zelkor::ConnConnect(static_cast<uint32_t>(id)), 0);
      ids.push_back(static_cast<uint32_t>(id));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handler->events.load() < 20 + round * 5) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no events";
      std::this_thread::yield();
    }
    EXPECT_EQ(Zelkor::UnregEvHandler(handler), 2);
    delete handler;  // at once: nothing may call it any more
    for (uint32_t id : ids) EXPECT_FALSE(IsRegistered(id));
  }
  EXPECT_EQ(DyingHandler::lateCalls.load(), 0);
}

// Both waits have the same shape: the handler is held inside a call until the
// host thread is about to detach it, then waits (bounded) for the host call
// to return. A sound gate never lets it return first, so the wait runs out.
enum class Detach { kUnreg, kClose };
void PrintTo(Detach d, std::ostream* os) { *os << (d == Detach::kUnreg ? "Unreg" : "Close"); }

class RunningCallTest : public EventGateTest, public ::testing::WithParamInterface<Detach> {};

TEST_P(RunningCallTest, DetachWaitsForTheRunningCall) {
  TcpListener listener;
  std::atomic<bool> inCall{false}, detaching{false}, detached{false}, sawDetached{false};
  std::atomic<bool> left{false};
  std::atomic<int> calls{0};
  handler_.SetHook([&](const Zelkor::ConnEvent& ev, Zelkor::Packet*) {
    if (ev.event != EV_DATA || calls.fetch_add(1) != 0) return;
    inCall.store(true);
    WaitTrue(detaching);
    sawDetached.store(WaitTrue(detached, std::chrono::seconds(1)));
    left.store(true);
  });
  uint32_t id = ConnectTcp(listener.Port());
  ASSERT_NE(id, 0u);
  auto peer = listener.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(SegmentOfSize(1, 10)));
  ASSERT_TRUE(WaitTrue(inCall));
  detaching.store(true);
  int ret = GetParam() == Detach::kUnreg ? Zelkor::UnregEvHandler(&handler_)
                                         : Zelkor::ConnClose(id);
  detached.store(true);
  EXPECT_EQ(ret, GetParam() == Detach::kUnreg ? 1 : 0);
  ASSERT_TRUE(WaitTrue(left));
  EXPECT_FALSE(sawDetached.load()) << "returned while OnEvent was still running";
  ASSERT_TRUE(peer->Send(SegmentOfSize(2, 10)));
  EXPECT_TRUE(WaitGone(id));
  EXPECT_EQ(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Detach, RunningCallTest,
                         ::testing::Values(Detach::kUnreg, Detach::kClose),
                         [](const auto& param) {
                           return std::string(param.param == Detach::kUnreg ? "Unreg" : "Close");
                         });

// From inside OnEvent, on the loop thread, neither call may wait for the
// call that is making it; every later event is withheld.
TEST_P(RunningCallTest, DetachFromInsideOnEventDoesNotWait) {
  ThreadedTcpPeer streamer(ThreadedTcpPeer::Mode::kStream, 50);
  std::atomic<uint32_t> target{0};
  std::atomic<int> result{1000};
  std::atomic<bool> done{false};
  std::atomic<int> after{0};
  handler_.SetHook([&](const Zelkor::ConnEvent& ev, Zelkor::Packet*) {
    if (ev.connId != target.load()) return;
    if (done.load()) {
      after.fetch_add(1);
      return;
    }
    if (ev.event != EV_DATA) return;
    result.store(GetParam() == Detach::kUnreg ? Zelkor::UnregEvHandler(&handler_)
                                              : Zelkor::ConnClose(ev.connId));
    done.store(true);
  });
  int id = CreateTcp(streamer.Port());
  ASSERT_GT(id, 0);
  target.store(static_cast<uint32_t>(id));
  ASSERT_EQ(Zelkor::ConnConnect(static_cast<uint32_t>(id)), 0);
  ASSERT_TRUE(WaitTrue(done));
  EXPECT_EQ(result.load(), GetParam() == Detach::kUnreg ? 1 : 0);
  EXPECT_TRUE(WaitGone(static_cast<uint32_t>(id)));
  EXPECT_EQ(after.load(), 0);
}

}  // namespace
}  // namespace ZelkorTest
