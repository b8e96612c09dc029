// UDP through the port: datagrams out and in with their addresses, empty and
// cut datagrams, the message size option.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "port_fixture.h"
#include "support/socket_calls.h"

namespace ZelkorTest {
namespace {

constexpr ULONG_PTR kKey = 17;

// The port (host order) of the layer's socket `s`, associated with `port`,
// learnt from a datagram it sends to the plain socket `peer` (at `peerPort`).
uint16_t PortOfSocket(SOCKET s, HANDLE port, int peer, uint16_t peerPort) {
  char probe[] = "probe";
  WSABUF wb = {5, probe};
  OVERLAPPED ov = {};
  sockaddr_in to = Loopback(peerPort);
  int r = WSASendTo(s, &wb, 1, nullptr, 0, reinterpret_cast<const sockaddr*>(&to), 16, &ov,
                    nullptr);
  EXPECT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
  Dequeued sent = Dequeue(port);
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.overlapped, &ov);
  sockaddr_in from = {};
  socklen_t len = sizeof(from);
  char buf[16];
  EXPECT_TRUE(WaitReadable(peer));
  EXPECT_EQ(::recvfrom(peer, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len), 5);
  return ntohs(from.sin_port);
}

class UdpSocketTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    sock_ = NewBoundSocket(SOCK_DGRAM, kKey);
    peer_ = BoundSocket(SOCK_DGRAM, &peerPort_);
    ownPort_ = PortOfSocket(sock_, port_, peer_, peerPort_);
  }
  void TearDown() override {
    closesocket(sock_);
    CloseSocket(peer_);
    PortTest::TearDown();
  }

  int SendTo(std::string& data, const sockaddr_in& to) {
    WSABUF wb = {static_cast<ULONG>(data.size()), data.data()};
    DWORD bytes = 0;
    int r = WSASendTo(sock_, &wb, 1, &bytes, 0, reinterpret_cast<const sockaddr*>(&to), 16,
                      &sendOv_, nullptr);
    return r == 0 ? 0 : WSAGetLastError();
  }

  // Receives into `buf`, described as one buffer, or as two cut at `split`.
  int RecvFrom(std::vector<char>& buf, size_t split = 0) {
    WSABUF wb[2] = {{static_cast<ULONG>(split ? split : buf.size()), buf.data()},
                    {static_cast<ULONG>(buf.size() - split), buf.data() + split}};
    DWORD flags = 0;
    DWORD bytes = 0;
    from_ = sockaddr_in{};
    fromLen_ = 16;
    int r = WSARecvFrom(sock_, wb, split ? 2 : 1, &bytes, &flags,
                        reinterpret_cast<sockaddr*>(&from_), &fromLen_, &recvOv_, nullptr);
    return r == 0 ? 0 : WSAGetLastError();
  }

  void PeerSends(const std::string& data) {
    sockaddr_in to = Loopback(ownPort_);
    ASSERT_EQ(::sendto(peer_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       socklen_t{sizeof(to)}),
              static_cast<long>(data.size()));
  }

  SOCKET sock_ = INVALID_SOCKET;
  int peer_ = -1;
  uint16_t peerPort_ = 0;
  uint16_t ownPort_ = 0;
  OVERLAPPED sendOv_ = {};
  OVERLAPPED recvOv_ = {};
  sockaddr_in from_ = {};
  int fromLen_ = 16;
};

TEST_F(UdpSocketTest, SendToDeliversOneDatagramAndCompletesWithItsSize) {
  std::string data = Pattern(1200, 5);
  int r = SendTo(data, Loopback(peerPort_));
  ASSERT_TRUE(r == 0 || r == WSA_IO_PENDING);
  Dequeued d = Dequeue(port_);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.key, kKey);
  EXPECT_EQ(d.overlapped, &sendOv_);
  EXPECT_EQ(d.bytes, data.size());
  std::vector<char> buf(2000);
  ASSERT_TRUE(WaitReadable(peer_));
  EXPECT_EQ(RecvSome(peer_, buf.data(), buf.size()), static_cast<long>(data.size()));
  EXPECT_EQ(std::string(buf.data(), data.size()), data);
}

