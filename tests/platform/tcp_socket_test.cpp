// TCP through the port: ConnectEx, sends, receives, the peer's close and
// reset, DisconnectEx, closing with operations pending.
#if !defined(_WIN32)
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "port_fixture.h"
#include "support/socket_calls.h"

namespace ZelkorTest {
namespace {

constexpr ULONG_PTR kKey = 42;

class TcpSocketTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    sock_ = Connect(listener_, kKey, &peer_);
  }
  void TearDown() override {
    if (sock_ != INVALID_SOCKET) closesocket(sock_);
    CloseSocket(peer_);
    PortTest::TearDown();
  }

  // Issues a receive into `buf`; the call's result.
  int Recv(std::vector<char>& buf, OVERLAPPED* ov, DWORD* immediate = nullptr) {
    WSABUF wb = {static_cast<ULONG>(buf.size()), buf.data()};
    DWORD flags = 0;
    DWORD bytes = 0;
    int r = WSARecv(sock_, &wb, 1, immediate ? immediate : &bytes, &flags, ov, nullptr);
    return r == 0 ? 0 : WSAGetLastError();
  }

  int Send(const std::string& data, OVERLAPPED* ov) {
    WSABUF wb = {static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
    DWORD bytes = 0;
    int r = WSASend(sock_, &wb, 1, &bytes, 0, ov, nullptr);
    return r == 0 ? 0 : WSAGetLastError();
  }

  TcpListener listener_;
  SOCKET sock_ = INVALID_SOCKET;
  int peer_ = -1;
};

bool Accepted(int r) { return r == 0 || r == WSA_IO_PENDING; }

TEST_F(TcpSocketTest, ConnectCompletesWithTheSocketsKey) {
  // SetUp connected; a second connect on the same socket is refused at once.
  OVERLAPPED ov = {};
  sockaddr_in to = Loopback(listener_.Port());
  EXPECT_FALSE(FetchConnectEx(sock_)(sock_, reinterpret_cast<const sockaddr*>(&to), 16, nullptr, 0,
                                     nullptr, &ov));
  EXPECT_EQ(WSAGetLastError(), WSAEISCONN);
}

TEST_F(TcpSocketTest, ReceiveCompletesWithThePeersBytes) {
  std::vector<char> buf(100);
  OVERLAPPED ov = {};
  ASSERT_EQ(Recv(buf, &ov), WSA_IO_PENDING);  // nothing there yet
  ASSERT_EQ(::send(peer_, "hello", 5, 0), 5);
  Dequeued d = Dequeue(port_);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.key, kKey);
  EXPECT_EQ(d.overlapped, &ov);
  EXPECT_EQ(d.bytes, 5u);
  EXPECT_EQ(std::string(buf.data(), 5), "hello");
  EXPECT_EQ(ov.InternalHigh, 5u);
}

TEST_F(TcpSocketTest, ReceivesCompleteInIssueOrder) {
  std::vector<std::vector<char>> bufs(4, std::vector<char>(3));
  OVERLAPPED ov[4] = {};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Recv(bufs[static_cast<size_t>(i)], &ov[i]), WSA_IO_PENDING);
  ASSERT_EQ(::send(peer_, "aaabbbcccddd", 12, 0), 12);
  std::string got;
  for (int i = 0; i < 4; ++i) {
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.overlapped, &ov[i]);
    got.append(bufs[static_cast<size_t>(i)].data(), d.bytes);
  }
  EXPECT_EQ(got, "aaabbbcccddd");
}

TEST_F(TcpSocketTest, PeersOrderlyCloseCompletesAReceiveWithZeroBytes) {
  std::vector<char> buf(16);
  OVERLAPPED ov = {};
  ASSERT_EQ(Recv(buf, &ov), WSA_IO_PENDING);
  ShutdownSend(peer_);
  Dequeued d = Dequeue(port_);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.overlapped, &ov);
  EXPECT_EQ(d.bytes, 0u);
}

