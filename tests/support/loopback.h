// loopback.h - test support. The tests' loopback peers: the far end of the
// library's connections (and of the platform layer's sockets), written with
// the system's plain sockets (POSIX, or Winsock on Windows; socket_calls.h)
// and their own segment framing. They share no code with the library, so
// they check it from the outside.
//
// All addresses are 127.0.0.1 with ephemeral ports. Every wait is bounded.
#ifndef ZELKOR_TESTS_SUPPORT_LOOPBACK_H
#define ZELKOR_TESTS_SUPPORT_LOOPBACK_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/socket_calls.h"

namespace ZelkorTest {

using Millis = std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;
constexpr Millis kWait{10000};  // bound of every wait of the peers

// The peers own descriptors and threads: none is copied.
class Peer {
 public:
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 protected:
  Peer() = default;
  ~Peer() = default;
};

// ---- addresses ----
sockaddr_in Loopback(uint16_t port);
// The 127.0.0.1 address in network byte order.
uint32_t LoopbackIp();
// The port (host order) a plain socket is bound to.
uint16_t LocalPort(int fd);
// A plain socket of `type` bound to 127.0.0.1 on an ephemeral port, or -1
// (with a test failure added).
int BoundSocket(int type, uint16_t* port);

// ---- framing: little-endian u32 length (whole segment), u32 uri, u16 code ----
constexpr uint32_t kHeaderBytes = 10;
// A whole segment carrying `body`.
std::string Segment(uint32_t uri, std::string_view body, uint16_t resCode = 200);
// A segment of exactly `total` bytes (at least 10) with a recognisable body.
std::string SegmentOfSize(uint32_t uri, uint32_t total);
// Four little-endian bytes.
std::string LengthField(uint32_t length);
// The length field at the front of `bytes` (at least 4 bytes).
uint32_t LengthOf(const std::string& bytes);

// ---- a plain descriptor (blocking or not), for the platform tests and the
// serve functions of TcpServer ----
// True when `fd` has data or an end to read within `timeout`.
bool WaitReadable(int fd, Millis timeout = kWait);
// Exactly `n` bytes within `timeout`; fewer when the stream ends or the wait
// runs out.
std::string ReadBytes(int fd, size_t n, Millis timeout = kWait);
bool ReadExactly(int fd, void* buf, size_t n);
// Everything until the other side hangs up (or `timeout` passes in silence);
// `*eof` tells whether it did.
std::string ReadToEnd(int fd, bool* eof = nullptr, Millis timeout = kWait);
// Reads until the bytes end with `terminator` (at most `max` bytes).
std::string ReadUntil(int fd, const std::string& terminator, size_t max);
bool WriteAll(int fd, const void* buf, size_t n);
// Sends back what it reads until the end, an error, or kWait without data.
// Leaves `fd` open.
void EchoUntilEnd(int fd);
// Closes `fd` with a reset instead of a FIN.
void ResetAndClose(int fd);

// ---- TCP ----

// One TCP stream; owns its descriptor, which it makes non-blocking with
// TCP_NODELAY: every wait is a poll with a bound, and a write to a side that
// stops reading fails instead of blocking the test. Not shared between
// threads.
class TcpStream : Peer {
 public:
  explicit TcpStream(int fd);
  ~TcpStream();

  // All of `bytes`; false when the stream fails or the other side takes
  // nothing for kWait.
  bool Send(std::string_view bytes);
  bool Send(const Bytes& bytes);
  // Sends the pieces one by one, pausing after each but the last, so that
  // the other side's receives are likely to see them apart. Nothing may
  // depend on whether they do.
  bool SendInPieces(const Bytes& bytes, const std::vector<size_t>& cuts);
  // Exactly `n` bytes, or fewer when the stream ends or the wait runs out.
  Bytes Read(size_t n, Millis timeout = kWait);
  bool ReadExactly(size_t n, std::string* out, Millis timeout = kWait);
  // One whole segment, by its length field.
  bool ReadSegment(std::string* out, Millis timeout = kWait);
  // Bytes up to and including the first "\r\n\r\n" (at most `limit`).
  Bytes ReadHeader(size_t limit = 16384, Millis timeout = kWait);
  // Whatever arrives within `timeout` (empty when nothing does).
  Bytes ReadSome(Millis timeout);
  // True once the other side has closed within `timeout`, unread bytes
  // skipped.
  bool WaitClosed(Millis timeout = kWait);
  // True once the stream has ended in order (end of stream, not a reset);
  // reads and drops whatever arrives before.
  bool WaitOrderlyEnd(Millis timeout = kWait);
  // Orderly close: the other side reads end of stream.
  void Close();
  // Abortive close (linger 0): the other side sees a reset.
  void Reset();
  uint16_t PeerPort() const;
  int fd() const { return fd_; }

