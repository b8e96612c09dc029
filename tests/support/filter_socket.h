// filter_socket.h - the peer side of the filter tests: plain blocking
// loopback sockets with bounded waits, independent of the library.
#ifndef ZELKOR_TESTS_SUPPORT_FILTER_SOCKET_H
#define ZELKOR_TESTS_SUPPORT_FILTER_SOCKET_H

#include <stdint.h>

#include <chrono>
#include <memory>
#include <vector>

#include "filter_events.h"

namespace ZelkorTest {

// One connected TCP socket. Not shared between threads.
class PeerSocket {
 public:
  explicit PeerSocket(int fd);
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Exactly `n` bytes, or fewer when the stream ends or the wait runs out.
  Bytes Read(size_t n, std::chrono::milliseconds timeout = kWait);
  // Bytes up to and including the first "\r\n\r\n" (at most `limit`).
  Bytes ReadHeader(size_t limit = 16384, std::chrono::milliseconds timeout = kWait);
  // Whatever arrives within `timeout` (empty when nothing does).
  Bytes ReadSome(std::chrono::milliseconds timeout);
  // All of `bytes`; false when the stream fails or the other side takes
  // nothing for kWait.
  bool Write(const Bytes& bytes);
  // Writes the pieces one by one, pausing after each but the last, so that
  // the other side's receives are likely to see them apart. Nothing may
  // depend on whether they do.
  bool WriteInPieces(const Bytes& bytes, const std::vector<size_t>& cuts);
  // True when the other side closes within `timeout`, unread bytes skipped.
  bool WaitClosed(std::chrono::milliseconds timeout = kWait);
  void Close();
  int fd() const { return fd_; }

 private:
  bool Readable(std::chrono::milliseconds timeout);
  bool Ready(short events, std::chrono::milliseconds timeout);
  int fd_;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
class PeerListener {
 public:
  PeerListener();
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection, or null when none comes within `timeout`.
  std::unique_ptr<PeerSocket> Accept(std::chrono::milliseconds timeout = kWait);

 private:
  int fd_;
  uint16_t port_;
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_FILTER_SOCKET_H
