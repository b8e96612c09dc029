// peer_server.cpp - the epoll loop of zelkor-peer.
#include "peer_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "peer_log.h"

namespace ZelkorPeer {
namespace {

// Epoll tags of the sockets that are not connections.
char kTcpTag;
char kUdpTag;
char kSignalTag;

// Reading stops while a connection has this much unwritten echo queued.
constexpr size_t kMaxQueued = 16 * 1024 * 1024;
constexpr size_t kReadSize = 64 * 1024;
// Datagrams echoed per readiness event before other sockets get a turn.
constexpr int kDatagramBurst = 64;

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

struct PeerServer::Connection {
  Connection(const PeerOptions& opts, uint64_t id, int sock) : fd(sock), session(opts, id) {}

  int fd;                          // the accepted socket
  PeerSession session;             // protocol state
  std::deque<OutChunk> out;        // bytes waiting to be written
  size_t headOffset = 0;           // bytes of out.front() already written
  bool headArmed = false;          // the pause of out.front() is running
  Clock::time_point headDue;       // when out.front() may be written
  PeerSession::Verdict end = PeerSession::Verdict::kContinue;  // what follows the last write
  bool peerClosed = false;         // the client half-closed the stream
  bool draining = false;           // FIN sent; reading until the client closes too
  bool wantWrite = false;          // the socket refused bytes; waiting for EPOLLOUT
  uint32_t interest = EPOLLIN;     // events registered with epoll

  size_t Queued() const {
    size_t n = 0;
    for (const OutChunk& chunk : out) n += chunk.bytes.size();
    return n - headOffset;
  }
};

PeerServer::PeerServer(const PeerOptions& opts) : opts_(opts) {}

PeerServer::~PeerServer() {
  for (auto& entry : conns_) close(entry.first->fd);
  for (int fd : {tcp_, udp_, signals_, reserveFd_, epoll_})
    if (fd >= 0) close(fd);
}

bool PeerServer::Open(std::string* error) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    *error = std::string("epoll_create1: ") + std::strerror(errno);
    return false;
  }
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!OpenSignals(error)) return false;
  if (opts_.tcp && !OpenTcp(error)) return false;
  if (opts_.udp && !OpenUdp(error)) return false;
  return true;
}

namespace {

// Binds sock to the configured address and port; returns the bound port or
// 0 with *error set.
uint16_t BindSocket(int sock, const PeerOptions& opts, uint16_t port, const char* what,
                    std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr = opts.bindAddr;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = std::string("cannot bind ") + what + " " + opts.bindText + ":" +
             std::to_string(port) + ": " + std::strerror(errno);
    return 0;
  }
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool Watch(int epoll, int fd, uint32_t events, void* tag, std::string* error) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  *error = std::string("epoll_ctl: ") + std::strerror(errno);
  return false;
}

}  // namespace

