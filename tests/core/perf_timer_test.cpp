// The slow-call timer: threshold, 32-bit wrap of the tick counter, silence
// without a logger; and on a thread whose timers share readings (the loop
// thread), a slow call still reported under its own name, the host's code
// never counted against the library's calls around it, and no clock read by
// the timers nested in an iteration.
#include "core/perf_timer.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "support/recording_logger.h"

namespace {

uint32_t gFakeTick = 0;
int gReads = 0;
uint32_t FakeTicks() {
  ++gReads;
  return gFakeTick;
}

class PerfTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Zelkor::SetTickSourceForTest(FakeTicks);
    Zelkor::SetLogger(&log_);
  }
  void TearDown() override {
    Zelkor::SetLogger(nullptr);
    Zelkor::SetTickSourceForTest(nullptr);
  }
  ZelkorTest::RecordingLogger log_;
};

struct Span {
  uint32_t start;
  uint32_t end;
  const char* expected;  // null: nothing logged
};

TEST_F(PerfTimerTest, LogsOnlyPastFiftyMillisecondsAcrossTheWrap) {
  const Span spans[] = {
      {1000, 1050, nullptr},
      {1000, 1051, "[perf] Zelkor::IOCPLoop spend too long 51"},
      {0xFFFFFFFBu, 5, nullptr},  // wraps to 0, 10 ms
      {0xFFFFFFF0u, 0x30, "[perf] Zelkor::IOCPLoop spend too long 64"},
      {7, 7, nullptr},
  };
  for (const Span& span : spans) {
    log_.Clear();
    gFakeTick = span.start;
    { Zelkor::PerfTimer timer("Zelkor::IOCPLoop"); gFakeTick = span.end; }
    if (span.expected) {
      EXPECT_EQ(log_.Lines(), std::vector<std::string>{span.expected}) << span.start;
    } else {
      EXPECT_TRUE(log_.Lines().empty()) << span.start;
    }
  }
}

TEST_F(PerfTimerTest, ExplicitStartTickIsUsed) {
  gFakeTick = 500;
  { Zelkor::PerfTimer timer("Zelkor::IODone", 400); }
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[perf] Zelkor::IODone spend too long 100"});
}

TEST_F(PerfTimerTest, SilentWithoutLogger) {
  Zelkor::SetLogger(nullptr);
  gFakeTick = 0;
  { Zelkor::PerfTimer timer("Zelkor::ReleasePacketIO"); gFakeTick = 10000; }
  EXPECT_TRUE(log_.Lines().empty());
}

// The loop thread's way: the iteration's timer starts at the dequeue's
// return and the calls of the iteration nest inside it.
class SharedReadingsTest : public PerfTimerTest {
 protected:
  void SetUp() override {
    PerfTimerTest::SetUp();
    gFakeTick = 1000;
    readings_.Attach();
  }
  void TearDown() override {
    Zelkor::SharedReadings::Detach();
    PerfTimerTest::TearDown();
  }
  Zelkor::SharedReadings readings_;
};

TEST_F(SharedReadingsTest, SlowInnerCallIsReportedUnderItsOwnName) {
  {
    Zelkor::PerfTimer iteration("Zelkor::IOCPLoop", 1000);
    { Zelkor::PerfTimer fast("Zelkor::PacketIO::GetSegment"); }
    gFakeTick += 60;
    { Zelkor::PerfTimer slow("Zelkor::IODone"); gFakeTick += 70; }
  }
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[perf] Zelkor::PacketIO::GetSegment spend too long 130",
                                                     "[perf] Zelkor::IODone spend too long 130",
                                                     "[perf] Zelkor::IOCPLoop spend too long 130"}));
}

TEST_F(SharedReadingsTest, NestedTimersReadNoClockAndFastIterationsLogNothing) {
  gReads = 0;
  for (int i = 0; i < 3; ++i) {
    Zelkor::PerfTimer iteration("Zelkor::IOCPLoop", gFakeTick);
    for (int j = 0; j < 2 * static_cast<int>(Zelkor::SharedReadings::kMaxWaiting); ++j) {
      Zelkor::PerfTimer outer("Zelkor::IODone");
      Zelkor::PerfTimer inner("Zelkor::ReleasePacketIO");
    }
    gFakeTick += 50;
  }
  EXPECT_TRUE(log_.Lines().empty());
  // One reading at each iteration's end, and one each time the waiting
  // timers fill their room (three times per iteration).
  EXPECT_EQ(gReads, 3 * 4);
}

TEST_F(SharedReadingsTest, HostCodeCountsOnlyForTheCallsAroundIt) {
  {
    Zelkor::PerfTimer iteration("Zelkor::IOCPLoop", 1000);
    Zelkor::PerfTimer done("Zelkor::IODone");
    { Zelkor::PerfTimer before("Zelkor::PacketIO::GetSegment"); }
    {
      Zelkor::HostCodeScope host;
      gFakeTick += 60;  // the host's handler works, then sends
      { Zelkor::PerfTimer send("Zelkor::ConnSend"); Zelkor::PerfTimer prepare("Zelkor::PacketIO::PrepareForIO"); }
      gFakeTick += 60;
      {
        Zelkor::PerfTimer release("Zelkor::ReleasePacketIO");
        gFakeTick += 51;  // an export called by the host's code is slow itself
      }
      gFakeTick += 60;
    }
    { Zelkor::PerfTimer after("Zelkor::PacketIO::PrepareForRecv"); }
  }
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[perf] Zelkor::ReleasePacketIO spend too long 51",
                                                     "[perf] Zelkor::IODone spend too long 231",
                                                     "[perf] Zelkor::IOCPLoop spend too long 231"}));
}

TEST_F(SharedReadingsTest, SlowCallAmongManyIsReportedWhenTheRoomFills) {
  {
    Zelkor::PerfTimer iteration("Zelkor::IOCPLoop", 1000);
    { Zelkor::PerfTimer slow("Zelkor::PacketIO::SettleRest"); gFakeTick += 55; }
    for (uint32_t i = 1; i < Zelkor::SharedReadings::kMaxWaiting; ++i) Zelkor::PerfTimer fast("Zelkor::ReleasePacketIO");
    // The room is full: the next timer's end takes a reading, which checks
    // them all. The calls that shared the slow call's span share its figure.
    EXPECT_TRUE(log_.Lines().empty());
    { Zelkor::PerfTimer fast("Zelkor::PacketIO::GetSegment"); }
    std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), Zelkor::SharedReadings::kMaxWaiting);
    EXPECT_EQ(lines[0], "[perf] Zelkor::PacketIO::SettleRest spend too long 55");
    EXPECT_EQ(lines[1], "[perf] Zelkor::ReleasePacketIO spend too long 55");
    log_.Clear();
    // Calls after that reading are checked from it.
    { Zelkor::PerfTimer fast("Zelkor::PacketIO::PrepareForRecv"); }
  }
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[perf] Zelkor::PacketIO::GetSegment spend too long 55",
                                                     "[perf] Zelkor::IOCPLoop spend too long 55"}));
}

}  // namespace
