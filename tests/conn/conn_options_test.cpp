// Connection options: a connect that never completes and a peer that goes
// quiet end in ERR_TIMEOUT, once and in time, while connections that answer
// and talk are left alone; the socket options reach the socket; and
// TCP_NODELAY takes the Nagle stall out of two small sends per request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/library.h"
#include "platform/platform.h"
#include "support/host_fixture.h"

#if !defined(_WIN32)
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/linux/engine/overlapped_socket.h"
#include "platform/linux/engine/socket_table.h"
#endif

namespace ZelkorTest {
namespace {

using Clock = std::chrono::steady_clock;
using Zelkor::ERR_TIMEOUT;
using Zelkor::EV_CONNECTED;
using Zelkor::EV_ERROR;
using Zelkor::OptionsExtension;

// How late a time-out may be on a loaded machine, and how early the tick
// counter's coarseness may make it look (Windows counts in 16 ms steps).
constexpr Millis kLate{1500};
constexpr Millis kEarly{40};
constexpr const char* kConnectTimedOut = "connect timed out after %u ms, connId %u";
constexpr const char* kIdleTimedOut = "nothing received for %u ms, connId %u";

OptionsExtension Options() {
  OptionsExtension ext{};
  ext.kind = Zelkor::EXT_OPTIONS;
  return ext;
}

OptionsExtension Timeouts(uint32_t connectMs, uint32_t idleMs) {
  OptionsExtension ext = Options();
  ext.connectTimeoutMs = connectMs;
  ext.idleTimeoutMs = idleMs;
  return ext;
}

Millis Since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

// The value of an int option of a connection's socket, through the layer.
int SocketOption(uint32_t connId, int level, int name) {
  Zelkor::CConnMgr* mgr = Zelkor::ConnMgr();
  Zelkor::CConn* conn = mgr ? mgr->findConn(connId) : nullptr;
  if (!conn) return -2;
  int value = 0;
  int len = sizeof(value);
  int ret = getsockopt(conn->GetSocket(), level, name, reinterpret_cast<char*>(&value), &len);
  mgr->releaseConn(conn);
  return ret == 0 ? value : -1;
}

class OptionsTest : public TcpPeerFixture {
 protected:
  void TearDown() override {
    if (id_) Zelkor::ConnClose(id_);
    TcpPeerFixture::TearDown();
  }
  // Creates a TCP connection to `port` with `ext_` and starts its connect.
  uint32_t Start(uint16_t port) {
    int id = CreateTcp(port, nullptr, &ext_);
    EXPECT_GT(id, 0) << logger_.Dump();
    if (id <= 0) return 0;
    EXPECT_EQ(Zelkor::ConnConnect(static_cast<uint32_t>(id)), 0);
    return static_cast<uint32_t>(id);
  }
  // Connects to the listener with `ext` and accepts the peer.
  void OpenWith(OptionsExtension ext) {
    ext_ = ext;
    id_ = ConnectTcp(listener_.Port(), nullptr, &ext_);
    ASSERT_NE(id_, 0u) << logger_.Dump();
    peer_ = listener_.Accept();
    ASSERT_TRUE(peer_);
  }
  // Waits for the connection's first EV_ERROR and checks it is the one
  // time-out, raised between `atLeast` and `atLeast` + kLate after `start`.
  void ExpectTimeout(uint32_t id, Clock::time_point start, Millis atLeast) {
    ASSERT_TRUE(handler_.WaitFor(id, EV_ERROR, 1, atLeast + kLate + Millis(8000)))
        << handler_.Dump();
    const Millis took = Since(start);
    EXPECT_GE(took, atLeast - kEarly);
    EXPECT_LE(took, atLeast + kLate);
    for (const RecordedEvent& ev : handler_.For(id)) {
      if (ev.event == EV_ERROR) {
        EXPECT_EQ(ev.value, ERR_TIMEOUT);
      }
    }
  }
  // No second EV_ERROR follows the time-out.
  void ExpectOnlyOneError(uint32_t id, Millis over) {
    std::this_thread::sleep_for(over);
    EXPECT_EQ(handler_.Count(id, EV_ERROR), 1) << handler_.Dump();
  }

