// The event gate: after UnregEvHandler has returned on a host thread, no
// OnEvent call reaches the handler, even while events flow, and the wait for a
// running call blocks; ConnClose waits for no call at all, yet no event of the
// connection starts after it; from inside OnEvent neither call waits.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"
#include "support/loopback.h"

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

// UnregEvHandler waits for a call of the handler that is running: the
// handler is held inside a call until the host thread is about to detach it,
// then waits (bounded) for the host call to return. A sound gate never lets it
// return first, so the wait runs out.
TEST_F(EventGateTest, UnregWaitsForTheRunningCall) {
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
  EXPECT_EQ(Zelkor::UnregEvHandler(&handler_), 1);
  detached.store(true);
  ASSERT_TRUE(WaitTrue(left));
  EXPECT_FALSE(sawDetached.load()) << "returned while OnEvent was still running";
  ASSERT_TRUE(peer->Send(SegmentOfSize(2, 10)));
  EXPECT_TRUE(WaitGone(id));
  EXPECT_EQ(calls.load(), 1);
}

// CPU time of the calling thread in milliseconds; false where there is no
// per-thread clock.
bool ThreadCpuMillis(double* ms) {
#if defined(CLOCK_THREAD_CPUTIME_ID) && !defined(_WIN32)
  timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return false;
  *ms = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  return true;
#else
  (void)ms;
  return false;
#endif
}

// The wait blocks: a host thread waiting 200 ms for a running call burns next
// to no CPU meanwhile.
TEST_F(EventGateTest, UnregWaitsForALongCallWithoutSpinning) {
  TcpListener listener;
  std::atomic<bool> inCall{false}, finished{false};
  std::atomic<int> calls{0};
  handler_.SetHook([&](const Zelkor::ConnEvent& ev, Zelkor::Packet*) {
    if (ev.event != EV_DATA || calls.fetch_add(1) != 0) return;
    inCall.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished.store(true);
  });
  uint32_t id = ConnectTcp(listener.Port());
  ASSERT_NE(id, 0u);
  auto peer = listener.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(SegmentOfSize(1, 10)));
  ASSERT_TRUE(WaitTrue(inCall));
  double cpuBefore = 0, cpuAfter = 0;
  bool measured = ThreadCpuMillis(&cpuBefore);
  EXPECT_EQ(Zelkor::UnregEvHandler(&handler_), 1);
  EXPECT_TRUE(finished.load()) << "returned while OnEvent was still running";
  measured = measured && ThreadCpuMillis(&cpuAfter);
  if (measured) {
    EXPECT_LT(cpuAfter - cpuBefore, 50.0) << "the wait for a 200 ms call spun";
  }
  EXPECT_FALSE(IsRegistered(id));
  EXPECT_EQ(calls.load(), 1);
}

// The deadlock that a waiting ConnClose made: the host holds its own lock
// across ConnClose while the connection's OnEvent waits for that lock.
// ConnClose returns at once; the running call then ends, and no event of the
// connection starts afterwards. The callback's wait for the lock is bounded,
// so a ConnClose that waits for it fails the test instead of hanging it.
TEST_F(EventGateTest, CloseReturnsWhileOnEventWaitsForTheHostsLock) {
  TcpListener listener;
  std::mutex hostLock;
  std::atomic<bool> inCall{false}, gotLock{false};
  std::atomic<int> calls{0};
  handler_.SetHook([&](const Zelkor::ConnEvent& ev, Zelkor::Packet*) {
    if (ev.event != EV_DATA || calls.fetch_add(1) != 0) return;
    inCall.store(true);
    // try_lock in a loop rather than a timed lock, which ThreadSanitizer
    // does not follow.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (hostLock.try_lock()) {
        gotLock.store(true);
        hostLock.unlock();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  uint32_t id = ConnectTcp(listener.Port());
  ASSERT_NE(id, 0u);
  auto peer = listener.Accept();
  ASSERT_TRUE(peer);
  std::unique_lock<std::mutex> held(hostLock);
  ASSERT_TRUE(peer->Send(SegmentOfSize(1, 10)));
  ASSERT_TRUE(WaitTrue(inCall));
  auto start = std::chrono::steady_clock::now();
  int ret = Zelkor::ConnClose(id);
  auto took = std::chrono::steady_clock::now() - start;
  size_t seen = handler_.For(id).size();  // the running call is recorded already
  held.unlock();
  EXPECT_EQ(ret, 0);
  EXPECT_LT(took, std::chrono::seconds(2)) << "ConnClose waited for the running call";
  ASSERT_TRUE(peer->Send(SegmentOfSize(2, 10)));
  EXPECT_TRUE(WaitGone(id));
  EXPECT_TRUE(gotLock.load()) << "the running call could not finish";
  EXPECT_EQ(seen, 2u) << handler_.Dump();
  EXPECT_EQ(handler_.For(id).size(), seen) << "an event started after ConnClose returned";
  EXPECT_EQ(calls.load(), 1);
}

// Host threads detaching and closing their own connections while events flow
// on all of them: every detach that meets a running call waits for it, several
// at once, and each is woken (a lost wake-up hangs; the watchdog turns that
// into a failure). A handler is destroyed as soon as UnregEvHandler returned.
TEST_F(EventGateTest, DetachesRacingEventsOnSeveralThreadsAllReturn) {
  ThreadedTcpPeer streamer(ThreadedTcpPeer::Mode::kStream, 32);
  DyingHandler::lateCalls.store(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto* handler = new DyingHandler();
        uint32_t ids[2] = {0, 0};
        for (uint32_t& id : ids) {
          int made = CreateTcp(streamer.Port(), handler);
          if (made <= 0 || Zelkor::ConnConnect(static_cast<uint32_t>(made)) != 0) ++failures;
          id = made > 0 ? static_cast<uint32_t>(made) : 0;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handler->events.load() < 2 + (round + t) % 7) {
          if (std::chrono::steady_clock::now() > deadline) {
            ++failures;
            break;
          }
          std::this_thread::yield();
        }
        int closes = (round + t) % 3;  // none, one or both closed first
        for (int i = 0; i < closes; ++i) Zelkor::ConnClose(ids[i]);
        int count = Zelkor::UnregEvHandler(handler);
        if (count < 2 - closes || count > 2) ++failures;
        delete handler;
        for (uint32_t id : ids) Zelkor::ConnClose(id);  // gone already: ERR_NO_CONN
      }
      running.fetch_sub(1);
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  while (running.load() > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      fprintf(stderr, "a detach never returned\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(DyingHandler::lateCalls.load(), 0);
}

enum class Detach { kUnreg, kClose };
void PrintTo(Detach d, std::ostream* os) { *os << (d == Detach::kUnreg ? "Unreg" : "Close"); }

class RunningCallTest : public EventGateTest, public ::testing::WithParamInterface<Detach> {};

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

INSTANTIATE_TEST_SUITE_P(Detach, RunningCallTest,
                         ::testing::Values(Detach::kUnreg, Detach::kClose),
                         [](const auto& param) {
                           return std::string(param.param == Detach::kUnreg ? "Unreg" : "Close");
                         });

}  // namespace
}  // namespace ZelkorTest
