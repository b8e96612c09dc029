// What a TCP connection's received bytes cost in memory over loopback: the
// front of a segment still arriving, and segments the host keeps. Figures are
// the library's own count of bytes allocated for live blocks, not the
// process's resident size.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/library.h"
#include "packet/buffer_block.h"
#include "packet/segment.h"
#include "support/host_fixture.h"
#include "support/loopback.h"
#include "support/conn_loop_blocker.h"

namespace ZelkorTest {
namespace {

using Zelkor::EV_DATA;
using Zelkor::EV_ERROR;
using Zelkor::EV_RECV_PARTIAL;

class TcpRecvMemoryTest : public TcpPeerFixture {
 protected:
  void TearDown() override {
    if (id_) Zelkor::ConnClose(id_);
    TcpPeerFixture::TearDown();
  }

  // Opens the connection; from then on Held() counts what it holds beyond
  // its posted receive, whose size grows while receives come back full.
  void OpenAndCount() {
    Open();
    base_ = Zelkor::LiveBlockBytes() - PostedRecvBytes();
  }
  int64_t Held() const { return Zelkor::LiveBlockBytes() - PostedRecvBytes() - base_; }

  // The block bytes of the receive the connection has posted (or posts next).
  int64_t PostedRecvBytes() const {
    return static_cast<int64_t>(sizeof(Zelkor::BufferBlock) + NextRecvSize() + Zelkor::kBlockSpareBytes);
  }

  // A connection's receive blocks and the host's packets hold what they hold
  // until the loop thread has finished the completion whose event a test saw,
  // so figures are read until they settle.
  bool HeldBecomesAtMost(int64_t limit) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Held() > limit) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Sends `bytes` and waits for the receive it makes, which cuts nothing.
  void SendPiece(const std::string& bytes) {
    ASSERT_TRUE(peer_->Send(bytes));
    ASSERT_TRUE(handler_.WaitFor(id_, EV_RECV_PARTIAL, ++partials_)) << handler_.Dump();
  }

  // What the front of one segment may hold: its bytes, one receive's worth
  // and the blocks' headers.
  static int64_t Bound(int64_t received, int64_t headers) {
    return received + Zelkor::kGatherAhead + headers;
  }

  uint32_t NextRecvSize() const {
    Zelkor::CConn* conn = Zelkor::ConnMgr()->findConn(id_);
    if (!conn) return 0;
    const uint32_t size = conn->GetStreamRecvSize();
    Zelkor::ConnMgr()->releaseConn(conn);
    return size;
  }

  int64_t base_ = 0;
  int partials_ = 0;
};

// A connection that receives nothing holds one small receive, not a block of
// 64 KiB: ten thousand idle connections hold 10 MiB of receives rather than
// 640 MiB of address space with a page of each resident.
TEST_F(TcpRecvMemoryTest, IdleConnectionHoldsOneSmallReceive) {
  const int64_t before = Zelkor::LiveBlockBytes();
  Open();
  EXPECT_EQ(NextRecvSize(), Zelkor::CConn::kSmallRecvSize);
  EXPECT_LE(Zelkor::LiveBlockBytes() - before, 1024);
}

// Small messages keep the small receive. A stream that fills it gets
// receives of 64 KiB: a segment of 4 MiB takes far fewer receives than
// small ones would need (each receive that completes no segment raises
// EV_RECV_PARTIAL), and the next small message makes the receive small again.
TEST_F(TcpRecvMemoryTest, ReceivesGrowWhileTheyComeBackFullAndShrinkAfterSmallOnes) {
  OpenAndCount();
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(peer_->Send(SegmentOfSize(static_cast<uint32_t>(i), 100)));
    ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, i)) << handler_.Dump();
  }
  EXPECT_EQ(NextRecvSize(), Zelkor::CConn::kSmallRecvSize);
  // 1 MiB: at 980 bytes a read it would take over 1,000 receives, grown
  // receives take a few dozen (kept small so that a loaded wine run is quick).
  constexpr uint32_t kBig = 1024 * 1024;
  const std::string big = SegmentOfSize(77, kBig);
  ASSERT_TRUE(peer_->Send(big));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, 51)) << handler_.Dump();
  EXPECT_TRUE(handler_.For(id_).back().data == big);
  EXPECT_LT(handler_.Count(id_, EV_RECV_PARTIAL), static_cast<int>(kBig / 4096));
  ASSERT_TRUE(peer_->Send(SegmentOfSize(78, 100)));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, 52)) << handler_.Dump();
  EXPECT_EQ(NextRecvSize(), Zelkor::CConn::kSmallRecvSize);
  EXPECT_TRUE(HeldBecomesAtMost(0)) << Held();
}