TEST_F(TcpSocketTest, PeersResetFailsAPendingReceiveWithNetnameDeleted) {
  std::vector<char> buf(16);
  OVERLAPPED ov = {};
  ASSERT_EQ(Recv(buf, &ov), WSA_IO_PENDING);
  ResetAndClose(peer_);
  peer_ = -1;
  Dequeued d = Dequeue(port_);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.overlapped, &ov);
  EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_NETNAME_DELETED));
  // wine accepts a later receive on the reset connection (and completes it).
  if (UnderWine()) return;
  // Every later call is refused at once with the reset.
  OVERLAPPED again = {};
  EXPECT_EQ(Recv(buf, &again), WSAECONNRESET);
  EXPECT_EQ(Send("x", &again), WSAECONNRESET);
  EXPECT_FALSE(Dequeue(port_, 0).overlapped);
}

TEST_F(TcpSocketTest, SendingToAResetPeerFailsWithAnErrorNotASignal) {
#if !defined(_WIN32)
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old;
  sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end the test process
#endif
  ResetAndClose(peer_);
  peer_ = -1;
  std::string chunk(64 * 1024, 'z');
  int failure = 0;
  for (int i = 0; i < 200 && failure == 0; ++i) {
    OVERLAPPED ov = {};
    int r = Send(chunk, &ov);
    if (r == 0 || r == WSA_IO_PENDING) {
      Dequeued d = Dequeue(port_);
      if (!d.ok) failure = static_cast<int>(d.error);
    } else {
      failure = r;
    }
  }
  EXPECT_TRUE(failure == WSAECONNRESET || failure == ERROR_NETNAME_DELETED) << failure;
#if !defined(_WIN32)
  sigaction(SIGPIPE, &old, nullptr);
#endif
}

// Several MB against a peer that does not read: the send cannot complete
// until the peer has taken nearly all of it; then it completes with every
// byte, and a send issued behind it goes out after it.
TEST_F(TcpSocketTest, ALargeSendCompletesOnlyWhenAllBytesAreOut) {
  int small = 64 * 1024;
  ASSERT_EQ(setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small),
                       sizeof(small)),
            0);
  SetIntOption(peer_, SOL_SOCKET, SO_RCVBUF, small);
  const std::string big = Pattern(8 * 1024 * 1024, 1);
  const std::string tail = Pattern(1000, 2);
  OVERLAPPED bigOv = {};
  OVERLAPPED tailOv = {};
  ASSERT_EQ(Send(big, &bigOv), WSA_IO_PENDING);
  ASSERT_EQ(Send(tail, &tailOv), WSA_IO_PENDING);
  // The peer reads nothing yet: no completion can come.
  EXPECT_EQ(Dequeue(port_, 50).error, WAIT_TIMEOUT);
  std::string got;
  std::thread reader([&] { got = ReadBytes(peer_, big.size() + tail.size()); });
  Dequeued first = Dequeue(port_);
  Dequeued second = Dequeue(port_);
  reader.join();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.overlapped, &bigOv);
  EXPECT_EQ(first.bytes, big.size());
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.overlapped, &tailOv);
  EXPECT_EQ(second.bytes, tail.size());
  EXPECT_TRUE(got == big + tail);
}

TEST_F(TcpSocketTest, SendsFromSeveralBuffersAndCallsArriveInOrder) {
  std::vector<std::string> parts;
  for (unsigned i = 0; i < 40; ++i) parts.push_back(Pattern(1000 + i * 997, i));
  std::vector<OVERLAPPED> ov(parts.size() / 2);
  std::string expected;
  for (size_t i = 0; i < parts.size(); i += 2) {
    WSABUF wb[2] = {{static_cast<ULONG>(parts[i].size()), parts[i].data()},
                    {static_cast<ULONG>(parts[i + 1].size()), parts[i + 1].data()}};
    DWORD bytes = 0;
    int r = WSASend(sock_, wb, 2, &bytes, 0, &ov[i / 2], nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
    expected += parts[i] + parts[i + 1];
  }
  std::string got;
  std::thread reader([&] { got = ReadBytes(peer_, expected.size()); });
  for (size_t i = 0; i < ov.size(); ++i) {
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.overlapped, &ov[i]);
    EXPECT_EQ(d.bytes, parts[2 * i].size() + parts[2 * i + 1].size());
  }
  reader.join();
  EXPECT_TRUE(got == expected);
}

