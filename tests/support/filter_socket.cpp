// filter_socket.cpp - plain loopback sockets for the peers of the filter tests.
#include "filter_socket.h"

#include <thread>

#include "support/peer_net.h"

namespace ZelkorTest {

namespace {
using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A peer that writes to a socket the library has closed must not die of it.
const bool kIgnoreSigpipe = [] {
  PeerNet::IgnoreBrokenPipe();
  return true;
}();
}  // namespace

PeerSocket::PeerSocket(int fd) : fd_(fd) {
  PeerNet::SetIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
  // Every wait is a poll with a bound; a write to a side that stops reading
  // fails instead of blocking the test.
  if (fd_ >= 0) PeerNet::SetNonBlocking(fd_);
}

PeerSocket::~PeerSocket() { Close(); }

void PeerSocket::Close() {
  PeerNet::Close(fd_);
  fd_ = -1;
}

bool PeerSocket::Readable(std::chrono::milliseconds timeout) { return Ready(POLLIN, timeout); }

bool PeerSocket::Ready(short events, std::chrono::milliseconds timeout) {
  pollfd p = PeerNet::Entry(fd_, events);
  int rc;
  do {
    rc = PeerNet::Poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && PeerNet::Interrupted());
  return rc > 0;
}

Bytes PeerSocket::Read(size_t n, std::chrono::milliseconds timeout) {
  Bytes out;
  const auto deadline = Clock::now() + timeout;
  uint8_t buf[65536];
  while (out.size() < n) {
    if (!Readable(std::chrono::milliseconds(MsLeft(deadline)))) break;
    size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
    long got = PeerNet::Recv(fd_, buf, want);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

Bytes PeerSocket::ReadHeader(size_t limit, std::chrono::milliseconds timeout) {
  Bytes out;
  const auto deadline = Clock::now() + timeout;
  while (out.size() < limit) {
    if (out.size() >= 4 && out[out.size() - 4] == '\r' && out[out.size() - 3] == '\n' &&
        out[out.size() - 2] == '\r' && out[out.size() - 1] == '\n')
      break;
    if (!Readable(std::chrono::milliseconds(MsLeft(deadline)))) break;
    uint8_t c;
    if (PeerNet::Recv(fd_, &c, 1) != 1) break;
    out.push_back(c);
  }
  return out;
}

Bytes PeerSocket::ReadSome(std::chrono::milliseconds timeout) {
  Bytes out;
  if (!Readable(timeout)) return out;
  uint8_t buf[65536];
  long got = PeerNet::Recv(fd_, buf, sizeof(buf));
  if (got > 0) out.assign(buf, buf + got);
  return out;
}

bool PeerSocket::Write(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    long n = PeerNet::Send(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && PeerNet::Interrupted()) continue;
    // A full send buffer: wait for room, as long as the other side reads.
    if (n < 0 && PeerNet::WouldBlock() && Ready(POLLOUT, kWait)) continue;
    return false;
  }
  return true;
}

bool PeerSocket::WriteInPieces(const Bytes& bytes, const std::vector<size_t>& cuts) {
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    if (end <= from || end > bytes.size()) continue;
    if (from > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!Write(Bytes(bytes.begin() + from, bytes.begin() + end))) return false;
    from = end;
  }
  return true;
}

bool PeerSocket::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  uint8_t buf[4096];
  for (;;) {
    if (!Readable(std::chrono::milliseconds(MsLeft(deadline)))) return false;
    long got = PeerNet::Recv(fd_, buf, sizeof(buf));
    if (got <= 0) return true;
  }
}

PeerListener::PeerListener() : fd_(PeerNet::Open(SOCK_STREAM)), port_(0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

PeerListener::~PeerListener() { PeerNet::Close(fd_); }

std::unique_ptr<PeerSocket> PeerListener::Accept(std::chrono::milliseconds timeout) {
  pollfd p = PeerNet::Entry(fd_, POLLIN);
  if (PeerNet::Poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
  int fd = PeerNet::Accept(fd_);
  if (fd < 0) return nullptr;
  return std::make_unique<PeerSocket>(fd);
}

}  // namespace ZelkorTest