  OptionsExtension ext_ = Options();
};

TEST_F(OptionsTest, ConnectToAPortThatNeverAnswersTimesOut) {
  SilentPort silent;
  ASSERT_TRUE(silent.Silent()) << "could not fill the listener's backlog";
  ext_ = Timeouts(300, 0);
  const Clock::time_point start = Clock::now();
  id_ = Start(silent.Port());
  ASSERT_NE(id_, 0u);
  ExpectTimeout(id_, start, Millis(300));
  EXPECT_EQ(handler_.Count(id_, EV_CONNECTED), 0);
  EXPECT_TRUE(logger_.Has("connect timed out after 300 ms, connId " + Id(id_)));
  ExpectOnlyOneError(id_, Millis(400));
  // As after any error: the host closes, and the connection goes.
  const uint32_t closed = id_;
  Zelkor::ConnClose(id_);
  id_ = 0;
  EXPECT_TRUE(WaitGone(closed));
}

// Without the option the same connect is still waiting: the port really
// does not answer, and nothing times out by itself.
TEST_F(OptionsTest, ConnectWithoutTheOptionWaitsOnTheSystem) {
  SilentPort silent;
  ASSERT_TRUE(silent.Silent()) << "could not fill the listener's backlog";
  id_ = Start(silent.Port());
  ASSERT_NE(id_, 0u);
  std::this_thread::sleep_for(Millis(800));
  EXPECT_TRUE(handler_.For(id_).empty()) << handler_.Dump();
}

TEST_F(OptionsTest, ConnectThatAnswersInTimeIsUnaffected) {
  OpenWith(Timeouts(300, 0));
  std::this_thread::sleep_for(Millis(600));  // past the time-out
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0) << handler_.Dump();
  const std::string segment = SegmentOfSize(7, 40);
  ASSERT_EQ(SendBytes(id_, segment), 0);
  std::string got;
  ASSERT_TRUE(peer_->ReadExactly(segment.size(), &got));
  EXPECT_EQ(got, segment);
  EXPECT_TRUE(logger_.WithFormat(kConnectTimedOut).empty());
}

TEST_F(OptionsTest, ACloseBeforeTheTimeoutRaisesNothing) {
  SilentPort silent;
  ASSERT_TRUE(silent.Silent()) << "could not fill the listener's backlog";
  ext_ = Timeouts(200, 0);
  const uint32_t id = Start(silent.Port());
  ASSERT_NE(id, 0u);
  Zelkor::ConnClose(id);
  EXPECT_TRUE(WaitGone(id));
  std::this_thread::sleep_for(Millis(400));
  EXPECT_TRUE(handler_.For(id).empty()) << handler_.Dump();
  EXPECT_TRUE(logger_.WithFormat(kConnectTimedOut).empty());
}

TEST_F(OptionsTest, IdleTimeoutFiresOnASilentPeer) {
  OpenWith(Timeouts(0, 300));
  const Clock::time_point connected = Clock::now();
  ExpectTimeout(id_, connected, Millis(300));
  EXPECT_EQ(logger_.WithFormat(kIdleTimedOut).size(), 1u) << logger_.Dump();
  ExpectOnlyOneError(id_, Millis(600));
  // Closed by the host after the error, it leaves as any connection does.
  const uint32_t closed = id_;
  Zelkor::ConnClose(id_);
  id_ = 0;
  EXPECT_TRUE(WaitGone(closed));
}

// A segment trickles in one byte every 0.5 idle periods, for more than three
// periods: nothing times out. Once the peer stops, the time-out follows.
TEST_F(OptionsTest, IdleTimeoutSparesAPeerThatSendsInsideIt) {
  OpenWith(Timeouts(0, 400));
  const std::string segment = SegmentOfSize(8, 10);
  for (char byte : segment) {
    std::this_thread::sleep_for(Millis(200));
    ASSERT_TRUE(peer_->Send(std::string(1, byte)));
  }
  const Clock::time_point last = Clock::now();
  ASSERT_TRUE(handler_.WaitFor(id_, Zelkor::EV_DATA)) << handler_.Dump();
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0) << handler_.Dump();
  ExpectTimeout(id_, last, Millis(400));
}

