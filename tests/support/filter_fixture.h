// filter_fixture.h - the fixture of the filter tests: the library started with
// a recording logger, an event recorder, and on the way out the check that no
// connection and no packet is left alive.
#ifndef ZELKOR_TESTS_SUPPORT_FILTER_FIXTURE_H
#define ZELKOR_TESTS_SUPPORT_FILTER_FIXTURE_H

#include <gtest/gtest.h>

#include "conn/conn.h"
#include "filter_events.h"
#include "packet/packet_io.h"
#include "platform/platform.h"
#include "support/recording_logger.h"

namespace ztest {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    packetsAtStart_ = Zelkor::LivePacketCount();
    ASSERT_EQ(Zelkor::ZelkorInit(&log_), 0);
  }
  void TearDown() override {
#if ZELKOR_HAVE_FAULTS
    Zelkor::Fault::Clear();
#endif
    Zelkor::ZelkorUninit();
    EXPECT_EQ(Zelkor::CConn::LiveCount(), 0);
    EXPECT_EQ(Zelkor::LivePacketCount(), packetsAtStart_);
  }

  ZelkorTest::RecordingLogger log_;
  EventRecorder events_;
  long packetsAtStart_ = 0;
};

}  // namespace ztest

#endif  // ZELKOR_TESTS_SUPPORT_FILTER_FIXTURE_H
