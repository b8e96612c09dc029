// misuse_support.cpp - the misuse tests' recorder, servers and fixture.
#include "misuse_support.h"

#include <cstring>

#include "conn/conn.h"
#include "packet/packet_io.h"
#include "support/peer_net.h"

namespace misuse {

using namespace Zelkor;

// ---- sockets ----

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

namespace {

// A socket of `type` bound to 127.0.0.1 on an ephemeral port, or -1.
int BindLoopback(int type, uint16_t* port) {
  int fd = PeerNet::Open(type);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = Loopback();
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    PeerNet::Close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Ends both directions, so that a thread blocked on `fd` wakes up.
void ShutdownBoth(int fd) {
#if defined(_WIN32)
  shutdown(static_cast<SOCKET>(static_cast<unsigned>(fd)), SD_BOTH);
#else
  shutdown(fd, SHUT_RDWR);
#endif
}

// Waits (at most kWait) until `fd` is readable.
bool Readable(int fd) {
  pollfd p = PeerNet::Entry(fd, POLLIN);
  return PeerNet::Poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) > 0;
}

}  // namespace

TcpServer::TcpServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listener_ = BindLoopback(SOCK_STREAM, &port_);
  if (listener_ < 0 || listen(listener_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on loopback, error " << PeerNet::LastError();
    return;
  }
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p = PeerNet::Entry(listener_, POLLIN);
      if (PeerNet::Poll(&p, 1, 20) <= 0) continue;
      int fd = PeerNet::Accept(listener_);
      if (fd < 0) continue;
      accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      served_.emplace_back([this, fd] { serve_(fd); });
    }
  });
}

TcpServer::~TcpServer() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  PeerNet::Close(listener_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Wakes serve functions still blocked in a read; the descriptors are
  // closed only after their threads have ended.
  for (int fd : fds_) ShutdownBoth(fd);
  for (std::thread& t : served_) t.join();
  for (int fd : fds_) PeerNet::Close(fd);
}

UdpEcho::UdpEcho() {
  fd_ = BindLoopback(SOCK_DGRAM, &port_);
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot bind a UDP socket on loopback";
    return;
  }
  thread_ = std::thread([this] {
    static char buf[65536];
    while (!stop_.load()) {
      pollfd p = PeerNet::Entry(fd_, POLLIN);
      if (PeerNet::Poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      long n = recvfrom(fd_, buf, static_cast<int>(sizeof buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) sendto(fd_, buf, static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  PeerNet::Close(fd_);
}

bool ReadExactly(int fd, void* buf, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    if (!Readable(fd)) return false;
    long r = PeerNet::Recv(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    long w = PeerNet::Send(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string ReadUntil(int fd, const std::string& terminator, size_t max) {
  std::string text;
  char c;
  while (text.size() < max && ReadExactly(fd, &c, 1)) {
    text += c;
    if (text.size() >= terminator.size() &&
        text.compare(text.size() - terminator.size(), terminator.size(), terminator) == 0)
      break;
  }
  return text;
}

void WaitForHangUp(int fd) {
  char buf[256];
  while (Readable(fd) && PeerNet::Recv(fd, buf, sizeof buf) > 0) {
  }
}

void EchoAll(int fd) {
  char buf[4096];
  while (Readable(fd)) {
    long n = PeerNet::Recv(fd, buf, sizeof buf);
    if (n <= 0 || !WriteAll(fd, buf, static_cast<size_t>(n))) return;
  }
}

std::vector<uint8_t> Segment(uint32_t uri, const std::string& body) {
  const uint32_t len = 10 + static_cast<uint32_t>(body.size());
  std::vector<uint8_t> s(len);
  for (int i = 0; i < 4; ++i) {
    s[i] = static_cast<uint8_t>(len >> (8 * i));
    s[4 + i] = static_cast<uint8_t>(uri >> (8 * i));
  }
  s[8] = 200;
  s[9] = 0;
  std::memcpy(s.data() + 10, body.data(), body.size());
  return s;
}

// ---- fixture ----

ConnAttr MisuseTest::Attr(int type, uint16_t port, EvHandler* handler) {
  ConnAttr attr{};
  attr.type = type;
  attr.remoteIp = Loopback();
  attr.remotePort = port;
  attr.evHandler = handler;
  return attr;
}

bool MisuseTest::WaitConnectionsGone() {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (CConn::LiveCount() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace misuse
