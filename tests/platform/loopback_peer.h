// loopback_peer.h - test support for the platform tests: the far end of a
// loopback connection made with the system's plain sockets (POSIX, or
// Winsock on Windows), and helpers around a completion port of the layer
// under test (the real one on Windows).
#ifndef ZELKOR_TESTS_PLATFORM_LOOPBACK_PEER_H
#define ZELKOR_TESTS_PLATFORM_LOOPBACK_PEER_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace Zelkor {
namespace Test {

constexpr int kWaitMs = 5000;  // bound of every wait in these tests

sockaddr_in Loopback(uint16_t port);
// The port (host order) a plain socket is bound to.
uint16_t LocalPort(int fd);

// A plain TCP listener on 127.0.0.1, ephemeral port.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  sockaddr_in address() const { return Loopback(port_); }
  // An accepted connection (blocking fd), or -1 after kWaitMs.
  int Accept();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A plain UDP socket bound to 127.0.0.1, ephemeral port.
int BoundUdpSocket(uint16_t* port);
// Reads exactly `n` bytes from a blocking fd within kWaitMs; fewer on EOF/timeout.
std::string ReadBytes(int fd, size_t n);
// Reads until EOF within kWaitMs; `*eof` tells whether EOF was seen.
std::string ReadToEnd(int fd, bool* eof);
// Sends back what it reads from `fd` until EOF, an error, or kWaitMs
// without data. Leaves `fd` open.
void EchoUntilEnd(int fd);
// Waits up to kWaitMs for `fd` to have data or EOF; true if it does.
bool WaitReadable(int fd, int ms = kWaitMs);
// Closes `fd` with an RST instead of a FIN.
void ResetAndClose(int fd);
// `n` bytes of a pattern that depends on `seed` and the position.
std::string Pattern(size_t n, unsigned seed);

// The extension functions, fetched as the library fetches them.
LPFN_CONNECTEX FetchConnectEx(SOCKET s);
LPFN_DISCONNECTEX FetchDisconnectEx(SOCKET s);

// One dequeue, as the loop sees it.
struct Dequeued {
  BOOL ok = FALSE;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  DWORD error = 0;  // GetLastError after a FALSE
};
Dequeued Dequeue(HANDLE port, DWORD ms = kWaitMs);

// Whether the test runs under wine rather than on Windows or our layer.
bool UnderWine();

#if !defined(_WIN32)
// While it lives, this layer's flusher thread leaves held sends alone, so
// that only the dequeuing thread sends them.
class FlusherOff {
 public:
  FlusherOff();
  ~FlusherOff();
  FlusherOff(const FlusherOff&) = delete;
  FlusherOff& operator=(const FlusherOff&) = delete;
};
#endif

// Starts Winsock and makes a port; closes both at the end. Disarms faults.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new overlapped socket bound to 127.0.0.1:0 and associated under `key`.
  SOCKET NewBoundSocket(int type, ULONG_PTR key);
  // A TCP socket connected through ConnectEx to `listener`; `*peer` is the
  // accepted end. The connect completion is dequeued.
  SOCKET Connect(Listener& listener, ULONG_PTR key, int* peer);

  HANDLE port_ = nullptr;
};

}  // namespace Test
}  // namespace Zelkor

#endif  // ZELKOR_TESTS_PLATFORM_LOOPBACK_PEER_H
