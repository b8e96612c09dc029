// loopback_peer.cpp - the far end on the system's plain sockets, and the port
// helpers.
#include "loopback_peer.h"

#if !defined(_WIN32)
#include "platform/linux/engine/held_sends.h"
#endif
#include "support/peer_net.h"

namespace Zelkor {
namespace Test {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a = {};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Listener::Listener() {
  fd_ = PeerNet::Open(SOCK_STREAM);
  sockaddr_in a = Loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), socklen_t{sizeof(a)}) != 0 ||
      ::listen(fd_, 64) != 0) {
    ADD_FAILURE() << "listener: " << PeerNet::LastError();
  }
  port_ = LocalPort(fd_);
}

Listener::~Listener() { PeerNet::Close(fd_); }

int Listener::Accept() {
  if (!WaitReadable(fd_)) return -1;
  return PeerNet::Accept(fd_);
}

int BoundUdpSocket(uint16_t* port) {
  int fd = PeerNet::Open(SOCK_DGRAM);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), socklen_t{sizeof(a)});
  *port = LocalPort(fd);
  return fd;
}

bool WaitReadable(int fd, int ms) {
  pollfd p = PeerNet::Entry(fd, POLLIN);
  return PeerNet::Poll(&p, 1, ms) > 0;
}

std::string ReadBytes(int fd, size_t n) {
  std::string out;
  std::vector<char> buf(1 << 16);
  while (out.size() < n && WaitReadable(fd)) {
    long got = PeerNet::Recv(fd, buf.data(), std::min(buf.size(), n - out.size()));
    if (got <= 0) break;
    out.append(buf.data(), static_cast<size_t>(got));
  }
  return out;
}

std::string ReadToEnd(int fd, bool* eof) {
  std::string out;
  std::vector<char> buf(1 << 16);
  *eof = false;
  while (WaitReadable(fd)) {
    long got = PeerNet::Recv(fd, buf.data(), buf.size());
    if (got <= 0) {
      *eof = got == 0;
      break;
    }
    out.append(buf.data(), static_cast<size_t>(got));
  }
  return out;
}

void EchoUntilEnd(int fd) {
  std::vector<char> buf(8192);
  while (WaitReadable(fd)) {
    long n = PeerNet::Recv(fd, buf.data(), buf.size());
    if (n <= 0 || PeerNet::Send(fd, buf.data(), static_cast<size_t>(n)) < 0) return;
  }
}

void ResetAndClose(int fd) {
  PeerNet::SetAbortiveClose(fd);
  PeerNet::Close(fd);
}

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
#endif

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

LPFN_CONNECTEX FetchConnectEx(SOCKET s) {
  GUID id = WSAID_CONNECTEX;
  LPFN_CONNECTEX fn = nullptr;
  DWORD bytes = 0;
  EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &fn, sizeof(fn),
                     &bytes, nullptr, nullptr),
            0);
  return fn;
}

LPFN_DISCONNECTEX FetchDisconnectEx(SOCKET s) {
  GUID id = WSAID_DISCONNECTEX;
  LPFN_DISCONNECTEX fn = nullptr;
  DWORD bytes = 0;
  EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &fn, sizeof(fn),
                     &bytes, nullptr, nullptr),
            0);
  return fn;
}

SOCKET PortTest::Connect(Listener& listener, ULONG_PTR key, int* peer) {
  SOCKET s = NewBoundSocket(SOCK_STREAM, key);
  static OVERLAPPED connectOv;
  connectOv = OVERLAPPED{};
  sockaddr_in to = listener.address();
  BOOL done = FetchConnectEx(s)(s, reinterpret_cast<const sockaddr*>(&to), 16, nullptr, 0, nullptr,
                                &connectOv);
  EXPECT_TRUE(done || WSAGetLastError() == WSA_IO_PENDING);
  *peer = listener.Accept();
  EXPECT_GE(*peer, 0);
  Dequeued d = Dequeue(port_);
  EXPECT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.overlapped, &connectOv);
  return s;
}

}  // namespace Test
}  // namespace Zelkor