bool PeerServer::OpenTcp(std::string* error) {
  tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (tcp_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  tcpPort_ = BindSocket(tcp_, opts_, opts_.tcpPort, "tcp", error);
  if (tcpPort_ == 0) return false;
  // The kernel caps the backlog at net.core.somaxconn.
  if (listen(tcp_, 65535) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  return Watch(epoll_, tcp_, EPOLLIN, &kTcpTag, error);
}

bool PeerServer::OpenUdp(std::string* error) {
  udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (udp_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  udpPort_ = BindSocket(udp_, opts_, opts_.udpPort, "udp", error);
  if (udpPort_ == 0) return false;
  return Watch(epoll_, udp_, EPOLLIN, &kUdpTag, error);
}

bool PeerServer::OpenSignals(std::string* error) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) {
    *error = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  return Watch(epoll_, signals_, EPOLLIN, &kSignalTag, error);
}

int PeerServer::Run() {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts_.timeoutSec));
  epoll_event events[256];
  while (!stop_ && !CountReached()) {
    Clock::time_point now = Clock::now();
    if (opts_.timeoutSec > 0 && now >= deadline) {
      PeerLog("timeout after %g s, exiting", opts_.timeoutSec);
      break;
    }
    int budget = WaitBudgetMs(now);
    if (opts_.timeoutSec > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      budget = budget < 0 ? static_cast<int>(left) : std::min<int>(budget, static_cast<int>(left));
    }
    int n = epoll_wait(epoll_, events, 256, budget);
    if (n < 0 && errno != EINTR) {
      PeerLog("epoll_wait: %s", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; ++i) Dispatch(events[i].data.ptr, events[i].events);
    RunDuePauses();
    Bury();
  }
  PEER_DETAIL("exiting: %llu connections/datagrams served", U(finished_));
  return 0;
}

int PeerServer::WaitBudgetMs(Clock::time_point now) const {
  if (pausing_.empty()) return -1;
  Clock::time_point next = Clock::time_point::max();
  for (Connection* c : pausing_) next = std::min(next, c->headDue);
  if (next <= now) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
}

bool PeerServer::CountReached() const {
  return opts_.count != kUnlimited && finished_ >= static_cast<uint64_t>(opts_.count);
}

void PeerServer::Dispatch(void* tag, uint32_t events) {
  if (tag == &kTcpTag) return AcceptAll();
  if (tag == &kUdpTag) return EchoDatagrams();
  if (tag == &kSignalTag) {
    signalfd_siginfo info{};
    if (read(signals_, &info, sizeof info) == sizeof info)
      PEER_DETAIL("signal %u, exiting", info.ssi_signo);
    stop_ = true;
    return;
  }
  Connection* c = static_cast<Connection*>(tag);
  if (c->fd < 0) return;  // closed earlier in this batch
  if (events & EPOLLIN) OnReadable(c);
  if (c->fd >= 0 && (events & EPOLLOUT)) Flush(c);
  if (c->fd >= 0 && (events & (EPOLLERR | EPOLLHUP)) && !(c->interest & EPOLLIN))
    CloseNow(c, "hung up");
}

void PeerServer::AcceptAll() {
  for (;;) {
    int fd = accept4(tcp_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      AcceptOne(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EMFILE || errno == ENFILE) && reserveFd_ >= 0) {
      // Give up the spare descriptor to take the connection off the queue
      // and close it; otherwise the listener would stay ready for ever.
      PeerLog("out of file descriptors (%zu connections), refusing one", conns_.size());
      close(reserveFd_);
      int shed = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (shed >= 0) close(shed);
      reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) PeerLog("accept: %s", std::strerror(errno));
    return;
  }
}

void PeerServer::AcceptOne(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto owned = std::make_unique<Connection>(opts_, nextId_++, fd);
  Connection* c = owned.get();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    PeerLog("epoll_ctl: %s", std::strerror(errno));
    close(fd);
    return;
  }
  conns_.emplace(c, std::move(owned));
  PEER_DETAIL("conn %llu: accepted", U(c->session.id()));
  Apply(c, c->session.Start());
}

void PeerServer::EchoDatagrams() {
  uint8_t buf[65536];
  for (int i = 0; i < kDatagramBurst; ++i) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // A refused earlier echo shows up here as ECONNREFUSED; it is no reason to stop.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) PeerLog("recvfrom: %s", std::strerror(errno));
      return;
    }
    PEER_DETAIL("udp: datagram of %zd bytes from %s:%u", n, inet_ntoa(from.sin_addr),
                ntohs(from.sin_port));
    if (sendto(udp_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen) < 0)
      PeerLog("udp: echo to %s:%u failed: %s", inet_ntoa(from.sin_addr), ntohs(from.sin_port),
              std::strerror(errno));
    ++finished_;
  }
}

