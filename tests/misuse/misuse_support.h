// misuse_support.h - the misuse tests' fixture: the host fixture (library
// started with the recording logger, leak check at the end) with a few
// helpers. Their peers are the kit's loopback peers (support/loopback.h).
#ifndef ZELKOR_TESTS_MISUSE_MISUSE_SUPPORT_H
#define ZELKOR_TESTS_MISUSE_MISUSE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>

#include "support/conn_handler.h"
#include "support/host_fixture.h"
#include "support/loopback.h"
#include "zelkor.h"

namespace ZelkorTest {

class MisuseTest : public HostFixture {
 protected:
  // A record for `type` to 127.0.0.1:port with `handler`.
  static Zelkor::ConnAttr Attr(int type, uint16_t port, Zelkor::EvHandler* handler);
  // Waits (bounded) until the library holds no connection object.
  static bool WaitConnectionsGone();
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_MISUSE_MISUSE_SUPPORT_H
