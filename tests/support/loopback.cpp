// loopback.cpp - the tests' loopback peers on the system's plain sockets.
#include "support/loopback.h"

#include <gtest/gtest.h>
#include <string.h>

namespace ZelkorTest {
namespace {

using Clock = std::chrono::steady_clock;

// A peer that writes to a socket the library has closed must not die of it.
const bool kIgnoreSigpipe = [] {
  IgnoreBrokenPipe();
  return true;
}();

// Milliseconds left until `deadline`, at least 0.
int Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True when `fd` is ready for `events` before `deadline`.
bool ReadyBy(int fd, short events, Clock::time_point deadline) {
  pollfd p = PollEntry(fd, events);
  for (;;) {
    int n = PollSockets(&p, 1, Left(deadline));
    if (n > 0) return true;
    if (n == 0 || !Interrupted()) return false;
  }
}

// Appends what arrives to `out` until it holds `n` bytes, the stream ends or
// `deadline` passes.
template <typename Buffer>
void ReadInto(int fd, size_t n, Clock::time_point deadline, Buffer* out) {
  char buf[65536];
  while (out->size() < n && ReadyBy(fd, POLLIN, deadline)) {
    size_t want = n - out->size() < sizeof(buf) ? n - out->size() : sizeof(buf);
    long got = RecvSome(fd, buf, want);
    if (got < 0 && (Interrupted() || WouldBlock())) continue;
    if (got <= 0) return;
    out->insert(out->end(), buf, buf + got);
  }
}

void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// ---- addresses ----

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

uint32_t LoopbackIp() { return htonl(INADDR_LOOPBACK); }

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int BoundSocket(int type, uint16_t* port) {
  int fd = OpenSocket(type);
  sockaddr_in addr = Loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ADD_FAILURE() << "cannot bind a socket on loopback, error " << LastSocketError();
    CloseSocket(fd);
    return -1;
  }
  *port = LocalPort(fd);
  return fd;
}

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

std::string Segment(uint32_t uri, std::string_view body, uint16_t resCode) {
  std::string out;
  PutLe32(&out, static_cast<uint32_t>(kHeaderBytes + body.size()));
  PutLe32(&out, uri);
  out.push_back(static_cast<char>(resCode & 0xff));
  out.push_back(static_cast<char>(resCode >> 8));
  return out.append(body);
}

std::string SegmentOfSize(uint32_t uri, uint32_t total) {
  std::string body(total - kHeaderBytes, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i + uri) % 26);
  return Segment(uri, body);
}

// ---- a plain descriptor ----

bool WaitReadable(int fd, Millis timeout) { return ReadyBy(fd, POLLIN, Clock::now() + timeout); }

std::string ReadBytes(int fd, size_t n, Millis timeout) {
  std::string out;
  ReadInto(fd, n, Clock::now() + timeout, &out);
  return out;
}

bool ReadExactly(int fd, void* buf, size_t n) {
  std::string got = ReadBytes(fd, n);
  memcpy(buf, got.data(), got.size());
  return got.size() == n;
}

