// The TCP options a connection may ask for: TCP_NODELAY at IPPROTO_TCP
// through setsockopt / getsockopt, and keep-alive through WSAIoctl
// SIO_KEEPALIVE_VALS, which our layer turns into the kernel's keep-alive
// options in whole seconds with Windows' ten probes.
#include "port_fixture.h"
#include "support/socket_calls.h"

#if !defined(_WIN32)
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/linux/engine/overlapped_socket.h"
#include "platform/linux/engine/socket_table.h"
#endif

namespace ZelkorTest {
namespace {

class TcpOptionsTest : public PortTest {
 protected:
  // An int option read through the layer (0 before the read, so that a
  // provider writing fewer bytes still reads right); -1 when refused.
  static int Read(SOCKET s, int level, int name) {
    int value = 0;
    int len = sizeof(value);
    if (getsockopt(s, level, name, reinterpret_cast<char*>(&value), &len) != 0) return -1;
    return value;
  }
  static int Write(SOCKET s, int level, int name, int value) {
    return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof(value));
  }
  static int KeepAlive(SOCKET s, ULONG onoff, ULONG timeMs, ULONG intervalMs) {
    tcp_keepalive vals = {onoff, timeMs, intervalMs};
    DWORD bytes = 0;
    return WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof(vals), nullptr, 0, &bytes, nullptr,
                    nullptr);
  }
};

TEST_F(TcpOptionsTest, NoDelayIsOffUntilSetAndReadsBackAsSet) {
  SOCKET s = NewBoundSocket(SOCK_STREAM, 1);
  EXPECT_EQ(Read(s, IPPROTO_TCP, TCP_NODELAY), 0);
  ASSERT_EQ(Write(s, IPPROTO_TCP, TCP_NODELAY, 1), 0) << WSAGetLastError();
  EXPECT_NE(Read(s, IPPROTO_TCP, TCP_NODELAY), 0);
  ASSERT_EQ(Write(s, IPPROTO_TCP, TCP_NODELAY, 0), 0) << WSAGetLastError();
  EXPECT_EQ(Read(s, IPPROTO_TCP, TCP_NODELAY), 0);
  closesocket(s);
}

TEST_F(TcpOptionsTest, NoDelayStaysSetOnceConnected) {
  TcpListener listener;
  int peer = -1;
  SOCKET s = Connect(listener, 2, &peer);
  ASSERT_EQ(Write(s, IPPROTO_TCP, TCP_NODELAY, 1), 0) << WSAGetLastError();
  EXPECT_NE(Read(s, IPPROTO_TCP, TCP_NODELAY), 0);
  closesocket(s);
  CloseSocket(peer);
}

// Refused; the number is our layer's choice (wine answers WSAEINVAL to the
// set and WSAEOPNOTSUPP to the get).
TEST_F(TcpOptionsTest, ADatagramSocketHasNoTcpOptions) {
  SOCKET s = NewBoundSocket(SOCK_DGRAM, 3);
  EXPECT_EQ(Write(s, IPPROTO_TCP, TCP_NODELAY, 1), SOCKET_ERROR);
#if !defined(_WIN32)
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
#endif
  EXPECT_EQ(Read(s, IPPROTO_TCP, TCP_NODELAY), -1);
#if !defined(_WIN32)
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
#endif
  closesocket(s);
}

TEST_F(TcpOptionsTest, KeepAliveValuesSwitchKeepAliveOnAndOff) {
  SOCKET s = NewBoundSocket(SOCK_STREAM, 4);
  EXPECT_EQ(Read(s, SOL_SOCKET, SO_KEEPALIVE), 0);
  ASSERT_EQ(Write(s, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
  ASSERT_EQ(KeepAlive(s, 1, 1500, 400), 0) << WSAGetLastError();
  EXPECT_NE(Read(s, SOL_SOCKET, SO_KEEPALIVE), 0);
  ASSERT_EQ(KeepAlive(s, 0, 0, 0), 0) << WSAGetLastError();
  EXPECT_EQ(Read(s, SOL_SOCKET, SO_KEEPALIVE), 0);
  closesocket(s);
}

#if !defined(_WIN32)
// What our layer sets in the kernel, read from the descriptor behind the handle.
int KernelTcpOption(SOCKET s, int name) {
  Platform::SocketLock lock;
  Platform::OverlappedSocket* socket = Platform::LockSocket(s, &lock);
  if (!socket) return -1;
  int value = -1;
  socklen_t len = sizeof(value);
  ::getsockopt(socket->fd(), IPPROTO_TCP, name, &value, &len);
  return value;
}

TEST_F(TcpOptionsTest, KeepAliveTimesBecomeWholeSecondsAndTenProbes) {
  struct Case {
    ULONG timeMs, intervalMs;
    int idleSeconds, intervalSeconds;
  };
  const Case cases[] = {
      {1500, 400, 2, 1},          // rounded up
      {60000, 1000, 60, 1},       // exact
      {1, 0, 1, 1},               // at least one second
      {40000000, 5000, 32767, 5},  // at most the kernel's limit
  };
  SOCKET s = NewBoundSocket(SOCK_STREAM, 5);
  for (const Case& c : cases) {
    ASSERT_EQ(KeepAlive(s, 1, c.timeMs, c.intervalMs), 0) << WSAGetLastError();
    EXPECT_EQ(Read(s, SOL_SOCKET, SO_KEEPALIVE), 1) << c.timeMs;
    EXPECT_EQ(KernelTcpOption(s, TCP_KEEPIDLE), c.idleSeconds) << c.timeMs;
    EXPECT_EQ(KernelTcpOption(s, TCP_KEEPINTVL), c.intervalSeconds) << c.intervalMs;
    EXPECT_EQ(KernelTcpOption(s, TCP_KEEPCNT), 10);
  }
  closesocket(s);
}

TEST_F(TcpOptionsTest, KeepAliveValuesNeedAWholeRecordAndAStreamSocket) {
  SOCKET stream = NewBoundSocket(SOCK_STREAM, 6);
  tcp_keepalive vals = {1, 1000, 1000};
  DWORD bytes = 0;
  EXPECT_EQ(WSAIoctl(stream, SIO_KEEPALIVE_VALS, &vals, sizeof(vals) - 1, nullptr, 0, &bytes,
                     nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  SOCKET datagram = NewBoundSocket(SOCK_DGRAM, 7);
  EXPECT_EQ(KeepAlive(datagram, 1, 1000, 1000), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(datagram);
  closesocket(stream);
}
#endif

}  // namespace
}  // namespace ZelkorTest