// A burst grows the receives; once it has drained and the peer is quiet,
// the connection waits with a receive of the base size at most, not the
// largest it grew to (a host with thousands of connections that each had a
// burst would otherwise hold 256 KiB in each).
TEST_F(TcpRecvMemoryTest, ConnectionQuietAfterABurstHoldsTheBaseReceiveAtMost) {
  OpenAndCount();
  for (uint32_t i = 1; i <= 8; ++i) {
    const std::string burst = SegmentOfSize(i, 300 * 1024 + i * 4096);
    ASSERT_TRUE(peer_->Send(burst));
    ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, static_cast<int>(i))) << handler_.Dump();
    EXPECT_TRUE(handler_.For(id_).back().data == burst) << i;
    EXPECT_LE(NextRecvSize(), 0x10000u) << "after burst " << i;
  }
  EXPECT_TRUE(HeldBecomesAtMost(0)) << Held();
}

// Medium messages leave a receive of about twice their size posted, not
// one of 64 KiB: ten thousand quiet connections that each had a 3 KB
// message hold 80 MiB of receives rather than 640 MiB.
TEST_F(TcpRecvMemoryTest, ConnectionQuietAfterAMediumMessageHoldsAboutTwiceIt) {
  OpenAndCount();
  for (uint32_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(peer_->Send(SegmentOfSize(i, 3000)));
    ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, static_cast<int>(i))) << handler_.Dump();
    EXPECT_LE(NextRecvSize(), 8192u) << "after message " << i;
  }
  EXPECT_TRUE(HeldBecomesAtMost(0)) << Held();
}

// A peer that announces the largest segment and then trickles it a byte per
// receive makes the connection hold those bytes, not a receive block each.
TEST_F(TcpRecvMemoryTest, SegmentTrickledByteByByteHoldsWhatArrived) {
  OpenAndCount();
  SendPiece(LengthField(Zelkor::kMaxSegment));
  int64_t received = 4;
  for (int i = 0; i < 3000; ++i) {
    SendPiece(std::string(1, static_cast<char>(i)));
    ++received;
    if (i % 100 == 0) {
      ASSERT_TRUE(HeldBecomesAtMost(Bound(received, 1024))) << "after " << received << " bytes: " << Held();
    }
  }
  EXPECT_TRUE(HeldBecomesAtMost(Bound(received, 1024))) << Held();
  EXPECT_EQ(handler_.Count(id_, EV_DATA), 0);
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0);
}

// The largest segment in pieces of one Ethernet payload each arrives whole,
// while what it holds grows with its bytes, not with its receives.
TEST_F(TcpRecvMemoryTest, LargestSegmentInSmallPiecesHoldsAboutItsSize) {
  OpenAndCount();
  const std::string big = SegmentOfSize(9, Zelkor::kMaxSegment);
  constexpr size_t kPiece = 1448;
  // Headers of the blocks of 64 KiB the bytes are packed into.
  constexpr int64_t kHeaders = 32 * 1024;
  size_t sent = 0;
  for (int i = 0; big.size() - sent > kPiece; ++i) {
    SendPiece(big.substr(sent, kPiece));
    sent += kPiece;
    if (i % 64 == 0) {
      ASSERT_TRUE(HeldBecomesAtMost(Bound(sent, kHeaders))) << "after " << sent << " bytes: " << Held();
    }
  }
  ASSERT_TRUE(HeldBecomesAtMost(Bound(sent, kHeaders))) << Held();
  ASSERT_TRUE(peer_->Send(big.substr(sent)));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA)) << handler_.Dump();
  RecordingHandler::Events events = handler_.For(id_);
  EXPECT_TRUE(events.back().data == big);
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0);
  // Delivered and released: the connection holds nothing more.
  EXPECT_TRUE(HeldBecomesAtMost(0)) << Held();
}

// A host that keeps small segments, as a message queue does, keeps blocks
// of about their size, not the receive blocks they arrived in.
TEST_F(TcpRecvMemoryTest, KeptSmallSegmentsHoldSmallBlocks) {
  constexpr int kSegments = 2000;
  constexpr int64_t kPerSegment = 200;
  handler_.KeepPackets(true);
  OpenAndCount();
  for (int i = 1; i <= kSegments; ++i) {
    ASSERT_TRUE(peer_->Send(SegmentOfSize(static_cast<uint32_t>(i), 20)));
    ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, i)) << handler_.Dump();
  }
  EXPECT_TRUE(HeldBecomesAtMost(kSegments * kPerSegment))
      << Held() / kSegments << " bytes per kept segment";
  for (const RecordedEvent& e : handler_.For(id_)) {
    if (e.event == EV_DATA) {
      EXPECT_EQ(e.data.size(), 20u);
    }
  }
  handler_.ReleaseKept();
  EXPECT_TRUE(HeldBecomesAtMost(0)) << Held();
}