std::string ReadToEnd(int fd, bool* eof, Millis timeout) {
  std::string out;
  char buf[65536];
  bool ended = false;
  while (WaitReadable(fd, timeout)) {
    long got = RecvSome(fd, buf, sizeof(buf));
    if (got < 0 && (Interrupted() || WouldBlock())) continue;
    if (got <= 0) {
      ended = got == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  if (eof) *eof = ended;
  return out;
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

bool WriteAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    long w = SendSome(fd, p, n);
    if (w < 0 && Interrupted()) continue;
    // A full send buffer of a non-blocking descriptor: wait for room, as long
    // as the other side reads.
    if (w < 0 && WouldBlock() && ReadyBy(fd, POLLOUT, Clock::now() + kWait)) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void EchoUntilEnd(int fd) {
  char buf[8192];
  while (WaitReadable(fd)) {
    long n = RecvSome(fd, buf, sizeof(buf));
    if (n <= 0 || !WriteAll(fd, buf, static_cast<size_t>(n))) return;
  }
}

void ResetAndClose(int fd) {
  SetAbortiveClose(fd);
  CloseSocket(fd);
}

// ---- TcpStream ----

TcpStream::TcpStream(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  SetIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
  SetNonBlocking(fd_);
}

TcpStream::~TcpStream() { Close(); }

bool TcpStream::Send(std::string_view bytes) { return WriteAll(fd_, bytes.data(), bytes.size()); }

bool TcpStream::Send(const Bytes& bytes) { return WriteAll(fd_, bytes.data(), bytes.size()); }

bool TcpStream::SendInPieces(const Bytes& bytes, const std::vector<size_t>& cuts) {
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    if (end <= from || end > bytes.size()) continue;
    if (from > 0) std::this_thread::sleep_for(Millis(20));
    if (!WriteAll(fd_, bytes.data() + from, end - from)) return false;
    from = end;
  }
  return true;
}

Bytes TcpStream::Read(size_t n, Millis timeout) {
  Bytes out;
  ReadInto(fd_, n, Clock::now() + timeout, &out);
  return out;
}

bool TcpStream::ReadExactly(size_t n, std::string* out, Millis timeout) {
  out->clear();
  ReadInto(fd_, n, Clock::now() + timeout, out);
  return out->size() == n;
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

Bytes TcpStream::ReadHeader(size_t limit, Millis timeout) {
  Bytes out;
  const auto deadline = Clock::now() + timeout;
  while (out.size() < limit) {
    if (out.size() >= 4 && out[out.size() - 4] == '\r' && out[out.size() - 3] == '\n' &&
        out[out.size() - 2] == '\r' && out[out.size() - 1] == '\n')
      break;
    if (!ReadyBy(fd_, POLLIN, deadline)) break;
    uint8_t c;
    if (RecvSome(fd_, &c, 1) != 1) break;
    out.push_back(c);
  }
  return out;
}

Bytes TcpStream::ReadSome(Millis timeout) {
  Bytes out;
  if (!WaitReadable(fd_, timeout)) return out;
  uint8_t buf[65536];
  long got = RecvSome(fd_, buf, sizeof(buf));
  if (got > 0) out.assign(buf, buf + got);
  return out;
}

int TcpStream::DrainToEnd(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    if (!ReadyBy(fd_, POLLIN, deadline)) return 1;
    long got = RecvSome(fd_, buf, sizeof(buf));
    if (got < 0 && (Interrupted() || WouldBlock())) continue;
    if (got <= 0) return got == 0 ? 0 : -1;
  }
}

bool TcpStream::WaitClosed(Millis timeout) { return DrainToEnd(timeout) <= 0; }

bool TcpStream::WaitOrderlyEnd(Millis timeout) { return DrainToEnd(timeout) == 0; }

void TcpStream::Close() {
  CloseSocket(fd_);
  fd_ = -1;
}

void TcpStream::Reset() {
  if (fd_ < 0) return;
  SetAbortiveClose(fd_);
  Close();
}

uint16_t TcpStream::PeerPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// ---- TcpListener / RefusingPort / SilentPort ----

TcpListener::TcpListener(int backlog) {
  fd_ = BoundSocket(SOCK_STREAM, &port_);
  if (fd_ >= 0 && ::listen(fd_, backlog) != 0) ADD_FAILURE() << "listen: " << LastSocketError();
}

TcpListener::~TcpListener() { CloseSocket(fd_); }

std::unique_ptr<TcpStream> TcpListener::Accept(Millis timeout) {
  int fd = AcceptFd(timeout);
  if (fd < 0) return nullptr;
  return std::make_unique<TcpStream>(fd);
}

int TcpListener::AcceptFd(Millis timeout) {
  if (!WaitReadable(fd_, timeout)) return -1;
  return AcceptSocket(fd_);
}

RefusingPort::RefusingPort() { fd_ = BoundSocket(SOCK_STREAM, &port_); }
RefusingPort::~RefusingPort() { CloseSocket(fd_); }

// Connects until one does not complete within a moment: its request was
// dropped, and so will the library's be.
SilentPort::SilentPort() {
  fd_ = BoundSocket(SOCK_STREAM, &port_);
  ::listen(fd_, 0);
  const sockaddr_in to = Loopback(port_);
  for (int i = 0; i < 16 && !silent_; ++i) {
    int fd = OpenSocket(SOCK_STREAM);
    if (fd < 0) break;
    fillers_.push_back(fd);
    SetNonBlocking(fd);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    pollfd p = PollEntry(fd, POLLOUT);
    silent_ = PollSockets(&p, 1, 200) == 0;
  }
}

SilentPort::~SilentPort() {
  for (int fd : fillers_) CloseSocket(fd);
  CloseSocket(fd_);
}

// ---- TcpServer ----

TcpServer::TcpServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listener_ = BoundSocket(SOCK_STREAM, &port_);
  if (listener_ < 0 || ::listen(listener_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on loopback, error " << LastSocketError();
    return;
  }
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      if (!WaitReadable(listener_, Millis(20))) continue;
      int fd = AcceptSocket(listener_);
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
  CloseSocket(listener_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Wakes serve functions still blocked in a read; the descriptors are
  // closed only after their threads have ended.
  for (int fd : fds_) ShutdownBoth(fd);
  for (std::thread& t : served_) t.join();
  for (int fd : fds_) CloseSocket(fd);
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
  SetNonBlocking(listenFd_);
  thread_ = std::thread([this] { Run(); });
}

ThreadedTcpPeer::~ThreadedTcpPeer() {
  stop_.store(true);
  thread_.join();
  for (auto& client : clients_) CloseSocket(client->fd);
  CloseSocket(listenFd_);
}

void ThreadedTcpPeer::Run() {
  while (!stop_.load()) {
    std::vector<pollfd> fds;
    fds.push_back(PollEntry(listenFd_, POLLIN));
    for (auto& client : clients_) {
      short want = POLLIN;
      bool more = mode_ == Mode::kStream && client->sent < maxSegments_;
      if (client->outPos < client->out.size() || more) want |= POLLOUT;
      fds.push_back(PollEntry(client->fd, want));
    }
    if (PollSockets(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) Accept();
    // Walk backwards so that erasing keeps the remaining indices valid.
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      Client& client = *clients_[i - 1];
      if (fds[i].revents && !Serve(client, fds[i].revents)) {
        CloseSocket(client.fd);
        clients_.erase(clients_.begin() + static_cast<long>(i - 1));
      }
    }
  }
}

void ThreadedTcpPeer::Accept() {
  for (;;) {
    int fd = AcceptSocket(listenFd_, true);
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
    long got = RecvSome(client.fd, buf, sizeof(buf));
    if (got == 0) return false;
    if (got < 0 && !WouldBlock() && !Interrupted()) return false;
    if (got > 0 && mode_ == Mode::kEcho) client.out.append(buf, static_cast<size_t>(got));
  }
  if (mode_ == Mode::kStream && client.outPos >= client.out.size()) {
    if (client.sent >= maxSegments_) return true;
    client.out.clear();
    client.outPos = 0;
    for (int i = 0; i < 16 && client.sent < maxSegments_; ++i, ++client.sent) client.out += segment_;
  }
  while (client.outPos < client.out.size()) {
    long n = SendSome(client.fd, client.out.data() + client.outPos,
                      client.out.size() - client.outPos);
    if (n < 0 && (WouldBlock() || Interrupted())) break;
    if (n <= 0) return false;
    client.outPos += static_cast<size_t>(n);
  }
  if (client.outPos == client.out.size() && mode_ == Mode::kEcho) {
    client.out.clear();
    client.outPos = 0;
  }
  return true;
}

// ---- UdpPeer / UdpEcho ----

UdpPeer::UdpPeer() { fd_ = BoundSocket(SOCK_DGRAM, &port_); }
UdpPeer::~UdpPeer() { CloseSocket(fd_); }

bool UdpPeer::SendTo(uint16_t port, const std::string& bytes) {
  sockaddr_in to = Loopback(port);
  return ::sendto(fd_, bytes.data(), static_cast<int>(bytes.size()), 0,
                  reinterpret_cast<sockaddr*>(&to), sizeof(to)) == static_cast<long>(bytes.size());
}

bool UdpPeer::Recv(std::string* out, uint16_t* fromPort, Millis timeout) {
  if (!WaitReadable(fd_, timeout)) return false;
  std::vector<char> buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  long got = ::recvfrom(fd_, buf.data(), static_cast<int>(buf.size()), 0,
                        reinterpret_cast<sockaddr*>(&from), &len);
  if (got < 0) return false;
  out->assign(buf.data(), static_cast<size_t>(got));
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return true;
}

UdpEcho::UdpEcho() {
  fd_ = BoundSocket(SOCK_DGRAM, &port_);
  if (fd_ < 0) return;
  thread_ = std::thread([this] {
    std::vector<char> buf(65536);
    while (!stop_.load()) {
      if (!WaitReadable(fd_, Millis(20))) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      long n = ::recvfrom(fd_, buf.data(), static_cast<int>(buf.size()), 0,
                          reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0)
        ::sendto(fd_, buf.data(), static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  CloseSocket(fd_);
}

}  // namespace ZelkorTest