// The aborted completions may be queued after closesocket returns, in any
// order; the handle value may be reused by the next socket.
TEST_F(TcpSocketTest, ClosingTheSocketAbortsEveryPendingOperation) {
  // wine queues no aborted completion within the wait, and writes them into the frame later.
  if (UnderWine()) GTEST_SKIP() << "wine does not complete the aborted operations in time";
  int small = 16 * 1024;
  setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof(small));
  SetIntOption(peer_, SOL_SOCKET, SO_RCVBUF, small);
  std::vector<char> buf(16);
  const std::string big = Pattern(4 * 1024 * 1024, 3);
  OVERLAPPED recvOv = {};
  OVERLAPPED sendOv = {};
  OVERLAPPED recv2Ov = {};
  ASSERT_EQ(Recv(buf, &recvOv), WSA_IO_PENDING);
  ASSERT_EQ(Send(big, &sendOv), WSA_IO_PENDING);
  ASSERT_EQ(Recv(buf, &recv2Ov), WSA_IO_PENDING);
  ASSERT_EQ(closesocket(sock_), 0);
  SOCKET stale = sock_;
  sock_ = INVALID_SOCKET;
  std::vector<OVERLAPPED*> aborted;
  for (int i = 0; i < 3; ++i) {
    Dequeued d = Dequeue(port_);
    EXPECT_FALSE(d.ok);
    if (!d.overlapped) break;  // the rest would write into this frame later
    aborted.push_back(d.overlapped);
    // Windows completes an operation aborted by a close with 995, wine with 676.
    EXPECT_TRUE(d.error == ERROR_OPERATION_ABORTED || d.error == 676u) << d.error;
    EXPECT_EQ(d.key, kKey);
  }
  ASSERT_EQ(aborted.size(), 3u);
  std::sort(aborted.begin(), aborted.end());
  std::vector<OVERLAPPED*> issued = {&recvOv, &sendOv, &recv2Ov};
  std::sort(issued.begin(), issued.end());
  EXPECT_EQ(aborted, issued);
  EXPECT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);
  // The handle is dead (no socket was made since, so nothing reuses it).
  EXPECT_EQ(closesocket(stale), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  OVERLAPPED ov = {};
  std::string one = "1";
  WSABUF wb = {1, one.data()};
  DWORD bytes;
  EXPECT_EQ(WSASend(stale, &wb, 1, &bytes, 0, &ov, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(TcpSocketTest, DisconnectSendsTheFinAfterQueuedDataAndLeavesReceivesPending) {
  const std::string data = Pattern(3 * 1024 * 1024, 4);
  std::vector<char> buf(16);
  OVERLAPPED recvOv = {};
  OVERLAPPED sendOv = {};
  OVERLAPPED discOv = {};
  ASSERT_EQ(Recv(buf, &recvOv), WSA_IO_PENDING);
  ASSERT_TRUE(Accepted(Send(data, &sendOv)));
  LPFN_DISCONNECTEX disconnectEx = FetchDisconnectEx(sock_);
  ASSERT_NE(disconnectEx, nullptr);
  BOOL done = disconnectEx(sock_, &discOv, 0, 0);
  ASSERT_TRUE(done || WSAGetLastError() == WSA_IO_PENDING);
  EXPECT_EQ(Send("late", &sendOv), WSAESHUTDOWN);
  bool eof = false;
  std::string got;
  std::thread reader([&] { got = ReadToEnd(peer_, &eof); });
  Dequeued first = Dequeue(port_);
  Dequeued second = Dequeue(port_);
  reader.join();
  EXPECT_EQ(first.overlapped, &sendOv);
  EXPECT_EQ(second.overlapped, &discOv);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.bytes, 0u);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(got == data);
  // The receive waits for the peer's own close.
  EXPECT_EQ(Dequeue(port_, 30).error, WAIT_TIMEOUT);
  CloseSocket(peer_);
  peer_ = -1;
  Dequeued last = Dequeue(port_);
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.overlapped, &recvOv);
  EXPECT_EQ(last.bytes, 0u);
}

// A zero-byte receive completes once data is there; then a receive finds the
// data at the call, returns 0 and still queues its completion.
TEST_F(TcpSocketTest, ZeroByteReceiveWaitsForDataThatTheNextReceiveTakesAtOnce) {
  OVERLAPPED ov = {};
  WSABUF wb = {0, nullptr};
  DWORD flags = 0;
  DWORD bytes = 0;
  ASSERT_EQ(WSARecv(sock_, &wb, 1, &bytes, &flags, &ov, nullptr), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  EXPECT_EQ(Dequeue(port_, 30).error, WAIT_TIMEOUT);
  ASSERT_EQ(::send(peer_, "q", 1, 0), 1);
  Dequeued d = Dequeue(port_);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, 0u);
  std::vector<char> buf(4);
  OVERLAPPED ov2 = {};
  DWORD immediate = 0;
  ASSERT_EQ(Recv(buf, &ov2, &immediate), 0);
  EXPECT_EQ(immediate, 1u);
  EXPECT_EQ(buf[0], 'q');
  Dequeued queued = Dequeue(port_, 0);
  EXPECT_TRUE(queued.ok);
  EXPECT_EQ(queued.overlapped, &ov2);
  EXPECT_EQ(queued.bytes, 1u);
}

// A read that returns less than it asked for has usually emptied the stream,
// and the layer then waits for the next readiness report before it reads
// again. Each case puts something behind the short read that brings no
// report of its own once it is there; the next receive must still complete.
struct ShortReadCase {
  const char* name;
  bool urgent;     // an urgent byte between "ab" and "de"
  bool finAfter;   // the peer's FIN behind the bytes
  std::string rest;  // what the receives after the first one take, in order
};
void PrintTo(const ShortReadCase& c, std::ostream* os) { *os << c.name; }

class TcpShortReadTest : public TcpSocketTest,
                         public ::testing::WithParamInterface<ShortReadCase> {};

TEST_P(TcpShortReadTest, WhatFollowsAShortReadIsStillReceived) {
  const ShortReadCase& c = GetParam();
  std::vector<char> buf(100);
  OVERLAPPED first = {};
  ASSERT_EQ(Recv(buf, &first), WSA_IO_PENDING);
  ASSERT_EQ(::send(peer_, "ab", 2, 0), 2);
  if (c.urgent) {
    ASSERT_EQ(::send(peer_, "c", 1, MSG_OOB), 1);
    ASSERT_EQ(::send(peer_, "de", 2, 0), 2);
  }
  if (c.finAfter) ShutdownSend(peer_);
  Dequeued d = Dequeue(port_);
  ASSERT_TRUE(d.ok) << d.error;
  ASSERT_EQ(d.overlapped, &first);
  std::string got(buf.data(), d.bytes);
  bool ended = false;
  for (int i = 0; i < 4 && got.size() < 2 + c.rest.size() && !ended; ++i) {
    OVERLAPPED next = {};
    ASSERT_TRUE(Accepted(Recv(buf, &next)));
    Dequeued more = Dequeue(port_);
    ASSERT_TRUE(more.ok) << "receive " << i << " did not complete: " << more.error;
    ASSERT_EQ(more.overlapped, &next);
    got.append(buf.data(), more.bytes);
    ended = more.bytes == 0;
  }
  EXPECT_EQ(got, "ab" + c.rest);
  if (!c.finAfter) return;
  while (!ended) {
    OVERLAPPED last = {};
    ASSERT_TRUE(Accepted(Recv(buf, &last)));
    Dequeued fin = Dequeue(port_);
    ASSERT_TRUE(fin.ok) << "the FIN did not complete a receive: " << fin.error;
    ASSERT_EQ(fin.bytes, 0u);
    ended = true;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Behind, TcpShortReadTest,
    ::testing::Values(ShortReadCase{"Fin", false, true, ""},
                      // Without inline urgent data the urgent byte leaves the stream.
                      ShortReadCase{"UrgentByte", true, false, "de"},
                      ShortReadCase{"UrgentByteAndFin", true, true, "de"}),
    [](const auto& p) { return std::string(p.param.name); });

class TcpConnectTest : public PortTest {};

TEST_F(TcpConnectTest, RefusedConnectCompletesWithConnectionRefused) {
  uint16_t closedPort;
  {
    TcpListener gone;
    closedPort = gone.Port();
  }
  SOCKET s = NewBoundSocket(SOCK_STREAM, 9);
  OVERLAPPED ov = {};
  sockaddr_in to = Loopback(closedPort);
  BOOL done =
      FetchConnectEx(s)(s, reinterpret_cast<const sockaddr*>(&to), 16, nullptr, 0, nullptr, &ov);
  ASSERT_FALSE(done);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  Dequeued d = Dequeue(port_);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.overlapped, &ov);
  EXPECT_EQ(d.key, 9u);
  EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_CONNECTION_REFUSED));
  closesocket(s);
}