TEST_F(UdpSocketTest, RecvFromWritesTheSenderWhenItCompletes) {
  for (size_t split : {0, 3}) {  // one buffer, and two
    SCOPED_TRACE(split);
    std::vector<char> buf(100);
    ASSERT_EQ(RecvFrom(buf, split), WSA_IO_PENDING);
    PeerSends("datagram");
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.overlapped, &recvOv_);
    EXPECT_EQ(d.bytes, 8u);
    EXPECT_EQ(std::string(buf.data(), 8), "datagram");
    EXPECT_EQ(fromLen_, 16);
    EXPECT_EQ(from_.sin_family, AF_INET);
    EXPECT_EQ(ntohs(from_.sin_port), peerPort_);
    EXPECT_EQ(ntohl(from_.sin_addr.s_addr), static_cast<uint32_t>(INADDR_LOOPBACK));
  }
}

TEST_F(UdpSocketTest, EachReceiveTakesOneDatagram) {
  PeerSends("one");
  PeerSends("two2");
  std::vector<char> buf(100);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    int r = RecvFrom(buf);
    ASSERT_TRUE(r == 0 || r == WSA_IO_PENDING);
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok);
    got.emplace_back(buf.data(), d.bytes);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two2"}));
}

// An empty datagram is a datagram: the receive completes with 0 bytes and
// its sender, whether it waited for the datagram or found it queued, and the
// next receive takes the next datagram.
TEST_F(UdpSocketTest, AnEmptyDatagramCompletesAReceiveWithZeroBytes) {
  for (size_t split : {0, 3}) {  // one buffer, and two
    SCOPED_TRACE(split);
    std::vector<char> buf(100, 'x');
    ASSERT_EQ(RecvFrom(buf, split), WSA_IO_PENDING);
    PeerSends("");
    Dequeued waited = Dequeue(port_);
    ASSERT_TRUE(waited.ok) << waited.error;
    EXPECT_EQ(waited.overlapped, &recvOv_);
    EXPECT_EQ(waited.bytes, 0u);
    EXPECT_EQ(fromLen_, 16);
    EXPECT_EQ(ntohs(from_.sin_port), peerPort_);
    PeerSends("");
    PeerSends("next");
    int atCall = RecvFrom(buf, split);
    ASSERT_TRUE(atCall == 0 || atCall == WSA_IO_PENDING) << atCall;
    Dequeued queued = Dequeue(port_);
    ASSERT_TRUE(queued.ok) << queued.error;
    EXPECT_EQ(queued.bytes, 0u);
    EXPECT_EQ(ntohs(from_.sin_port), peerPort_);
    EXPECT_EQ(buf[0], 'x');
    int r = RecvFrom(buf, split);
    ASSERT_TRUE(r == 0 || r == WSA_IO_PENDING);
    Dequeued next = Dequeue(port_);
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(std::string(buf.data(), next.bytes), "next");
  }
}

// Windows fills the buffer and fails the receive with ERROR_MORE_DATA; the
// rest of the datagram is gone.
TEST_F(UdpSocketTest, ADatagramLargerThanTheBufferFailsWithMoreData) {
  for (size_t split : {0, 1}) {  // one buffer, and two
    SCOPED_TRACE(split);
    std::vector<char> small(4);
    ASSERT_EQ(RecvFrom(small, split), WSA_IO_PENDING);
    PeerSends("0123456789");
    Dequeued d = Dequeue(port_);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.overlapped, &recvOv_);
    EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(d.bytes, 4u);
    EXPECT_EQ(std::string(small.data(), 4), "0123");
    EXPECT_EQ(ntohs(from_.sin_port), peerPort_);
    EXPECT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);
  }
}

