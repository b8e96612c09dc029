// misuse_support.cpp - the misuse tests' fixture.
#include "misuse_support.h"

#include <chrono>
#include <thread>

#include "conn/conn.h"

namespace ZelkorTest {

using namespace Zelkor;

ConnAttr MisuseTest::Attr(int type, uint16_t port, EvHandler* handler) {
  ConnAttr attr{};
  attr.type = type;
  attr.remoteIp = LoopbackIp();
  attr.remotePort = port;
  attr.evHandler = handler;
  return attr;
}

bool MisuseTest::WaitConnectionsGone() {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (CConn::LiveCount() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ZelkorTest