#if ZELKOR_HAVE_FAULTS
// A dequeuer that already waits when sockets are associated takes the
// readiness report of each unconnected socket (writable and hung up) and may
// act on it only after the connect has succeeded. That stale hang-up must not
// make the new connection look readable: a receive posted before the peer
// sends anything, and one posted after a short read, make no read that finds
// nothing. (The connects start after delays spread over the time the
// dequeuer takes to wake, so that many land inside that window.)
TEST_F(TcpConnectTest, AStaleReportFromBeforeTheConnectLeavesNoEmptyRead) {
  constexpr int kSockets = 64;
  TcpListener listener;
  std::vector<SOCKET> socks(kSockets, INVALID_SOCKET);
  std::vector<int> peers(kSockets, -1);
  std::vector<OVERLAPPED> connects(kSockets);
  std::vector<Dequeued> done(kSockets);
  std::thread dequeuer([&] {
    for (Dequeued& d : done) d = Dequeue(port_);
  });
  sockaddr_in to = Loopback(listener.Port());
  for (int i = 0; i < kSockets; ++i) {
    socks[i] = NewBoundSocket(SOCK_STREAM, static_cast<ULONG_PTR>(i));
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 32);
    while (std::chrono::steady_clock::now() < until) {
    }
    connects[i] = OVERLAPPED{};
    BOOL now = FetchConnectEx(socks[i])(socks[i], reinterpret_cast<const sockaddr*>(&to), 16,
                                        nullptr, 0, nullptr, &connects[i]);
    EXPECT_TRUE(now || WSAGetLastError() == WSA_IO_PENDING);
    peers[i] = listener.AcceptFd();
    ASSERT_GE(peers[i], 0);
  }
  dequeuer.join();
  for (const Dequeued& d : done) ASSERT_TRUE(d.ok) << d.error;

  const uint64_t before = Fault::EmptyReads();
  std::vector<std::vector<char>> bufs(kSockets, std::vector<char>(100));
  std::vector<OVERLAPPED> recvs(kSockets);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kSockets; ++i) {
      recvs[i] = OVERLAPPED{};
      WSABUF wb = {100, bufs[i].data()};
      DWORD flags = 0;
      DWORD bytes = 0;
      int r = WSARecv(socks[i], &wb, 1, &bytes, &flags, &recvs[i], nullptr);
      ASSERT_EQ(r == 0 ? 0 : WSAGetLastError(), WSA_IO_PENDING) << "socket " << i;
      ASSERT_EQ(::send(peers[i], "ping", 4, 0), 4);
    }
    for (int i = 0; i < kSockets; ++i) {
      Dequeued d = Dequeue(port_);
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.bytes, 4u);
    }
  }
  EXPECT_EQ(Fault::EmptyReads() - before, 0u);
  for (int i = 0; i < kSockets; ++i) {
    closesocket(socks[i]);
    CloseSocket(peers[i]);
  }
}
#endif