void PeerServer::OnReadable(Connection* c) {
  uint8_t buf[kReadSize];
  ssize_t n = read(c->fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    PEER_DETAIL("conn %llu: read: %s", U(c->session.id()), std::strerror(errno));
    return CloseNow(c, "after a read error");
  }
  if (n == 0) {
    PEER_DETAIL("conn %llu: client closed the stream", U(c->session.id()));
    if (c->draining) return CloseNow(c, "after the client's close");
    c->peerClosed = true;
    return Flush(c);
  }
  if (c->draining || c->end != PeerSession::Verdict::kContinue) return;  // past the last echo
  Apply(c, c->session.OnBytes(buf, static_cast<size_t>(n), &c->out));
}

void PeerServer::Apply(Connection* c, PeerSession::Verdict v) {
  if (v == PeerSession::Verdict::kFail) {
    PeerLog("conn %llu: %s, closing", U(c->session.id()), c->session.failure().c_str());
    return CloseNow(c, "after a protocol error");
  }
  c->end = v;
  Flush(c);
}

void PeerServer::Flush(Connection* c) {
  while (!c->out.empty()) {
    OutChunk& head = c->out.front();
    if (head.pauseMs > 0 && c->headOffset == 0) {
      Clock::time_point now = Clock::now();
      if (!c->headArmed) {
        c->headArmed = true;
        c->headDue = now + std::chrono::milliseconds(head.pauseMs);
      }
      if (now < c->headDue) {
        pausing_.insert(c);
        break;
      }
      pausing_.erase(c);
    }
    ssize_t n = send(c->fd, head.bytes.data() + c->headOffset, head.bytes.size() - c->headOffset,
                     MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c->wantWrite = true;
        break;
      }
      PEER_DETAIL("conn %llu: send: %s", U(c->session.id()), std::strerror(errno));
      return CloseNow(c, "after a send error");
    }
    c->headOffset += static_cast<size_t>(n);
    if (c->headOffset == head.bytes.size()) {
      c->out.pop_front();
      c->headOffset = 0;
      c->headArmed = false;
    }
  }
  if (c->out.empty()) {
    c->wantWrite = false;
    if (c->end != PeerSession::Verdict::kContinue || c->peerClosed) return Finish(c);
  }
  UpdateInterest(c);
}

void PeerServer::Finish(Connection* c) {
  if (c->end == PeerSession::Verdict::kReset) {
    linger hard{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return CloseNow(c, "with a reset");
  }
  if (c->peerClosed) return CloseNow(c, "after the client's close");
  if (c->draining) return;
  // Close our direction and wait for the client's: closing with unread
  // bytes in the socket would turn the close into a reset.
  shutdown(c->fd, SHUT_WR);
  c->draining = true;
  PEER_DETAIL("conn %llu: closing after %llu segments", U(c->session.id()), U(c->session.echoed()));
  UpdateInterest(c);
}

void PeerServer::CloseNow(Connection* c, const char* how) {
  PEER_DETAIL("conn %llu: closed %s", U(c->session.id()), how);
  close(c->fd);
  c->fd = -1;
  pausing_.erase(c);
  auto it = conns_.find(c);
  graveyard_.push_back(std::move(it->second));
  conns_.erase(it);
  ++finished_;
}

void PeerServer::UpdateInterest(Connection* c) {
  bool reading = !c->peerClosed &&
                 (c->draining || (c->end == PeerSession::Verdict::kContinue && c->Queued() < kMaxQueued));
  uint32_t want = (reading ? EPOLLIN : 0u) | (c->wantWrite ? EPOLLOUT : 0u);
  if (want == c->interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
  c->interest = want;
}

void PeerServer::RunDuePauses() {
  if (pausing_.empty()) return;
  Clock::time_point now = Clock::now();
  std::vector<Connection*> due;
  for (Connection* c : pausing_)
    if (c->headDue <= now) due.push_back(c);
  for (Connection* c : due)
    if (c->fd >= 0) Flush(c);
}

void PeerServer::Bury() { graveyard_.clear(); }

}  // namespace ZelkorPeer