// Already there when the call is made (loopback delivers within sendto):
// the call fails with WSAEMSGSIZE and yet the one completion follows, so the
// buffers and the OVERLAPPED stay the port's until it is dequeued.
TEST_F(UdpSocketTest, ATooLargeDatagramAlreadyQueuedFailsTheCallAndStillCompletes) {
  std::vector<char> small(4);
  ASSERT_EQ(RecvFrom(small), WSA_IO_PENDING);
  PeerSends("fit");
  PeerSends("abcdefgh");
  PeerSends("xy");
  ASSERT_TRUE(Dequeue(port_).ok);
  EXPECT_EQ(RecvFrom(small), WSAEMSGSIZE);
  Dequeued d = Dequeue(port_);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.overlapped, &recvOv_);
  EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(d.bytes, 4u);
  EXPECT_EQ(std::string(small.data(), 4), "abcd");
  EXPECT_EQ(ntohs(from_.sin_port), peerPort_);
  EXPECT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);
  // The rest of the cut datagram is gone: the next receive takes the next one.
  int r = RecvFrom(small);
  ASSERT_TRUE(r == 0 || r == WSA_IO_PENDING);
  Dequeued next = Dequeue(port_);
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(next.bytes, 2u);
  EXPECT_EQ(std::string(small.data(), 2), "xy");
}

// Datagrams of two senders, one of them too large for its receive, wait
// together for receives posted earlier: each receive takes the next one, in
// order, with its own sender and length; the large one alone fails, with
// what fitted.
TEST_F(UdpSocketTest, WaitingReceivesTakeTheQueuedDatagramsInOrder) {
  uint16_t otherPort = 0;
  int other = BoundSocket(SOCK_DGRAM, &otherPort);
  struct Arrival {
    int from;
    std::string data;
  };
  const std::vector<Arrival> arrivals = {
      {peer_, "first"}, {other, "second"}, {peer_, std::string(40, 'L')}, {other, "fourth"},
      {peer_, "fifth"}, {other, "sixth"},
  };
  constexpr size_t kBuffer = 16;
  const size_t n = arrivals.size();
  std::vector<std::vector<char>> bufs(n, std::vector<char>(kBuffer));
  std::vector<OVERLAPPED> ovs(n);
  std::vector<sockaddr_in> froms(n);
  std::vector<int> fromLens(n, 16);
  for (size_t i = 0; i < n; ++i) {
    WSABUF wb = {static_cast<ULONG>(kBuffer), bufs[i].data()};
    DWORD flags = 0;
    ASSERT_EQ(WSARecvFrom(sock_, &wb, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&froms[i]),
                          &fromLens[i], &ovs[i], nullptr),
              SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  }
  sockaddr_in to = Loopback(ownPort_);
  for (const Arrival& a : arrivals) {
    ASSERT_EQ(::sendto(a.from, a.data.data(), a.data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       socklen_t{sizeof(to)}),
              static_cast<long>(a.data.size()));
  }
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    Dequeued d = Dequeue(port_);
    ASSERT_EQ(d.overlapped, &ovs[i]);
    const std::string& want = arrivals[i].data;
    if (want.size() > kBuffer) {
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_MORE_DATA));
    } else {
      EXPECT_TRUE(d.ok) << d.error;
    }
    const size_t fitted = std::min(want.size(), kBuffer);
    EXPECT_EQ(d.bytes, fitted);
    EXPECT_EQ(std::string(bufs[i].data(), d.bytes), want.substr(0, fitted));
    EXPECT_EQ(fromLens[i], 16);
    EXPECT_EQ(ntohs(froms[i].sin_port), arrivals[i].from == peer_ ? peerPort_ : otherPort);
  }
  EXPECT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);
  CloseSocket(other);
}

TEST_F(UdpSocketTest, MaxMessageSizeIsTheLargestIpv4Payload) {
  unsigned size = 0;
  int len = sizeof(size);
  ASSERT_EQ(getsockopt(sock_, SOL_SOCKET, SO_MAX_MSG_SIZE, reinterpret_cast<char*>(&size), &len),
            0);
  EXPECT_EQ(size, 65507u);
  EXPECT_EQ(len, 4);
}

TEST_F(UdpSocketTest, BufferSizesReadBackAsSet) {
  int want = 0x800000;
  ASSERT_EQ(setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&want), 4), 0);
  int got = 0;
  int len = 4;
  ASSERT_EQ(getsockopt(sock_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&got), &len), 0);
  EXPECT_EQ(got, want);
}