TEST_F(OptionsTest, IdleTimeoutWatchesDatagramsToo) {
  UdpPeer peer;
  ext_ = Timeouts(0, 300);
  Zelkor::ConnAttr attr{};
  attr.type = Zelkor::CONN_TYPE_UDP;
  attr.localIp = LoopbackIp();
  attr.remoteIp = LoopbackIp();
  attr.remotePort = peer.Port();
  attr.evHandler = &handler_;
  attr.extensions[0] = &ext_;
  const int id = Zelkor::ConnCreate(&attr);
  ASSERT_GT(id, 0);
  ASSERT_EQ(Zelkor::ConnConnect(static_cast<uint32_t>(id)), 0);
  id_ = static_cast<uint32_t>(id);
  ASSERT_TRUE(handler_.WaitFor(id_, EV_CONNECTED));
  // The peer learns the connection's port from a datagram, then answers
  // inside the idle time twice.
  ASSERT_EQ(SendBytes(id_, "ping"), 0);
  std::string got;
  uint16_t from = 0;
  ASSERT_TRUE(peer.Recv(&got, &from));
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(Millis(150));
    ASSERT_TRUE(peer.SendTo(from, "pong"));
  }
  const Clock::time_point last = Clock::now();
  ASSERT_TRUE(handler_.WaitFor(id_, Zelkor::EV_DATA, 2));
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0);
  ExpectTimeout(id_, last, Millis(300));
}

TEST_F(OptionsTest, RecordsWithValuesOutOfRangeAreRefused) {
  struct Case {
    const char* what;
    uint32_t OptionsExtension::*field;
    uint32_t value;
    bool accepted;
  };
  const Case cases[] = {
      {"connect time-out at the limit", &OptionsExtension::connectTimeoutMs, 0x7FFFFFFF, true},
      {"connect time-out past it", &OptionsExtension::connectTimeoutMs, 0x80000000, false},
      {"idle time-out past it", &OptionsExtension::idleTimeoutMs, 0xFFFFFFFF, false},
      {"no-delay past it", &OptionsExtension::noDelay, 0x80000000, false},
      {"keep-alive past it", &OptionsExtension::keepAliveMs, 0x80000000, false},
      {"interval past it", &OptionsExtension::keepAliveIntervalMs, 0x80000000, false},
      {"send buffer past it", &OptionsExtension::sendBufferBytes, 0x80000000, false},
      {"receive buffer past it", &OptionsExtension::recvBufferBytes, 0x80000000, false},
      {"receive buffer at the limit", &OptionsExtension::recvBufferBytes, 0x7FFFFFFF, true},
  };
  OptionsExtension zeros = Options();
  int id = CreateTcp(listener_.Port(), nullptr, &zeros);
  EXPECT_GT(id, 0) << "all zero";
  if (id > 0) Zelkor::ConnClose(static_cast<uint32_t>(id));
  for (const Case& c : cases) {
    OptionsExtension ext = Options();
    ext.*c.field = c.value;
    id = CreateTcp(listener_.Port(), nullptr, &ext);
    if (c.accepted) {
      EXPECT_GT(id, 0) << c.what;
      if (id > 0) Zelkor::ConnClose(static_cast<uint32_t>(id));
    } else {
      EXPECT_EQ(id, Zelkor::ERR_INVALID_ATTR) << c.what;
    }
  }
}

