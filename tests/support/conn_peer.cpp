// conn_peer.cpp - loopback peers on the system's plain sockets.
#include "support/conn_peer.h"

#include <string.h>

#include "support/peer_net.h"

#include <stdexcept>

namespace ZelkorTest {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket bound to 127.0.0.1 on an ephemeral port; throws on failure.
int BoundSocket(int type, uint16_t* port) {
  int fd = PeerNet::Open(type);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    PeerNet::Close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Milliseconds left until `deadline`, at least 0.
int Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitReadable(int fd, Clock::time_point deadline) {
  pollfd p = PeerNet::Entry(fd, POLLIN);
  for (;;) {
    int n = PeerNet::Poll(&p, 1, Left(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (!PeerNet::Interrupted()) return false;
  }
}

void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// ---- framing ----

std::string LengthField(uint32_t length) {
  std::string out;
  PutLe32(&out, length);
  return out;
}

uint32_t LengthOf(const std::string& bytes) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(i));
  return v;
}

std::string Segment(uint32_t uri, const std::string& body, uint16_t resCode) {
  std::string out;
  PutLe32(&out, static_cast<uint32_t>(kHeaderBytes + body.size()));
  PutLe32(&out, uri);
  out.push_back(static_cast<char>(resCode & 0xff));
  out.push_back(static_cast<char>(resCode >> 8));
  return out + body;
}

std::string SegmentOfSize(uint32_t uri, uint32_t total) {
  std::string body(total - kHeaderBytes, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i + uri) % 26);
  return Segment(uri, body);
}

uint32_t LoopbackIp() { return htonl(INADDR_LOOPBACK); }

// ---- TcpStream ----

TcpStream::~TcpStream() { Close(); }

bool TcpStream::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    long n = PeerNet::Send(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && PeerNet::Interrupted()) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TcpStream::ReadExactly(size_t n, std::string* out, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  out->clear();
  char buf[65536];
  while (out->size() < n) {
    if (!WaitReadable(fd_, deadline)) return false;
    size_t want = n - out->size();
    long got = PeerNet::Recv(fd_, buf, want < sizeof(buf) ? want : sizeof(buf));
    if (got < 0 && PeerNet::Interrupted()) continue;
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool TcpStream::ReadSegment(std::string* out, Millis timeout) {
  std::string head;
  if (!ReadExactly(4, &head, timeout)) return false;
  uint32_t length = LengthOf(head);
  if (length < 4) return false;
  std::string rest;
  if (!ReadExactly(length - 4, &rest, timeout)) return false;
  *out = head + rest;
  return true;
}

bool TcpStream::WaitClosed(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return false;
    long got = PeerNet::Recv(fd_, buf, sizeof(buf));
    if (got < 0 && PeerNet::Interrupted()) continue;
    if (got <= 0) return true;
  }
}

bool TcpStream::WaitOrderlyEnd(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return false;
    long got = PeerNet::Recv(fd_, buf, sizeof(buf));
    if (got < 0 && PeerNet::Interrupted()) continue;
    if (got <= 0) return got == 0;
  }
}

void TcpStream::Close() {
  PeerNet::Close(fd_);
  fd_ = -1;
}

void TcpStream::Reset() {
  if (fd_ < 0) return;
  PeerNet::SetAbortiveClose(fd_);
  Close();
}

uint16_t TcpStream::PeerPort() const {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// ---- TcpListener / RefusingPort ----

TcpListener::TcpListener() {
  fd_ = BoundSocket(SOCK_STREAM, &port_);
  ::listen(fd_, 64);
}

TcpListener::~TcpListener() { PeerNet::Close(fd_); }

std::unique_ptr<TcpStream> TcpListener::Accept(Millis timeout) {
  if (!WaitReadable(fd_, Clock::now() + timeout)) return nullptr;
  int fd = PeerNet::Accept(fd_);
  if (fd < 0) return nullptr;
  return std::make_unique<TcpStream>(fd);
}

RefusingPort::RefusingPort() { fd_ = BoundSocket(SOCK_STREAM, &port_); }
RefusingPort::~RefusingPort() { PeerNet::Close(fd_); }

// Connects until one does not complete within a moment: its request was
// dropped, and so will the library's be.
SilentPort::SilentPort() {
  fd_ = BoundSocket(SOCK_STREAM, &port_);
  ::listen(fd_, 0);
  const sockaddr_in to = Loopback(port_);
  for (int i = 0; i < 16 && !silent_; ++i) {
    int fd = PeerNet::Open(SOCK_STREAM);
    if (fd < 0) break;
    fillers_.push_back(fd);
    PeerNet::SetNonBlocking(fd);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    pollfd p = PeerNet::Entry(fd, POLLOUT);
    silent_ = PeerNet::Poll(&p, 1, 200) == 0;
  }
}

SilentPort::~SilentPort() {
  for (int fd : fillers_) PeerNet::Close(fd);
  PeerNet::Close(fd_);
}

// ---- UdpPeer ----

UdpPeer::UdpPeer() { fd_ = BoundSocket(SOCK_DGRAM, &port_); }
UdpPeer::~UdpPeer() { PeerNet::Close(fd_); }

bool UdpPeer::SendTo(uint16_t port, const std::string& bytes) {
  sockaddr_in to = Loopback(port);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == static_cast<long>(bytes.size());
}

bool UdpPeer::Recv(std::string* out, uint16_t* fromPort, Millis timeout) {
  if (!WaitReadable(fd_, Clock::now() + timeout)) return false;
  static thread_local char buf[65536];
  sockaddr_in from;
  socklen_t len = sizeof(from);
  long got = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (got < 0) return false;
  out->assign(buf, static_cast<size_t>(got));
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return true;
}

// ---- ThreadedTcpPeer ----

struct ThreadedTcpPeer::Client {
  int fd = -1;
  std::string out;   // bytes still to write
  size_t outPos = 0;
  int sent = 0;      // whole segments queued (stream mode)
};

ThreadedTcpPeer::ThreadedTcpPeer(Mode mode, uint32_t segmentBytes, int maxSegments)
    : mode_(mode), segment_(SegmentOfSize(7, segmentBytes)), maxSegments_(maxSegments) {
  listenFd_ = BoundSocket(SOCK_STREAM, &port_);
  ::listen(listenFd_, 64);
  PeerNet::SetNonBlocking(listenFd_);
  thread_ = std::thread([this] { Run(); });
}

ThreadedTcpPeer::~ThreadedTcpPeer() {
  stop_.store(true);
  thread_.join();
  for (auto& client : clients_) PeerNet::Close(client->fd);
  PeerNet::Close(listenFd_);
}

void ThreadedTcpPeer::Run() {
  while (!stop_.load()) {
    std::vector<pollfd> fds;
    fds.push_back(PeerNet::Entry(listenFd_, POLLIN));
    for (auto& client : clients_) {
      short want = POLLIN;
      bool more = mode_ == Mode::kStream && client->sent < maxSegments_;
      if (client->outPos < client->out.size() || more) want |= POLLOUT;
      fds.push_back(PeerNet::Entry(client->fd, want));
    }
    if (PeerNet::Poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) Accept();
    // Walk backwards so that erasing keeps the remaining indices valid.
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      Client& client = *clients_[i - 1];
      if (fds[i].revents && !Serve(client, fds[i].revents)) {
        PeerNet::Close(client.fd);
        clients_.erase(clients_.begin() + static_cast<long>(i - 1));
      }
    }
  }
}

void ThreadedTcpPeer::Accept() {
  for (;;) {
    int fd = PeerNet::Accept(listenFd_, true);
    if (fd < 0) return;
    auto client = std::make_unique<Client>();
    client->fd = fd;
    clients_.push_back(std::move(client));
    accepted_.fetch_add(1);
  }
}

bool ThreadedTcpPeer::Serve(Client& client, short revents) {
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[65536];
    long got = PeerNet::Recv(client.fd, buf, sizeof(buf));
    if (got == 0) return false;
    if (got < 0 && !PeerNet::WouldBlock() && !PeerNet::Interrupted()) return false;
    if (got > 0 && mode_ == Mode::kEcho) client.out.append(buf, static_cast<size_t>(got));
  }
  if (mode_ == Mode::kStream && client.outPos >= client.out.size()) {
    if (client.sent >= maxSegments_) return true;
    client.out.clear();
    client.outPos = 0;
    for (int i = 0; i < 16 && client.sent < maxSegments_; ++i, ++client.sent) client.out += segment_;
  }
  while (client.outPos < client.out.size()) {
    long n = PeerNet::Send(client.fd, client.out.data() + client.outPos,
                           client.out.size() - client.outPos);
    if (n < 0 && (PeerNet::WouldBlock() || PeerNet::Interrupted())) break;
    if (n <= 0) return false;
    client.outPos += static_cast<size_t>(n);
  }
  if (client.outPos == client.out.size() && mode_ == Mode::kEcho) {
    client.out.clear();
    client.outPos = 0;
  }
  return true;
}

}  // namespace ZelkorTest
