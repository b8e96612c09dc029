// What a TCP connection's received bytes cost in memory over loopback: the
// front of a segment still arriving, and segments the host keeps. Figures are
// the library's own count of bytes allocated for live blocks, not the
// process's resident size.
#include <gtest/gtest.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <thread>

#include "packet/buffer_block.h"
#include "packet/segment.h"
#include "support/host_fixture.h"
#include "support/loopback.h"

namespace ZelkorTest {
namespace {

using Zelkor::EV_DATA;
using Zelkor::EV_ERROR;
using Zelkor::EV_RECV_PARTIAL;

// A connection's receive blocks and the host's packets hold what they hold
// until the loop thread has finished the completion whose event a test saw,
// so figures are read until they settle.
bool HeldBecomesAtMost(int64_t limit) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Zelkor::LiveBlockBytes() > limit) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TcpRecvMemoryTest : public TcpPeerFixture {
 protected:
  void TearDown() override {
    if (id_) Zelkor::ConnClose(id_);
    TcpPeerFixture::TearDown();
  }

  // Opens the connection; from then on Held() counts what it holds beyond
  // its posted receive.
  void OpenAndCount() {
    Open();
    base_ = Zelkor::LiveBlockBytes();
  }
  int64_t Held() const { return Zelkor::LiveBlockBytes() - base_; }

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

  int64_t base_ = 0;
  int partials_ = 0;
};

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
      ASSERT_TRUE(HeldBecomesAtMost(base_ + Bound(received, 1024))) << "after " << received << " bytes: " << Held();
    }
  }
  EXPECT_TRUE(HeldBecomesAtMost(base_ + Bound(received, 1024))) << Held();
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
      ASSERT_TRUE(HeldBecomesAtMost(base_ + Bound(sent, kHeaders))) << "after " << sent << " bytes: " << Held();
    }
  }
  ASSERT_TRUE(HeldBecomesAtMost(base_ + Bound(sent, kHeaders))) << Held();
  ASSERT_TRUE(peer_->Send(big.substr(sent)));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA)) << handler_.Dump();
  RecordingHandler::Events events = handler_.For(id_);
  EXPECT_TRUE(events.back().data == big);
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0);
  // Delivered and released: the connection holds nothing more.
  EXPECT_TRUE(HeldBecomesAtMost(base_)) << Held();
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
  EXPECT_TRUE(HeldBecomesAtMost(base_ + kSegments * kPerSegment))
      << Held() / kSegments << " bytes per kept segment";
  for (const RecordedEvent& e : handler_.For(id_)) {
    if (e.event == EV_DATA) {
      EXPECT_EQ(e.data.size(), 20u);
    }
  }
  handler_.ReleaseKept();
  EXPECT_TRUE(HeldBecomesAtMost(base_)) << Held();
}

}  // namespace
}  // namespace ZelkorTest