 private:
  bool SendRaw(const void* data, size_t len);
  bool Ready(short events, Millis timeout);
  // Reads and drops until the stream ends: 0 at an orderly end, -1 at a
  // reset or error, 1 when `timeout` ran out first.
  int DrainToEnd(Millis timeout);
  int fd_;
};

// A listener on 127.0.0.1 with an ephemeral port.
class TcpListener : Peer {
 public:
  explicit TcpListener(int backlog = 64);
  ~TcpListener();

  uint16_t Port() const { return port_; }
  // The next connection, or null after the timeout.
  std::unique_ptr<TcpStream> Accept(Millis timeout = kWait);
  // The next connection as a plain blocking descriptor, or -1.
  int AcceptFd(Millis timeout = kWait);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A TCP port that is bound but not listening: a connect to it is refused.
// The port stays taken for the object's lifetime.
class RefusingPort : Peer {
 public:
  RefusingPort();
  ~RefusingPort();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A TCP port that never answers a connect: a listener whose backlog is
// filled with connections it never accepts, so that the system drops every
// further connection request (Linux, and wine, which uses its sockets,
// drop the SYN; the connect waits as for a host that does not answer).
// The port stays silent for the object's lifetime.
class SilentPort : Peer {
 public:
  SilentPort();
  ~SilentPort();
  uint16_t Port() const { return port_; }
  // False when the backlog could not be filled (the port may answer).
  bool Silent() const { return silent_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool silent_ = false;
  std::vector<int> fillers_;  // connects that filled the backlog (or wait on it)
};

// A TCP listener whose every accepted connection is served by `serve` on a
// thread of its own. The destructor shuts the connections down, so serve
// functions blocked in a read return.
class TcpServer : Peer {
 public:
  explicit TcpServer(std::function<void(int fd)> serve);
  ~TcpServer();
  uint16_t Port() const { return port_; }
  size_t Accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::function<void(int)> serve_;
  std::thread acceptor_;
  std::mutex mutex_;                 // guards served_ and fds_
  std::vector<std::thread> served_;
  std::vector<int> fds_;             // accepted; closed by the destructor
};

// A TCP peer running in its own thread that accepts any number of
// connections. Echo mode sends back every byte it reads. Stream mode sends
// each connection segments of `segmentBytes` without pause, at most
// `maxSegments` per connection, until the connection or the peer goes away.
class ThreadedTcpPeer : Peer {
 public:
  enum class Mode { kEcho, kStream };
  explicit ThreadedTcpPeer(Mode mode, uint32_t segmentBytes = 64, int maxSegments = 200000);
  ~ThreadedTcpPeer();

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  struct Client;
  void Run();
  void Accept();
  // False when the client is done.
  bool Serve(Client& client, short revents);

  Mode mode_;
  std::string segment_;
  int maxSegments_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::unique_ptr<Client>> clients_;  // peer thread only
  std::thread thread_;
};

// ---- UDP ----

class UdpPeer : Peer {
 public:
  UdpPeer();
  ~UdpPeer();

  uint16_t Port() const { return port_; }
  bool SendTo(uint16_t port, const std::string& bytes);
  bool Recv(std::string* out, uint16_t* fromPort, Millis timeout = kWait);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A UDP socket that echoes every datagram, on its own thread.
class UdpEcho : Peer {
 public:
  UdpEcho();
  ~UdpEcho();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_LOOPBACK_H
