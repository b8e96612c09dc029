// Peers that stop reading: the bytes a connection queues for them are
// bounded (ConnSend refuses past the bound, losing nothing), a host can ask
// to hear when to stop and when to go on, and a close still makes the
// connection go away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conn/conn.h"
#include "packet/packet_io.h"
#include "support/host_fixture.h"

namespace ZelkorTest {
namespace {

using Zelkor::EV_ERROR;
using Zelkor::EV_SEND_QUEUE_HIGH;
using Zelkor::EV_SEND_QUEUE_LOW;
using Zelkor::FlowExtension;

constexpr uint32_t kMiB = 1 << 20;

FlowExtension Flow(uint32_t maxQueued, uint32_t high = 0, uint32_t low = 0) {
  FlowExtension flow{};
  flow.kind = Zelkor::EXT_FLOW;
  flow.maxQueuedBytes = maxQueued;
  flow.highWater = high;
  flow.lowWater = low;
  return flow;
}

class FlowTest : public TcpPeerFixture {
 protected:
  void TearDown() override {
    Zelkor::SetCloseTimeoutForTest(0);
    if (id_) Zelkor::ConnClose(id_);
    TcpPeerFixture::TearDown();
  }
  // Connects with `flow` and accepts the peer, which reads nothing yet.
  void OpenWith(FlowExtension flow) {
    flow_ = flow;
    id_ = ConnectTcp(listener_.Port(), nullptr, &flow_);
    ASSERT_NE(id_, 0u) << logger_.Dump();
    peer_ = listener_.Accept();
    ASSERT_TRUE(peer_);
  }
  // 16 MiB queued to the peer, which reads nothing: a disconnect behind it
  // cannot finish.
  void QueueToTheStalledPeer() {
    Zelkor::Packet* packet = MakePacket(SegmentOfSize(4, 4 * kMiB));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Zelkor::ConnSend(id_, packet), 0);
    Zelkor::PacketRelease(packet);
  }
  // The 300 ms close time-out reset `closed` and nothing is left registered.
  void ExpectResetByTheTimeout([[maybe_unused]] uint32_t closed) {
#if !defined(_WIN32)
    // Under wine the disconnect does not wait for the queued data: it ends
    // on its own, before the time-out. Where it waits, the time-out ends it.
    EXPECT_TRUE(logger_.Has("close timed out after 300 ms, reset connection, connId " + Id(closed)));
#endif
    EXPECT_TRUE(peer_->WaitClosed());
    EXPECT_EQ(Uninit(), 0);
  }
  // Sends `packet` until a send is refused or `limit` sends were accepted;
  // the number accepted. Every refusal must be ERR_QUEUE_FULL.
  int SendUntilRefused(Zelkor::Packet* packet, int limit) {
    for (int sent = 0; sent < limit; ++sent) {
      int ret = Zelkor::ConnSend(id_, packet);
      if (ret != 0) {
        EXPECT_EQ(ret, Zelkor::ERR_QUEUE_FULL);
        return sent;
      }
    }
    return limit;
  }
  // The peer reads `count` segments, each of which must be `segment`.
  void PeerReads(const std::string& segment, int count) {
    for (int i = 0; i < count; ++i) {
      std::string got;
      ASSERT_TRUE(peer_->ReadExactly(segment.size(), &got)) << "segment " << i;
      ASSERT_TRUE(got == segment) << "segment " << i << " differs";
    }
  }

  FlowExtension flow_{};
};

// A peer that never reads: sends are refused once the bound is reached (the
// kernel's own buffers take some first), and once the peer reads, every
// accepted byte arrives, in order, and sending works again.
TEST_F(FlowTest, SendsPastTheBoundAreRefusedAndNothingQueuedIsLost) {
  OpenWith(Flow(4 * kMiB));
  const std::string segment = SegmentOfSize(1, 256 * 1024);
  Zelkor::Packet* packet = MakePacket(segment);
  const int accepted = SendUntilRefused(packet, 4000);
  ASSERT_LT(accepted, 4000) << "a peer that never reads took 1000 MiB";
  // What the library holds is within the bound; the rest is in the kernel.
  EXPECT_GE(accepted, 4 * kMiB / segment.size());
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0) << handler_.Dump();
  PeerReads(segment, accepted);
  // Drained: the queue takes sends again.
  ASSERT_TRUE(handler_.WaitUntil([&](const RecordingHandler::Events&) {
    return Zelkor::ConnSend(id_, packet) == 0;
  }));
  PeerReads(segment, 1);
  Zelkor::PacketRelease(packet);
}

