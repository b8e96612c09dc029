// port_fixture.cpp - the helpers around a completion port.
#include "port_fixture.h"

#include "support/socket_calls.h"

#if !defined(_WIN32)
#include "platform/linux/engine/held_sends.h"
#endif

namespace ZelkorTest {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131u + seed * 7919u + (i >> 11)) & 0xFF);
  return s;
}

bool UnderWine() {
#if defined(_WIN32)
  static const bool wine =
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
#else
  return false;
#endif
}

#if !defined(_WIN32)
FlusherOff::FlusherOff() { Platform::SetHeldSendFlusherAllowed(false); }
FlusherOff::~FlusherOff() { Platform::SetHeldSendFlusherAllowed(true); }
FlusherTicksOff::FlusherTicksOff() { Platform::SetHeldSendFlusherTicks(false); }
FlusherTicksOff::~FlusherTicksOff() { Platform::SetHeldSendFlusherTicks(true); }
#endif

void ReceiveAByteOnEach(const std::vector<SOCKET>& sockets, const std::vector<int>& peers,
                        std::vector<std::vector<char>>& bufs, std::vector<OVERLAPPED>& ovs) {
  for (size_t i = 0; i < sockets.size(); ++i) {
    WSABUF wb = {static_cast<ULONG>(bufs[i].size()), bufs[i].data()};
    DWORD bytes = 0;
    DWORD flags = 0;
    int r = WSARecv(sockets[i], &wb, 1, &bytes, &flags, &ovs[i], nullptr);
    ASSERT_EQ(r == 0 ? 0 : WSAGetLastError(), WSA_IO_PENDING);
  }
  for (int peer : peers) ASSERT_EQ(SendSome(peer, "q", 1), 1);
}

Dequeued Dequeue(HANDLE port, DWORD ms) {
  Dequeued d;
  d.ok = GetQueuedCompletionStatus(port, &d.bytes, &d.key, &d.overlapped, ms);
  if (!d.ok) d.error = GetLastError();
  return d;
}

void PortTest::SetUp() {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(port_, nullptr);
}

void PortTest::TearDown() {
#if ZELKOR_HAVE_FAULTS
  Fault::Clear();
#endif
  if (port_) CloseHandle(port_);
  WSACleanup();
}

SOCKET PortTest::NewBoundSocket(int type, ULONG_PTR key) {
  int proto = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  SOCKET s = WSASocketW(AF_INET, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED);
  EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
  sockaddr_in any = Loopback(0);
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&any), 16), 0) << WSAGetLastError();
  EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port_, key, 0), port_);
  return s;
}

namespace {
template <typename Fn>
Fn FetchExtension(SOCKET s, GUID id) {
  Fn fn = nullptr;
  DWORD bytes = 0;
  EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &fn, sizeof(fn),
                     &bytes, nullptr, nullptr),
            0);
  return fn;
}
}  // namespace

LPFN_CONNECTEX FetchConnectEx(SOCKET s) {
  return FetchExtension<LPFN_CONNECTEX>(s, WSAID_CONNECTEX);
}

LPFN_DISCONNECTEX FetchDisconnectEx(SOCKET s) {
  return FetchExtension<LPFN_DISCONNECTEX>(s, WSAID_DISCONNECTEX);
}

bool PendingRecv::Post(SOCKET s) {
  wb = {sizeof(buf), buf};
  return WSARecvFrom(s, &wb, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLen,
                     &ov, nullptr) == SOCKET_ERROR &&
         WSAGetLastError() == WSA_IO_PENDING;
}

SOCKET PortTest::Connect(TcpListener& listener, ULONG_PTR key, int* peer) {
  SOCKET s = NewBoundSocket(SOCK_STREAM, key);
  static OVERLAPPED connectOv;
  connectOv = OVERLAPPED{};
  sockaddr_in to = Loopback(listener.Port());
  BOOL done = FetchConnectEx(s)(s, reinterpret_cast<const sockaddr*>(&to), 16, nullptr, 0, nullptr,
                                &connectOv);
  EXPECT_TRUE(done || WSAGetLastError() == WSA_IO_PENDING);
  *peer = listener.AcceptFd();
  EXPECT_GE(*peer, 0);
  Dequeued d = Dequeue(port_);
  EXPECT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.overlapped, &connectOv);
  return s;
}

}  // namespace ZelkorTest
