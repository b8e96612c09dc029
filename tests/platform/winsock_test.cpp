// Winsock start and clean-up, socket creation, extension identifiers,
// options.
#include "port_fixture.h"
#include "support/socket_calls.h"

namespace ZelkorTest {
namespace {

TEST(WinsockTest, StartupGrantsVersionsFromOneUpAndIsCounted) {
  struct Case {
    WORD asked;
    int result;
    WORD granted;
  };
  const Case cases[] = {
      {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},     {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},
      {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},     {MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
      {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    WSADATA data = {};
    EXPECT_EQ(WSAStartup(c.asked, &data), c.result) << std::hex << c.asked;
    if (c.result != 0) continue;
    EXPECT_EQ(data.wVersion, c.granted);
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(WSACleanup(), 0);  // four successful starts
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(WinsockTest, SocketsNeedAStartedWinsockAndTheLastCleanupClosesThem) {
  EXPECT_EQ(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED),
            INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&any), 16), 0);
  ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 8, 0), port);
  PendingRecv pending;
  ASSERT_TRUE(pending.Post(s)) << WSAGetLastError();
  ASSERT_EQ(WSACleanup(), 0);
  Dequeued d = Dequeue(port, 0);
  EXPECT_EQ(d.overlapped, &pending.ov);
  // Windows completes an operation aborted by a close with 995, wine with 676.
  EXPECT_TRUE(d.error == ERROR_OPERATION_ABORTED || d.error == 676u) << d.error;
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  CloseHandle(port);
}

class WinsockSocketTest : public PortTest {};

// Windows offers IPv6 and raw sockets too: those cases describe our layer only.
TEST_F(WinsockSocketTest, CreationRefusesWhatThisProviderDoesNotOffer) {
  struct Case {
    int af, type, protocol;
    int error;
  };
  const Case cases[] = {
#if !defined(_WIN32)
      {AF_INET6, SOCK_STREAM, IPPROTO_TCP, WSAEAFNOSUPPORT},
      {AF_INET, SOCK_RAW, 0, WSAESOCKTNOSUPPORT},
#endif
      {AF_INET, SOCK_STREAM, IPPROTO_UDP, WSAEPROTONOSUPPORT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WSASocketW(c.af, c.type, c.protocol, nullptr, 0, WSA_FLAG_OVERLAPPED),
              INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), c.error) << c.af << " " << c.type << " " << c.protocol;
  }
}

TEST_F(WinsockSocketTest, AnUnknownExtensionIdentifierIsInvalid) {
  SOCKET s = NewBoundSocket(SOCK_STREAM, 1);
  GUID unknown = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* fn = nullptr;
  DWORD bytes = 0;
  EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &unknown, sizeof(unknown), &fn,
                     sizeof(fn), &bytes, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_NE(FetchConnectEx(s), nullptr);
  closesocket(s);
}

TEST_F(WinsockSocketTest, BindingTwiceIsInvalid) {
  struct Case {
    int type;
    uint32_t address;  // host order
  };
  const Case cases[] = {{SOCK_DGRAM, INADDR_LOOPBACK},
                        {SOCK_DGRAM, INADDR_ANY},
                        {SOCK_STREAM, INADDR_LOOPBACK},
                        {SOCK_STREAM, INADDR_ANY}};
  for (const Case& c : cases) {
    SOCKET s = WSASocketW(AF_INET, c.type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in local = Loopback(0);
    local.sin_addr.s_addr = htonl(c.address);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&local), 16), 0) << WSAGetLastError();
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&local), 16), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << "type " << c.type << " address " << c.address;
    closesocket(s);
  }
}

TEST_F(WinsockSocketTest, BindingAPortInUseFailsWithAddressInUse) {
  SOCKET first = NewBoundSocket(SOCK_DGRAM, 1);
  uint16_t port;
  int taken = BoundSocket(SOCK_DGRAM, &port);
  SOCKET second = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in same = Loopback(port);
  EXPECT_EQ(bind(second, reinterpret_cast<const sockaddr*>(&same), 16), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  closesocket(second);
  closesocket(first);
  CloseSocket(taken);
}

// Our layer delivers completions only through a port; Windows sends anyway.
TEST_F(WinsockSocketTest, OperationsNeedTheSocketAssociated) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows completes overlapped calls without a port too";
#endif
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in to = Loopback(9);
  char c = 0;
  WSABUF wb = {1, &c};
  DWORD bytes = 0;
  OVERLAPPED ov = {};
  EXPECT_EQ(
      WSASendTo(s, &wb, 1, &bytes, 0, reinterpret_cast<const sockaddr*>(&to), 16, &ov, nullptr),
      SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(s);
}

}  // namespace
}  // namespace ZelkorTest
