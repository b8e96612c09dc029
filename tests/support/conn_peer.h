// conn_peer.h - test support. Loopback peers for connection tests, written
// with the system's plain sockets and their own segment framing: they share no code
// with the library, so they check it from the outside.
//
// All addresses are 127.0.0.1 with ephemeral ports. Every wait is bounded.
#ifndef ZELKOR_TESTS_SUPPORT_CONN_PEER_H
#define ZELKOR_TESTS_SUPPORT_CONN_PEER_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZelkorTest {

using Millis = std::chrono::milliseconds;
constexpr Millis kPeerTimeout{10000};

// ---- framing: little-endian u32 length (whole segment), u32 uri, u16 code ----
constexpr uint32_t kHeaderBytes = 10;
// A whole segment carrying `body`.
std::string Segment(uint32_t uri, const std::string& body, uint16_t resCode = 200);
// A segment of exactly `total` bytes (at least 10) with a recognisable body.
std::string SegmentOfSize(uint32_t uri, uint32_t total);
// Four little-endian bytes.
std::string LengthField(uint32_t length);
// The length field at the front of `bytes` (at least 4 bytes).
uint32_t LengthOf(const std::string& bytes);

// The 127.0.0.1 address in network byte order.
uint32_t LoopbackIp();

// One TCP stream; owns its descriptor.
class TcpStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  bool Send(const std::string& bytes);
  bool ReadExactly(size_t n, std::string* out, Millis timeout = kPeerTimeout);
  // One whole segment, by its length field.
  bool ReadSegment(std::string* out, Millis timeout = kPeerTimeout);
  // True once the other side has closed (reads until end of stream or error).
  bool WaitClosed(Millis timeout = kPeerTimeout);
  // True once the stream has ended in order (end of stream, not a reset);
  // reads and drops whatever arrives before.
  bool WaitOrderlyEnd(Millis timeout = kPeerTimeout);
  // Orderly close: the other side reads end of stream.
  void Close();
  // Abortive close (linger 0): the other side sees a reset.
  void Reset();
  uint16_t PeerPort() const;

 private:
  int fd_;
};

class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t Port() const { return port_; }
  // The next connection, or null after the timeout.
  std::unique_ptr<TcpStream> Accept(Millis timeout = kPeerTimeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A TCP port that is bound but not listening: a connect to it is refused.
// The port stays taken for the object's lifetime.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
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
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  uint16_t Port() const { return port_; }
  // False when the backlog could not be filled (the port may answer).
  bool Silent() const { return silent_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool silent_ = false;
  std::vector<int> fillers_;  // connects that filled the backlog (or wait on it)
};

class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t Port() const { return port_; }
  bool SendTo(uint16_t port, const std::string& bytes);
  bool Recv(std::string* out, uint16_t* fromPort, Millis timeout = kPeerTimeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A TCP peer running in its own thread that accepts any number of
// connections. Echo mode sends back every byte it reads. Stream mode sends
// each connection segments of `segmentBytes` without pause, at most
// `maxSegments` per connection, until the connection or the peer goes away.
class ThreadedTcpPeer {
 public:
  enum class Mode { kEcho, kStream };
  explicit ThreadedTcpPeer(Mode mode, uint32_t segmentBytes = 64, int maxSegments = 200000);
  ~ThreadedTcpPeer();
  ThreadedTcpPeer(const ThreadedTcpPeer&) = delete;
  ThreadedTcpPeer& operator=(const ThreadedTcpPeer&) = delete;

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

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_CONN_PEER_H