TEST_F(UdpSocketTest, DestinationAnyOrPortZeroIsRefusedAtTheCall) {
  // wine sends to address 0 and refuses port 0 with 10022; Windows documents 10049.
  if (UnderWine()) GTEST_SKIP() << "wine does not refuse these destinations as Windows does";
  std::string data = "x";
  sockaddr_in any = Loopback(peerPort_);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(SendTo(data, any), WSAEADDRNOTAVAIL);
  EXPECT_EQ(SendTo(data, Loopback(0)), WSAEADDRNOTAVAIL);
  EXPECT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);
}

TEST_F(UdpSocketTest, ConnResetSwitchAcceptsABool) {
  BOOL report = FALSE;
  DWORD bytes = 1;
  EXPECT_EQ(WSAIoctl(sock_, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &bytes, nullptr,
                     nullptr),
            0);
  // With the reports off, an ICMP port-unreachable does not fail the receive.
  uint16_t closedPort;
  int gone = BoundSocket(SOCK_DGRAM, &closedPort);
  CloseSocket(gone);
  std::string data = "nobody";
  int r = SendTo(data, Loopback(closedPort));
  ASSERT_TRUE(r == 0 || r == WSA_IO_PENDING);
  ASSERT_TRUE(Dequeue(port_).ok);
  std::vector<char> buf(16);
  ASSERT_EQ(RecvFrom(buf), WSA_IO_PENDING);
  EXPECT_EQ(Dequeue(port_, 50).error, WAIT_TIMEOUT);
  PeerSends("still");
  EXPECT_TRUE(Dequeue(port_).ok);
}

// A second port with one socket whose next receive completes at the call,
// a datagram being there already (the readiness of the first is seen).
struct OtherPort {
  HANDLE port = nullptr;
  SOCKET sock = INVALID_SOCKET;
  std::vector<char> buf = std::vector<char>(64);
  OVERLAPPED ov = {};

  void Open(int peer, uint16_t peerPort) {
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    ASSERT_NE(port, nullptr);
    sock = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in local = Loopback(0);
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&local), 16), 0);
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(sock), port, 2, 0), port);
    local = Loopback(PortOfSocket(sock, port, peer, peerPort));
    ASSERT_TRUE(Accepted(Receive()));
    for (const char* text : {"first", "second"}) {
      ASSERT_EQ(::sendto(peer, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&local),
                         socklen_t{sizeof(local)}),
                static_cast<long>(strlen(text)));
    }
    ASSERT_EQ(Dequeue(port).overlapped, &ov);  // "first"
  }
  int Receive() {
    WSABUF wb = {static_cast<ULONG>(buf.size()), buf.data()};
    DWORD flags = 0;
    int r = WSARecvFrom(sock, &wb, 1, nullptr, &flags, nullptr, nullptr, &ov, nullptr);
    return r == 0 ? 0 : WSAGetLastError();
  }
  static bool Accepted(int r) { return r == 0 || r == WSA_IO_PENDING; }
  ~OtherPort() {
    if (sock != INVALID_SOCKET) closesocket(sock);
    if (port) CloseHandle(port);
  }
};

