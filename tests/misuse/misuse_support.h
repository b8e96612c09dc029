// misuse_support.h - what the misuse tests share: plain-socket servers for the
// other end, and the host fixture with a few helpers.
#ifndef ZELKOR_TESTS_MISUSE_MISUSE_SUPPORT_H
#define ZELKOR_TESTS_MISUSE_MISUSE_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/conn_handler.h"
#include "support/host_fixture.h"
#include "zelkor.h"

namespace misuse {

constexpr std::chrono::seconds kWait{10};  // bound of every wait

// A TCP listener on 127.0.0.1 (ephemeral port); every accepted connection is
// served by `serve` on its own thread. Plain system sockets (support/
// peer_net.h), never the library's.
// The destructor shuts the connections down, so serve functions blocked in
// a read return.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int fd)> serve);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  uint16_t Port() const { return port_; }
  size_t Accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::function<void(int)> serve_;
  std::thread acceptor_;
  std::mutex mutex_;                 // guards served_ and fds_
  std::vector<std::thread> served_;
  std::vector<int> fds_;             // accepted; closed by the destructor
};

// A UDP socket on 127.0.0.1 that echoes every datagram, on its own thread.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Blocking helpers for TcpServer's serve functions, each read bounded by
// kWait; false on end, error or timeout.
bool ReadExactly(int fd, void* buf, size_t n);
bool WriteAll(int fd, const void* buf, size_t n);
// Reads until the bytes end with `terminator` (at most `max` bytes).
std::string ReadUntil(int fd, const std::string& terminator, size_t max);
// Reads and drops until the other side hangs up (or kWait passes in silence).
void WaitForHangUp(int fd);
// Writes back whatever arrives until the other side hangs up.
void EchoAll(int fd);

// A segment: length, uri, resCode 200, then `body`.
std::vector<uint8_t> Segment(uint32_t uri, const std::string& body);

uint32_t Loopback();  // 127.0.0.1, network byte order

// The host fixture (library started with the recording logger, leak check at
// the end) with the misuse tests' helpers.
class MisuseTest : public ZelkorTest::HostFixture {
 protected:
  // A record for `type` to 127.0.0.1:port with `handler`.
  static Zelkor::ConnAttr Attr(int type, uint16_t port, Zelkor::EvHandler* handler);
  // Waits (bounded) until the library holds no connection object.
  static bool WaitConnectionsGone();
};

}  // namespace misuse

#endif  // ZELKOR_TESTS_MISUSE_MISUSE_SUPPORT_H
