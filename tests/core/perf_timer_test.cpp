// The slow-call timer: threshold, 32-bit wrap of the tick counter, silence
// without a logger.
#include "core/perf_timer.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "log_capture.h"

namespace {

uint32_t gFakeTick = 0;
uint32_t FakeTicks() { return gFakeTick; }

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
  LogCapture log_;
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

}  // namespace