// A stream's receive size after one receive: a full one takes the small
// receive to the base size, and from there doubles it, up to the largest; a
// short one (it drained the socket, and the connection may stay quiet now)
// takes it to the small receive when what came would have fitted there, and
// otherwise to room for twice what came in a block of a power of two (44
// bytes of it are the block's own), at most the base size.
struct RecvSizeCase {
  const char* name;
  uint32_t posted;
  uint32_t got;
  uint32_t next;
};

void PrintTo(const RecvSizeCase& c, std::ostream* os) { *os << c.name; }

class StreamRecvSizeTest : public ::testing::TestWithParam<RecvSizeCase> {};

constexpr uint32_t kSmall = Zelkor::CConn::kSmallRecvSize;

TEST_P(StreamRecvSizeTest, FollowsWhatTheLastReceiveBrought) {
  const RecvSizeCase& c = GetParam();
  EXPECT_EQ(Zelkor::CConn::NextStreamRecvSize(0x10000, c.posted, c.got), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRecvSizeTest,
    ::testing::Values(RecvSizeCase{"FullDefaultDoubles", 0x10000, 0x10000, 0x20000},
                      RecvSizeCase{"FullDoubledDoublesAgain", 0x20000, 0x20000, 0x40000},
                      RecvSizeCase{"FullLargestStays", 0x40000, 0x40000, 0x40000},
                      RecvSizeCase{"AlmostFullLargestFallsToTheBase", 0x40000, 0x3FFFF, 0x10000},
                      RecvSizeCase{"HalfFullFallsToTheBase", 0x20000, 0x10000, 0x10000},
                      RecvSizeCase{"ShortBaseStays", 0x10000, 0x8000, 0x10000},
                      RecvSizeCase{"FewBytesGoBackToTheSmallReceive", 0x40000, 100, kSmall},
                      RecvSizeCase{"FewBytesInTheBaseSizeGoBackToTheSmallReceive", 0x10000, 100, kSmall},
                      RecvSizeCase{"JustOverTheSmallReceiveTakesA2KiBBlock", 0x40000, kSmall + 1, 2048 - 44},
                      RecvSizeCase{"MediumMessageTakesTwiceItsSize", 0x10000, 3000, 8192 - 44},
                      RecvSizeCase{"TwiceJustOverABlockTakesTheNext", 0x10000, 2048, 8192 - 44},
                      RecvSizeCase{"HalfTheBaseTakesTheBase", 0x10000, 0x8000, 0x10000},
                      RecvSizeCase{"FullSmallReceiveTakesTheBase", kSmall, kSmall, 0x10000},
                      RecvSizeCase{"ShortSmallReceiveStays", kSmall, 100, kSmall}),
    [](const ::testing::TestParamInfo<RecvSizeCase>& param) {
      return std::string(param.param.name);
    });

// A peer that sends faster than the host takes it makes the receives grow
// (every read comes back full); once it goes quiet after a short segment,
// the connection holds a receive of the least size again.
TEST_F(TcpRecvMemoryTest, ReceivesGrowWhileReadsComeBackFullAndShrinkWhenTheyDoNot) {
  std::atomic<uint32_t> largest{0};
  std::atomic<uint32_t> last{0};
  // Before the event is recorded, so a test that saw it sees the size too.
  handler_.react = [&](const Zelkor::ConnEvent& ev, Zelkor::Packet*, bool*) {
    if (ev.event != EV_DATA) return;
    Zelkor::CConn* conn = Zelkor::ConnMgr()->findConn(ev.connId);
    if (!conn) return;
    const uint32_t size = conn->GetStreamRecvSize();  // the loop thread's own field
    Zelkor::ConnMgr()->releaseConn(conn);
    last.store(size);
    if (size > largest.load()) largest.store(size);
  };
  OpenAndCount();
  constexpr int kSegments = 64;
  std::string burst;
  for (int i = 0; i < kSegments; ++i) burst += SegmentOfSize(static_cast<uint32_t>(i), 0x10000);
  {
    // The burst fills the socket's queue before the loop reads any of it.
    LoopBlocker blocker;
    ASSERT_TRUE(blocker.Block());
    std::thread sender([&] { EXPECT_TRUE(peer_->Send(burst)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    blocker.Release();
    sender.join();
  }
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, kSegments)) << handler_.Dump();
  EXPECT_GT(largest.load(), 0x10000u);
  EXPECT_LE(largest.load(), Zelkor::CConn::kMaxStreamRecvSize);
  ASSERT_TRUE(peer_->Send(SegmentOfSize(999, 20)));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, kSegments + 1)) << handler_.Dump();
  EXPECT_EQ(last.load(), Zelkor::CConn::kSmallRecvSize);
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0);
  // Delivered and released: what is left is one small receive.
  EXPECT_TRUE(HeldBecomesAtMost(0)) << Held();
}

}  // namespace
}  // namespace ZelkorTest
