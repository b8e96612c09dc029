// filter_fixture.h - the fixture of the filter tests: the host fixture (the
// library started with the recording logger, and on the way out the check that
// no connection and no packet is left alive) with an event recorder.
#ifndef ZELKOR_TESTS_SUPPORT_FILTER_FIXTURE_H
#define ZELKOR_TESTS_SUPPORT_FILTER_FIXTURE_H

#include <gtest/gtest.h>

#include "conn/conn.h"
#include "filter_events.h"
#include "packet/packet_io.h"
#include "platform/platform.h"
#include "support/host_fixture.h"

namespace ZelkorTest {

// The host fixture with the filter tests' event recorder; `log_` names the
// fixture's logger.
class LibraryTest : public HostFixture {
 protected:
  // The filter tests send bytes, not text.
  static int SendBytes(uint32_t connId, const Bytes& bytes, Bytes* sent = nullptr) {
    return ZelkorTest::SendBytes(connId, bytes, sent);
  }

  RecordingLogger& log_ = logger_;
  EventRecorder events_;
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_FILTER_FIXTURE_H
