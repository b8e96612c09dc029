// host_fixture.h - test support. A GoogleTest fixture that plays the host:
// it initialises the library with a recording logger, offers short ways to
// create connections and send segments, and on tear-down uninitialises the
// library and checks that no packet and no connection is left alive.
// TcpPeerFixture adds a loopback listener for a connection to reach.
#ifndef ZELKOR_TESTS_SUPPORT_HOST_FIXTURE_H
#define ZELKOR_TESTS_SUPPORT_HOST_FIXTURE_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "support/conn_handler.h"
#include "support/loopback.h"
#include "support/recording_logger.h"
#include "zelkor.h"

namespace ZelkorTest {

// A connection id as it appears in log lines.
inline std::string Id(uint32_t id) { return std::to_string(id); }

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A TCP connection to 127.0.0.1:port with `handler` (default: handler_)
  // and, when given, one extension.
  int CreateTcp(uint16_t port, Zelkor::EvHandler* handler = nullptr,
                Zelkor::ConnExtension* extension = nullptr);
  // A UDP connection whose default peer is 127.0.0.1:remotePort (0: none).
  int CreateUdp(uint16_t remotePort, Zelkor::EvHandler* handler = nullptr);
  // Creates, connects and waits for EV_CONNECTED; 0 on failure.
  uint32_t ConnectTcp(uint16_t port, Zelkor::EvHandler* handler = nullptr,
                      Zelkor::ConnExtension* extension = nullptr);
  uint32_t ConnectUdp(uint16_t remotePort, Zelkor::EvHandler* handler = nullptr);
  // A packet holding `bytes`; the caller releases it.
  static Zelkor::Packet* MakePacket(const std::string& bytes);
  // ConnSend of a packet holding `bytes`, released at once; the result.
  static int SendBytes(uint32_t connId, const std::string& bytes);
  // Whether the registry still holds the id.
  static bool IsRegistered(uint32_t connId);
  // Waits (bounded) until the registry no longer holds the id.
  static bool WaitGone(uint32_t connId);
  // Reference count of the packet behind a view.
  static long RefsOf(Zelkor::Packet* packet);

  // Runs ZelkorUninit now (tear-down then only checks); its result.
  int Uninit();

  RecordingLogger logger_;
  RecordingHandler handler_;

 private:
  bool initialised_ = false;
};

// The host fixture with a loopback TCP listener: Open() connects a library
// connection to it and accepts the peer.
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

#endif  // ZELKOR_TESTS_SUPPORT_HOST_FIXTURE_H
