// slow_call_test.cpp - the packet operations that can take long report
// themselves under their own names when they do.
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "chain_helpers.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/loop_thread.h"
#include "packet/packet_io.h"
#include "packet/segment.h"
#include "support/recording_logger.h"

namespace Zelkor {
namespace {

using ZelkorTest::AppendChunks;
using ZelkorTest::Bytes;
using ZelkorTest::MakeSegment;
using ZelkorTest::PacketTest;

// Every reading of the clock is 60 ms after the one before: each timed call
// looks slow.
std::atomic<uint32_t> gTicks{1000};
// Hands out the value held before the addition, so readings run 1000, 1060, 1120 and so on. The
// count carries over from one case to the next, which is harmless as long as only differences
// between readings matter.
uint32_t SlowTicks() { return gTicks.fetch_add(60); }

struct SlowCase {
  const char* name;
  const char* timerName;
  std::function<void()> call;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for the parameter
// instead of its raw bytes.
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowCallTest : public PacketTest, public ::testing::WithParamInterface<SlowCase> {
 protected:
  void SetUp() override {
    PacketTest::SetUp();
    SetLogger(&logger_);
    SetTickSourceForTest(&SlowTicks);
  }
  void TearDown() override {
    SetTickSourceForTest(nullptr);
    // logger_ is a member of the fixture and is destroyed after TearDown, so it must be
    // uninstalled here or later logging would reach a dead object.
    SetLogger(nullptr);
    PacketTest::TearDown();
  }
  ZelkorTest::RecordingLogger logger_;
  Zelkor::LoopThreadStandIn asLoop_;  // some calls are the loop's
};

// For the first case the line must start "[perf] Zelkor::ReleasePacketIO spend too long ". One
// match anywhere in the log is enough, so lines from other timed calls, such as the release that
// ends each helper, do no harm.
TEST_P(SlowCallTest, ReportsUnderItsName) {
  GetParam().call();
  std::string want = std::string("[perf] ") + GetParam().timerName + " spend too long ";
  EXPECT_GE(logger_.FindPrefix(want), 0) << "no line starting \"" << want << "\" among:\n" << logger_.Dump();
}

void ReleaseOne() { ReleasePacketIO(AllocPacketIO(10)); }

void PrepareOneForIO() {
  PacketIO* p = AllocPacketIO(10);
  p->PrepareForIO();
  ReleasePacketIO(p);
}

void PrepareOneForRecv() {
  PacketIO* p = AllocPacketIO(10);
  p->PrepareForRecv();
  ReleasePacketIO(p);
}

// The chunks of 5 and 7 add up to the 12 given to MakeSegment. What GetSegment returns is released
// separately from the accumulating packet, which still needs its own release.
void CutOne() {
  PacketIO* acc = AllocPacketIO(0);
  AppendChunks(acc, MakeSegment(12, 1), {5, 7});
  ReleasePacketIO(acc->GetSegment());
  ReleasePacketIO(acc);
}

INSTANTIATE_TEST_SUITE_P(Operations, SlowCallTest,
                         ::testing::Values(SlowCase{"Release", "Zelkor::ReleasePacketIO", ReleaseOne},
                                           SlowCase{"PrepareForIO", "Zelkor::PacketIO::PrepareForIO", PrepareOneForIO},
                                           SlowCase{"PrepareForRecv", "Zelkor::PacketIO::PrepareForRecv",
                                                    PrepareOneForRecv},
                                           SlowCase{"GetSegment", "Zelkor::PacketIO::GetSegment", CutOne}),
                         ZelkorTest::CaseName());

}  // namespace
}  // namespace Zelkor