// Without the extension the bound is 64 MiB: a host that writes 1 GiB to a
// stalled peer is told to stop instead of the library holding it all.
TEST_F(FlowTest, EveryConnectionHasTheDefaultBound) {
#if defined(_WIN32)
  // Under wine a disconnect does not wait for sends still queued, and the
  // sends never complete once the socket is closed: their packets would
  // stay alive. What this test checks is the library's own count.
  GTEST_SKIP() << "wine drops the completions of queued sends at close";
#endif
  // The close at the end then ends the stalled connection quickly, rather
  // than leaving 64 MiB of aborted sends for ZelkorUninit to drain.
  Zelkor::SetCloseTimeoutForTest(200);
  Open();
  const std::string segment = SegmentOfSize(2, 4 * kMiB);
  Zelkor::Packet* packet = MakePacket(segment);
  int accepted = 0;
  int ret = 0;
  for (; accepted < 256 && (ret = Zelkor::ConnSend(id_, packet)) == 0; ++accepted) {
  }
  EXPECT_EQ(ret, Zelkor::ERR_QUEUE_FULL);
  EXPECT_GE(accepted, 16);       // 64 MiB of its own
  EXPECT_LT(accepted, 16 + 16);  // and at most what the kernel buffers took
  Zelkor::PacketRelease(packet);
  ASSERT_EQ(Zelkor::ConnClose(id_), 0);
  EXPECT_TRUE(WaitGone(id_)) << logger_.Dump();
  id_ = 0;
  // The sends still queued complete, aborted, and give their packet back.
  for (int i = 0; i < 500 && Zelkor::LivePacketCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(FlowTest, HighThenLowAreRaisedOncePerCrossingInOrder) {
  OpenWith(Flow(16 * kMiB, 2 * kMiB, 512 * 1024));
  const std::string segment = SegmentOfSize(3, 128 * 1024);
  Zelkor::Packet* packet = MakePacket(segment);
  // The host stops at HIGH, as a host using the events does.
  int sent = 0;
  while (handler_.Count(id_, EV_SEND_QUEUE_HIGH) == 0 && sent < 1000) {
    ASSERT_EQ(Zelkor::ConnSend(id_, packet), 0) << "refused before HIGH, after " << sent;
    ++sent;
    if (sent % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(handler_.Count(id_, EV_SEND_QUEUE_HIGH), 1) << handler_.Dump();
  // LOW may come before the peer reads: the kernel's buffers can still take
  // part of the queue after HIGH. Either way it comes once, after HIGH.
  PeerReads(segment, sent);
  ASSERT_TRUE(handler_.WaitFor(id_, EV_SEND_QUEUE_LOW)) << handler_.Dump();
  std::vector<int> order;
  for (const RecordedEvent& ev : handler_.For(id_)) {
    if (ev.event == EV_SEND_QUEUE_HIGH) {
      order.push_back(ev.event);
      // Reported while still above the low mark (sends complete meanwhile).
      EXPECT_GT(static_cast<uint32_t>(ev.value), 512u * 1024);
    }
    if (ev.event == EV_SEND_QUEUE_LOW) {
      order.push_back(ev.event);
      EXPECT_LE(static_cast<uint32_t>(ev.value), 512u * 1024);
    }
  }
  EXPECT_EQ(order, (std::vector<int>{EV_SEND_QUEUE_HIGH, EV_SEND_QUEUE_LOW}));
  Zelkor::PacketRelease(packet);
}

TEST_F(FlowTest, MarksThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    FlowExtension flow;
    bool accepted;
  };
  const Case cases[] = {
      {"all zero: the defaults", Flow(0), true},
      {"a bound alone", Flow(kMiB), true},
      {"marks inside the bound", Flow(kMiB, kMiB / 2, kMiB / 4), true},
      {"high at the bound", Flow(kMiB, kMiB, 0), true},
      {"high above the bound", Flow(kMiB, kMiB + 1, 0), false},
      {"high above the default bound", Flow(0, 0x4000001, 0), false},
      {"low equal to high", Flow(kMiB, 4096, 4096), false},
      {"low above high", Flow(kMiB, 4096, 8192), false},
  };
  for (const Case& c : cases) {
    FlowExtension flow = c.flow;
    int id = CreateTcp(listener_.Port(), nullptr, &flow);
    if (c.accepted) {
      EXPECT_GT(id, 0) << c.what;
      if (id > 0) Zelkor::ConnClose(static_cast<uint32_t>(id));
    } else {
      EXPECT_EQ(id, Zelkor::ERR_INVALID_ATTR) << c.what;
    }
  }
}

// 16 MiB queued to a peer that stopped reading: the graceful disconnect
// cannot finish, so the close time-out resets the connection and removes it.
TEST_F(FlowTest, CloseOfAStalledConnectionIsAbortedAfterTheTimeout) {
  Zelkor::SetCloseTimeoutForTest(300);
  Open();
  ASSERT_NO_FATAL_FAILURE(QueueToTheStalledPeer());
  ASSERT_EQ(Zelkor::ConnClose(id_), 0);
  const uint32_t closed = id_;
  id_ = 0;
  ASSERT_TRUE(WaitGone(closed)) << logger_.Dump();
  ExpectResetByTheTimeout(closed);
}

// The same close made from inside OnEvent: on the loop thread the time-out
// is armed there and then, and still ends the stalled disconnect.
TEST_F(FlowTest, CloseFromAnEventOfAStalledConnectionIsAbortedAfterTheTimeout) {
  Zelkor::SetCloseTimeoutForTest(300);
  Open();
  ASSERT_NO_FATAL_FAILURE(QueueToTheStalledPeer());
  const uint32_t closed = id_;
  std::atomic<int> closeResult{1};
  handler_.SetHook([&](const Zelkor::ConnEvent& ev, Zelkor::Packet*) {
    if (ev.connId == closed && ev.event == Zelkor::EV_DATA) closeResult = Zelkor::ConnClose(closed);
  });
  ASSERT_TRUE(peer_->Send(SegmentOfSize(5, 20)));
  ASSERT_TRUE(handler_.WaitFor(closed, Zelkor::EV_DATA)) << handler_.Dump();
  id_ = 0;
  ASSERT_TRUE(WaitGone(closed)) << logger_.Dump();
  EXPECT_EQ(closeResult.load(), 0);
  ExpectResetByTheTimeout(closed);
}

// A close right after a burst: the peer gets every byte queued before the
// close, then an orderly end. The connection once left at the first send
// that completed after the close, which closed the socket under the sends
// still queued: the peer saw a clean end of stream after a third of the burst.
TEST_F(FlowTest, CloseAfterABurstDeliversEveryQueuedByte) {
#if defined(_WIN32)
  // Under wine a disconnect completes without waiting for the sends queued
  // before it, and those sends never complete once the socket is closed.
  GTEST_SKIP() << "wine's disconnect does not wait for queued sends";
#endif
  Open();
  const std::string segment = SegmentOfSize(6, 4 * kMiB);
  Zelkor::Packet* packet = MakePacket(segment);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Zelkor::ConnSend(id_, packet), 0);
  Zelkor::PacketRelease(packet);
  ASSERT_EQ(Zelkor::ConnClose(id_), 0);
  const uint32_t closed = id_;
  id_ = 0;
  for (int i = 0; i < 4; ++i) {
    std::string got;
    // Slowly at first, so that sends are still queued when some complete.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(peer_->ReadExactly(segment.size(), &got)) << "segment " << i << " cut short";
    ASSERT_TRUE(got == segment) << "segment " << i << " differs";
  }
  EXPECT_TRUE(peer_->WaitClosed());
  EXPECT_TRUE(WaitGone(closed)) << logger_.Dump();
}

TEST_F(FlowTest, CloseThatCompletesInTimeIsNotAborted) {
  Zelkor::SetCloseTimeoutForTest(300);
  Open();
  ASSERT_EQ(SendBytes(id_, SegmentOfSize(5, 64)), 0);
  ASSERT_EQ(Zelkor::ConnClose(id_), 0);
  const uint32_t closed = id_;
  id_ = 0;
  std::string got;
  ASSERT_TRUE(peer_->ReadExactly(64, &got));
  peer_->Close();
  ASSERT_TRUE(WaitGone(closed)) << logger_.Dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the time-out
  EXPECT_FALSE(logger_.Has("close timed out after 300 ms, reset connection, connId " + Id(closed)));
}

}  // namespace
}  // namespace ZelkorTest
