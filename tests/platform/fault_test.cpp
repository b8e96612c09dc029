// The fault seam: armed calls fail with the armed error the armed number of
// times; armed receive completions fail without taking the bytes.
#include <unistd.h>

#include <string>
#include <vector>

#include "port_fixture.h"

namespace ZelkorTest {
namespace {

using FaultTest = PortTest;

TEST_F(FaultTest, AnArmedCallFailsTheGivenTimesThenWorks) {
  Fault::Arm(Fault::Point::CreateSocket, WSAEMFILE, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED),
              INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
  }
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
}

// Each point returns its own failure value.
TEST_F(FaultTest, EveryImmediatePointFailsWithItsFailureValue) {
  SOCKET s = NewBoundSocket(SOCK_DGRAM, 1);
  constexpr uint32_t kError = 10055;
  auto armed = [&](Fault::Point p) {
    Fault::Arm(p, kError);
    return p;
  };
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), (armed(Fault::Point::WSAStartup), &data)), 10055);
  EXPECT_EQ(CreateIoCompletionPort((armed(Fault::Point::CreatePort), INVALID_HANDLE_VALUE), nullptr,
                                   0, 1),
            nullptr);
  EXPECT_EQ(GetLastError(), kError);
  armed(Fault::Point::PostCompletion);
  OVERLAPPED ov = {};
  EXPECT_FALSE(PostQueuedCompletionStatus(port_, 0, 0, &ov));
  EXPECT_EQ(GetLastError(), kError);
  armed(Fault::Point::CreateThread);
  EXPECT_EQ(_beginthreadex(
                nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), kError);
  sockaddr_in any = Loopback(0);
  armed(Fault::Point::Bind);
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&any), 16), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(kError));
  int v = 0;
  int len = 4;
  armed(Fault::Point::SetSockOpt);
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&v), 4), SOCKET_ERROR);
  armed(Fault::Point::GetSockOpt);
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&v), &len), SOCKET_ERROR);
  u_long on = 1;
  armed(Fault::Point::IoctlSocket);
  EXPECT_EQ(ioctlsocket(s, FIONBIO, &on), SOCKET_ERROR);
  BOOL off = FALSE;
  DWORD bytes = 0;
  armed(Fault::Point::UdpConnReset);
  EXPECT_EQ(WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &bytes, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(kError));
  // Nothing was queued by any of them.
  EXPECT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);
  closesocket(s);
}

TEST_F(FaultTest, ExtensionFetchesFailOnlyForTheirOwnIdentifier) {
  SOCKET s = NewBoundSocket(SOCK_STREAM, 1);
  Fault::Arm(Fault::Point::GetConnectEx, WSAEOPNOTSUPP);
  EXPECT_NE(FetchDisconnectEx(s), nullptr);
  GUID id = WSAID_CONNECTEX;
  LPFN_CONNECTEX fn = nullptr;
  DWORD bytes = 0;
  EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &fn, sizeof(fn),
                     &bytes, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
  EXPECT_NE(FetchConnectEx(s), nullptr);  // once only
  closesocket(s);
}

TEST_F(FaultTest, ArmedSendAndConnectRefuseAtOnceWithoutACompletion) {
  TcpListener listener;
  int peer = -1;
  SOCKET s = Connect(listener, 5, &peer);
  Fault::Arm(Fault::Point::Send, WSAENOBUFS);
  std::string data = "data";
  WSABUF wb = {4, data.data()};
  DWORD bytes = 0;
  OVERLAPPED ov = {};
  EXPECT_EQ(WSASend(s, &wb, 1, &bytes, 0, &ov, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
  Fault::Arm(Fault::Point::DisconnectEx, WSAEINVAL);
  EXPECT_FALSE(FetchDisconnectEx(s)(s, &ov, 0, 0));
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(Dequeue(port_, 0).error, WAIT_TIMEOUT);
  ::close(peer);
  closesocket(s);
}

TEST_F(FaultTest, ArmedReceiveCompletionsFailAndLeaveTheBytesForTheNextReceive) {
  TcpListener listener;
  int peer = -1;
  constexpr ULONG_PTR kKey = 77;
  SOCKET s = Connect(listener, kKey, &peer);
  Fault::ArmRecvCompletion(kKey, ERROR_NETNAME_DELETED, 2);
  ASSERT_EQ(::send(peer, "kept", 4, 0), 4);
  std::vector<char> buf(16);
  for (int i = 0; i < 3; ++i) {
    WSABUF wb = {16, buf.data()};
    DWORD flags = 0;
    DWORD bytes = 0;
    OVERLAPPED ov = {};
    int r = WSARecv(s, &wb, 1, &bytes, &flags, &ov, nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
    Dequeued d = Dequeue(port_);
    EXPECT_EQ(d.overlapped, &ov);
    if (i < 2) {
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_NETNAME_DELETED));
      EXPECT_EQ(d.bytes, 0u);
    } else {
      EXPECT_TRUE(d.ok);
      EXPECT_EQ(std::string(buf.data(), d.bytes), "kept");
    }
  }
  ::close(peer);
  closesocket(s);
}

TEST_F(FaultTest, ClearDisarmsEverything) {
  Fault::Arm(Fault::Point::CreateSocket, WSAEMFILE, 5);
  Fault::ArmRecvCompletion(3, ERROR_NETNAME_DELETED, 5);
  Fault::Clear();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
}

}  // namespace
}  // namespace ZelkorTest