TEST_F(OptionsTest, SocketOptionsAreVisibleOnTheSocket) {
  OptionsExtension ext = Options();
  ext.noDelay = 1;
  ext.keepAliveMs = 2000;
  ext.keepAliveIntervalMs = 500;
  ext.sendBufferBytes = 65536;
  ext.recvBufferBytes = 131072;
  OpenWith(ext);
  EXPECT_NE(SocketOption(id_, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(SocketOption(id_, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(SocketOption(id_, SOL_SOCKET, SO_SNDBUF), 65536);
  EXPECT_EQ(SocketOption(id_, SOL_SOCKET, SO_RCVBUF), 131072);
#if !defined(_WIN32)
  Zelkor::CConnMgr* mgr = Zelkor::ConnMgr();
  Zelkor::CConn* conn = mgr->findConn(id_);
  ASSERT_TRUE(conn);
  {
    Zelkor::Platform::SocketLock lock;
    Zelkor::Platform::OverlappedSocket* socket =
        Zelkor::Platform::LockSocket(conn->GetSocket(), &lock);
    ASSERT_TRUE(socket);
    int idle = 0;
    int interval = 0;
    socklen_t len = sizeof(int);
    ::getsockopt(socket->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    ::getsockopt(socket->fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    EXPECT_EQ(idle, 2);      // seconds
    EXPECT_EQ(interval, 1);  // 500 ms, rounded up
  }
  mgr->releaseConn(conn);
#endif
}

TEST_F(OptionsTest, WithoutOptionsTheSocketKeepsTheSystemsDefaults) {
  OptionsExtension zeros = Options();
  OpenWith(zeros);
  EXPECT_EQ(SocketOption(id_, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(SocketOption(id_, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(OptionsTest, DatagramBuffersTakeTheOptionsSizes) {
  OptionsExtension ext = Options();
  ext.recvBufferBytes = 1 << 20;
  ext.noDelay = 1;  // TCP only: ignored
  Zelkor::ConnAttr attr{};
  attr.type = Zelkor::CONN_TYPE_UDP;
  attr.localIp = LoopbackIp();
  attr.evHandler = &handler_;
  attr.extensions[0] = &ext;
  const int id = Zelkor::ConnCreate(&attr);
  ASSERT_GT(id, 0);
  ASSERT_EQ(Zelkor::ConnConnect(static_cast<uint32_t>(id)), 0);
  id_ = static_cast<uint32_t>(id);
  ASSERT_TRUE(handler_.WaitFor(id_, EV_CONNECTED));
  EXPECT_EQ(SocketOption(id_, SOL_SOCKET, SO_RCVBUF), 1 << 20);
  EXPECT_EQ(SocketOption(id_, SOL_SOCKET, SO_SNDBUF), 0x800000);  // the usual 8 MiB
  EXPECT_FALSE(logger_.Has("failed to set"));
}

#if ZELKOR_HAVE_FAULTS
TEST_F(OptionsTest, AnOptionTheSystemRefusesIsLoggedAndTheConnectionGoesOn) {
  Zelkor::Fault::Arm(Zelkor::Fault::Point::SetSockOpt, WSAENOBUFS);
  OptionsExtension ext = Options();
  ext.noDelay = 1;
  OpenWith(ext);
  EXPECT_TRUE(logger_.Has("failed to set TCP_NODELAY, connId " + Id(id_) + ", error 10055"))
      << logger_.Dump();
  EXPECT_EQ(SocketOption(id_, IPPROTO_TCP, TCP_NODELAY), 0);
}
#endif

// ---- TCP_NODELAY and the Nagle stall ----

// The peer answers each request of two segments with one segment, once it
// has both: without TCP_NODELAY the second segment waits in the connection
// for the ACK of the first, which the peer delays while it waits for the
// rest of the request.
class NagleTest : public OptionsTest {
 protected:
  void TearDown() override {
    if (id_) Zelkor::ConnClose(id_);
    id_ = 0;
    if (server_.joinable()) server_.join();
    OptionsTest::TearDown();
  }
  void Serve() {
    server_ = std::thread([this] {
      const std::string reply = SegmentOfSize(9, 24);
      std::string request;
      while (peer_->ReadSegment(&request) && peer_->ReadSegment(&request)) {
        if (!peer_->Send(reply)) break;
      }
    });
  }
  // Runs up to `exchanges` requests; the number that took more than 30 ms.
  // Stops early once `enough` were slow.
  int SlowExchanges(int exchanges, int enough) {
    const std::string part = SegmentOfSize(10, 16);
    int slow = 0;
    for (int i = 0; i < exchanges && slow < enough; ++i) {
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(SendBytes(id_, part), 0);
      EXPECT_EQ(SendBytes(id_, part), 0);
      if (!handler_.WaitFor(id_, Zelkor::EV_DATA, i + 1)) {
        ADD_FAILURE() << "no reply to request " << i;
        break;
      }
      if (Since(start) > Millis(30)) ++slow;
    }
    return slow;
  }

  std::thread server_;
};

TEST_F(NagleTest, NoDelayLeavesNoStallsInTwoSendsPerRequest) {
  OptionsExtension ext = Options();
  ext.noDelay = 1;
  OpenWith(ext);
  Serve();
  // A few may be slow for a busy machine's sake; with Nagle they all are.
  EXPECT_LE(SlowExchanges(300, 300), 15);
}

TEST_F(NagleTest, WithoutNoDelayTheSecondSendWaitsForTheAck) {
  Open();
  Serve();
  EXPECT_GE(SlowExchanges(200, 20), 20);
}

}  // namespace
}  // namespace ZelkorTest