// Datagrams sent while the thread handles a completion with more queued
// behind it (as the loop does with several completions at hand) all reach
// the peer, in order, with one completion each, whatever ends the handling:
// the thread's next wait, the socket's close, a completion posted by hand,
// or a dequeue from another port. After the last three the peer reads them
// before the thread waits on this port again.
TEST_F(UdpSocketTest, DatagramsSentWhileHandlingACompletionAllArrive) {
  enum class End { kNextWait, kClose, kPostedCompletion, kOtherPort };
  constexpr int kCount = 5;
  uint16_t sinkPort = 0;
  int sink = BoundSocket(SOCK_DGRAM, &sinkPort);  // takes what queues the completion behind
  SOCKET behindSock = NewBoundSocket(SOCK_DGRAM, kKey + 1);
  for (End end : {End::kNextWait, End::kClose, End::kPostedCompletion, End::kOtherPort}) {
    SCOPED_TRACE(static_cast<int>(end));
#ifndef _WIN32
    FlusherOff off;  // this layer's flusher would send them after a millisecond
#endif
    SOCKET s = end == End::kClose ? NewBoundSocket(SOCK_DGRAM, kKey) : sock_;  // one to close
    OtherPort other;
    if (end == End::kOtherPort) {
      ASSERT_NO_FATAL_FAILURE(other.Open(peer_, peerPort_));
    }
    // Handling `entered`, with the completion of a send already queued behind.
    ASSERT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);  // handling nothing: sends go at once
    OVERLAPPED entered = {};
    OVERLAPPED behind = {};
    ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, kKey, &entered));
    char text[] = "behind";
    WSABUF bwb = {6, text};
    sockaddr_in sinkAddr = Loopback(sinkPort);
    int r = WSASendTo(behindSock, &bwb, 1, nullptr, 0, reinterpret_cast<const sockaddr*>(&sinkAddr),
                      16, &behind, nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
    ASSERT_EQ(Dequeue(port_).overlapped, &entered);

    std::vector<std::string> sent;
    OVERLAPPED ovs[kCount] = {};
    for (int i = 0; i < kCount; ++i) {
      sent.push_back(Pattern(100 + static_cast<size_t>(i), static_cast<unsigned>(i)));
      WSABUF wb = {static_cast<ULONG>(sent.back().size()), sent.back().data()};
      sockaddr_in to = Loopback(peerPort_);
      r = WSASendTo(s, &wb, 1, nullptr, 0, reinterpret_cast<const sockaddr*>(&to), 16, &ovs[i],
                    nullptr);
      ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << i;
    }
#ifndef _WIN32
    // This layer holds them while the handling lasts, then sends them together.
    EXPECT_FALSE(WaitReadable(peer_, Millis(50)));
#endif
    // Completions as they come; on Windows the sends' come at once.
    bool behindSeen = false;
    bool postedSeen = false;
    OVERLAPPED posted = {};
    std::vector<Dequeued> sends;
    auto take = [&] {
      Dequeued d = Dequeue(port_);
      ASSERT_NE(d.overlapped, nullptr);
      if (d.overlapped == &behind) {
        behindSeen = true;
      } else if (d.overlapped == &posted) {
        postedSeen = true;
      } else {
        sends.push_back(d);
      }
    };
    switch (end) {
      case End::kNextWait:
        break;  // the dequeues below wait
      case End::kClose:
        ASSERT_EQ(closesocket(s), 0);
        break;
      case End::kPostedCompletion:
        ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, kKey, &posted));
        while (!postedSeen) ASSERT_NO_FATAL_FAILURE(take());
        break;
      case End::kOtherPort:
        ASSERT_TRUE(OtherPort::Accepted(other.Receive()));  // "second" is there
        ASSERT_EQ(Dequeue(other.port).overlapped, &other.ov);
        EXPECT_EQ(std::string(other.buf.data(), 6), "second");
        break;
    }
    auto dequeueSends = [&] {
      while (sends.size() < static_cast<size_t>(kCount)) ASSERT_NO_FATAL_FAILURE(take());
    };
    if (end == End::kNextWait) dequeueSends();
    for (int i = 0; i < kCount; ++i) {
      std::vector<char> buf(200);
      ASSERT_TRUE(WaitReadable(peer_)) << i;
      long n = RecvSome(peer_, buf.data(), buf.size());
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n > 0 ? n : 0)), sent[i]) << i;
    }
    if (end != End::kNextWait) dequeueSends();
    for (int i = 0; i < kCount; ++i) {
      EXPECT_TRUE(sends[static_cast<size_t>(i)].ok) << i;
      EXPECT_EQ(sends[static_cast<size_t>(i)].overlapped, &ovs[i]);
      EXPECT_EQ(sends[static_cast<size_t>(i)].bytes, sent[static_cast<size_t>(i)].size());
    }
    if (!behindSeen) {
      EXPECT_EQ(Dequeue(port_).overlapped, &behind);
    }
    EXPECT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);
  }
  closesocket(behindSock);
  CloseSocket(sink);
}

}  // namespace
}  // namespace ZelkorTest