TEST_F(TcpConnectTest, ConnectExNeedsABoundSocket) {
  TcpListener listener;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port_, 1, 0), port_);
  OVERLAPPED ov = {};
  sockaddr_in to = Loopback(listener.Port());
  EXPECT_FALSE(
      FetchConnectEx(s)(s, reinterpret_cast<const sockaddr*>(&to), 16, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);
  closesocket(s);
}

TEST_F(TcpConnectTest, ConnectExSendsItsDataOnceConnected) {
  TcpListener listener;
  SOCKET s = NewBoundSocket(SOCK_STREAM, 3);
  OVERLAPPED ov = {};
  sockaddr_in to = Loopback(listener.Port());
  std::string hello = "first words";
  DWORD sent = 99;
  BOOL done = FetchConnectEx(s)(s, reinterpret_cast<const sockaddr*>(&to), 16, hello.data(),
                                static_cast<DWORD>(hello.size()), &sent, &ov);
  ASSERT_TRUE(done || WSAGetLastError() == WSA_IO_PENDING);
  int peer = listener.AcceptFd();
  ASSERT_GE(peer, 0);
  Dequeued d = Dequeue(port_);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, hello.size());
  EXPECT_EQ(ReadBytes(peer, hello.size()), hello);
  CloseSocket(peer);
  closesocket(s);
}

