// port_fixture.h - test support for the platform tests: helpers around a
// completion port of the layer under test (the real one on Windows). The far
// ends of their sockets are the kit's loopback peers (support/loopback.h).
#ifndef ZELKOR_TESTS_PLATFORM_PORT_FIXTURE_H
#define ZELKOR_TESTS_PLATFORM_PORT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/loopback.h"

namespace ZelkorTest {

using namespace Zelkor;

constexpr int kWaitMs = 5000;  // bound of every wait on a port in these tests

// `n` bytes of a pattern that depends on `seed` and the position.
std::string Pattern(size_t n, unsigned seed);

// The extension functions, fetched as the library fetches them.
LPFN_CONNECTEX FetchConnectEx(SOCKET s);
LPFN_DISCONNECTEX FetchDisconnectEx(SOCKET s);

// A datagram receive left pending on a socket; it must outlive the receive.
struct PendingRecv {
  char buf[8];
  WSABUF wb = {};
  DWORD flags = 0;
  DWORD bytes = 0;
  OVERLAPPED ov = {};
  sockaddr_in from = {};
  int fromLen = 16;
  // True when the receive is under way (WSA_IO_PENDING).
  bool Post(SOCKET s);
};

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

// Posts a receive on every socket (into its entry of `bufs`, with its entry
// of `ovs`) and sends a byte from each peer, so that the next dequeue finds
// all their completions at once.
void ReceiveAByteOnEach(const std::vector<SOCKET>& sockets, const std::vector<int>& peers,
                        std::vector<std::vector<char>>& bufs, std::vector<OVERLAPPED>& ovs);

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

// While it lives, the flusher sends only what a thread hands to it: a send
// held past the bound waits for its own thread.
class FlusherTicksOff {
 public:
  FlusherTicksOff();
  ~FlusherTicksOff();
  FlusherTicksOff(const FlusherTicksOff&) = delete;
  FlusherTicksOff& operator=(const FlusherTicksOff&) = delete;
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
  SOCKET Connect(TcpListener& listener, ULONG_PTR key, int* peer);

  HANDLE port_ = nullptr;
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_PLATFORM_PORT_FIXTURE_H
