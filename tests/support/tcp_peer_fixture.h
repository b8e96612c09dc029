// tcp_peer_fixture.h - test support. A host fixture with a loopback TCP
// listener: Open() connects a library connection to it and accepts the peer.
#ifndef ZELKOR_TESTS_SUPPORT_TCP_PEER_FIXTURE_H
#define ZELKOR_TESTS_SUPPORT_TCP_PEER_FIXTURE_H

#include <stdint.h>

#include <memory>

#include "support/host_fixture.h"
#include "support/loopback.h"

namespace ZelkorTest {

class TcpPeerFixture : public HostFixture {
 protected:
  // Connects to the listener (waiting for EV_CONNECTED) and accepts the peer.
  void Open() {
    id_ = ConnectTcp(listener_.Port());
    ASSERT_NE(id_, 0u) << logger_.Dump();
    peer_ = listener_.Accept();
    ASSERT_TRUE(peer_);
  }

  TcpListener listener_;
  std::unique_ptr<TcpStream> peer_;
  uint32_t id_ = 0;
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_TCP_PEER_FIXTURE_H
