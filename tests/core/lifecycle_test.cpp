// ZelkorInit / ZelkorUninit: their log lines, the key pair, repeated and
// failed starts, and the quit path.
#include <gtest/gtest.h>

#include <vector>

#include "conn/conn.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/library.h"
#include "packet/packet_io.h"
#include "platform/platform.h"
#include "support/conn_handler.h"
#include "support/recording_logger.h"

namespace {

using namespace Zelkor;


ConnAttr UdpAttr(EvHandler* handler) {
  ConnAttr attr{};
  attr.type = CONN_TYPE_UDP;
  attr.evHandler = handler;
  return attr;
}

std::vector<uint8_t> Modulus() {
  std::vector<uint8_t> out(128);
  int n = Crypto::ModulusBytes(LibraryKey(), out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? n : 0);
  return out;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { packetsAtStart_ = LivePacketCount(); }
  void TearDown() override {
#if ZELKOR_HAVE_FAULTS
    Fault::Clear();
#endif
    ZelkorUninit();
    EXPECT_EQ(LivePacketCount(), packetsAtStart_);
    EXPECT_EQ(CConn::LiveCount(), 0);
  }
  ZelkorTest::RecordingLogger log_;
  ZelkorTest::RecordingHandler handler_;
  long packetsAtStart_ = 0;
};

TEST_F(LifecycleTest, InitThenUninitFrameTheLog) {
  ASSERT_EQ(ZelkorInit(&log_), 0);
  EXPECT_EQ(log_.CountPrefix("create conn mgr"), 1u);
  EXPECT_EQ(log_.LinesWithoutPerf().back(), "init zelkor");
  EXPECT_EQ(Modulus().size(), 64u);  // a 512-bit key pair exists
  EXPECT_EQ(ZelkorUninit(), 0);
  EXPECT_EQ(log_.Lines().back(), "uninit zelkor");  // the library's very last line
  std::vector<std::string> lines = log_.LinesWithoutPerf();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "delete conn mgr");
  EXPECT_EQ(lines.back(), "uninit zelkor");
  EXPECT_EQ(ConnCreate(nullptr), ERR_STATE);  // nothing left running
}

TEST_F(LifecycleTest, UninitReturnsTheConnectionsStillRegistered) {
  ASSERT_EQ(ZelkorInit(&log_), 0);
  ConnAttr attr = UdpAttr(&handler_);
  ASSERT_GT(ConnCreate(&attr), 0);
  ASSERT_GT(ConnCreate(&attr), 0);
  EXPECT_EQ(ZelkorUninit(), 2);
  EXPECT_EQ(ZelkorUninit(), 0);
}

TEST_F(LifecycleTest, ReinitMakesANewKeyPair) {
  ASSERT_EQ(ZelkorInit(&log_), 0);
  std::vector<uint8_t> first = Modulus();
  ZelkorUninit();
  EXPECT_EQ(LibraryKey(), nullptr);
  ASSERT_EQ(ZelkorInit(&log_), 0);
  EXPECT_NE(Modulus(), first);
}

TEST_F(LifecycleTest, SecondInitKeepsTheRunningLibrary) {
  ASSERT_EQ(ZelkorInit(&log_), 0);
  HANDLE port = CompletionPort();
  const Crypto::RsaKey* key = LibraryKey();
  ZelkorTest::RecordingLogger second;
  ASSERT_EQ(ZelkorInit(&second), 0);
  EXPECT_EQ(CompletionPort(), port);
  EXPECT_EQ(LibraryKey(), key);
  EXPECT_EQ(log_.CountPrefix("create conn mgr"), 1u);
  EXPECT_EQ(second.CountPrefix("create conn mgr"), 0u);
  EXPECT_EQ(ZelkorUninit(), 0);
  EXPECT_EQ(second.Lines().back(), "uninit zelkor");  // the newer logger is the one in use
}

TEST_F(LifecycleTest, UninitWithoutInitIsHarmless) {
  EXPECT_EQ(ZelkorUninit(), 0);
  EXPECT_TRUE(log_.Lines().empty());
}

uint32_t gTick = 0;
uint32_t SlowTicks() { return gTick += 1000; }  // every read is a second later

TEST_F(LifecycleTest, PacketReleaseAfterUninitLogsNothingEvenWhenSlow) {
  ASSERT_EQ(ZelkorInit(&log_), 0);
  Packet* packet = PacketAlloc(16);
  ASSERT_NE(packet, nullptr);
  ZelkorUninit();
  size_t before = log_.Lines().size();
  SetTickSourceForTest(SlowTicks);
  PacketRelease(packet);
  SetTickSourceForTest(nullptr);
  EXPECT_EQ(log_.Lines().size(), before);
}

TEST_F(LifecycleTest, QuitStopsTheLoopAheadOfQueuedCompletions) {
  ASSERT_EQ(ZelkorInit(&log_), 0);
  PacketIO* quit = AllocPacketIO(0);
  ASSERT_TRUE(PostQueuedCompletionStatus(CompletionPort(), 0, 0, &quit->overlapped));
  for (int i = 0; i < 3; ++i) {
    PacketIO* recv = AllocPacketIO(8);
    recv->op = IO_RECV;
    ASSERT_TRUE(PostQueuedCompletionStatus(CompletionPort(), 0, 424242, &recv->overlapped));
  }
  EXPECT_EQ(ZelkorUninit(), 0);
  // Behind the quit packet nothing was handled (no "recv 0 bytes" line), and
  // the packets were released all the same (checked in TearDown).
  EXPECT_EQ(log_.CountPrefix("recv 0 bytes"), 0u);
}

#if ZELKOR_HAVE_FAULTS
struct StartFailure {
  Fault::Point point;
  int result;
  const char* line;
};

TEST_F(LifecycleTest, FailedStartsReportAndAllowALaterStart) {
  const StartFailure cases[] = {
      {Fault::Point::WSAStartup, ERR_SOCKET, "Error at WSAStartup, ret "},
      {Fault::Point::CreatePort, ERR_NO_CONN, "failed to create completion port, errorNum 8"},
      {Fault::Point::CreateThread, ERR_NO_CONN, "failed to create iocp loop, errorNum 8"},
  };
  for (const StartFailure& c : cases) {
    log_.Clear();
    Fault::Arm(c.point, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ZelkorInit(&log_), c.result) << c.line;
    EXPECT_EQ(log_.CountPrefix(c.line), 1u) << c.line;
    EXPECT_EQ(log_.CountPrefix("init zelkor"), 0u);
    EXPECT_NE(LibraryKey(), nullptr);  // the key pair stays
    EXPECT_EQ(CompletionPort(), nullptr);
    ASSERT_EQ(ZelkorInit(&log_), 0) << c.line;
    EXPECT_EQ(log_.CountPrefix("create conn mgr"), 1u);  // made once, kept across the failure
    ZelkorUninit();
  }
}

TEST_F(LifecycleTest, UninitStopsTheLoopWhenTheQuitCannotBePosted) {
  ASSERT_EQ(ZelkorInit(&log_), 0);
  ConnAttr attr = UdpAttr(&handler_);
  ASSERT_GT(ConnCreate(&attr), 0);
  Fault::Arm(Fault::Point::PostCompletion, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ZelkorUninit(), 1);  // returns: the loop thread was stopped and joined
  EXPECT_EQ(log_.Lines().back(), "uninit zelkor");
}
#endif

}  // namespace