TEST_F(TcpConnectTest, CallsBeforeTheConnectAreRefusedWithNotConnected) {
  SOCKET s = NewBoundSocket(SOCK_STREAM, 3);
  std::vector<char> buf(4);
  WSABUF wb = {4, buf.data()};
  DWORD flags = 0;
  DWORD bytes = 0;
  OVERLAPPED ov = {};
  EXPECT_EQ(WSARecv(s, &wb, 1, &bytes, &flags, &ov, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  // wine refuses an unconnected WSASend and DisconnectEx with 10054; Windows documents 10057.
  EXPECT_EQ(WSASend(s, &wb, 1, &bytes, 0, &ov, nullptr), SOCKET_ERROR);
  if (!UnderWine()) {
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  }
  EXPECT_FALSE(FetchDisconnectEx(s)(s, &ov, 0, 0));
  if (!UnderWine()) {
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  }
  closesocket(s);
}

// The fallback connect blocks like a Windows socket in blocking mode.
TEST_F(TcpConnectTest, BlockingConnectReturnsTheOutcome) {
  TcpListener listener;
  SOCKET s = NewBoundSocket(SOCK_STREAM, 5);
  sockaddr_in to = Loopback(listener.Port());
  ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&to), 16), 0) << WSAGetLastError();
  int peer = listener.AcceptFd();
  ASSERT_GE(peer, 0);
  std::string hi = "hi";
  WSABUF wb = {2, hi.data()};
  DWORD bytes = 0;
  OVERLAPPED ov = {};
  int r = WSASend(s, &wb, 1, &bytes, 0, &ov, nullptr);
  EXPECT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
  EXPECT_EQ(ReadBytes(peer, 2), "hi");
  EXPECT_TRUE(Dequeue(port_).ok);
  CloseSocket(peer);
  closesocket(s);

  uint16_t closedPort;
  {
    TcpListener gone;
    closedPort = gone.Port();
  }
  SOCKET refused = NewBoundSocket(SOCK_STREAM, 6);
  sockaddr_in nowhere = Loopback(closedPort);
  EXPECT_EQ(connect(refused, reinterpret_cast<const sockaddr*>(&nowhere), 16), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(refused);
}

// Whether a connect to `port` on this host is waiting for its SYN to be answered.
bool SynSentTo(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "02" && remote.size() > 5 &&
        std::stoul(remote.substr(remote.size() - 4), nullptr, 16) == port) {
      return true;
    }
  }
  return false;
}

// A listener whose accept queue is full drops new SYNs, so a blocking
// connect waits; closing the socket from another thread ends the wait.
TEST_F(TcpConnectTest, ClosingTheSocketEndsABlockingConnect) {
  TcpListener full(0);  // its accept queue takes the filler only
  uint16_t port = full.Port();
  int filler = OpenSocket(SOCK_STREAM);
  sockaddr_in to = Loopback(port);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), socklen_t{sizeof(to)}), 0);
  SOCKET s = NewBoundSocket(SOCK_STREAM, 4);
  int result = 0;
  int error = 0;
  std::thread blocked([&] {
    result = connect(s, reinterpret_cast<const sockaddr*>(&to), 16);
    error = WSAGetLastError();
  });
  for (int i = 0; i < kWaitMs && !SynSentTo(port); ++i) Sleep(1);
  EXPECT_EQ(closesocket(s), 0);
  blocked.join();
  // Which error the interrupted connect reports Windows leaves open (ours:
  // WSAEINTR or WSAENOTSOCK).
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_NE(error, 0);
  // The slot went back to the table in either case: sockets keep coming.
  for (int i = 0; i < 3; ++i) {
    SOCKET again = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(again, INVALID_SOCKET);
    closesocket(again);
  }
  CloseSocket(filler);
}

TEST_F(TcpConnectTest, NonBlockingConnectSaysWouldBlock) {
  TcpListener listener;
  SOCKET s = NewBoundSocket(SOCK_STREAM, 5);
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
  sockaddr_in to = Loopback(listener.Port());
  int r = connect(s, reinterpret_cast<const sockaddr*>(&to), 16);
  EXPECT_TRUE(r == 0 || WSAGetLastError() == WSAEWOULDBLOCK) << WSAGetLastError();
  int peer = listener.AcceptFd();
  EXPECT_GE(peer, 0);
  CloseSocket(peer);
  closesocket(s);
}

}  // namespace
}  // namespace ZelkorTest
